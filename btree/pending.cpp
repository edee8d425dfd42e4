// The pages a transaction has written and not yet put on the disk. Holding
// them until the commit lets the commit journal all their originals with one
// journal flush, then write them, then flush the file once: a transaction
// costs the same few flushes however many pages it changes.
#include <algorithm>

#include "btree/internal.h"
#include "dos/dos.h"

namespace {

uint32_t slot_of(uint32_t position, uint32_t mask) {
  return (position * 2654435761u >> 7) & mask;
}

BtPending *pending_of(BTreeFile *file) {
  if (file->pending) return file->pending;
  auto *p = static_cast<BtPending *>(file->alloc(sizeof(BtPending), file));
  if (!p) return nullptr;
  *p = BtPending{};
  file->pending = p;
  return p;
}

int find(const BtPending *p, uint32_t position) {
  if (!p || p->count == 0) return -1;
  for (uint32_t s = slot_of(position, p->slot_mask);; s = (s + 1) & p->slot_mask) {
    const uint32_t e = p->slots[s];
    if (e == 0) return -1;
    if (p->entries[e - 1].position == position) return static_cast<int>(e - 1);
  }
}

void rebuild_slots(BtPending *p) {
  if (!p->slots) return;
  std::memset(p->slots, 0, sizeof(uint32_t) * (static_cast<std::size_t>(p->slot_mask) + 1));
  for (uint32_t i = 0; i < p->count; ++i) {
    uint32_t s = slot_of(p->entries[i].position, p->slot_mask);
    while (p->slots[s] != 0) s = (s + 1) & p->slot_mask;
    p->slots[s] = i + 1;
  }
}

// Room for one more entry (the slot table at most half full). false when
// memory is short.
bool make_room(BTreeFile *file, BtPending *p) {
  if (p->count == p->capacity) {
    const uint32_t cap = p->capacity ? 2 * p->capacity : 64;
    auto *e = static_cast<BtPendingPage *>(
        file->alloc(static_cast<unsigned>(sizeof(BtPendingPage) * cap), file));
    if (!e) return false;
    if (p->count) std::memcpy(e, p->entries, sizeof(BtPendingPage) * p->count);
    if (p->entries) file->release(p->entries, file);
    p->entries = e;
    p->capacity = cap;
  }
  const uint32_t slots = p->slots ? p->slot_mask + 1 : 0;
  if (2 * (p->count + 1) > slots) {
    const uint32_t n = slots ? 2 * slots : 128;
    auto *t = static_cast<uint32_t *>(file->alloc(static_cast<unsigned>(sizeof(uint32_t) * n), file));
    if (!t) return false;
    if (p->slots) file->release(p->slots, file);
    p->slots = t;
    p->slot_mask = n - 1;
    rebuild_slots(p);
  }
  return true;
}

// The disk's bytes of the page at position (zeros past the disk's end).
int read_disk_page(BTreeFile *file, uint32_t position, uint8_t *page) {
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  std::memset(page, 0, ps);
  if (position >= file->disk_length) return BT_OK;
  const uint32_t have = std::min(ps, file->disk_length - position);
  if (fs_seek(file->file_handle, static_cast<int32_t>(position), FS_SEEK_SET) !=
      static_cast<int32_t>(position))
    return BT_EREAD;
  const int got = fs_read(file->file_handle, page, have);
  return got == static_cast<int>(have) ? BT_OK : BT_EREAD;
}

void release_pages(BTreeFile *file, BtPending *p) {
  for (uint32_t i = 0; i < p->count; ++i) file->release(p->entries[i].bytes, file);
  p->count = 0;
  if (p->slots) std::memset(p->slots, 0, sizeof(uint32_t) * (static_cast<std::size_t>(p->slot_mask) + 1));
}

}  // namespace

const uint8_t *bt_pending_page(const BTreeFile *file, uint32_t position) {
  const int i = find(file->pending, position);
  return i < 0 ? nullptr : file->pending->entries[i].bytes;
}

bool bt_pending_any(const BTreeFile *file) {
  return (file->pending && file->pending->count > 0) || file->file_length > file->disk_length;
}

int bt_pending_write(BTreeFile *file, uint32_t position, const void *buffer, unsigned n) {
  BtPending *p = pending_of(file);
  if (!p) return BT_ENOMEM;
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  const uint32_t first = position / ps * ps;
  const uint64_t end = static_cast<uint64_t>(position) + n;
  // Every page the write needs is found or made before any byte is copied,
  // so that a write that cannot be held changes nothing.
  uint32_t fresh = 0;
  for (uint64_t at = first; at < end; at += ps)
    if (find(p, static_cast<uint32_t>(at)) < 0) ++fresh;
  if ((static_cast<uint64_t>(p->count) + fresh) * ps > kPendingBytes) return BT_ENOMEM;
  const uint32_t before = p->count;
  for (uint64_t at = first; at < end; at += ps) {
    const uint32_t page = static_cast<uint32_t>(at);
    if (find(p, page) >= 0) continue;
    uint8_t *bytes = make_room(file, p) ? static_cast<uint8_t *>(file->alloc(ps, file)) : nullptr;
    // The parts of the page the write leaves alone are the disk's.
    int rc = bytes ? BT_OK : BT_ENOMEM;
    if (bytes && (page < position || page + ps > end)) rc = read_disk_page(file, page, bytes);
    if (rc != BT_OK) {
      if (bytes) file->release(bytes, file);
      // Back to what was held before this write.
      for (uint32_t i = before; i < p->count; ++i) file->release(p->entries[i].bytes, file);
      p->count = before;
      rebuild_slots(p);
      return rc;
    }
    p->entries[p->count] = BtPendingPage{page, bytes};
    uint32_t s = slot_of(page, p->slot_mask);
    while (p->slots[s] != 0) s = (s + 1) & p->slot_mask;
    p->slots[s] = ++p->count;
  }
  const auto *from = static_cast<const uint8_t *>(buffer);
  for (uint64_t at = first; at < end; at += ps) {
    const uint32_t page = static_cast<uint32_t>(at);
    uint8_t *bytes = p->entries[find(p, page)].bytes;
    const uint64_t lo = std::max<uint64_t>(page, position);
    const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(page) + ps, end);
    std::memcpy(bytes + (lo - page), from + (lo - position), static_cast<std::size_t>(hi - lo));
  }
  if (n > 0 && end > file->file_length) file->file_length = static_cast<uint32_t>(end);
  return BT_OK;
}

int bt_pending_write_out(BTreeFile *file) {
  if (!bt_pending_any(file)) return BT_OK;
  BtPending *p = file->pending;
  const uint32_t count = p ? p->count : 0;
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  if (count > 0) {
    std::sort(p->entries, p->entries + count,
              [](const BtPendingPage &a, const BtPendingPage &b) { return a.position < b.position; });
    rebuild_slots(p);
  }
  // Nothing of the file is overwritten, nor does it grow, before the journal
  // holds the originals and its header is durable.
  int rc = bt_journal_start(file);
  for (uint32_t i = 0; rc == BT_OK && i < count; ++i)
    if (p->entries[i].position < file->committed_length) rc = bt_journal_note(file, p->entries[i].position);
  if (rc == BT_OK) rc = bt_journal_sync(file);
  if (rc != BT_OK) return rc;

  if (file->file_length > file->disk_length) {
    const uint32_t length = file->file_length;
    rc = bt_disk_write(file, length, "", 0);
    // A full disk may leave the size as it was without a word: the file
    // could not grow.
    if (rc == BT_OK && fs_seek(file->file_handle, 0, FS_SEEK_END) != static_cast<int32_t>(length)) {
      rc = BT_EFULL;
      if (file->io_error == BT_OK) {
        file->io_error = BT_EFULL;
        file->dos_error = FS_ERR_GENERAL;
      }
    }
    if (rc != BT_OK) return rc;
    file->disk_length = length;
  }
  // Runs of consecutive pages go out in one write each, through a buffer
  // when one can be had.
  constexpr uint32_t kRunBytes = 64u << 10;
  const uint32_t run_pages = std::max<uint32_t>(1, std::min<uint32_t>(kRunBytes / ps, 256));
  auto *run = run_pages > 1 ? static_cast<uint8_t *>(file->alloc(run_pages * ps, file)) : nullptr;
  for (uint32_t i = 0; rc == BT_OK && i < count;) {
    uint32_t k = 1;
    if (run)
      while (i + k < count && k < run_pages &&
             p->entries[i + k].position == p->entries[i].position + k * ps)
        ++k;
    const uint32_t at = p->entries[i].position;
    // The last page of a file whose length is off the page grid is cut there.
    uint64_t bytes = static_cast<uint64_t>(k) * ps;
    if (at + bytes > file->file_length) bytes = file->file_length - at;
    const uint8_t *from = p->entries[i].bytes;
    if (k > 1) {
      for (uint32_t j = 0; j < k; ++j) std::memcpy(run + j * ps, p->entries[i + j].bytes, ps);
      from = run;
    }
    rc = bt_disk_write(file, at, from, static_cast<unsigned>(bytes));
    i += k;
  }
  if (run) file->release(run, file);
  if (rc != BT_OK) return rc;
  if (p) release_pages(file, p);
  if (file->file_length > file->disk_length) file->disk_length = file->file_length;
  return BT_OK;
}

void bt_pending_drop(BTreeFile *file) {
  // What the transaction grew the file by goes with its pages.
  if (file->file_length > file->disk_length) file->file_length = file->disk_length;
  BtPending *p = file->pending;
  if (!p) return;
  release_pages(file, p);
  if (p->entries) file->release(p->entries, file);
  if (p->slots) file->release(p->slots, file);
  file->release(p, file);
  file->pending = nullptr;
}
