// The rollback journal of a B-tree file: the original bytes of every page
// changed since the last commit, kept in the side file ".jnl" of the file,
// made durable before the page is overwritten; its header wiped at commit,
// played back by a rollback or by the next open that finds it valid.
#include "btree/internal.h"
#include "dos/dos.h"

namespace {

constexpr char kJournalSuffix[] = ".jnl";
constexpr uint8_t kMagic[8] = {'D', 'M', 'J', 'R', 'N', 'L', 0, 1};
constexpr unsigned kHeaderBytes = 64;
constexpr unsigned kRecordHead = 8;

uint32_t checksum(uint32_t h, const uint8_t *p, unsigned n) {
  if (h == 0) h = 2166136261u;
  for (unsigned i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

uint32_t record_checksum(uint32_t nonce, uint32_t position, const uint8_t *page, unsigned ps) {
  uint8_t head[8];
  bt_put_u32(head, nonce);
  bt_put_u32(head + 4, position);
  return checksum(checksum(0, head, 8), page, ps);
}

int dos_fail(BTreeFile *file, int bt_code) {
  if (file->dos_error == 0) file->dos_error = fs_last_error;
  if (file->io_error == BT_OK) file->io_error = static_cast<int16_t>(bt_code);
  return bt_code;
}

int read_exact(int h, uint32_t at, void *buffer, unsigned n) {
  if (fs_seek(h, static_cast<int32_t>(at), FS_SEEK_SET) != static_cast<int32_t>(at)) return -1;
  int got = fs_read(h, buffer, n);
  if (got < 0) return -1;
  return static_cast<unsigned>(got) == n ? 1 : 0;
}

int write_exact(int h, uint32_t at, const void *buffer, unsigned n) {
  if (fs_seek(h, static_cast<int32_t>(at), FS_SEEK_SET) != static_cast<int32_t>(at)) return -1;
  int put = fs_write(h, buffer, n);
  if (put < 0) return -1;
  if (static_cast<unsigned>(put) != n) {
    if (fs_last_error == 0) fs_last_error = FS_ERR_GENERAL;
    return -1;
  }
  return 0;
}

// The journal header of file (whose stored header is encoded at raw).
void encode_journal_header(const uint8_t identity[16], const uint8_t raw[BT_HEADER_SIZE],
                           uint32_t page_size, uint32_t length, uint32_t nonce, uint8_t *out) {
  std::memset(out, 0, kHeaderBytes);
  std::memcpy(out, kMagic, 8);
  bt_put_u32(out + 8, page_size);
  bt_put_u32(out + 12, length);
  bt_put_u32(out + 16, nonce);
  std::memcpy(out + 20, identity, 16);
  std::memcpy(out + 36, raw, BT_HEADER_SIZE);
  bt_put_u32(out + 60, checksum(0, out, 60));
}

// The stored form of the first 24 bytes of the file: what the journal keeps
// to know the file again (the header never changes after creation).
void stored_header(const BTreeFile *file, uint8_t raw[BT_HEADER_SIZE]) {
  bt_encode_header(file->header, raw);
}

void release_state(BTreeFile *file) {
  bt_release(file, file->journaled);
  bt_release(file, file->journal_scratch);
  file->journaled = nullptr;
  file->journal_scratch = nullptr;
}

// Starts the journal of a transaction: its buffers and its header (made
// durable with the first records, see bt_journal_sync).
int journal_begin(BTreeFile *file) {
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  const uint32_t pages = (file->committed_length + ps - 1) / ps;
  release_state(file);
  // Buffers come straight from the hook: a flush to make room would itself
  // need the journal.
  file->journal_scratch = static_cast<uint8_t *>(file->alloc(kRecordHead + ps, file));
  file->journaled = static_cast<uint8_t *>(file->alloc(pages / 8 + 1, file));
  if (!file->journal_scratch || !file->journaled) {
    release_state(file);
    bt_memory_error();
    return dos_fail(file, BT_ENOMEM);
  }
  std::memset(file->journaled, 0, pages / 8 + 1);
  uint8_t identity[16];
  if (fs_file_identity(file->file_handle, identity) != 0) {
    release_state(file);
    return dos_fail(file, BT_EWRITE);
  }
  static uint32_t counter = 0;
  uint8_t seed[24];
  std::memcpy(seed, identity, 16);
  bt_put_u32(seed + 16, fs_get_time());
  bt_put_u32(seed + 20, ++counter);
  file->journal_nonce = checksum(0, seed, sizeof seed);
  uint8_t raw[BT_HEADER_SIZE];
  stored_header(file, raw);
  uint8_t head[kHeaderBytes];
  encode_journal_header(identity, raw, ps, file->committed_length, file->journal_nonce, head);

  // The journal file stays from one transaction to the next (empty between
  // them) and goes when the file is closed: creating it is one change of
  // the directory per open, not per commit.
  // Its directory entry is made durable right after its first bytes (see
  // bt_journal_sync), still before anything of the file is overwritten.
  if (file->journal_handle < 0) {
    int jh = fs_side_make(file->file_handle, kJournalSuffix);
    if (jh < 0) {
      release_state(file);
      return dos_fail(file, BT_EWRITE);
    }
    file->journal_handle = static_cast<int16_t>(jh);
    file->journal_new = 1;
  }
  // The header is made durable with the first records (bt_journal_sync),
  // before anything of the file is overwritten.
  if (write_exact(file->journal_handle, 0, head, kHeaderBytes) != 0) {
    int rc = dos_fail(file, BT_EWRITE);
    release_state(file);
    return rc;
  }
  file->journal_end = kHeaderBytes;
  file->journal_unsynced = 1;
  file->journal_active = 1;
  return BT_OK;
}

// Wipes the journal's header and makes that durable: from then on it
// describes nothing (the records after it belong to no header). Overwriting
// the header in place changes no size and no directory entry, so one data
// flush is all it costs. 0, or -1 with the DOS error.
int journal_clear(int jh) {
  static constexpr uint8_t kWiped[kHeaderBytes] = {};
  if (write_exact(jh, 0, kWiped, kHeaderBytes) != 0) return -1;
  return fs_commit_data(jh) == 0 ? 0 : -1;
}

// Appends the original of the page at position (below the committed length)
// unless it is already in the journal.
int journal_page(BTreeFile *file, uint32_t position) {
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  const uint32_t k = position / ps;
  if (file->journaled[k / 8] & (1u << (k % 8))) return BT_OK;
  // Until its page is journaled the disk holds the original.
  uint8_t *head = file->journal_scratch;
  uint8_t *page = head + kRecordHead;
  std::memset(page, 0, ps);
  uint32_t have = file->committed_length - position < ps ? file->committed_length - position : ps;
  if (read_exact(file->file_handle, position, page, have) != 1) return dos_fail(file, BT_EREAD);
  bt_put_u32(head, position);
  bt_put_u32(head + 4, record_checksum(file->journal_nonce, position, page, ps));
  if (write_exact(file->journal_handle, file->journal_end, head, kRecordHead + ps) != 0)
    return dos_fail(file, BT_EWRITE);
  file->journal_end += kRecordHead + ps;
  file->journaled[k / 8] = static_cast<uint8_t>(file->journaled[k / 8] | (1u << (k % 8)));
  file->journal_unsynced = 1;
  return BT_OK;
}

// Plays the journal open as jh back into the file open as h: every record up
// to the first torn one, then the original length. *belongs is false when
// the journal is not this file's (nothing is then done). 0, or -1 with the
// DOS error in fs_last_error.
// Reads the journal header of jh into head and tells whether it is the
// journal of the file open as h (stored header raw, page size ps): 1 yes, 0
// no (another file's, or a header never made durable: then nothing of the
// file was overwritten), -1 with the DOS error when it cannot be read.
int journal_belongs(int h, int jh, const uint8_t raw[BT_HEADER_SIZE], unsigned ps,
                    uint8_t head[kHeaderBytes]) {
  int got = read_exact(jh, 0, head, kHeaderBytes);
  if (got <= 0) return got;
  uint8_t identity[16];
  if (fs_file_identity(h, identity) != 0) return -1;
  return std::memcmp(head, kMagic, 8) == 0 && bt_get_u32(head + 60) == checksum(0, head, 60) &&
                 bt_get_u32(head + 8) == ps && std::memcmp(head + 20, identity, 16) == 0 &&
                 std::memcmp(head + 36, raw, BT_HEADER_SIZE) == 0
             ? 1
             : 0;
}

int journal_apply(int h, int jh, const uint8_t raw[BT_HEADER_SIZE], uint8_t *page, unsigned ps,
                  bool *belongs) {
  *belongs = false;
  uint8_t head[kHeaderBytes];
  const int mine = journal_belongs(h, jh, raw, ps, head);
  if (mine <= 0) return mine;
  *belongs = true;
  int got = 0;
  const uint32_t length = bt_get_u32(head + 12);
  const uint32_t nonce = bt_get_u32(head + 16);
  uint32_t at = kHeaderBytes;
  for (;;) {
    uint8_t rec[kRecordHead];
    got = read_exact(jh, at, rec, kRecordHead);
    if (got < 0) return -1;
    if (got == 0) break;
    got = read_exact(jh, at + kRecordHead, page, ps);
    if (got < 0) return -1;
    if (got == 0) break;
    const uint32_t position = bt_get_u32(rec);
    if (bt_get_u32(rec + 4) != record_checksum(nonce, position, page, ps)) break;
    if (position % ps != 0 || position >= length) break;
    if (write_exact(h, position, page, ps) != 0) return -1;
    at += kRecordHead + ps;
  }
  // Back to the original length: pages added by the transaction go.
  if (fs_seek(h, static_cast<int32_t>(length), FS_SEEK_SET) != static_cast<int32_t>(length) ||
      fs_write(h, "", 0) != 0)
    return -1;
  if (fs_seek(h, 0, FS_SEEK_END) != static_cast<int32_t>(length)) {
    if (fs_last_error == 0) fs_last_error = FS_ERR_GENERAL;
    return -1;
  }
  return fs_commit_data(h) == 0 ? 0 : -1;
}

// Drops every cached page without writing it.
void drop_caches(BTreeFile *file) {
  for (int s = 0; s < BT_CACHE_SLOTS; ++s) {
    bt_release(file, file->free_list_cache[s].buffer);
    bt_release(file, file->node_cache[s].buffer);
    file->free_list_cache[s] = BtCacheSlot{};
    file->node_cache[s] = BtCacheSlot{};
  }
}

void end_transaction(BTreeFile *file) {
  release_state(file);
  file->changed = 0;
  file->io_error = BT_OK;
  file->dos_error = 0;
  file->journal_unsynced = 0;
  file->journal_active = 0;
  file->journal_end = 0;
}

}  // namespace

int bt_journal_before_write(BTreeFile *file, uint32_t position, unsigned n) {
  if (file->broken) return BT_EWRITE;
  if (file->staged) {
    file->changed = 1;
    return BT_OK;
  }
  if (!file->writable) return BT_EACCESS;
  if (!file->journal_active) {
    int rc = journal_begin(file);
    if (rc != BT_OK) return rc;
  }
  file->changed = 1;
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  for (uint32_t p = position / ps * ps; n > 0 && p < position + n && p < file->committed_length;
       p += ps) {
    int rc = journal_page(file, p);
    if (rc != BT_OK) return rc;
  }
  return bt_journal_sync(file);
}

int bt_journal_start(BTreeFile *file) {
  if (file->broken) return BT_EWRITE;
  if (file->staged || !file->writable || file->journal_active) return BT_OK;
  return journal_begin(file);
}

int bt_journal_note(BTreeFile *file, uint32_t position) {
  int rc = bt_journal_start(file);
  if (rc != BT_OK || file->staged || !file->writable) return rc;
  file->changed = 1;
  if (position >= file->committed_length) return BT_OK;
  return journal_page(file, position / static_cast<uint32_t>(file->header.page_size) *
                                static_cast<uint32_t>(file->header.page_size));
}

int bt_journal_sync(BTreeFile *file) {
  if (!file->journal_unsynced) return BT_OK;
  if (fs_commit_data(file->journal_handle) != 0) return dos_fail(file, BT_EWRITE);
  // The entry of a journal just created, after its bytes: a file system
  // that journals its metadata has made both durable with that first flush.
  if (file->journal_new) {
    if (fs_sync_dir_of_file(file->file_handle) != 0) return dos_fail(file, BT_EWRITE);
    file->journal_new = 0;
  }
  file->journal_unsynced = 0;
  return BT_OK;
}

int bt_journal_commit(BTreeFile *file) {
  if (file->staged || !file->changed) {
    if (!file->staged) end_transaction(file);
    return BT_OK;
  }
  int rc = bt_pending_write_out(file);
  if (rc != BT_OK) return rc;
  rc = bt_commit(file);
  if (rc != BT_OK) {
    if (file->dos_error == 0) file->dos_error = static_cast<uint16_t>(rc);
    return BT_EWRITE;
  }
  if (file->journal_active && journal_clear(file->journal_handle) != 0)
    return dos_fail(file, BT_EWRITE);
  file->committed_length = file->file_length;
  end_transaction(file);
  return BT_OK;
}

int bt_rollback(BTreeFile *file) {
  if (!file) return BT_EBADARG;
  drop_caches(file);
  bt_pending_drop(file);
  // Both mirror bytes of the file that the rollback may change.
  bt_lists_clear(file);
  bt_free_index_clear(file);
  if (file->staged || !file->writable || file->broken) {
    end_transaction(file);
    return file->broken ? BT_EWRITE : BT_OK;
  }
  int rc = BT_OK;
  if (file->journal_active) {
    uint8_t raw[BT_HEADER_SIZE];
    stored_header(file, raw);
    BtBuffer page(file, bt_alloc(file, static_cast<std::size_t>(file->header.page_size)));
    bool belongs = false;
    // The header and records may not be durable yet: commit them first, so
    // that a crash during the play-back finds them.
    if (!page) {
      rc = BT_ENOMEM;
    } else if (fs_commit_data(file->journal_handle) != 0 ||
               journal_apply(file->file_handle, file->journal_handle, raw, page.get(),
                             static_cast<unsigned>(file->header.page_size), &belongs) != 0 ||
               journal_clear(file->journal_handle) != 0) {
      rc = BT_EWRITE;
      if (file->dos_error == 0) file->dos_error = fs_last_error;
    }
  }
  uint32_t length = 0;
  if (rc == BT_OK && bt_file_length(file, &length) != BT_OK) rc = BT_EREAD;
  const uint16_t dos_error = file->dos_error;
  end_transaction(file);
  if (rc != BT_OK) {
    // The journal stays for the next open; this handle writes no more.
    file->broken = 1;
    file->dos_error = dos_error;
    return rc;
  }
  file->committed_length = length;
  return BT_OK;
}

int bt_journal_recover(int handle, const BTreeFile *file, bool writable, bool *pending) {
  *pending = false;
  int jh = fs_side_open(handle, kJournalSuffix, FS_OPEN_READ);
  if (jh < 0) return fs_last_error == FS_ERR_NOT_FOUND ? BT_OK : BT_EREAD;
  uint8_t raw[BT_HEADER_SIZE];
  stored_header(file, raw);
  auto *page = static_cast<uint8_t *>(
      file->alloc(static_cast<unsigned>(file->header.page_size), const_cast<BTreeFile *>(file)));
  if (!page) {
    fs_close(jh);
    bt_memory_error();
    return BT_ENOMEM;
  }
  int rc = BT_OK;
  bool belongs = false;
  if (!writable) {
    // Only tell whether the journal is this file's: the caller reopens the
    // file for writing to play it back.
    uint8_t head[kHeaderBytes];
    const int mine =
        journal_belongs(handle, jh, raw, static_cast<unsigned>(file->header.page_size), head);
    if (mine < 0) rc = BT_EREAD;
    *pending = mine > 0;
    fs_close(jh);
  } else {
    if (journal_apply(handle, jh, raw, page, static_cast<unsigned>(file->header.page_size),
                      &belongs) != 0)
      rc = BT_EREAD;
    fs_close(jh);
    // Played back, or another file's: either way it describes nothing now.
    // One played back goes for good before the file is used; one that never
    // described this file may come back after a crash and still say nothing.
    if (rc == BT_OK &&
        (belongs ? fs_side_delete(handle, kJournalSuffix) : fs_side_discard(handle, kJournalSuffix)) != 0)
      rc = BT_EREAD;
  }
  file->release(page, const_cast<BTreeFile *>(file));
  return rc;
}

int bt_journal_close(BTreeFile *file) {
  int error = 0;
  if (file->journal_handle >= 0) {
    fs_close(file->journal_handle);
    // Its header is wiped and durable unless a rollback failed (then it
    // stays for the next open): a crash that brings it back brings back a
    // journal that says nothing, so the removal need not be flushed.
    if (!file->journal_active && !file->broken &&
        fs_side_discard(file->file_handle, kJournalSuffix) != 0)
      error = fs_last_error != 0 ? fs_last_error : FS_ERR_GENERAL;
  }
  file->journal_handle = -1;
  file->journal_new = 0;
  release_state(file);
  bt_pending_drop(file);
  return error;
}
