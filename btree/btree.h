#pragma once
// B-tree engine: one DOS file holding variable-length records in chains of
// fixed-size pages, with several hash-keyed B+-tree indexes over them, a
// sorted free-page list, a small caller-owned user area and a header.
//
// ============================================================================
// FILE FORMAT (all multi-byte fields little-endian)
// ============================================================================
// A position is an unsigned 32-bit byte offset from the start of the file.
// Position 0 names only the header, so 0 also means "none". Pages are
// page_size bytes long and start at multiples of page_size.
//
// Layout written by bt_create (H = size of the header area, a whole number
// of pages, the smallest multiple of page_size >= 24 + 10 x index_count):
//   0                  header area: BtHeader, BtIndexDesc 0, 1, ...; the rest
//                      of the last header page is zero
//   H                  first free-list page (free_list_head)
//   H + page_size      user-area page (user_area_pos)
//   H + (2+i) x page   root node of index i
//   after these        node pages, record chains, free-list pages, free pages
// Page 64, 2 indexes: head 64, user area 128, roots 192 and 256, 320 bytes.
//
// BtHeader, 24 bytes at position 0:
//   off width field           meaning
//   0   i16   version         always 2 (BT_VERSION)
//   2   i16   page_size       64 .. 16384 (512 when 0 was asked for)
//   4   i16   half_capacity   (page_size - 8) / 16; a node holds <= 2 x this
//   6   i16   index_count     >= 1
//   8   i16   flags           bit 0 BT_FLAG_FLUSH_ON_CLOSE
//   10  u32   user_value      creator's value, returned by bt_open
//   14  u32   free_list_head  first free-list page; never changes
//   18  u32   user_area_pos   user-area page
//   22  i16   user_area_size  bytes of user area (0 .. page_size)
//
// BtIndexDesc, 10 bytes, index i at 24 + 10 x i:
//   0   u32   root            root node; never moves (a root split moves the
//                             old root's content, not the root)
//   4   i16   primary_hash    hash kind of the tree key; 0 means kind 2
//   6   i16   secondary_hash  hash kind of collision-list groups; 0 means 1
//   8   i16   compare_kind    key equality test of the index
//
// BtNode, one page:
//   0   i16   level           1 for a leaf; parent = child level + 1
//   2   i16   count           entries, 0 .. 2 x half_capacity
//   4   u32   link            leaf: next leaf to the right (0 = rightmost);
//                             internal: child of all hashes < entry 0's hash
//   8+8k i32  hash            entry k, ascending as signed, unique in a leaf
//   12+8k u32 pointer         leaf: record or collision list with that
//                             primary hash; internal: child holding hashes
//                             from this entry's up to the next one's
//   An empty index is a root leaf with level 1, count 0, link 0. Every node
//   except a root holds at least half_capacity entries between operations.
//
// Chain page (records and collision lists of L bytes, 1 <= L <= 32767, take
// ceil(L / (page_size - 6)) pages; the object's position is its first page):
//   0          page_size-6 bytes  payload (the object's bytes, in order)
//   page-6     u32                next page of the chain, 0 in the last
//   page-2     i16                L in the first page, 0 in the others
//
// BtRecord (object kind 0), exactly the buffer the caller builds:
//   0   u8    object_kind     0
//   1   u8    reserved        0
//   2   i16   data_offset     6 + 4 x index_count
//   4   i16   data_len        length of the data part
//   6+4i i16  key_offset      key slot i: start of key i in the record
//   8+4i i16  key_len         0 = no key in index i
//   data_offset  data, then key 0, key 1, ... each after the previous
//
// BtCollisionList (object kind 1), what a leaf entry leads to when two or
// more records share its primary hash:
//   0   u8    object_kind     1
//   1   u8    reserved        0
//   2   i16   group_count     groups
//   4+8g i32  hash            group g: secondary hash shared by its records
//   8+8g i16  list_offset     start of the group's u32 positions in the list
//   10+8g i16 list_count      number of those positions
//   4+8 x group_count         position lists of group 0, 1, ... contiguous
//   Length = 4 + 8 x group_count + 4 x sum(list_count); a list refers to at
//   least two records; groups in creation order, positions in adding order.
//
// BtFreeListPage (chain from free_list_head):
//   0   u32   next            next free-list page, 0 for the last
//   4   i16   count           entries, 0 .. (page_size - 8) / 4
//   6   i16   reserved        0
//   8+4k u32  entry k         a free page; ascending, and every entry of a
//                             page below every entry of the next page
//   Only the head page may be empty, and only when it is the last page.
//
// User area: user_area_size bytes at user_area_pos, the rest of the page 0.
//
// Invariants: the file length is a multiple of page_size; every page is
// exactly one of header, user area, root, free-list page, node page, chain
// page, free (its position is in the free list). The header is written only
// by bt_create. Nothing ever shrinks the file.
//
// Transactions and the drive journal. Every change of a file between two
// commits is one transaction: after a crash at any instant (the process
// killed, or every write not yet flushed lost) the next open finds the file
// exactly as at its last commit or at its next one. The pages a transaction
// writes stay in memory (the engine reads through them; past kPendingBytes,
// or when memory is short, in a spill file ".NAME.spl" beside the file that
// no crash needs) until the commit. The commit appends the transaction, as
// its new pages, to the journal of the file's drive, ".FORKDIR.jnl" in the
// drive's root (see dos/dos.h: no DOS view shows it; one for all B-tree
// files of the drive), and flushes it: that is the commit point, one flush
// per commit (plus, once per journal, the flush of the root that makes its
// entry durable). Then the pages go to the file (runs of consecutive pages
// in one write, the file grown first) without a flush. A checkpoint makes
// every file the journal names durable with one flush of the whole drive
// (fs_sync_drive), then wipes the journal's header and flushes it: when the
// last writable B-tree file of the drive is closed, before a file is put in
// place, and when the journal outgrows kJournalCheckpointBytes. At the last
// close the wiped journal is removed without flushing the root (one a crash
// brings back says nothing). A rollback (bt_rollback, a failed write or
// commit) only drops what the transaction holds: nothing of it has reached
// the file. The first open of a B-tree file on a drive whose journal it does
// not hold itself (also a read-only one) plays a journal left by a crash
// forward: every committed transaction in order into the file it names,
// when that file is still there with the identity and header recorded; then
// one flush of the drive, the journal wiped and removed.
//   Journal header, 64 bytes: 0 "DMDRVJ\0\1" | 8 u32 nonce | 12..59 zeros |
//   60 u32 checksum of bytes 0..59. A wiped header is 64 zero bytes.
//   Records follow from 64, each 16 bytes of head and a payload: 0 u8 kind
//   | 1..3 zeros | 4 u32 transaction number (1, 2, ... from the header) | 8
//   u32 argument | 12 u32 checksum (nonce, head bytes 0..11, payload). A
//   transaction is kind 'H' (argument: payload length; payload u32 page size
//   | 16 bytes identity of the file (fs_file_identity) | 16 bytes of its
//   birth (fs_file_birth) | its 24 stored header bytes | u16 n | n bytes of
//   its path from the drive's root, as fs_drive_path_of gives it), then one
//   'P' per page (argument: position;
//   payload: the page's page-size new bytes), then 'C' (argument: the file's
//   new length; payload u32 number of 'P' records | u32 the checksums of the
//   'H' and 'P' records chained). The first record that is short, fails its
//   checksum or is out of order ends the journal; a transaction without its
//   'C' is not played. Records of an earlier journal carry another nonce.
//   A journal of the earlier form, ".NAME.jnl" beside a file (the originals
//   of the pages of an unfinished transaction), is still played back by the
//   file's next open.
// Commit points: every bt_flush, and bt_close of a file with
// BT_FLAG_FLUSH_ON_CLOSE (a file without it is rolled back at close). The
// catalog store commits after each change of a catalog or the drive table
// (an insertion, update, deletion, header save or identifier), after each
// walk (its deletions and rewrites together), and once for a batch of count
// updates; a conversion commits per record, so a conversion interrupted and
// run again replaces what it made. A file that is new appears complete or
// not at all: bt_create_aside builds it as ".NAME.new" (nothing journaled)
// and bt_put_in_place renames it over the name once it is durable.
//
// A damaged file is a normal case: any structure that cannot be right (a
// count above capacity, a position off the page grid or past the end, a
// length beyond the file or above 32767, a loop in a chain or the free
// list, a child whose level is not its parent's minus one) is reported as
// BT_EREAD, and the engine neither reads nor writes outside a buffer, nor
// loops, nor changes the file because of it.
// ============================================================================

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "records are handed to callers in their stored, little-endian form");

struct BTreeFile;

// Result codes (16-bit signed); every operation returns one unless said otherwise.
enum BtError : int16_t {
  BT_OK = 0,
  BT_EBADARG = 2,    // bad argument, invalid handle on write, failed close or end seek
  BT_EACCESS = 5,    // access denied or sharing violation; delete in a read-only file
  BT_ENOTFOUND = 6,  // no such record; file missing (or no free handle)
  BT_ENOMEM = 7,     // allocation failed after flushing the caches
  BT_EFULL = 8,      // the file could not grow by one page
  BT_EREAD = 11,     // seek or read failed or came back short; damaged structure;
                     // an open or create that failed with an input/output error
  BT_EWRITE = 12,    // seek or write failed or was short
  BT_EVERSION = 15,  // version word is not 2
};

constexpr int16_t BT_VERSION = 2;
constexpr int BT_HEADER_SIZE = 24;
constexpr int BT_INDEX_DESC_SIZE = 10;
constexpr int BT_PAGE_MIN = 64;
constexpr int BT_PAGE_MAX = 16384;
constexpr int BT_PAGE_DEFAULT = 512;
constexpr int BT_NODE_HEADER_SIZE = 8;
constexpr int BT_NODE_ENTRY_SIZE = 8;
constexpr int BT_CHAIN_TRAILER_SIZE = 6;
constexpr int BT_FREE_HEADER_SIZE = 8;
constexpr int BT_RECORD_HEADER_SIZE = 6;
constexpr int BT_KEY_SLOT_SIZE = 4;
constexpr int BT_LIST_HEADER_SIZE = 4;
constexpr int BT_LIST_GROUP_SIZE = 8;
constexpr int BT_OBJECT_MAX = 32767;
constexpr int BT_CACHE_SLOTS = 4;

constexpr int16_t BT_FLAG_FLUSH_ON_CLOSE = 0x0001;

constexpr uint8_t BT_OBJ_RECORD = 0;
constexpr uint8_t BT_OBJ_LIST = 1;

// Hash kinds (any other value hashes every key to 0).
constexpr int16_t BT_HASH_SUM = 1;
constexpr int16_t BT_HASH_SHIFT_XOR = 2;
constexpr int16_t BT_HASH_LENGTH = 3;
constexpr int16_t BT_HASH_WORD32 = 4;
constexpr int16_t BT_HASH_SUM_UPPER = 5;
// Compare kinds (any other value compares bytes).
constexpr int16_t BT_CMP_BYTES = 1;  // the value the catalog files store
constexpr int16_t BT_CMP_STRN = 2;
constexpr int16_t BT_CMP_NOCASE = 3;

// Caller's allocation hooks. Every buffer of the engine, the handle itself
// included, comes from alloc and goes back through release. file is the
// handle the buffer is for (null while the handle itself is allocated).
struct BtAllocHooks {
  void *(*alloc)(unsigned size, BTreeFile *file);
  void (*release)(void *buffer, BTreeFile *file);
};

// Header as held in memory (the stored form is the 24-byte table above).
struct BtHeader {
  int16_t version;
  int16_t page_size;
  int16_t half_capacity;
  int16_t index_count;
  int16_t flags;
  uint32_t user_value;
  uint32_t free_list_head;
  uint32_t user_area_pos;
  int16_t user_area_size;
};

// Index descriptor as held in memory (stored form: 10 bytes above).
struct BtIndexDesc {
  uint32_t root;
  int16_t primary_hash;
  int16_t secondary_hash;
  int16_t compare_kind;
};

// One cached page: position 0 = empty slot; buffer is one page from alloc.
struct BtCacheSlot {
  uint32_t position;
  uint8_t *buffer;
  int16_t dirty;
};

// Where the engine last found bytes that cannot be right: every refusal of a
// damaged structure (BT_EREAD for bad bytes, a short read included) records
// what it found and where, without changing what the operation returns.
// position is the page or object that holds the bad bytes (0: the header);
// index, node and entry say how the operation reached it when known.
constexpr int BT_DAMAGE_TEXT_SIZE = 112;
struct BtDamage {
  uint32_t position;  // page or object with the bad bytes
  int16_t index;      // index being searched or walked; -1 unknown
  int16_t entry;      // entry of node that led there; -1 unknown
  uint32_t node;      // node page that led there; 0 unknown
  char what[BT_DAMAGE_TEXT_SIZE];  // what was found; "" = nothing recorded
};

// Open file. One allocation through the caller's hook, sized for the index
// count: the descriptors follow the handle in the same block.
struct BTreeFile {
  int16_t file_handle;
  void *(*alloc)(unsigned size, BTreeFile *file);
  void (*release)(void *buffer, BTreeFile *file);
  BtCacheSlot free_list_cache[BT_CACHE_SLOTS];  // slot 0 only for free_list_head
  BtCacheSlot node_cache[BT_CACHE_SLOTS];
  uint32_t deleting_pos;   // scratch of bt_delete
  uint8_t free_list_busy;  // free-list pages are being changed: flush skips them
  uint8_t writable;
  int16_t free_list_capacity;  // (page_size - 8) / 4
  BtHeader header;
  BtIndexDesc *indexes;  // header.index_count descriptors, after the handle
  uint32_t file_length;  // length of the file as the engine last made or saw it
  // What the engine keeps in memory to go faster (null until first used);
  // nothing in them is ever needed to read or write the file right.
  struct BtListIndex *list_index;  // collision lists read or written
  struct BtFreeIndex *free_index;  // the free-list pages in chain order
  struct BtNodeCopies *node_copies;  // node pages as the disk holds them
  BtDamage damage;       // the last damaged structure found (see BtDamage)
  // Transaction state (journal.cpp): what changed since the last commit.
  uint32_t committed_length;  // length of the file at the last commit
  int8_t drive;               // drive whose journal this file commits through, -1 none yet
  uint8_t attached;           // counted among the users of its drive's journal
  uint8_t changed;            // the file was written since the last commit
  uint8_t staged;             // built aside and not yet put in place: nothing to journal
  uint8_t broken;             // its committed pages could not be written: no more writes
  int16_t io_error;           // first failed write since the last commit (BT code)
  uint16_t dos_error;         // the DOS error behind the first failure, 0 when none
  uint8_t *journal_head;      // what names the file in its journal (built at its first commit)
  uint16_t journal_head_len;
  // Pages written since the last commit that are still only in memory, or
  // in the spill file when memory could not keep them (pending.cpp), and the
  // length of the file on the disk (file_length is the length the
  // transaction sees, at least this).
  struct BtPending *pending;
  int16_t spill_handle;  // the spill file, -1 when there is none
  uint32_t spill_end;    // where the next page spilled goes
  uint32_t disk_length;
};

// A record buffer in its stored form (table above); key slots follow.
#pragma pack(push, 1)
struct BtRecord {
  uint8_t object_kind;
  uint8_t reserved;
  int16_t data_offset;
  int16_t data_len;
};
#pragma pack(pop)
static_assert(sizeof(BtRecord) == 6, "record header is 6 bytes");

// Data part of a record.
inline uint8_t *bt_record_data(BtRecord *record) {
  return reinterpret_cast<uint8_t *>(record) + record->data_offset;
}
inline const uint8_t *bt_record_data(const BtRecord *record) {
  return reinterpret_cast<const uint8_t *>(record) + record->data_offset;
}
// Key slot i of a record (no range check: i < index_count).
inline int bt_record_key_offset(const BtRecord *record, int i) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(record) + BT_RECORD_HEADER_SIZE + 4 * i;
  return static_cast<int16_t>(p[0] | p[1] << 8);
}
inline int bt_record_key_len(const BtRecord *record, int i) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(record) + BT_RECORD_HEADER_SIZE + 4 * i + 2;
  return static_cast<int16_t>(p[0] | p[1] << 8);
}

// --- Lifecycle ----------------------------------------------------------------
// Creates the file with the hidden attribute and returns an open, writable
// handle in *out. The file is built aside and put in place (replacing a file
// of that name) complete and durable, as by bt_create_aside + bt_put_in_place. page_size 0 selects 512. hash_kinds holds
// index_count (primary, secondary) pairs or is null; compare_kinds holds
// index_count values or is null.
// Returns 0; BT_EBADARG (index_count < 1, page_size outside 64..16384, user
// area above a page or negative, null hooks/out/path), BT_ENOMEM, BT_EACCESS,
// BT_ENOTFOUND or a write error (the file at path is then as it was).
int bt_create(BTreeFile **out, const char *path, const BtAllocHooks *hooks, int index_count,
              int page_size, int user_area_size, int flags, int32_t user_value,
              const int16_t *hash_kinds, const int16_t *compare_kinds);
// Opens an existing file (read-write when writable != 0), stores the header's
// user value through user_value (may be null). A journal of the file left by
// an interrupted transaction is played back first, also by a read-only open
// (which then opens the file for writing once). Returns 0; BT_ENOTFOUND,
// BT_EACCESS, BT_EVERSION, BT_EREAD (short or damaged header, an input/output
// error, a journal that could not be played back), BT_ENOMEM.
// On failure the file is closed and *out is not set.
int bt_open(BTreeFile **out, const char *path, int32_t *user_value, int writable,
            const BtAllocHooks *hooks);
// Commits when the file has BT_FLAG_FLUSH_ON_CLOSE (else rolls back what was
// not committed), closes, releases the handle. Returns 0, or the failed
// commit's error (the file is then as at its last commit).
int bt_close(BTreeFile *file);
// The DOS error with which the last bt_close failed to finish its drive's
// journal (the checkpoint, or the removal of a journal that says nothing), 0
// when it did not fail so. The file is as committed all the same: a journal
// left is played forward (or removed, when it says nothing) by the next open.
int bt_close_journal_error();
// Commit: writes back and releases every cached page, appends the
// transaction to the drive's journal and makes that durable (the commit
// point), then puts the pages on the file. Returns 0, or the error of the
// first failed write, write-back or commit since the last commit; the file
// is then rolled back to its last commit and the caches are emptied. A page
// write to the file that fails after the commit point is made once more and
// still reported: the file is then as at this commit (the journal holds it).
int bt_flush(BTreeFile *file);
// Gives up every change since the last commit: the cached and held pages
// are dropped (none of them has reached the file). 0, or BT_EWRITE for a
// handle that refuses writes.
int bt_rollback(BTreeFile *file);
// The DOS error behind the last failure of bt_flush, bt_put_in_place or a
// write (0 when none is known): what a report names.
int bt_last_dos_error(const BTreeFile *file);
// bt_create that builds the file aside (a hidden side file ".new" beside the
// path, see dos/dos.h): nothing appears at path until bt_put_in_place, which
// writes everything back, makes it durable and puts it in place over path
// in one rename. bt_close of a file never put in place removes it.
int bt_create_aside(BTreeFile **out, const char *path, const BtAllocHooks *hooks,
                    int index_count, int page_size, int user_area_size, int flags,
                    int32_t user_value, const int16_t *hash_kinds, const int16_t *compare_kinds);
int bt_put_in_place(BTreeFile *file);
// Gives a buffer (a record from bt_find, bt_record_new...) back; null is fine.
void bt_release(BTreeFile *file, void *buffer);

// --- Damage ---------------------------------------------------------------------------
// The last damage found in file (null when none was recorded since it was
// opened or cleared). With a null file: the damage that made the last bt_open
// fail (null when it failed for another reason or succeeded).
const BtDamage *bt_last_damage(const BTreeFile *file);
// The damage as one line, "index 1, node at 448, entry 3: chain at 1024 has
// length 0" (the location part when known), into out (always NUL-terminated
// when size > 0; "" when none). Returns the length written.
int bt_damage_text(const BtDamage *damage, char *out, int size);
void bt_damage_clear(BTreeFile *file);

// --- Records and user area -----------------------------------------------------------
// New record buffer of 6 + 4 x index_count + data_len + keys_len bytes with
// data copied in and every key slot (0, 0); null when keys_len is 0 (or a
// length is negative or the record would exceed 32767 bytes) or on no memory.
BtRecord *bt_record_new(BTreeFile *file, const void *data, int data_len, int keys_len);
// Puts the next key (index order) into the record. 0, or BT_EBADARG when
// every slot is filled (record unchanged) or key_len is negative.
int bt_record_add_key(BTreeFile *file, BtRecord *record, const void *key, int key_len);
// Reads the user area into buffer (*size bytes available); stores the user
// area's size through size. 0, BT_EBADARG (buffer too small), or a read error.
int bt_read_user_area(BTreeFile *file, void *buffer, int *size);
// Writes user_area_size bytes from buffer straight to the file (buffer must
// hold that many bytes, even when size is smaller). 0, BT_EBADARG (size
// larger than the user area), BT_EACCESS (read-only), or a write error.
int bt_write_user_area(BTreeFile *file, const void *buffer, int size);

// --- Search ------------------------------------------------------------------------
// Finds the first record whose key in index equals key; on 0 the record is
// returned through *record and belongs to the caller (bt_release). Returns 0,
// BT_EBADARG (bad index or arguments), BT_ENOTFOUND, BT_ENOMEM or BT_EREAD.
int bt_find(BTreeFile *file, int index, const void *key, int key_len, BtRecord **record);

// The stored record that bt_insert of record (all keys added) would replace:
// the first record found by record's first key that has all the same keys.
// On 0 it is returned through *stored (the caller releases it). BT_ENOTFOUND
// when there is none; BT_EBADARG, BT_ENOMEM, BT_EREAD.
int bt_find_same(BTreeFile *file, const BtRecord *record, BtRecord **stored);

// Insertion, deletion, the ordered walk and the checker.
#include "btree/tree.h"
