// The journal of the earlier form: the side file ".jnl" beside a B-tree file
// held the original bytes of every page an unfinished transaction changed.
// One left by a crash is still played back by the file's next open.
//   Header, 64 bytes: 0 "DMJRNL\0\1" | 8 u32 page_size | 12 u32 the
//   committed length | 16 u32 nonce | 20 16 bytes identity of the file
//   (fs_file_identity) | 36 the file's 24 header bytes | 60 u32 checksum of
//   bytes 0..59. A header that does not match the file it lies beside is
//   another file's: it is never played back (a writable open removes it). A
//   wiped header is 64 zero bytes.
//   Record: u32 page position | u32 checksum (nonce, position, bytes) | the
//   page's page_size original bytes. The first record that is short or fails
//   its checksum ends the journal.
#include "btree/internal.h"
#include "dos/dos.h"

namespace {

constexpr char kJournalSuffix[] = ".jnl";
constexpr uint8_t kMagic[8] = {'D', 'M', 'J', 'R', 'N', 'L', 0, 1};
constexpr unsigned kHeaderBytes = 64;
constexpr unsigned kRecordHead = 8;

uint32_t record_checksum(uint32_t nonce, uint32_t position, const uint8_t *page, unsigned ps) {
  uint8_t head[8];
  bt_put_u32(head, nonce);
  bt_put_u32(head + 4, position);
  return bt_fnv(bt_fnv(0, head, 8), page, ps);
}

// Reads the journal header of jh into head and tells whether it is the
// journal of the file open as h (stored header raw, page size ps): 1 yes, 0
// no (another file's, or a header never made durable: then nothing of the
// file was overwritten), -1 with the DOS error when it cannot be read.
int journal_belongs(int h, int jh, const uint8_t raw[BT_HEADER_SIZE], unsigned ps,
                    uint8_t head[kHeaderBytes]) {
  int got = bt_read_exact(jh, 0, head, kHeaderBytes);
  if (got <= 0) return got;
  uint8_t identity[16];
  if (fs_file_identity(h, identity) != 0) return -1;
  return std::memcmp(head, kMagic, 8) == 0 && bt_get_u32(head + 60) == bt_fnv(0, head, 60) &&
                 bt_get_u32(head + 8) == ps && std::memcmp(head + 20, identity, 16) == 0 &&
                 std::memcmp(head + 36, raw, BT_HEADER_SIZE) == 0
             ? 1
             : 0;
}

// Plays the journal open as jh back into the file open as h: every record up
// to the first torn one, then the original length. *belongs is false when
// the journal is not this file's (nothing is then done). 0, or -1 with the
// DOS error in fs_last_error.
int journal_apply(int h, int jh, const uint8_t raw[BT_HEADER_SIZE], uint8_t *page, unsigned ps,
                  bool *belongs) {
  *belongs = false;
  uint8_t head[kHeaderBytes];
  const int mine = journal_belongs(h, jh, raw, ps, head);
  if (mine <= 0) return mine;
  *belongs = true;
  const uint32_t length = bt_get_u32(head + 12);
  const uint32_t nonce = bt_get_u32(head + 16);
  uint32_t at = kHeaderBytes;
  for (;;) {
    uint8_t rec[kRecordHead];
    int got = bt_read_exact(jh, at, rec, kRecordHead);
    if (got < 0) return -1;
    if (got == 0) break;
    got = bt_read_exact(jh, at + kRecordHead, page, ps);
    if (got < 0) return -1;
    if (got == 0) break;
    const uint32_t position = bt_get_u32(rec);
    if (bt_get_u32(rec + 4) != record_checksum(nonce, position, page, ps)) break;
    if (position % ps != 0 || position >= length) break;
    if (bt_write_exact(h, position, page, ps) != 0) return -1;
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

}  // namespace

int bt_side_journal_recover(int handle, const BTreeFile *file, bool writable, bool *pending) {
  *pending = false;
  int jh = fs_side_open(handle, kJournalSuffix, FS_OPEN_READ);
  if (jh < 0) return fs_last_error == FS_ERR_NOT_FOUND ? BT_OK : BT_EREAD;
  uint8_t raw[BT_HEADER_SIZE];
  bt_encode_header(file->header, raw);
  const unsigned ps = static_cast<unsigned>(file->header.page_size);
  auto *page = static_cast<uint8_t *>(file->alloc(ps, const_cast<BTreeFile *>(file)));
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
    const int mine = journal_belongs(handle, jh, raw, ps, head);
    if (mine < 0) rc = BT_EREAD;
    *pending = mine > 0;
    fs_close(jh);
  } else {
    if (journal_apply(handle, jh, raw, page, ps, &belongs) != 0) rc = BT_EREAD;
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
