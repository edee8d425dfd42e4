// Page I/O on the DOS file, memory through the caller's hooks with the
// flush-and-retry, and the two write-back caches of a BTreeFile: four node
// pages kept by level priority, four free-list pages with slot 0 reserved for
// the head page.
#include <algorithm>

#include "btree/internal.h"
#include "dos/dos.h"

// --- Memory ------------------------------------------------------------------------

void bt_memory_error() { fs_write(2, "Memory error!!!", 15); }

namespace {
// Set while bt_alloc makes room: a write-back that fails then is told by
// bt_alloc's own message.
bool g_making_room = false;
}  // namespace

void *bt_alloc(BTreeFile *file, std::size_t size) {
  unsigned n = static_cast<unsigned>(size);
  void *p = file->alloc(n, file);
  if (!p && !g_making_room) {
    // What is held in memory only for speed goes first.
    bt_lists_clear(file);
    bt_free_index_clear(file);
    // Making room writes cached pages back and the pages the transaction
    // holds out to its spill file; it never commits half an operation.
    g_making_room = true;
    bt_writeback(file);
    bt_pending_spill(file);
    g_making_room = false;
    p = file->alloc(n, file);
    if (!p) bt_memory_error();
  }
  return p;
}

uint8_t *bt_alloc_page_buffer(BTreeFile *file) {
  auto *p =
      static_cast<uint8_t *>(bt_alloc(file, static_cast<std::size_t>(file->header.page_size)));
  if (p) std::memset(p, 0, static_cast<std::size_t>(file->header.page_size));
  return p;
}

void bt_release(BTreeFile *file, void *buffer) {
  if (file && buffer) file->release(buffer, file);
}

// --- Page I/O ------------------------------------------------------------------------

// DOS has no error number of its own for a full disk (a write comes back
// short); the one reported is the general failure.
constexpr uint16_t kDiskFullError = FS_ERR_GENERAL;

namespace {

// Reads n bytes at position from the disk alone.
int disk_read(BTreeFile *file, uint32_t position, void *buffer, unsigned n) {
  int32_t at = static_cast<int32_t>(position);
  if (fs_seek(file->file_handle, at, FS_SEEK_SET) != at)
    return bt_damaged(file, position, "seek to %u failed (DOS error %u)", position, fs_last_error);
  int got = fs_read(file->file_handle, buffer, n);
  if (got < 0) return bt_damaged(file, position, "read of %u bytes at %u failed (DOS error %u)", n, position, fs_last_error);
  if (static_cast<unsigned>(got) != n)
    return bt_damaged(file, position, "read of %u bytes at %u came back with %d (the file ends there)", n, position, got);
  return BT_OK;
}

}  // namespace

int bt_read_at(BTreeFile *file, uint32_t position, void *buffer, unsigned n) {
  if (position > 0x7FFFFFFFu) return bt_damaged(file, position, "position %u is beyond any DOS file", position);
  if (!bt_pending_any(file)) return disk_read(file, position, buffer, n);
  // The transaction's view: the disk's bytes (zeros where the file grew past
  // the disk), then every page it holds over them.
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  const uint32_t length = file->file_length;
  const unsigned have = position >= length ? 0 : static_cast<unsigned>(std::min<uint64_t>(n, length - position));
  const uint64_t end = static_cast<uint64_t>(position) + have;
  auto *out = static_cast<uint8_t *>(buffer);
  bool all_held = true;
  bool spilled = false;
  for (uint64_t at = position / ps * ps; at < end; at += ps) {
    const uint8_t *bytes = nullptr;
    const int held = bt_pending_find(file, static_cast<uint32_t>(at), &bytes);
    if (held == 0) all_held = false;
    if (held == 2) spilled = true;
  }
  if (!all_held) {
    const uint32_t on_disk = position >= file->disk_length ? 0 : std::min(have, file->disk_length - position);
    if (on_disk > 0) {
      int rc = disk_read(file, position, out, on_disk);
      if (rc != BT_OK) return rc;
    }
    std::memset(out + on_disk, 0, have - on_disk);
  }
  BtBuffer page(file, spilled ? bt_alloc(file, ps) : nullptr);
  if (spilled && !page) return BT_ENOMEM;
  for (uint64_t at = position / ps * ps; at < end; at += ps) {
    const uint8_t *bytes = nullptr;
    const int held = bt_pending_find(file, static_cast<uint32_t>(at), &bytes);
    if (held == 0) continue;
    if (held == 2) {
      if (bt_pending_copy(file, static_cast<uint32_t>(at), page.get()) != BT_OK)
        return bt_damaged(file, static_cast<uint32_t>(at), "the page at %u held aside cannot be read back (DOS error %u)",
                          static_cast<uint32_t>(at), fs_last_error);
      bytes = page.get();
    }
    const uint64_t lo = std::max<uint64_t>(at, position), hi = std::min<uint64_t>(at + ps, end);
    std::memcpy(out + (lo - position), bytes + (lo - at), static_cast<std::size_t>(hi - lo));
  }
  if (have != n)
    return bt_damaged(file, position, "read of %u bytes at %u came back with %u (the file ends there)", n, position, have);
  return BT_OK;
}

int bt_read_exact(int handle, uint32_t position, void *buffer, unsigned n) {
  if (fs_seek(handle, static_cast<int32_t>(position), FS_SEEK_SET) != static_cast<int32_t>(position)) return -1;
  const int got = fs_read(handle, buffer, n);
  if (got < 0) return -1;
  return static_cast<unsigned>(got) == n ? 1 : 0;
}

int bt_write_exact(int handle, uint32_t position, const void *buffer, unsigned n) {
  if (fs_seek(handle, static_cast<int32_t>(position), FS_SEEK_SET) != static_cast<int32_t>(position)) return -1;
  const int put = fs_write(handle, buffer, n);
  if (put < 0) return -1;
  if (static_cast<unsigned>(put) != n) {
    if (fs_last_error == 0) fs_last_error = FS_ERR_GENERAL;
    return -1;
  }
  return 0;
}

uint32_t bt_fnv(uint32_t h, const uint8_t *p, std::size_t n) {
  if (h == 0) h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

namespace {

// Keeps the first failure of the transaction: the commit refuses it and
// rolls back.
int write_failed(BTreeFile *file, int rc, uint16_t dos_error) {
  if (file->io_error == BT_OK) {
    file->io_error = static_cast<int16_t>(rc);
    file->dos_error = dos_error;
  }
  return rc;
}

}  // namespace

int bt_disk_write(BTreeFile *file, uint32_t position, const void *buffer, unsigned n) {
  // Before the write: a write that fails half-way leaves no copy behind.
  bt_node_copies_forget(file, position, n);
  int32_t at = static_cast<int32_t>(position);
  if (fs_seek(file->file_handle, at, FS_SEEK_SET) != at)
    return write_failed(file, BT_EWRITE, fs_last_error);
  int put = fs_write(file->file_handle, buffer, n);
  if (put < 0) {
    if (fs_last_error == FS_ERR_ACCESS) return write_failed(file, BT_EACCESS, fs_last_error);
    if (fs_last_error == FS_ERR_BAD_HANDLE) return write_failed(file, BT_EBADARG, fs_last_error);
    return write_failed(file, BT_EWRITE, fs_last_error);
  }
  // A short write is a full disk.
  if (static_cast<unsigned>(put) != n) return write_failed(file, BT_EWRITE, kDiskFullError);
  // A write of 0 bytes sets the size.
  if (n == 0) file->disk_length = position;
  if (n > 0 && position + n > file->disk_length) file->disk_length = position + n;
  if (file->disk_length > file->file_length) file->file_length = file->disk_length;
  return BT_OK;
}

int bt_write_at(BTreeFile *file, uint32_t position, const void *buffer, unsigned n) {
  if (position > 0x7FFFFFFFu) return write_failed(file, BT_EWRITE, FS_ERR_GENERAL);
  if (file->broken) return write_failed(file, BT_EWRITE, FS_ERR_GENERAL);
  if (!file->staged && !file->writable) return write_failed(file, BT_EACCESS, FS_ERR_ACCESS);
  file->changed = 1;
  bt_lists_forget_range(file, position, n);
  // A file built aside has nothing to protect: its writes go straight out.
  if (file->staged) return bt_disk_write(file, position, buffer, n);
  if (n == 0) {
    // The size set by a 0-byte write; the engine only ever grows a file.
    if (position > file->file_length) file->file_length = position;
    return BT_OK;
  }
  int rc = bt_pending_write(file, position, buffer, n);
  if (rc == BT_ENOMEM) {
    // Too much held, or memory short: what is held in memory goes to the
    // spill file and the write is held again. Nothing of the transaction
    // may reach the file before its commit: when even that cannot be had,
    // the operation fails.
    rc = bt_pending_spill(file);
    if (rc == BT_OK) rc = bt_pending_write(file, position, buffer, n);
    if (rc == BT_ENOMEM && !g_making_room) bt_memory_error();
  }
  if (rc != BT_OK) return write_failed(file, rc, rc == BT_ENOMEM ? kDosNoMemory : fs_last_error);
  return BT_OK;
}

int bt_file_length(BTreeFile *file, uint32_t *length) {
  // While the transaction holds pages or has grown the file, its length is
  // the one it sees.
  if (!file->staged && bt_pending_any(file)) {
    *length = file->file_length;
    return BT_OK;
  }
  int32_t end = fs_seek(file->file_handle, 0, FS_SEEK_END);
  if (end < 0) return BT_EBADARG;
  file->file_length = static_cast<uint32_t>(end);
  file->disk_length = file->file_length;
  *length = file->file_length;
  return BT_OK;
}

int bt_extend(BTreeFile *file, uint32_t d, uint32_t *length) {
  uint32_t e = 0;
  int rc = bt_file_length(file, &e);
  if (rc != BT_OK) return rc;
  if (d > 0x7FFFFFFFu - e) return BT_EWRITE;
  rc = bt_write_at(file, e + d, "", 0);
  if (rc != BT_OK) return rc;
  return bt_file_length(file, length);
}

int bt_commit(BTreeFile *file) {
  return bt_commit_handle(file->file_handle);
}

// --- Eviction and flush ------------------------------------------------------------------

void bt_evict(BTreeFile *file, BtCacheSlot *slot) {
  if (slot->position == 0) return;
  // A failed write-back is kept in file->io_error by bt_write_at.
  if (slot->dirty && slot->buffer)
    bt_write_at(file, slot->position, slot->buffer, static_cast<unsigned>(file->header.page_size));
  bt_release(file, slot->buffer);
  *slot = BtCacheSlot{};
}

void bt_writeback(BTreeFile *file) {
  for (int s = 0; s < BT_CACHE_SLOTS; ++s) {
    if (!file->free_list_busy) bt_evict(file, &file->free_list_cache[s]);
    bt_evict(file, &file->node_cache[s]);
  }
}

int bt_flush(BTreeFile *file) {
  if (!file) return BT_EBADARG;
  if (file->broken) return BT_EWRITE;
  bt_writeback(file);
  int rc = file->io_error;
  if (rc == BT_OK) rc = bt_journal_commit(file);
  if (rc != BT_OK) {
    const uint16_t dos_error = file->dos_error;
    bt_rollback(file);
    file->dos_error = dos_error;
    return rc;
  }
  return BT_OK;
}

int bt_last_dos_error(const BTreeFile *file) {
  return file ? file->dos_error : 0;
}

// --- Node cache -------------------------------------------------------------------------

int bt_node_cache_find(const BTreeFile *file, uint32_t position) {
  if (position == 0) return -1;
  for (int s = 0; s < BT_CACHE_SLOTS; ++s)
    if (file->node_cache[s].position == position) return s;
  return -1;
}

namespace {

int node_check(BTreeFile *file, uint32_t position, const uint8_t *node, int expected_level) {
  int level = bt_node_level(node), count = bt_node_count(node);
  if (level < 1) return bt_damaged(file, position, "node at %u has level %d", position, level);
  if (count < 0 || count > bt_node_capacity(file))
    return bt_damaged(file, position, "node at %u has count %d outside 0 .. %d", position, count,
                      bt_node_capacity(file));
  if (expected_level != 0 && level != expected_level)
    return bt_damaged(file, position, "node at %u has level %d, expected %d", position, level, expected_level);
  return BT_OK;
}

// Fills slot s with a copy of page (dirty as given); no error when the buffer
// cannot be had, the page then simply stays out of the cache.
bool node_cache_fill(BTreeFile *file, int s, uint32_t position, const uint8_t *page, int dirty) {
  auto *buf =
      static_cast<uint8_t *>(bt_alloc(file, static_cast<std::size_t>(file->header.page_size)));
  if (!buf) return false;
  BtCacheSlot &slot = file->node_cache[s];
  if (slot.position != 0) bt_evict(file, &slot);  // cannot happen unless a flush refilled it
  std::memcpy(buf, page, static_cast<std::size_t>(file->header.page_size));
  slot.position = position;
  slot.buffer = buf;
  slot.dirty = static_cast<int16_t>(dirty);
  return true;
}

// A page just read from the file: first empty slot in the occupied run from
// slot 0, else the last slot of a lower level, else the last of equal level.
void node_cache_offer(BTreeFile *file, uint32_t position, const uint8_t *page) {
  int level = bt_node_level(page);
  int smaller = -1, equal = -1, chosen = -1;
  for (int s = 0; s < BT_CACHE_SLOTS; ++s) {
    const BtCacheSlot &slot = file->node_cache[s];
    if (slot.position == 0) {
      chosen = s;
      break;
    }
    int l = bt_node_level(slot.buffer);
    if (l < level) smaller = s;
    if (l == level) equal = s;
  }
  if (chosen < 0) chosen = smaller >= 0 ? smaller : equal;
  if (chosen < 0) return;
  bt_evict(file, &file->node_cache[chosen]);
  node_cache_fill(file, chosen, position, page, 0);
}

}  // namespace

// Node pages are never the header, the free-list head or the user area.
static bool node_page_ok(const BTreeFile *file, uint32_t position) {
  return bt_page_valid(file, position) && position != file->header.free_list_head &&
         position != file->header.user_area_pos;
}

int bt_node_read(BTreeFile *file, uint32_t position, int expected_level, uint8_t **node) {
  *node = nullptr;
  if (!node_page_ok(file, position))
    return bt_damaged(file, position, "node position %u is not a node page of the file", position);
  unsigned ps = static_cast<unsigned>(file->header.page_size);
  BtBuffer copy(file, bt_alloc(file, ps));
  if (!copy) return BT_ENOMEM;
  int s = bt_node_cache_find(file, position);
  if (s >= 0) {
    std::memcpy(copy.get(), file->node_cache[s].buffer, ps);
    int rc = node_check(file, position, copy.get(), expected_level);
    if (rc != BT_OK) return rc;
  } else {
    int rc = bt_node_page_read(file, position, copy.get());
    if (rc == BT_OK) rc = node_check(file, position, copy.get(), expected_level);
    if (rc != BT_OK) return rc;
    node_cache_offer(file, position, copy.get());
  }
  *node = copy.release();
  return BT_OK;
}

int bt_node_write(BTreeFile *file, uint32_t position, const uint8_t *node) {
  if (!node_page_ok(file, position))
    return bt_damaged(file, position, "node position %u is not a node page of the file", position);
  unsigned ps = static_cast<unsigned>(file->header.page_size);
  int s = bt_node_cache_find(file, position);
  if (s >= 0) {
    std::memcpy(file->node_cache[s].buffer, node, ps);
    file->node_cache[s].dirty = 1;
    return BT_OK;
  }
  int level = bt_node_level(node);
  int empty = -1, smaller = -1, equal = -1;
  for (int t = 0; t < BT_CACHE_SLOTS; ++t) {
    const BtCacheSlot &slot = file->node_cache[t];
    if (slot.position == 0) {
      empty = t;
      continue;
    }
    int l = bt_node_level(slot.buffer);
    if (l < level) smaller = t;
    if (l == level) equal = t;
  }
  int chosen = empty >= 0 ? empty : smaller >= 0 ? smaller : equal;
  if (chosen >= 0) {
    bt_evict(file, &file->node_cache[chosen]);
    if (node_cache_fill(file, chosen, position, node, 1)) return BT_OK;
  }
  return bt_write_at(file, position, node, ps);
}

int bt_node_drop(BTreeFile *file, uint32_t position) {
  int s = bt_node_cache_find(file, position);
  if (s >= 0) {
    bt_release(file, file->node_cache[s].buffer);
    file->node_cache[s] = BtCacheSlot{};
  }
  return bt_free_page(file, position);
}

// --- Free-list cache --------------------------------------------------------------------

namespace {

int freelist_find(const BTreeFile *file, uint32_t position) {
  if (position == 0) return -1;
  for (int s = 0; s < BT_CACHE_SLOTS; ++s)
    if (file->free_list_cache[s].position == position) return s;
  return -1;
}

// Slot for a list page not in the cache, emptied (written back if dirty).
int freelist_choose(BTreeFile *file, uint32_t position) {
  if (position == file->header.free_list_head) {
    bt_evict(file, &file->free_list_cache[0]);
    return 0;
  }
  for (int s = 3; s >= 1; --s)
    if (file->free_list_cache[s].position == 0) return s;
  int chosen = 3;
  for (int s = 3; s >= 1; --s)
    if (!file->free_list_cache[s].dirty) {
      chosen = s;
      break;
    }
  bt_evict(file, &file->free_list_cache[chosen]);
  return chosen;
}

// A list page read from the file can be right: count within capacity (only
// the head may be empty, and then it must be the last page), next 0 or
// another valid page, entries ascending and each a free-able page.
int freelist_check(BTreeFile *file, uint32_t position, const uint8_t *page) {
  uint32_t next = bt_get_u32(page);
  int count = bt_get_i16(page + 4);
  if (count < 0 || count > file->free_list_capacity)
    return bt_damaged(file, position, "free-list page at %u has count %d outside 0 .. %d", position, count,
                      file->free_list_capacity);
  bool head = position == file->header.free_list_head;
  if (count == 0 && (!head || next != 0))
    return bt_damaged(file, position, "free-list page at %u is empty but not the only page", position);
  if (next != 0 &&
      (!bt_page_valid(file, next) || next == position || next == file->header.free_list_head))
    return bt_damaged(file, position, "free-list page at %u links to %u, not a free-list page", position, next);
  uint32_t prev = 0;
  for (int k = 0; k < count; ++k) {
    uint32_t e = bt_get_u32(page + 8 + 4 * k);
    if (!bt_page_valid(file, e) || bt_page_reserved(file, e) || e <= prev || e == position ||
        e == next)
      return bt_damaged(file, position, "free-list page at %u, entry %d: position %u cannot be free", position, k, e);
    prev = e;
  }
  return BT_OK;
}

}  // namespace

int bt_freelist_get(BTreeFile *file, uint32_t position, uint8_t **buffer) {
  *buffer = nullptr;
  int s = freelist_find(file, position);
  if (s >= 0) {
    *buffer = file->free_list_cache[s].buffer;
    return BT_OK;
  }
  if (!bt_page_valid(file, position) ||
      (position != file->header.free_list_head && bt_page_reserved(file, position)))
    return bt_damaged(file, position, "free-list position %u is not a free-list page of the file", position);
  s = freelist_choose(file, position);
  uint8_t was_busy = file->free_list_busy;
  file->free_list_busy = 1;
  auto *buf =
      static_cast<uint8_t *>(bt_alloc(file, static_cast<std::size_t>(file->header.page_size)));
  file->free_list_busy = was_busy;
  if (!buf) return BT_ENOMEM;
  int rc = bt_read_at(file, position, buf, static_cast<unsigned>(file->header.page_size));
  if (rc == BT_OK) rc = freelist_check(file, position, buf);
  if (rc != BT_OK) {
    bt_release(file, buf);
    return rc;
  }
  BtCacheSlot &slot = file->free_list_cache[s];
  slot.position = position;
  slot.buffer = buf;
  slot.dirty = 0;
  *buffer = buf;
  return BT_OK;
}

void bt_freelist_store(BTreeFile *file, uint32_t position, uint8_t *buffer) {
  int s = freelist_find(file, position);
  if (s >= 0) {
    BtCacheSlot &slot = file->free_list_cache[s];
    if (buffer != slot.buffer) {
      if (buffer) {
        bt_release(file, slot.buffer);
        slot.buffer = buffer;
      } else {
        slot = BtCacheSlot{};  // its buffer now belongs to another slot
        return;
      }
    }
    slot.dirty = 1;
    return;
  }
  if (!buffer) return;
  s = freelist_choose(file, position);
  BtCacheSlot &slot = file->free_list_cache[s];
  slot.position = position;
  slot.buffer = buffer;
  slot.dirty = 1;
}
