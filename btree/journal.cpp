// The drive journal: one redo journal for all B-tree files of a drive, the
// dot file ".FORKDIR.jnl" in the drive's root. A commit appends the
// transaction's new pages and flushes the journal once (the commit point),
// then writes the pages to the file without a flush; a checkpoint makes the
// files durable with one flush of the drive and wipes the journal. Layout and
// rules in btree/btree.h ("Transactions and the drive journal").
#include <algorithm>

#include "btree/internal.h"
#include "dos/dos.h"

namespace {

constexpr char kJournalName[] = ".FORKDIR.jnl";
constexpr uint8_t kMagic[8] = {'D', 'M', 'D', 'R', 'V', 'J', 0, 1};
constexpr unsigned kHeaderBytes = 64;
constexpr unsigned kHead = 16;  // head of every record
constexpr unsigned kPathMax = 1024;
// 'H' payload before the path: page size, identity, birth, stored header,
// path length.
constexpr unsigned kIdentityAt = 4, kBirthAt = 20, kStoredAt = 36, kPathLengthAt = 36 + BT_HEADER_SIZE;
constexpr unsigned kFileFixed = kPathLengthAt + 2;
constexpr unsigned kCommitPayload = 8;
constexpr uint32_t kBufferBytes = 1u << 20;

// The journal of one drive as this process holds it.
struct DriveJournal {
  int16_t handle = -1;     // open journal, -1 none
  uint16_t users = 0;      // writable B-tree files of the drive open in place
  uint32_t nonce = 0;      // of the current header
  uint32_t next = 1;       // number of the next transaction
  uint32_t end = 0;        // where the next record goes; 0: the header comes first
  uint8_t entry_new = 0;   // its directory entry is not yet durable
  uint8_t dirty = 0;       // holds commits since the last checkpoint
  uint8_t keep = 0;        // a commit could not be put on its file: play it at the end
  uint8_t broken = 0;      // a failed commit could not be undone: no more commits
  uint16_t dos_error = 0;  // behind broken
};

DriveJournal g_journals[26];

DriveJournal *journal_of_drive(int drive) {
  return drive >= 0 && drive < 26 ? &g_journals[drive] : nullptr;
}

uint32_t record_checksum(uint32_t nonce, const uint8_t *head, const uint8_t *payload, unsigned n) {
  uint8_t seed[4];
  bt_put_u32(seed, nonce);
  return bt_fnv(bt_fnv(bt_fnv(0, seed, 4), head, 12), payload, n);
}

void encode_head(uint8_t *out, uint8_t kind, uint32_t number, uint32_t argument, uint32_t nonce,
                 const uint8_t *payload, unsigned n) {
  std::memset(out, 0, kHead);
  out[0] = kind;
  bt_put_u32(out + 4, number);
  bt_put_u32(out + 8, argument);
  bt_put_u32(out + 12, record_checksum(nonce, out, payload, n));
}

void encode_header(uint32_t nonce, uint8_t *out) {
  std::memset(out, 0, kHeaderBytes);
  std::memcpy(out, kMagic, 8);
  bt_put_u32(out + 8, nonce);
  bt_put_u32(out + 60, bt_fnv(0, out, 60));
}

// The DOS error of the call that just failed (31 when it left none).
uint16_t last_dos_error() { return fs_last_error != 0 ? fs_last_error : FS_ERR_GENERAL; }

// The header overwritten with zeros and that made durable: from then on the
// journal says nothing.
int wipe(int h) {
  static constexpr uint8_t kWiped[kHeaderBytes] = {};
  if (bt_write_exact(h, 0, kWiped, kHeaderBytes) != 0) return -1;
  return bt_commit_handle(h) == 0 ? 0 : -1;
}

int dos_fail(BTreeFile *file, int bt_code) {
  if (file->io_error == BT_OK) {
    file->io_error = static_cast<int16_t>(bt_code);
    file->dos_error = last_dos_error();
  }
  return bt_code;
}

// Every file the journal names made durable, then the header wiped: the
// journal is empty again. 0, or the DOS error (the journal then may still
// hold everything).
int empty_journal(DriveJournal *j) {
  if (fs_sync_drive(j->handle) != 0) return last_dos_error();
  j->entry_new = 0;
  if (wipe(j->handle) != 0) return last_dos_error();
  j->end = 0;
  j->dirty = 0;
  return 0;
}

// The checkpoint: empty_journal when the journal holds commits.
int checkpoint(DriveJournal *j) {
  if (j->handle < 0 || !j->dirty) return 0;
  return empty_journal(j);
}

// A commit failed at or before its flush: its records may be in the journal,
// whole or in part, and must never be played. The files are made durable as
// committed so far and the journal is wiped; when even that fails the drive
// takes no more commits from this process.
void undo_append(DriveJournal *j) {
  if (j->handle < 0) return;
  const int saved = fs_last_error;
  if (const int e = empty_journal(j)) {
    j->broken = 1;
    j->dos_error = static_cast<uint16_t>(e);
  }
  fs_last_error = saved;
}

// What names the file in its transactions: page size, identity, stored
// header, path from the drive's root.
int make_file_head(BTreeFile *file) {
  char path[kPathMax];
  if (fs_drive_path_of(file->file_handle, path, sizeof path) != 0) return -1;
  const std::size_t n = std::strlen(path);
  if (n == 0 || n >= kPathMax) {
    fs_last_error = FS_ERR_GENERAL;
    return -1;
  }
  const unsigned len = kFileFixed + static_cast<unsigned>(n);
  auto *head = static_cast<uint8_t *>(file->alloc(len, file));
  if (!head) {
    fs_last_error = kDosNoMemory;
    return -1;
  }
  bt_put_u32(head, static_cast<uint32_t>(file->header.page_size));
  if (fs_file_identity(file->file_handle, head + kIdentityAt) != 0 ||
      fs_file_birth(file->file_handle, head + kBirthAt) != 0) {
    file->release(head, file);
    return -1;
  }
  bt_encode_header(file->header, head + kStoredAt);
  bt_put_i16(head + kPathLengthAt, static_cast<int>(n));
  std::memcpy(head + kFileFixed, path, n);
  file->journal_head = head;
  file->journal_head_len = static_cast<uint16_t>(len);
  return 0;
}

// Writes a stream of bytes into the journal at a position, through one
// buffer.
class Appender {
 public:
  Appender(int handle, uint32_t at, uint8_t *buffer, uint32_t capacity)
      : handle_(handle), at_(at), buffer_(buffer), capacity_(capacity) {}
  int put(const uint8_t *p, uint32_t n) {
    while (n > 0) {
      const uint32_t k = std::min(n, capacity_ - used_);
      std::memcpy(buffer_ + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
      if (used_ == capacity_ && flush() != 0) return -1;
    }
    return 0;
  }
  int flush() {
    if (used_ == 0) return 0;
    if (bt_write_exact(handle_, at_, buffer_, used_) != 0) return -1;
    at_ += used_;
    used_ = 0;
    return 0;
  }
  uint32_t end() const { return at_ + used_; }

 private:
  int handle_;
  uint32_t at_;
  uint8_t *buffer_;
  uint32_t capacity_;
  uint32_t used_ = 0;
};

// Appends the transaction of file (its held pages, sorted) to the journal
// and makes it durable. 0, or the error (kept in file).
int append(DriveJournal *j, BTreeFile *file) {
  if (j->handle < 0) {
    // One that says nothing may be there (its removal failed, or a crash
    // brought it back): it is taken over, held against other runs, and its
    // entry made durable once more all the same.
    int h = fs_drive_file_open(file->file_handle, kJournalName, FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
    if (h < 0 && (fs_last_error == FS_ERR_NOT_FOUND || fs_last_error == FS_ERR_ACCESS))
      h = fs_drive_file_make(file->file_handle, kJournalName);  // (a dry run's open of one it lacks: 5)
    if (h < 0) return dos_fail(file, BT_EWRITE);
    j->handle = static_cast<int16_t>(h);
    j->entry_new = 1;
    j->end = 0;
  }
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  const BtPending *p = file->pending;
  const uint32_t count = p ? p->count : 0;
  const uint64_t total = (j->end == 0 ? kHeaderBytes : 0) + kHead + file->journal_head_len +
                         static_cast<uint64_t>(count) * (kHead + ps) + kHead + kCommitPayload;
  uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(total, kBufferBytes));
  BtBuffer buffer(file, file->alloc(capacity, file));
  if (!buffer) {
    capacity = kHeaderBytes + kHead + std::max<uint32_t>(ps, file->journal_head_len);
    buffer.reset(file->alloc(capacity, file));
  }
  BtBuffer page(file, file->alloc(ps, file));
  if (!buffer || !page) {
    bt_memory_error();
    fs_last_error = kDosNoMemory;
    return dos_fail(file, BT_ENOMEM);
  }
  if (j->end == 0) {
    // A new journal, or one wiped: a new header, with a nonce no record of
    // an earlier one carries.
    static uint32_t counter = 0;
    uint8_t seed[24];
    std::memcpy(seed, file->journal_head + kIdentityAt, 16);
    bt_put_u32(seed + 16, fs_get_time());
    bt_put_u32(seed + 20, ++counter);
    j->nonce = bt_fnv(0, seed, sizeof seed);
    j->next = 1;
  }
  Appender out(j->handle, j->end, buffer.get(), capacity);
  uint8_t head[kHead];
  int bad = 0;
  if (j->end == 0) {
    uint8_t header[kHeaderBytes];
    encode_header(j->nonce, header);
    bad |= out.put(header, kHeaderBytes);
  }
  const uint32_t number = j->next;
  encode_head(head, 'H', number, file->journal_head_len, j->nonce, file->journal_head,
              file->journal_head_len);
  uint32_t chain = bt_fnv(0, head + 12, 4);
  bad |= out.put(head, kHead);
  bad |= out.put(file->journal_head, file->journal_head_len);
  for (uint32_t i = 0; bad == 0 && i < count; ++i) {
    const BtPendingPage &e = p->entries[i];
    const uint8_t *bytes = e.bytes;
    if (!bytes) {
      if (bt_pending_copy(file, e.position, page.get()) != BT_OK) return dos_fail(file, BT_EREAD);
      bytes = page.get();
    }
    encode_head(head, 'P', number, e.position, j->nonce, bytes, ps);
    chain = bt_fnv(chain, head + 12, 4);
    bad |= out.put(head, kHead);
    bad |= out.put(bytes, ps);
  }
  uint8_t commit[kCommitPayload];
  bt_put_u32(commit, count);
  bt_put_u32(commit + 4, chain);
  encode_head(head, 'C', number, file->file_length, j->nonce, commit, kCommitPayload);
  bad |= out.put(head, kHead);
  bad |= out.put(commit, kCommitPayload);
  if (bad != 0 || out.flush() != 0) return dos_fail(file, BT_EWRITE);
  if (bt_commit_handle(j->handle) != 0) return dos_fail(file, BT_EWRITE);
  // The entry of a journal just made, after its first bytes.
  if (j->entry_new) {
    if (fs_sync_drive_root(j->handle) != 0) return dos_fail(file, BT_EWRITE);
    j->entry_new = 0;
  }
  j->end = out.end();
  j->next = number + 1;
  j->dirty = 1;
  return BT_OK;
}

void end_transaction(BTreeFile *file) {
  file->changed = 0;
  file->io_error = BT_OK;
  file->dos_error = 0;
}

DriveJournal *journal_for(BTreeFile *file) {
  if (file->drive < 0) {
    const int drive = fs_drive_of(file->file_handle);
    if (drive < 0 || drive >= 26) return nullptr;
    file->drive = static_cast<int8_t>(drive);
  }
  return journal_of_drive(file->drive);
}

// --- Playing a journal forward --------------------------------------------------

struct Transaction {
  uint32_t at;        // its 'H' record
  uint32_t pages_at;  // its first 'P' record
  uint32_t end;       // after its 'C' record
  uint32_t count;     // its 'P' records
  uint32_t length;    // the file's length it commits
  uint32_t page_size;
};

// Reads the transaction number at position at into t, with its 'H' payload
// into file_head (kFileFixed + kPathMax bytes). 1 when it is whole and
// committed, 0 when the journal ends before it does, -1 on a read error.
int read_transaction(int jh, uint32_t nonce, uint32_t number, uint32_t at, uint8_t *file_head,
                     uint8_t *page, Transaction *t) {
  uint8_t head[kHead];
  int got = bt_read_exact(jh, at, head, kHead);
  if (got <= 0) return got;
  const uint32_t len = bt_get_u32(head + 8);
  if (head[0] != 'H' || bt_get_u32(head + 4) != number || len <= kFileFixed ||
      len >= kFileFixed + kPathMax)
    return 0;
  got = bt_read_exact(jh, at + kHead, file_head, len);
  if (got <= 0) return got;
  if (bt_get_u32(head + 12) != record_checksum(nonce, head, file_head, len)) return 0;
  const uint32_t ps = bt_get_u32(file_head);
  if (ps < BT_PAGE_MIN || ps > BT_PAGE_MAX ||
      static_cast<uint32_t>(bt_get_i16(file_head + kPathLengthAt) & 0xFFFF) != len - kFileFixed)
    return 0;
  uint32_t chain = bt_fnv(0, head + 12, 4);
  *t = Transaction{at, at + kHead + len, 0, 0, 0, ps};
  uint32_t pos = t->pages_at;
  for (;;) {
    got = bt_read_exact(jh, pos, head, kHead);
    if (got <= 0) return got;
    if (bt_get_u32(head + 4) != number) return 0;
    if (head[0] == 'P') {
      got = bt_read_exact(jh, pos + kHead, page, ps);
      if (got <= 0) return got;
      const uint32_t position = bt_get_u32(head + 8);
      if (bt_get_u32(head + 12) != record_checksum(nonce, head, page, ps) || position % ps != 0 ||
          position == 0 || position > 0x7FFFFFFFu - ps)
        return 0;
      chain = bt_fnv(chain, head + 12, 4);
      ++t->count;
      pos += kHead + ps;
      continue;
    }
    if (head[0] != 'C') return 0;
    uint8_t commit[kCommitPayload];
    got = bt_read_exact(jh, pos + kHead, commit, kCommitPayload);
    if (got <= 0) return got;
    if (bt_get_u32(head + 12) != record_checksum(nonce, head, commit, kCommitPayload) ||
        bt_get_u32(commit) != t->count || bt_get_u32(commit + 4) != chain ||
        bt_get_u32(head + 8) > 0x7FFFFFFFu)
      return 0;
    t->length = bt_get_u32(head + 8);
    t->end = pos + kHead + kCommitPayload;
    return 1;
  }
}

// Puts the committed transaction t into the file it names, when that file is
// still there as recorded. 0, or -1 with the DOS error.
int play_transaction(int jh, const Transaction &t, const uint8_t *file_head, uint8_t *page) {
  const unsigned n = static_cast<unsigned>(bt_get_i16(file_head + kPathLengthAt) & 0xFFFF);
  char path[kPathMax];
  std::memcpy(path, file_head + kFileFixed, n);
  path[n] = '\0';
  if (std::memchr(path, '\0', n) != nullptr) return 0;  // not a path any file has
  const int fh = fs_open_drive_path(jh, path, FS_OPEN_READ_WRITE);
  if (fh < 0) {
    // Gone, or a path that names no file below the root: not this
    // journal's to change.
    const uint16_t e = fs_last_error;
    return e == FS_ERR_NOT_FOUND || e == FS_ERR_PATH_NOT_FOUND || e == FS_ERR_ACCESS ? 0 : -1;
  }
  int rc = 0;
  uint8_t identity[16], birth[16];
  uint8_t raw[BT_HEADER_SIZE];
  if (fs_file_identity(fh, identity) != 0 || fs_file_birth(fh, birth) != 0) {
    rc = -1;
  } else if (std::memcmp(identity, file_head + kIdentityAt, 16) == 0 &&
             std::memcmp(birth, file_head + kBirthAt, 16) == 0 &&
             bt_read_exact(fh, 0, raw, BT_HEADER_SIZE) == 1 &&
             std::memcmp(raw, file_head + kStoredAt, BT_HEADER_SIZE) == 0) {
    // Still the file the journal was written for.
    uint32_t pos = t.pages_at;
    uint8_t head[kHead];
    for (uint32_t i = 0; rc == 0 && i < t.count; ++i) {
      if (bt_read_exact(jh, pos, head, kHead) != 1 || bt_read_exact(jh, pos + kHead, page, t.page_size) != 1 ||
          bt_write_exact(fh, bt_get_u32(head + 8), page, t.page_size) != 0)
        rc = -1;
      pos += kHead + t.page_size;
    }
    if (rc == 0 && (fs_seek(fh, static_cast<int32_t>(t.length), FS_SEEK_SET) !=
                        static_cast<int32_t>(t.length) ||
                    fs_write(fh, "", 0) != 0))
      rc = -1;
  }
  const uint16_t e = fs_last_error;
  fs_close(fh);
  fs_last_error = e;
  return rc;
}

}  // namespace

int bt_commit_handle(int handle) {
  const uint16_t v = fs_dos_version();
  const int major = v & 0xFF, minor = v >> 8;
  if (major > 3 || (major == 3 && minor >= 30)) {
    // The bytes and the size are what a reader needs; the times can wait.
    if (fs_commit_data(handle) < 0) return fs_last_error;
    return BT_OK;
  }
  const int dup = fs_dup(handle);
  if (dup < 0) return fs_last_error == FS_ERR_TOO_MANY_OPEN ? 0 : static_cast<int>(fs_last_error);
  fs_close(dup);
  return BT_OK;
}

int bt_journal_commit(BTreeFile *file) {
  if (file->staged) return BT_OK;
  if (!file->changed || !bt_pending_any(file)) {
    end_transaction(file);
    return BT_OK;
  }
  if (!file->writable) return dos_fail(file, BT_EACCESS);
  DriveJournal *j = journal_for(file);
  if (!j) return dos_fail(file, BT_EWRITE);
  if (j->broken) {
    fs_last_error = j->dos_error;
    return dos_fail(file, BT_EWRITE);
  }
  // A journal grown large is emptied first; when that fails it grows on.
  if (j->end > kJournalCheckpointBytes) checkpoint(j);
  if (!file->journal_head && make_file_head(file) != 0) return dos_fail(file, BT_EWRITE);
  bt_pending_sort(file);
  int rc = append(j, file);
  if (rc != BT_OK) {
    undo_append(j);
    return rc;
  }
  // Committed. The file follows; a write that fails is made once more, and
  // when that fails too the journal is played into the file at the end.
  rc = bt_pending_put(file);
  if (rc != BT_OK) {
    const int16_t io_error = file->io_error;
    const uint16_t dos_error = file->dos_error;
    file->io_error = BT_OK;
    if (bt_pending_put(file) != BT_OK) {
      j->keep = 1;
      file->broken = 1;
    }
    file->committed_length = file->file_length;
    bt_pending_clear(file);
    file->changed = 0;
    file->io_error = io_error;
    file->dos_error = dos_error;
    return BT_EWRITE;
  }
  file->committed_length = file->file_length;
  bt_pending_clear(file);
  end_transaction(file);
  return BT_OK;
}

int bt_rollback(BTreeFile *file) {
  if (!file) return BT_EBADARG;
  for (int s = 0; s < BT_CACHE_SLOTS; ++s) {
    bt_release(file, file->free_list_cache[s].buffer);
    bt_release(file, file->node_cache[s].buffer);
    file->free_list_cache[s] = BtCacheSlot{};
    file->node_cache[s] = BtCacheSlot{};
  }
  bt_pending_drop(file);
  // Both mirror bytes the rolled-back transaction changed.
  bt_lists_clear(file);
  bt_free_index_clear(file);
  end_transaction(file);
  return file->broken ? BT_EWRITE : BT_OK;
}

void bt_journal_attach(BTreeFile *file) {
  if (file->attached || file->staged || !file->writable) return;
  DriveJournal *j = journal_for(file);
  if (!j) return;
  ++j->users;
  file->attached = 1;
}

int bt_journal_detach(BTreeFile *file, const BtAllocHooks *hooks) {
  if (!file->attached) return 0;
  file->attached = 0;
  DriveJournal *j = journal_of_drive(file->drive);
  if (!j) return 0;
  if (j->users > 0) --j->users;
  if (j->users > 0 || j->handle < 0) return 0;
  int error = 0;
  const int jh = j->handle;
  if (j->keep) {
    // A commit is in the journal that its file does not hold: played now,
    // as after a crash (this closes the journal).
    error = bt_journal_play(jh, hooks) == BT_OK ? 0 : (last_dos_error());
  } else if (j->broken) {
    // Reported when the commit failed; the next open plays what it holds.
    fs_close(jh);
  } else {
    error = checkpoint(j);
    // Wiped and durable: one that a crash brings back says nothing, so its
    // removal needs no flush.
    if (error == 0 && fs_drive_file_discard(jh, kJournalName) != 0)
      error = last_dos_error();
    fs_close(jh);
  }
  *j = DriveJournal{};
  return error;
}

int bt_journal_before_put(int handle, const BtAllocHooks *hooks) {
  const int drive = fs_drive_of(handle);
  DriveJournal *j = journal_of_drive(drive);
  if (!j) return 0;
  if (j->handle < 0 && j->users == 0) {
    // The first file of the drive this run writes may be a new one: a
    // journal a crash left is played before anything commits over it.
    int left = -1;
    if (bt_journal_left(handle, true, &left) != BT_OK) return last_dos_error();
    if (left >= 0 && bt_journal_play(left, hooks) != BT_OK) return last_dos_error();
    return 0;
  }
  if (j->broken || j->keep) return 0;
  return checkpoint(j);
}

int bt_journal_left(int handle, bool writable, int *journal) {
  *journal = -1;
  const int drive = fs_drive_of(handle);
  const DriveJournal *j = journal_of_drive(drive);
  // This process writes it: what it holds is in the files already.
  if (!j || j->handle >= 0 || j->users > 0) return BT_OK;
  int jh = fs_drive_file_open(handle, kJournalName, FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  if (jh < 0 && fs_last_error == FS_ERR_ACCESS)
    jh = fs_drive_file_open(handle, kJournalName, FS_OPEN_READ);
  // Another run holds it: its commits are in the files already, or will be
  // before that run lets the journal go.
  if (jh < 0 && fs_last_error == FS_ERR_SHARING) return BT_OK;
  if (jh < 0)
    return fs_last_error == FS_ERR_NOT_FOUND || fs_last_error == FS_ERR_PATH_NOT_FOUND ? BT_OK : BT_EREAD;
  uint8_t header[kHeaderBytes];
  const int got = bt_read_exact(jh, 0, header, kHeaderBytes);
  if (got < 0) {
    fs_close(jh);
    return BT_EREAD;
  }
  // A wiped header, or one never made durable, says nothing: a writable
  // open removes it (one a crash brings back still says nothing).
  if (got == 0 || std::memcmp(header, kMagic, 8) != 0 || bt_get_u32(header + 60) != bt_fnv(0, header, 60)) {
    const int rc = writable && fs_drive_file_discard(jh, kJournalName) != 0 ? BT_EREAD : BT_OK;
    fs_close(jh);
    return rc;
  }
  *journal = jh;
  return BT_OK;
}

int bt_journal_play(int journal, const BtAllocHooks *hooks) {
  const int jh = journal;
  auto *file_head = static_cast<uint8_t *>(hooks->alloc(kFileFixed + kPathMax, nullptr));
  auto *page = static_cast<uint8_t *>(hooks->alloc(BT_PAGE_MAX, nullptr));
  int rc = BT_OK;
  uint8_t header[kHeaderBytes];
  if (!file_head || !page) {
    bt_memory_error();
    fs_last_error = kDosNoMemory;
    rc = BT_ENOMEM;
  } else if (bt_read_exact(jh, 0, header, kHeaderBytes) != 1) {
    rc = BT_EREAD;
  } else {
    const uint32_t nonce = bt_get_u32(header + 8);
    uint32_t at = kHeaderBytes;
    for (uint32_t number = 1;; ++number) {
      Transaction t{};
      const int got = read_transaction(jh, nonce, number, at, file_head, page, &t);
      if (got < 0) rc = BT_EREAD;
      if (got <= 0) break;
      if (play_transaction(jh, t, file_head, page) != 0) {
        rc = BT_EREAD;
        break;
      }
      at = t.end;
    }
  }
  if (file_head) hooks->release(file_head, nullptr);
  if (page) hooks->release(page, nullptr);
  // Everything played durable, then the journal goes for good. A dry run
  // plays into its own view only and leaves the journal as it is.
  if (rc == BT_OK && !fs_dry_run()) {
    if (fs_sync_drive(jh) != 0 || wipe(jh) != 0 || fs_drive_file_delete(jh, kJournalName) != 0)
      rc = BT_EREAD;
  }
  const uint16_t e = fs_last_error;
  fs_close(jh);
  fs_last_error = e;
  return rc;
}
