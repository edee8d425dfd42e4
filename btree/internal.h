#pragma once
// Internal operations of the B-tree engine, shared by the storage layer
// (format, cache, free list, chains, records, hashing and search) and the
// tree operations (insert, delete, walk, check). Not for other subsystems.
//
// Conventions: functions returning int return 0 or a BtError code. Page
// buffers are page_size bytes from bt_alloc and go back with bt_release.
// Anything read from the file is checked before it is trusted: a structure
// that cannot be right gives BT_EREAD.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "btree/btree.h"

// --- Little-endian field access ------------------------------------------------
inline int16_t bt_get_i16(const uint8_t *p) {
  return static_cast<int16_t>(p[0] | p[1] << 8);
}
inline uint32_t bt_get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t bt_get_i32(const uint8_t *p) {
  return static_cast<int32_t>(bt_get_u32(p));
}
inline void bt_put_i16(uint8_t *p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void bt_put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void bt_put_i32(uint8_t *p, int32_t v) {
  bt_put_u32(p, static_cast<uint32_t>(v));
}

// --- Damage (damage.cpp) --------------------------------------------------------------
// Records, in file->damage, the bad bytes found at position (printf-style
// text of what was found; location unknown yet) and returns BT_EREAD.
int bt_damaged(BTreeFile *file, uint32_t position, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Adds how an operation reached the damage (index, node page, entry) when rc
// is BT_EREAD and the recorded damage has no location yet. Returns rc.
int bt_damage_locate(BTreeFile *file, int rc, int index, uint32_t node, int entry);
// bt_open's own record: cleared at its start, kept from a handle it gives up.
void bt_damage_open_clear();
void bt_damage_open_keep(const BTreeFile *file);

// --- Memory (cache.cpp) ------------------------------------------------------------
// alloc(size, file); on null: bt_flush(file) and alloc once more; on a second
// null writes "Memory error!!!" to DOS handle 2 and returns null (callers turn
// that into BT_ENOMEM). file may be null (the handle itself): no flush then.
void *bt_alloc(BTreeFile *file, std::size_t size);
// The message of an allocation that failed for good: "Memory error!!!" on handle 2.
void bt_memory_error();
// bt_alloc of one zero-filled page.
uint8_t *bt_alloc_page_buffer(BTreeFile *file);

// Owns a buffer from bt_alloc and gives it back on every way out.
class BtBuffer {
 public:
  BtBuffer(BTreeFile *file, void *p = nullptr) : file_(file), p_(static_cast<uint8_t *>(p)) {}
  BtBuffer(const BtBuffer &) = delete;
  BtBuffer &operator=(const BtBuffer &) = delete;
  ~BtBuffer() { bt_release(file_, p_); }
  uint8_t *get() const { return p_; }
  uint8_t *release() {
    uint8_t *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(void *p = nullptr) {
    bt_release(file_, p_);
    p_ = static_cast<uint8_t *>(p);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  BTreeFile *file_;
  uint8_t *p_;
};

// --- Page I/O (cache.cpp) ------------------------------------------------------------
// Reads n bytes at position as the transaction sees them (the disk with the
// pages it holds over it). 0, or BT_EREAD (seek missed, read failed or short).
int bt_read_at(BTreeFile *file, uint32_t position, void *buffer, unsigned n);
// Writes n bytes at position: held in memory until the commit (see
// pending.cpp); a file built aside is written at once. 0; BT_EWRITE (seek
// missed, short write, other DOS error), BT_EACCESS (DOS 5, a read-only
// file), BT_EBADARG (DOS 6). A failure is kept in file->io_error.
int bt_write_at(BTreeFile *file, uint32_t position, const void *buffer, unsigned n);
// Length of the file as the transaction sees it into *length (seek 0 from
// the end when it holds nothing); BT_EBADARG if DOS fails. Also updates
// file->file_length.
int bt_file_length(BTreeFile *file, uint32_t *length);
// Extends the file by d bytes (0-byte write at length + d); new length in *length.
int bt_extend(BTreeFile *file, uint32_t d, uint32_t *length);
// Commits the file to disk (DOS >= 3.30: commit; older: duplicate and close
// the handle, "no free handle" counting as success). 0 or the DOS error.
int bt_commit(BTreeFile *file);
// The stored form of a header: 24 bytes at p.
void bt_encode_header(const BtHeader &h, uint8_t *p);
// Size of the header area (H): smallest multiple of page_size >= 24 + 10 x index_count.
uint32_t bt_header_area(const BTreeFile *file);
// True when position names a whole page of the file past the header area:
// on the page grid, not 0, position + page_size <= file_length.
bool bt_page_valid(const BTreeFile *file, uint32_t position);
// True when position is one of the fixed pages: free_list_head, user area, a root.
bool bt_page_reserved(const BTreeFile *file, uint32_t position);

// Writes back every dirty cached page (free-list pages only when the list is
// not being changed) into the transaction's pending pages; no commit of the
// file. Failures are kept in file->io_error.
void bt_writeback(BTreeFile *file);
// The write itself on the DOS file (no journal, no pending pages): seek,
// write, and the error of bt_write_at kept in file->io_error.
int bt_disk_write(BTreeFile *file, uint32_t position, const void *buffer, unsigned n);

// Reads n bytes at position of the DOS handle: 1 when all came, 0 when the
// file ends first, -1 with the DOS error in fs_last_error.
int bt_read_exact(int handle, uint32_t position, void *buffer, unsigned n);
// Writes n bytes at position of the DOS handle: 0, or -1 with the DOS error
// in fs_last_error (a short write, a full disk: 31).
int bt_write_exact(int handle, uint32_t position, const void *buffer, unsigned n);
// FNV-1a over n bytes at p, on from h (0 starts a new sum): the checksum of
// the journals' records.
uint32_t bt_fnv(uint32_t h, const uint8_t *p, std::size_t n);

// --- Pending page writes (pending.cpp) ------------------------------------------------
// A transaction's writes stay in memory, a page each, until its commit. At
// most kPendingBytes of pages are held in memory; past that, or when memory
// is short, they go to the spill file (the side file ".spl" of the file,
// scratch that no crash needs) and are read back from it. Memory comes
// straight from the file's hooks.
struct BtPendingPage {
  uint32_t position;
  uint8_t *bytes;    // the page, null while it is in the spill file
  uint32_t spilled;  // where the spill file holds it, + 1; 0 never spilled
};
struct BtPending {
  BtPendingPage *entries;  // in the order written (sorted by bt_pending_sort)
  uint32_t count, capacity;
  uint32_t held;    // entries whose page is in memory
  uint32_t *slots;  // hash of positions: entry index + 1, 0 empty
  uint32_t slot_mask;
};
constexpr uint32_t kPendingBytes = 4u << 20;
// Whether the transaction holds the page at position (a multiple of the
// page size): 0 no, 1 in memory (*bytes set), 2 in the spill file.
int bt_pending_find(const BTreeFile *file, uint32_t position, const uint8_t **bytes);
// The held page at position into out (page size bytes). 0 or BT_EREAD.
int bt_pending_copy(BTreeFile *file, uint32_t position, uint8_t *out);
// True when pages are held or the file has grown beyond its disk length.
bool bt_pending_any(const BTreeFile *file);
// Holds n bytes at position (pages filled from the disk where the write
// covers part of them). BT_ENOMEM when the pages cannot be held (memory, or
// the bound): nothing is then changed.
int bt_pending_write(BTreeFile *file, uint32_t position, const void *buffer, unsigned n);
// Every page held in memory goes to the spill file and its memory back to
// the hooks. 0, or the error (the pages then stay in memory).
int bt_pending_spill(BTreeFile *file);
// Sorts the held pages by position (for the commit).
void bt_pending_sort(BTreeFile *file);
// The held pages on the file: grown to its length, then the pages in runs.
// The pages stay held. 0, or the error (kept in file->io_error).
int bt_pending_put(BTreeFile *file);
// Gives back every held page after the commit put them on the file; the
// tables and the spill file are kept for the next transaction.
void bt_pending_clear(BTreeFile *file);
// Gives back every held page without writing it (rollback, close); the
// spill file is kept for the next transaction.
void bt_pending_drop(BTreeFile *file);
// bt_pending_drop, and the spill file closed and removed.
void bt_pending_close(BTreeFile *file);

// --- Journal (journal.cpp, side_journal.cpp) -------------------------------------------
constexpr uint32_t kJournalCheckpointBytes = 16u << 20;
// The DOS error a failure for want of memory reports: insufficient memory.
constexpr uint16_t kDosNoMemory = 8;
// bt_commit on a DOS handle: the flush of the journal. 0 or the DOS error.
int bt_commit_handle(int handle);
// The commit after the write-back (see btree.h): the held pages appended to
// the drive's journal and made durable, then put on the file. 0, or the
// error: before the commit point the file is as at its last commit (the
// caller rolls back what is held); after it, as at this commit.
int bt_journal_commit(BTreeFile *file);
// Counts a writable file that is in its place among the users of its
// drive's journal (at open, at bt_put_in_place).
void bt_journal_attach(BTreeFile *file);
// After the file's DOS handle is closed: the file leaves its drive's users;
// the last one checkpoints the journal and removes it. 0, or the DOS error
// of a checkpoint or removal that failed (the journal then stays for the
// next open).
int bt_journal_detach(BTreeFile *file, const BtAllocHooks *hooks);
// Before the file built aside and open as handle is put in place: the
// journal of its drive that this process holds is checkpointed (a journal
// never names a file that has since been replaced), and one a crash left is
// played forward (nothing may commit over it). 0 or the DOS error.
int bt_journal_before_put(int handle, const BtAllocHooks *hooks);
// At open, on the DOS handle of a file: a journal of its drive that this
// process does not hold and whose header is valid is opened into *journal
// (-1 when there is none); one that says nothing is removed by a writable
// open. 0, or BT_EREAD when it cannot be read or removed.
int bt_journal_left(int handle, bool writable, int *journal);
// Plays the journal open as journal forward into every file it names (see
// btree.h), makes them durable, wipes and removes the journal, and closes
// it. Buffers come from hooks. 0, or BT_EREAD with the DOS error in
// fs_last_error (the journal then stays).
int bt_journal_play(int journal, const BtAllocHooks *hooks);
// At open, on the DOS handle of a file whose header is in file: plays a
// journal of the earlier form (".NAME.jnl", the originals of an unfinished
// transaction) back (writable), or says through pending that one is
// waiting (read-only: the caller reopens for writing). Another file's
// journal is removed by a writable open. 0 or an error.
int bt_side_journal_recover(int handle, const BTreeFile *file, bool writable, bool *pending);

// --- Node pages (cache.cpp) ------------------------------------------------------------
inline int bt_node_level(const uint8_t *node) {
  return bt_get_i16(node);
}
inline int bt_node_count(const uint8_t *node) {
  return bt_get_i16(node + 2);
}
inline uint32_t bt_node_link(const uint8_t *node) {
  return bt_get_u32(node + 4);
}
inline int32_t bt_node_hash(const uint8_t *node, int k) {
  return bt_get_i32(node + 8 + 8 * k);
}
inline uint32_t bt_node_ptr(const uint8_t *node, int k) {
  return bt_get_u32(node + 12 + 8 * k);
}
inline void bt_node_set_level(uint8_t *node, int v) {
  bt_put_i16(node, v);
}
inline void bt_node_set_count(uint8_t *node, int v) {
  bt_put_i16(node + 2, v);
}
inline void bt_node_set_link(uint8_t *node, uint32_t v) {
  bt_put_u32(node + 4, v);
}
inline void bt_node_set_entry(uint8_t *node, int k, int32_t hash, uint32_t ptr) {
  bt_put_i32(node + 8 + 8 * k, hash);
  bt_put_u32(node + 12 + 8 * k, ptr);
}
// Most entries a node may hold: 2 x half_capacity.
inline int bt_node_capacity(const BTreeFile *file) {
  return 2 * file->header.half_capacity;
}

// Read node: a private copy of the node page at position in *node (caller
// releases it). Served from the node cache when held there, else read from
// the file and offered to the cache (level priority). expected_level is a
// hint and a check: 0 accepts any level >= 1 (a root), otherwise the page's
// level must equal it. BT_EREAD for a position that is not a valid page or is
// the free-list head or the user area, a level < 1 or not the expected one, a
// count outside 0 .. 2 x half_capacity; BT_ENOMEM; read errors.
int bt_node_read(BTreeFile *file, uint32_t position, int expected_level, uint8_t **node);
// Write node: copies page into the cache slot holding position (dirty), or
// into a slot chosen by level priority, or writes it through to the file.
// BT_EREAD for a position refused as by bt_node_read. 0 or a write error.
int bt_node_write(BTreeFile *file, uint32_t position, const uint8_t *node);
// Drop node: empties the cache slot holding position without writing it
// back, then frees the page (bt_free_page). 0 or the free's error.
int bt_node_drop(BTreeFile *file, uint32_t position);
// Index of the node cache slot holding position, or -1.
int bt_node_cache_find(const BTreeFile *file, uint32_t position);
// Writes back (if dirty) and empties one slot of either cache; a failed
// write-back is not reported.
void bt_evict(BTreeFile *file, BtCacheSlot *slot);

// --- Free-list cache (cache.cpp) ---------------------------------------------------------
// Get free-list page: the cached buffer itself for the list page at position
// (slot 0 for free_list_head), loading it when not cached. Loaded pages are
// checked: count 0 .. capacity, entries ascending valid pages, next 0 or a
// valid page (BT_EREAD). BT_ENOMEM, read errors.
int bt_freelist_get(BTreeFile *file, uint32_t position, uint8_t **buffer);
// Store free-list page: puts buffer in the slot of position (or a chosen
// slot) and marks it dirty; see the cache rules for a null buffer.
void bt_freelist_store(BTreeFile *file, uint32_t position, uint8_t *buffer);

// --- Free-page list and chains (freelist.cpp, chain.cpp) --------------------------------------
// Allocate page: lowest free position into *position (grows the file when
// the list is empty). BT_EFULL, BT_EREAD (damaged list), BT_ENOMEM, I/O errors.
int bt_alloc_page(BTreeFile *file, uint32_t *position);
// Free page: enters position in the sorted free list. BT_EREAD when the
// position is not a valid page, is a fixed page or a free-list page the
// search meets, or is already free (a double free: the list is left
// unchanged), or the list is damaged (a loop, a bad count or entry).
int bt_free_page(BTreeFile *file, uint32_t position);
// Grow file: extends by max(length / 4, 4 x page x index_count) (at most 512
// pages) and frees every new page. 0, BT_EFULL, or an error.
int bt_grow_file(BTreeFile *file);
// Write chain: stores len bytes (1 .. 32767) in a new chain; its first page
// in *position. BT_EBADARG for a bad length; allocation and write errors.
int bt_chain_write(BTreeFile *file, const void *object, int len, uint32_t *position);
// Read chain: a new buffer (bt_alloc, caller releases) with the object at
// position and its length. BT_EREAD for a bad position (off the grid, past
// the end, a fixed page), a length outside 1 .. 32767 or beyond the file, a
// bad next link or a loop; BT_ENOMEM; read errors.
int bt_chain_read(BTreeFile *file, uint32_t position, uint8_t **object, int *len);
// bt_chain_read that does not hold a collision list it reads (a list held
// already is still read from memory): for a reader that meets each list
// once, such as a gathering walk, whose deletions read again the lists they
// change.
int bt_chain_read_unheld(BTreeFile *file, uint32_t position, uint8_t **object, int *len);
// Free chain: frees the pages of the object at position, first to last; len
// is its length, or negative to take it from the first page. 0 or an error.
int bt_chain_free(BTreeFile *file, uint32_t position, int len);
// Rewrites the payload of an existing chain of exactly len bytes in place
// (same pages, same links): the walk's rewrite step. BT_EREAD when the
// stored length differs or a link is bad; I/O errors.
int bt_chain_overwrite(BTreeFile *file, uint32_t position, const void *object, int len);

// --- Records (record.cpp) -----------------------------------------------------------------
// 6 + 4 x index_count + data_len + sum of key_len.
int bt_record_size(const BTreeFile *file, const BtRecord *record);
// Checks an object read from the file as a record of len bytes: kind 0,
// data_offset = 6 + 4 x index_count, data and every key inside len. 0 or BT_EREAD.
int bt_record_check(const BTreeFile *file, const uint8_t *object, int len);
// Checks an object read from the file as a collision list of len bytes:
// kind 1, group_count >= 1, every group's positions inside len. 0 or BT_EREAD.
int bt_list_check(const uint8_t *object, int len);
// Records why an object read at position (len bytes) is refused as a record
// or, by its kind byte, as a collision list; returns BT_EREAD.
int bt_object_damaged(BTreeFile *file, uint32_t position, const uint8_t *object, int len);
// Collision-list field access (after bt_list_check).
inline int bt_list_group_count(const uint8_t *list) {
  return bt_get_i16(list + 2);
}
inline int32_t bt_list_group_hash(const uint8_t *list, int g) {
  return bt_get_i32(list + 4 + 8 * g);
}
inline int bt_list_group_offset(const uint8_t *list, int g) {
  return bt_get_i16(list + 8 + 8 * g);
}
inline int bt_list_group_size(const uint8_t *list, int g) {
  return bt_get_i16(list + 10 + 8 * g);
}
inline uint32_t bt_list_position(const uint8_t *list, int g, int j) {
  return bt_get_u32(list + bt_list_group_offset(list, g) + 4 * j);
}

// --- Collision lists held in memory (list_index.cpp) ----------------------------------------
// A list as its chain holds it, with its group numbers ordered by hash
// (groups of one hash in their list order) and the pages of its chain.
struct BtHeldList {
  uint32_t position;  // 0: slot unused
  uint64_t used;
  uint8_t *object;
  int len;
  int groups;
  uint16_t *order;
  uint32_t *pages;     // its chain's pages, then those of the records printed below
  int page_count;
  int chain_pages;     // how many of pages are the list's own chain
  int page_cap;
  uint32_t tail_next;  // the link its last page carries (0 in every chain the engine writes)
  // Per 4-byte slot of the list: the key print (bt_key_print) of the record
  // whose position the slot holds, 0 while unknown.
  uint32_t *prints;
  int print_slots;
  int print_index;  // the index whose keys the prints are of, -1 none yet
};
// Print of a key of n bytes under a compare kind: keys that compare equal
// have equal prints (never 0).
uint32_t bt_key_print(int compare_kind, const uint8_t *key, int n);
// Notes the print of the record whose position lies in slot of the held
// list at position, with the pages of the record's chain (a change of any of
// them then drops the list).
void bt_lists_note_record(BTreeFile *file, uint32_t position, int index, int slot, uint32_t print,
                          const uint32_t *pages, int page_count);
// bt_chain_read that also gives the chain's pages (at most BT_OBJECT_MAX /
// 58 + 1 of them) and their number.
int bt_chain_read_pages(BTreeFile *file, uint32_t position, uint8_t **object, int *len, uint32_t *pages,
                        int *page_count);
// bt_chain_read_pages of a record a held list leads to: the chain is read
// from the file, never looked up among the held lists nor held (a held list
// holds exactly the bytes of its chain, so the result is the same).
int bt_chain_read_record_pages(BTreeFile *file, uint32_t position, uint8_t **object, int *len, uint32_t *pages,
                               int *page_count);
constexpr int BT_CHAIN_MAX_PAGES = BT_OBJECT_MAX / (BT_PAGE_MIN - 6) + 1;
// The held list at position, or null.
const BtHeldList *bt_lists_held(BTreeFile *file, uint32_t position);
// Holds a copy of the object at position when it is a sound collision list
// (checked with bt_list_check); pages are its chain's pages. Never fails:
// a list that finds no room is not held.
void bt_lists_put(BTreeFile *file, uint32_t position, const uint8_t *object, int len, const uint32_t *pages,
                  int page_count, uint32_t tail_next);
// Drops every held list with a page in [position, position + n) (written or freed).
void bt_lists_forget_page(BTreeFile *file, uint32_t position);
void bt_lists_forget_range(BTreeFile *file, uint32_t position, unsigned n);
// Gives every held list back, and the node pages kept as the disk holds
// them (close, rollback, memory short).
void bt_lists_clear(BTreeFile *file);
// The first place in held->order whose group hash is not below s.
int bt_held_first_group(const BtHeldList *held, int32_t s);

// --- Node pages as the disk holds them (node_copies.cpp) ----------------------------------------
// Reads the node page at position as bt_read_at would, from a clean copy
// when the disk's bytes are what the transaction sees and a copy is kept;
// a page so read from the disk is kept. 0 or bt_read_at's error.
int bt_node_page_read(BTreeFile *file, uint32_t position, uint8_t *page);
// Drops the copies of the pages in [position, position + n); n = 0 (the
// size set to position) drops those at or past position. Called before
// every write to the disk.
void bt_node_copies_forget(BTreeFile *file, uint32_t position, unsigned n);
// Gives the copies back (with the held lists: close, rollback, memory short).
void bt_node_copies_clear(BTreeFile *file);

// --- Free-list pages in memory (freelist.cpp) --------------------------------------------------
// Gives the index of the free-list pages back (close, memory short).
void bt_free_index_clear(BTreeFile *file);

// --- Hashing and search (hash.cpp, search.cpp) --------------------------------------------
// Hash of n key bytes under a kind (1..5; others give 0). Never reads past n.
int32_t bt_hash(int kind, const uint8_t *key, int n);
// Hash with the index's primary kind (0 = kind 2) / secondary kind (0 = kind 1).
int32_t bt_primary_hash(const BTreeFile *file, int index, const void *key, int n);
int32_t bt_secondary_hash(const BTreeFile *file, int index, const void *key, int n);
// Compares two keys of equal length n under a compare kind; never reads past n.
bool bt_keys_equal(int compare_kind, const uint8_t *a, const uint8_t *b, int n);
// Key equal: the record (record_len bytes, already checked) has key_len n in
// the index and its key equals key under the index's compare kind.
bool bt_key_equal(const BTreeFile *file, int index, const void *key, int n, const BtRecord *record,
                  int record_len);
// Same record: for every index the key slots have equal lengths and key
// equal holds. Both records must be checked (bt_record_check) or built by
// bt_record_new / bt_record_add_key with the given lengths.
bool bt_same_record(const BTreeFile *file, const BtRecord *a, int a_len, const BtRecord *b,
                    int b_len);
// Node search: index of the last entry whose hash is <= h, 0 when h is below
// every entry. Requires: count >= 1.
int bt_node_search(const uint8_t *node, int32_t h);
// Descend from the root of index with primary hash h: the leaf entry's
// pointer into *position. BT_ENOTFOUND; BT_EREAD for a damaged tree; errors.
int bt_descend_hash(BTreeFile *file, int index, int32_t h, uint32_t *position);
// Descend with the primary hash of a key.
int bt_descend(BTreeFile *file, int index, const void *key, int n, uint32_t *position);
