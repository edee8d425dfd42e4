// The rollback journal: a transaction of inserts and deletes on a committed
// file is ended at every changing step of the DOS layer, by a kill and by a
// power cut (everything unflushed forgotten, or a pseudo-random part of it);
// the next open finds the file exactly as committed before or after, and the
// structure checks clean. A torn journal tail, a journal of another file and
// a read-only open.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "storage_fixture.h"

namespace storage_test {
namespace {

constexpr char kJournal[] = ".T.DBE.jnl";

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
    // The uninterrupted transaction, and how many changing steps it takes.
    f = open();
    ASSERT_NE(f, nullptr);
    fs_seam_reset();
    ASSERT_EQ(transaction(f), BT_OK);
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
  // changing step n in mode. With short_of_memory, the allocation that many
  // calls into the transaction fails once: the pages it holds go out early.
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
  // holds means nothing (a page freed within a transaction may keep what it
  // held while the transaction used it).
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
  // and clean; returns which (0 before, 1 after, -1 neither). With
  // any_free_pages the free pages' bytes may differ from the committed ones.
  int reopen_state(int writable, bool any_free_pages = false) {
    int rc = BT_OK;
    BTreeFile *f = open(writable, &rc);
    EXPECT_EQ(rc, BT_OK);
    if (!f) return -1;
    char report[256] = {};
    EXPECT_EQ(bt_check(f, report, sizeof report), BT_OK) << report;
    bt_close(f);
    EXPECT_FALSE(std::filesystem::exists(host(kJournal))) << "the journal stays";
    const std::vector<uint8_t> now = bytes();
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

  std::vector<uint8_t> before_, after_;
  long steps_ = 0;
};

TEST_F(Journal, CrashAtEveryStepFindsTheLastCommitOrTheNext) {
  ASSERT_GT(steps_, 20);
  const struct {
    FsCrashMode mode;
    uint64_t seed;
  } kinds[] = {{FS_CRASH_KILL, 0}, {FS_CRASH_POWER_CUT, 0}, {FS_CRASH_POWER_CUT, 12345}};
  for (const auto &k : kinds) {
    int afters = 0;
    for (long n = 1; n <= steps_; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << k.mode << " seed " << k.seed << " step " << n);
      restore();
      crash_at(n, k.mode, k.seed);
      const int state = reopen_state(1);
      ASSERT_NE(state, -1) << "the file is neither as committed before nor after";
      afters += state;
      if (state == 1) {
        EXPECT_GE(n, steps_ - 3) << "committed before its commit";
      }
    }
    // The last step (the journal emptied) ends the transaction for good.
    EXPECT_GE(afters, 1);
  }
}

TEST_F(Journal, JournalIsNoDosFile) {
  restore();
  crash_at(steps_ / 2, FS_CRASH_KILL, 0);
  ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
  FindRecord rec{};
  fs_set_dta(&rec);
  std::vector<std::string> names;
  for (int r = fs_find_first("*.*", FS_ATTR_HIDDEN | FS_ATTR_SYSTEM); r == 0; r = fs_find_next(&rec))
    names.push_back(rec.name);
  EXPECT_EQ(names, std::vector<std::string>{"T.DBE"});
  EXPECT_LT(fs_get_attr(".T.DBE.jnl"), 0);
  EXPECT_EQ(reopen_state(1), 0);
}

TEST_F(Journal, TornTailIsNotPlayedBack) {
  for (long n : {steps_ / 3, steps_ / 2, steps_ - 4}) {
    SCOPED_TRACE(n);
    restore();
    crash_at(n, FS_CRASH_KILL, 0);
    ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
    // A record cut short, and a whole record whose checksum is wrong that
    // would write zeros over the header area's page and the first root.
    std::vector<uint8_t> j;
    {
      std::ifstream in(host(kJournal), std::ios::binary);
      j.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<uint8_t> bad(8 + 64, 0);
    put32(bad, 0, 64 * 4);
    put32(bad, 4, 0x12345678);
    std::vector<uint8_t> torn = j;
    torn.insert(torn.end(), bad.begin(), bad.end());
    torn.insert(torn.end(), bad.begin(), bad.begin() + 20);
    {
      std::ofstream out(host(kJournal), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(torn.data()), static_cast<std::streamsize>(torn.size()));
    }
    EXPECT_EQ(reopen_state(1), 0);
  }
}

TEST_F(Journal, ReadOnlyOpenRollsBack) {
  restore();
  // Ended among the writes of the file itself, before its flush.
  crash_at(steps_ - 4, FS_CRASH_KILL, 0);
  ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
  ASSERT_NE(bytes(), before_) << "the crash point changed nothing";
  EXPECT_EQ(reopen_state(0), 0);
}

TEST_F(Journal, JournalOfAnotherFileIsNotApplied) {
  restore();
  crash_at(steps_ / 2, FS_CRASH_KILL, 0);
  ASSERT_TRUE(std::filesystem::exists(host(kJournal)));
  const std::vector<uint8_t> torn = bytes();
  // The journal beside another file with the same bytes (another inode).
  write_bytes(torn, "U.DBE");
  std::filesystem::copy_file(host(kJournal), host(".U.DBE.jnl"));
  BTreeFile *u = nullptr;
  ASSERT_EQ(bt_open(&u, "U.DBE", nullptr, 1, &kHooks), BT_OK);
  bt_close(u);
  EXPECT_EQ(bytes("U.DBE"), torn) << "another file's journal was played back";
  EXPECT_FALSE(std::filesystem::exists(host(".U.DBE.jnl")));
  // T.DBE replaced by a new file (a copy): its old journal is not the new
  // file's either.
  write_bytes(torn, "COPY");
  std::filesystem::rename(host("COPY"), host("T.DBE"));
  BTreeFile *t = nullptr;
  ASSERT_EQ(bt_open(&t, "T.DBE", nullptr, 1, &kHooks), BT_OK);
  bt_close(t);
  EXPECT_EQ(bytes(), torn);
  EXPECT_FALSE(std::filesystem::exists(host(kJournal)));
}

TEST_F(Journal, FailedWriteRollsBackToTheLastCommit) {
  for (long n = 1; n <= steps_; ++n) {
    SCOPED_TRACE(n);
    restore();
    BTreeFile *f = open();
    ASSERT_NE(f, nullptr);
    fs_seam_reset();
    fs_seam_fail_change(n, EIO);
    const int rc = transaction(f);
    fs_seam_reset();
    bt_close(f);
    const int state = reopen_state(1);
    if (rc == BT_OK) {
      EXPECT_EQ(state, 1);
    } else if (n >= steps_ - 2) {  // the last two steps are the close's
      // Making the emptied journal durable failed: the change is made (the
      // journal describes nothing any more) but was reported as failed.
      EXPECT_NE(state, -1) << rc;
    } else {
      EXPECT_EQ(state, 0) << rc;
    }
  }
}

// The last step of a close, the journal's removal, failing: the file is as
// committed and bt_close says so, the failure is told apart, and the journal
// left behind says nothing (a read-only open leaves it, the next writable
// open removes it).
TEST_F(Journal, JournalLeftAtCloseIsToldApartAndSaysNothing) {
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
  EXPECT_EQ(bt_close_journal_error(), 0);
  EXPECT_EQ(bytes(), after_);
  EXPECT_TRUE(std::filesystem::exists(host(kJournal)));
  EXPECT_EQ(reopen_state(1), 1);
}

// A commit costs the same few flushes however many pages its transaction
// changed: the journal once, the file once, the wiped header once, and the
// journal's directory entry once per open.
TEST_F(Journal, CommitFlushesDoNotGrowWithTheTransaction) {
  restore();
  BTreeFile *f = open();
  ASSERT_NE(f, nullptr);
  long flushes[3] = {};
  for (int t = 0; t < 3; ++t) {
    fs_seam_reset();
    const int inserts = t == 0 ? 1 : t == 1 ? 1 : 60;
    for (int k = 0; k < inserts; ++k) ASSERT_EQ(insert(f, 100 * (t + 1) + k), BT_OK);
    ASSERT_EQ(bt_flush(f), BT_OK);
    flushes[t] = fs_seam_steps(FS_OP_COMMIT);
  }
  EXPECT_EQ(flushes[0], 4) << "first commit of the open";
  EXPECT_EQ(flushes[1], 3);
  EXPECT_EQ(flushes[2], 3) << "a transaction of 60 insertions";
  // Nothing written, nothing flushed.
  fs_seam_reset();
  ASSERT_EQ(bt_flush(f), BT_OK);
  EXPECT_EQ(fs_seam_steps(FS_OP_ANY), 0);
  ASSERT_EQ(bt_close(f), BT_OK);
  EXPECT_FALSE(std::filesystem::exists(host(kJournal)));
}

// The pages a transaction holds go out early when memory runs short: one
// failed allocation anywhere in the transaction still ends with the file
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
  int early = 0;
  for (long k = 1; k <= allocations; k += allocations / 40 + 1) {
    SCOPED_TRACE(k);
    restore();
    f = open();
    ASSERT_NE(f, nullptr);
    fs_seam_reset();
    short_of_memory_at(k);
    const int rc = transaction(f);
    short_of_memory_at(0);
    // More than the commit's own flushes: pages went out before it.
    if (fs_seam_steps(FS_OP_COMMIT) > 4) ++early;
    bt_close(f);
    EXPECT_EQ(reopen_state(1, true), rc == BT_OK ? 1 : 0) << rc;
  }
  EXPECT_GT(early, 0) << "no transaction wrote pages out before its commit";

  // A crash at every step of a transaction that wrote pages out early.
  const long k = allocations / 2;
  restore();
  f = open();
  ASSERT_NE(f, nullptr);
  fs_seam_reset();
  short_of_memory_at(k);
  ASSERT_EQ(transaction(f), BT_OK);
  short_of_memory_at(0);
  const long steps = fs_seam_steps(FS_OP_ANY);
  ASSERT_GT(fs_seam_steps(FS_OP_COMMIT), 4) << "nothing went out early";
  ASSERT_EQ(bt_close(f), BT_OK);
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
