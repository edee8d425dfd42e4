// The drive journal: a transaction of inserts and deletes on a committed
// file is ended at every changing step of the DOS layer, by a kill and by a
// power cut (everything unflushed forgotten, or a pseudo-random part of it);
// the next open finds the file exactly as committed before or after, and the
// structure checks clean. Torn and forged journals, a journal naming a file
// that was replaced or a path outside the drive, a read-only open, two files
// sharing the journal, and what a commit and a checkpoint cost in flushes.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "storage_fixture.h"

namespace storage_test {
namespace {

constexpr char kJournal[] = ".FORKDIR.jnl";

// The journal's stored form, as btree/btree.h lays it out, for reading and
// forging journals.
struct Record {
  uint8_t kind;
  uint32_t number, argument;
  std::vector<uint8_t> payload;
};

uint32_t fnv(uint32_t h, const uint8_t *p, size_t n) {
  if (h == 0) h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

struct JournalImage {
  uint32_t nonce = 0;
  std::vector<Record> records;
  std::vector<uint8_t> tail;  // bytes after the last record that parses

  static JournalImage parse(const std::vector<uint8_t> &b) {
    JournalImage j;
    j.nonce = le32(b, 8);
    size_t at = 64;
    uint32_t ps = 0;
    while (at + 16 <= b.size()) {
      Record r{b[at], le32(b, at + 4), le32(b, at + 8), {}};
      const size_t n = r.kind == 'H' ? r.argument : r.kind == 'P' ? ps : r.kind == 'C' ? 8 : 0;
      if (n == 0 || at + 16 + n > b.size()) break;
      r.payload.assign(b.begin() + static_cast<long>(at) + 16, b.begin() + static_cast<long>(at + 16 + n));
      if (r.kind == 'H') ps = le32(r.payload, 0);
      j.records.push_back(r);
      at += 16 + n;
    }
    j.tail.assign(b.begin() + static_cast<long>(std::min(at, b.size())), b.end());
    return j;
  }
  // The bytes with every checksum and chain made right for what the records
  // now hold.
  std::vector<uint8_t> seal() const {
    std::vector<uint8_t> b(64, 0);
    const char magic[8] = {'D', 'M', 'D', 'R', 'V', 'J', 0, 1};
    std::copy(magic, magic + 8, b.begin());
    put32(b, 8, nonce);
    put32(b, 60, fnv(0, b.data(), 60));
    uint32_t chain = 0;
    for (Record r : records) {
      if (r.kind == 'C') put32(r.payload, 4, chain);
      std::vector<uint8_t> head(16, 0);
      head[0] = r.kind;
      put32(head, 4, r.number);
      put32(head, 8, r.argument);
      uint8_t seed[4] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8),
                         static_cast<uint8_t>(nonce >> 16), static_cast<uint8_t>(nonce >> 24)};
      put32(head, 12,
            fnv(fnv(fnv(0, seed, 4), head.data(), 12), r.payload.data(), r.payload.size()));
      if (r.kind == 'H') chain = fnv(0, head.data() + 12, 4);
      if (r.kind == 'P') chain = fnv(chain, head.data() + 12, 4);
      b.insert(b.end(), head.begin(), head.end());
      b.insert(b.end(), r.payload.begin(), r.payload.end());
    }
    return b;
  }
};

class Journal : public StorageTest {
 protected:
  // Record k: data "d<k>", keys "k<k>" and "n<k>" with their NULs.
  static int insert(BTreeFile *f, int k) {
    const std::string d = "data of record " + std::to_string(k) + std::string(k % 7 * 9, 'x');
    const std::string k0 = "k" + std::to_string(k), k1 = "n" + std::to_string(k);
    BtRecord *r = bt_record_new(f, d.data(), static_cast<int>(d.size()),
                                static_cast<int>(k0.size() + k1.size()) + 2);
    if (!r) return BT_ENOMEM;
    int rc = bt_record_add_key(f, r, k0.c_str(), static_cast<int>(k0.size()) + 1);
    if (rc == BT_OK) rc = bt_record_add_key(f, r, k1.c_str(), static_cast<int>(k1.size()) + 1);
    if (rc == BT_OK) rc = bt_insert(f, r);
    bt_release(f, r);
    return rc;
  }
  static int remove(BTreeFile *f, int k) {
    const std::string k0 = "k" + std::to_string(k);
    BtRecord *r = nullptr;
    int rc = bt_find(f, 0, k0.c_str(), static_cast<int>(k0.size()) + 1, &r);
    if (rc == BT_OK) rc = bt_delete(f, r);
    bt_release(f, r);
    return rc;
  }
  // The transaction: the file grows, pages are rewritten and freed, the user
  // area changes, then the commit.
  static int transaction(BTreeFile *f) {
    int rc = BT_OK;
    // DIRMEND_JOURNAL_TEST_LONG=1: a transaction three times as long.
    const int n = std::getenv("DIRMEND_JOURNAL_TEST_LONG") ? 36 : 12;
    for (int k = 40; rc == BT_OK && k < 40 + n; ++k) rc = insert(f, k);
    for (int k = 3; rc == BT_OK && k < 3 + 2 * n; k += 4) rc = remove(f, k);
    if (rc == BT_OK) rc = bt_write_user_area(f, "\7\7\7\7", 4);
    if (rc == BT_OK) rc = bt_flush(f);
    return rc;
  }

  void SetUp() override {
    StorageTest::SetUp();
    BTreeFile *f = create(2, 64, 4, 1);
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < 40; ++k) ASSERT_EQ(insert(f, k), BT_OK);
    ASSERT_EQ(bt_close(f), BT_OK);
    before_ = bytes();
    // The uninterrupted transaction, and how many changing steps it and
    // its close take; the commit point is the journal's first flush and,
    // for a journal just made, the root's flush after it.
    f = open();
    ASSERT_NE(f, nullptr);
    fs_seam_reset();
    ASSERT_EQ(transaction(f), BT_OK);
    commit_ = 4;
    ASSERT_EQ(fs_seam_steps(FS_OP_COMMIT), 2);
    transaction_steps_ = fs_seam_steps(FS_OP_ANY);
    ASSERT_EQ(bt_close(f), BT_OK);
    steps_ = fs_seam_steps(FS_OP_ANY);
    after_ = bytes();
    ASSERT_NE(before_, after_);
    ASSERT_FALSE(std::filesystem::exists(host(kJournal)));
  }

  // Back to the committed state before the transaction, same file.
  void restore() {
    write_bytes(before_);
    std::filesystem::remove(host(kJournal));
  }

  // Runs the transaction in a child process that the seam ends right after
  // changing step n in mode (a child that gets past the transaction exits
  // without closing the file). With short_of_memory, the allocation that
  // many calls into the transaction fails once.
  void crash_at(long n, FsCrashMode mode, uint64_t seed, long short_of_memory = 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      fs_seam_reset();
      fs_seam_crash_after(n, mode, seed);
      BTreeFile *f = open();
      short_of_memory_at(short_of_memory);
      if (f) transaction(f);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs_reset();
    ASSERT_EQ(fs_map_drive(2, dir.c_str()), 0);
    ASSERT_EQ(fs_start_at(2, ""), 0);
  }

  // The bytes of a file image with every free page zeroed: what a free page
  // holds means nothing.
  static std::vector<uint8_t> without_free_pages(std::vector<uint8_t> b) {
    const uint32_t ps = le16(b, 2);
    uint32_t list = le32(b, 14);
    for (int guard = 0; list != 0 && guard < 10000; ++guard) {
      for (int k = 0; k < le16(b, list + 4); ++k) {
        const uint32_t at = le32(b, list + 8 + 4 * static_cast<uint32_t>(k));
        std::fill(b.begin() + at, b.begin() + at + ps, 0);
      }
      list = le32(b, list);
    }
    return b;
  }

  // The next open (writable or not) finds the file committed before or after
  // and clean, and leaves no journal; returns which (0 before, 1 after, -1
  // neither). With any_free_pages the free pages' bytes may differ.
  int reopen_state(int writable, bool any_free_pages = false, const std::string &name = "T.DBE") {
    int rc = BT_OK;
    BTreeFile *f = nullptr;
    rc = bt_open(&f, name.c_str(), nullptr, writable, &kHooks);
    EXPECT_EQ(rc, BT_OK);
    if (!f) return -1;
    char report[256] = {};
    EXPECT_EQ(bt_check(f, report, sizeof report), BT_OK) << report;
    bt_close(f);
    EXPECT_FALSE(std::filesystem::exists(host(kJournal))) << "the journal stays";
    const std::vector<uint8_t> now = bytes(name);
    if (any_free_pages)
      return without_free_pages(now) == without_free_pages(before_)  ? 0
             : without_free_pages(now) == without_free_pages(after_) ? 1
                                                                      : -1;
    return now == before_ ? 0 : now == after_ ? 1 : -1;
  }

  // The allocation n calls from now fails once (0: none).
  static void short_of_memory_at(long n) {
    g_alloc.fail_at = n > 0 ? g_alloc.calls + n : 0;
    g_alloc.fail_span = n > 0 ? 1 : 0;
  }

  std::vector<uint8_t> journal() const { return bytes(kJournal); }
  void write_journal(const std::vector<uint8_t> &b) const { write_bytes(b, kJournal); }

  std::vector<uint8_t> before_, after_;
  long commit_ = 0, transaction_steps_ = 0, steps_ = 0;
};

TEST_F(Journal, CrashAtEveryStepFindsTheLastCommitOrTheNext) {
  ASSERT_GT(steps_, 8);
  const struct {
    FsCrashMode mode;
    uint64_t seed;
  } kinds[] = {{FS_CRASH_KILL, 0}, {FS_CRASH_POWER_CUT, 0}, {FS_CRASH_POWER_CUT, 12345}};
  for (const auto &k : kinds) {
    for (long n = 1; n <= steps_; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << k.mode << " seed " << k.seed << " step " << n);
      restore();
      crash_at(n, k.mode, k.seed);
      const int state = reopen_state(1);
      ASSERT_NE(state, -1) << "the file is neither as committed before nor after";
      // Nothing is committed before the journal holds the whole
      // transaction; everything is once it is durable.
      if (n < 2) {
        EXPECT_EQ(state, 0);
      }
      if (n >= commit_) {
        EXPECT_EQ(state, 1);
      }
    }
  }
}

TEST_F(Journal, JournalIsNoDosFile) {
  restore();
  crash_at(commit_ + 1, FS_CRASH_KILL, 0);
  ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
  FindRecord rec{};
  fs_set_dta(&rec);
  std::vector<std::string> names;
  for (int r = fs_find_first("*.*", FS_ATTR_HIDDEN | FS_ATTR_SYSTEM); r == 0; r = fs_find_next(&rec))
    names.push_back(rec.name);
  EXPECT_EQ(names, std::vector<std::string>{"T.DBE"});
  EXPECT_LT(fs_get_attr(kJournal), 0);
  EXPECT_EQ(reopen_state(1), 1);
}

// A journal cut anywhere in its transaction, or with any byte of it changed,
// is not played: the file stays as committed before. Bytes after a whole
// transaction (a record cut short, a forged record) change nothing either.
TEST_F(Journal, TornOrChangedTransactionIsNotPlayed) {
  restore();
  crash_at(transaction_steps_, FS_CRASH_KILL, 0);
  const std::vector<uint8_t> whole = journal();
  const JournalImage image = JournalImage::parse(whole);
  ASSERT_GE(image.records.size(), 3u);
  ASSERT_EQ(image.records.front().kind, 'H');
  ASSERT_EQ(image.records.back().kind, 'C');
  ASSERT_EQ(image.seal(), whole) << "the journal is not as documented";

  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    int state;
  };
  std::vector<Case> cases;
  for (size_t cut : {size_t{64 + 8}, size_t{64 + 16 + 10}, whole.size() / 2, whole.size() - 9,
                     whole.size() - 1})
    cases.push_back({"cut", std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)), 0});
  for (size_t at : {size_t{5}, size_t{64 + 2}, size_t{64 + 20}, whole.size() / 2, whole.size() - 3}) {
    std::vector<uint8_t> b = whole;
    b[at] ^= 0x40;
    cases.push_back({"changed", b, 0});
  }
  {
    // A page record left out, every checksum and the chain made right
    // again: the commit record's count still tells.
    JournalImage j = image;
    j.records.erase(j.records.begin() + 1);
    cases.push_back({"page left out", j.seal(), 0});
  }
  {
    // A second transaction that never got its commit record, and garbage.
    JournalImage j = image;
    Record h = j.records.front();
    h.number = 2;
    Record p = j.records[1];
    p.number = 2;
    std::fill(p.payload.begin(), p.payload.end(), 0);
    j.records.push_back(h);
    j.records.push_back(p);
    std::vector<uint8_t> b = j.seal();
    b.insert(b.end(), {'P', 0, 0, 0, 2, 0, 0, 0, 64, 0});
    cases.push_back({"unfinished second", b, 1});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << " " << c.bytes.size());
    restore();
    write_journal(c.bytes);
    EXPECT_EQ(reopen_state(1), c.state);
  }
}

// Killed while the committed pages were going to the file: a read-only open
// plays the journal forward all the same.
TEST_F(Journal, ReadOnlyOpenPlaysForward) {
  restore();
  crash_at(commit_ + 1, FS_CRASH_KILL, 0);
  ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
  ASSERT_NE(bytes(), after_);
  EXPECT_EQ(reopen_state(0), 1);
}

// A journal is played only into the file it was written for: not into a file
// that replaced it at its path (another identity), not into a file with
// another header, and never outside the drive's root.
TEST_F(Journal, JournalPlaysOnlyIntoItsOwnFile) {
  restore();
  crash_at(transaction_steps_, FS_CRASH_KILL, 0);
  const std::vector<uint8_t> whole = journal();
  const std::vector<uint8_t> played = bytes();
  ASSERT_EQ(played, after_);

  // T.DBE replaced by a copy of the state before: not the journal's file.
  restore();
  write_journal(whole);
  write_bytes(before_, "COPY");
  std::filesystem::rename(host("COPY"), host("T.DBE"));
  EXPECT_EQ(reopen_state(1), 0);

  // The path forged to lead outside the root, or to another file below it.
  std::filesystem::create_directory(host("SUB"));
  write_bytes(before_, "SUB/T.DBE");
  const std::filesystem::path outside = dir.string() + "-outside";
  std::filesystem::create_directory(outside);
  {
    std::ofstream(outside / "T.DBE", std::ios::binary)
        .write(reinterpret_cast<const char *>(before_.data()), static_cast<std::streamsize>(before_.size()));
  }
  std::filesystem::create_directory_symlink(outside, host("LINK"));
  const std::string paths[] = {"../" + outside.filename().string() + "/T.DBE", "LINK/T.DBE",
                               "SUB/../T.DBE", "/T.DBE", "SUB/T.DBE"};
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    JournalImage j = JournalImage::parse(whole);
    std::vector<uint8_t> &h = j.records.front().payload;
    h.resize(62);
    put16(h, 60, static_cast<int>(path.size()));
    h.insert(h.end(), path.begin(), path.end());
    j.records.front().argument = static_cast<uint32_t>(h.size());
    restore();
    write_journal(j.seal());
    EXPECT_EQ(reopen_state(1), 0);
    EXPECT_EQ(bytes("SUB/T.DBE"), before_) << "played into a file of another identity";
    std::ifstream in(outside / "T.DBE", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), before_)
        << "written outside the drive";
  }
  std::filesystem::remove_all(outside);
}

// Every changing step of the transaction and its close failed once: the
// transaction either committed (and the file is as after, whatever a late
// failure reported) or it did not (the file as before). A failure at or
// before the commit point is never taken for a commit.
TEST_F(Journal, FailedStepLeavesTheLastCommitOrTheNext) {
  for (long n = 1; n <= steps_; ++n) {
    SCOPED_TRACE(n);
    restore();
    BTreeFile *f = open();
    ASSERT_NE(f, nullptr);
    fs_seam_reset();
    fs_seam_fail_change(n, EIO);
    const int rc = transaction(f);
    const int close_rc = bt_close(f);
    const int journal_error = bt_close_journal_error();
    fs_seam_reset();
    const int state = reopen_state(1);
    if (n <= commit_) {
      EXPECT_NE(rc, BT_OK);
      EXPECT_EQ(state, 0);
    } else if (n <= transaction_steps_) {
      // A page write to the file failed after the commit point: made again,
      // reported, and the file is as committed.
      EXPECT_NE(rc, BT_OK);
      EXPECT_EQ(state, 1);
    } else {
      // The checkpoint at the close: the file is as committed, and the
      // close says it could not finish the journal.
      EXPECT_EQ(rc, BT_OK);
      EXPECT_EQ(close_rc, BT_OK);
      EXPECT_EQ(journal_error, FS_ERR_GENERAL);
      EXPECT_EQ(state, 1);
    }
  }
}

// A journal whose removal failed at the close says nothing: a read-only open
// leaves it, a writable one removes it.
TEST_F(Journal, WipedJournalLeftAtCloseSaysNothing) {
  restore();
  BTreeFile *f = open();
  ASSERT_NE(f, nullptr);
  fs_seam_reset();
  fs_seam_fail_change(steps_, EIO);
  ASSERT_EQ(transaction(f), BT_OK);
  EXPECT_EQ(bt_close(f), BT_OK);
  EXPECT_EQ(bt_close_journal_error(), FS_ERR_GENERAL);
  fs_seam_reset();
  ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
  EXPECT_EQ(bytes(), after_);
  f = open(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(bt_close(f), BT_OK);
  EXPECT_EQ(bytes(), after_);
  EXPECT_TRUE(std::filesystem::exists(host(kJournal)));
  f = open(1);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(std::filesystem::exists(host(kJournal)));
  EXPECT_EQ(bt_close(f), BT_OK);
  EXPECT_EQ(bytes(), after_);
}

// One flush per commit however many pages it changed (and the root's once
// for a journal just made); the checkpoint at the last close: one flush of
// the drive and one of the wiped header.
TEST_F(Journal, OneFlushPerCommit) {
  restore();
  BTreeFile *f = open();
  ASSERT_NE(f, nullptr);
  long flushes[3] = {};
  for (int t = 0; t < 3; ++t) {
    fs_seam_reset();
    const int inserts = t == 2 ? 60 : 1;
    for (int k = 0; k < inserts; ++k) ASSERT_EQ(insert(f, 100 * (t + 1) + k), BT_OK);
    ASSERT_EQ(bt_flush(f), BT_OK);
    flushes[t] = fs_seam_steps(FS_OP_COMMIT);
  }
  EXPECT_EQ(flushes[0], 2) << "the first commit: the journal and its entry";
  EXPECT_EQ(flushes[1], 1);
  EXPECT_EQ(flushes[2], 1) << "a transaction of 60 insertions";
  // Nothing written, nothing flushed.
  fs_seam_reset();
  ASSERT_EQ(bt_flush(f), BT_OK);
  EXPECT_EQ(fs_seam_steps(FS_OP_ANY), 0);
  fs_seam_reset();
  ASSERT_EQ(bt_close(f), BT_OK);
  EXPECT_EQ(fs_seam_steps(FS_OP_COMMIT), 2) << "the checkpoint";
  EXPECT_FALSE(std::filesystem::exists(host(kJournal)));
}

// Two files of the drive commit through one journal: it stays while either
// is open, a crash with both in it is played by the open of either, and the
// last close makes both durable.
TEST_F(Journal, FilesOfADriveShareTheJournal) {
  restore();
  write_bytes(before_, "U.DBE");
  pid_t pid = ::fork();
  if (pid == 0) {
    fs_seam_reset();
    fs_seam_crash_after(0, FS_CRASH_POWER_CUT, 0);
    BTreeFile *t = open();
    BTreeFile *u = nullptr;
    if (!t || bt_open(&u, "U.DBE", nullptr, 1, &kHooks) != BT_OK) ::_exit(2);
    if (transaction(t) != BT_OK || transaction(u) != BT_OK) ::_exit(3);
    if (bt_close(t) != BT_OK) ::_exit(4);
    if (!std::filesystem::exists(host(kJournal))) ::_exit(5);
    // The power goes with U still open: what the journal holds is all that
    // is durable of either file.
    fs_seam_power_cut(0);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  fs_reset();
  ASSERT_EQ(fs_map_drive(2, dir.c_str()), 0);
  ASSERT_EQ(fs_start_at(2, ""), 0);
  EXPECT_EQ(reopen_state(1, false, "U.DBE"), 1);
  EXPECT_EQ(bytes("T.DBE"), after_) << "the open of U played T's commit too";

  // Uninterrupted: the journal goes with the last close, both durable.
  restore();
  write_bytes(before_, "U.DBE");
  fs_seam_reset();
  fs_seam_crash_after(0, FS_CRASH_POWER_CUT, 0);
  BTreeFile *t = open();
  BTreeFile *u = nullptr;
  ASSERT_EQ(bt_open(&u, "U.DBE", nullptr, 1, &kHooks), BT_OK);
  ASSERT_EQ(transaction(t), BT_OK);
  ASSERT_EQ(bt_close(t), BT_OK);
  ASSERT_EQ(transaction(u), BT_OK);
  EXPECT_TRUE(std::filesystem::exists(host(kJournal)));
  ASSERT_EQ(bt_close(u), BT_OK);
  EXPECT_FALSE(std::filesystem::exists(host(kJournal)));
  fs_seam_power_cut(0);
  EXPECT_EQ(bytes("T.DBE"), after_);
  EXPECT_EQ(bytes("U.DBE"), after_);
}

// A journal that another run holds is its own: an open of a file it names
// neither plays it nor removes it; once let go, the next open plays it.
TEST_F(Journal, JournalAnotherRunHoldsIsLeftToIt) {
  restore();
  crash_at(commit_ + 1, FS_CRASH_KILL, 0);
  const std::vector<uint8_t> torn = bytes();
  ASSERT_NE(torn, after_);
  const int any = fs_open("T.DBE", FS_OPEN_READ);
  ASSERT_GE(any, 5);
  const int held = fs_drive_file_open(any, kJournal, FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  ASSERT_GE(held, 5);
  BTreeFile *f = open(0);
  ASSERT_NE(f, nullptr);
  bt_close(f);
  EXPECT_EQ(bytes(), torn);
  EXPECT_TRUE(std::filesystem::exists(host(kJournal)));
  fs_close(held);
  fs_close(any);
  EXPECT_EQ(reopen_state(0), 1);
}

// The first B-tree file a run writes on a drive may be a new one (a table
// made again): putting it in place plays a journal a crash left first, so
// that nothing commits over it.
TEST_F(Journal, NewFileFirstPlaysAJournalLeft) {
  restore();
  crash_at(commit_ + 1, FS_CRASH_KILL, 0);
  ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
  BTreeFile *v = nullptr;
  ASSERT_EQ(bt_create(&v, "V.DBE", &kHooks, 2, 64, 4, 1, 1, nullptr, nullptr), BT_OK);
  ASSERT_EQ(insert(v, 1), BT_OK);
  ASSERT_EQ(bt_flush(v), BT_OK);
  ASSERT_EQ(bt_close(v), BT_OK);
  EXPECT_EQ(bytes(), after_);
  EXPECT_FALSE(std::filesystem::exists(host(kJournal)));
}

// When memory runs short the pages a transaction holds go to its spill file:
// one failed allocation anywhere in the transaction still ends with the file
// committed after (or, when the failure cost the operation, as before), and
// a crash at every step of such a transaction finds one of the two.
TEST_F(Journal, ShortOfMemoryMidTransactionStaysWhole) {
  // How many allocations the transaction makes.
  restore();
  BTreeFile *f = open();
  ASSERT_NE(f, nullptr);
  const long calls = g_alloc.calls;
  ASSERT_EQ(transaction(f), BT_OK);
  ASSERT_EQ(bt_close(f), BT_OK);
  const long allocations = g_alloc.calls - calls;
  ASSERT_GT(allocations, 50);
  // The transaction with allocation k failing: its result, whether it
  // spilled (a create besides the journal's: the spill file) and its steps.
  struct Run {
    int rc;
    bool spilled;
    long steps;
  };
  auto run_short = [&](long k) {
    restore();
    BTreeFile *t = open();
    EXPECT_NE(t, nullptr);
    fs_seam_reset();
    short_of_memory_at(k);
    const Run r{t ? transaction(t) : BT_EBADARG, fs_seam_steps(FS_OP_CREATE) > 1, fs_seam_steps(FS_OP_ANY)};
    short_of_memory_at(0);
    bt_close(t);
    EXPECT_FALSE(std::filesystem::exists(host(".T.DBE.spl")));
    return r;
  };
  int spilled = 0;
  for (long k = 1; k <= allocations; k += allocations / 40 + 1) {
    SCOPED_TRACE(k);
    const Run r = run_short(k);
    spilled += r.spilled;
    EXPECT_EQ(reopen_state(1, true), r.rc == BT_OK ? 1 : 0) << r.rc;
  }
  EXPECT_GT(spilled, 0) << "no transaction went to its spill file";

  // A crash at every step of a transaction that spilled.
  long k = allocations / 2, steps = 0;
  for (; k < allocations; ++k) {
    const Run r = run_short(k);
    steps = r.steps;
    if (r.rc == BT_OK && r.spilled) break;
  }
  ASSERT_LT(k, allocations) << "no allocation failure made the transaction spill";
  ASSERT_EQ(without_free_pages(bytes()), without_free_pages(after_));
  for (const auto mode : {FS_CRASH_KILL, FS_CRASH_POWER_CUT}) {
    for (long n = 1; n <= steps; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " step " << n);
      restore();
      crash_at(n, mode, 0, k);
      ASSERT_NE(reopen_state(1, true), -1) << "the file is neither as committed before nor after";
    }
  }
}

}  // namespace
}  // namespace storage_test
