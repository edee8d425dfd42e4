// The pages a transaction has written and not yet committed. Holding them
// until the commit lets the commit append them to the drive's journal in one
// write with one flush, and only then write them to the file: nothing of an
// unfinished transaction ever reaches the file. Pages memory cannot keep go
// to a spill file beside the file, which only this process reads.
#include <algorithm>

#include "btree/internal.h"
#include "dos/dos.h"

namespace {

constexpr char kSpillSuffix[] = ".spl";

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

int read_exact(int h, uint32_t at, uint8_t *out, uint32_t n) {
  return bt_read_exact(h, at, out, n) == 1 ? BT_OK : BT_EREAD;
}

// The disk's bytes of the page at position (zeros past the disk's end).
int read_disk_page(BTreeFile *file, uint32_t position, uint8_t *page) {
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  std::memset(page, 0, ps);
  if (position >= file->disk_length) return BT_OK;
  return read_exact(file->file_handle, position, page, std::min(ps, file->disk_length - position));
}

int read_spilled(BTreeFile *file, const BtPendingPage &e, uint8_t *out) {
  return read_exact(file->spill_handle, e.spilled - 1, out,
                    static_cast<uint32_t>(file->header.page_size));
}

void release_pages(BTreeFile *file, BtPending *p) {
  for (uint32_t i = 0; i < p->count; ++i)
    if (p->entries[i].bytes) file->release(p->entries[i].bytes, file);
  p->count = 0;
  p->held = 0;
  if (p->slots) std::memset(p->slots, 0, sizeof(uint32_t) * (static_cast<std::size_t>(p->slot_mask) + 1));
}

}  // namespace

int bt_pending_find(const BTreeFile *file, uint32_t position, const uint8_t **bytes) {
  const int i = find(file->pending, position);
  if (i < 0) return 0;
  const BtPendingPage &e = file->pending->entries[i];
  if (!e.bytes) return 2;
  *bytes = e.bytes;
  return 1;
}

int bt_pending_copy(BTreeFile *file, uint32_t position, uint8_t *out) {
  const int i = find(file->pending, position);
  if (i < 0) return BT_EREAD;
  const BtPendingPage &e = file->pending->entries[i];
  if (!e.bytes) return read_spilled(file, e, out);
  std::memcpy(out, e.bytes, static_cast<std::size_t>(file->header.page_size));
  return BT_OK;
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
  // Every page the write needs is found or made (in memory) before any byte
  // is copied, so that a write that cannot be held changes nothing.
  uint32_t fresh = 0;
  for (uint64_t at = first; at < end; at += ps) {
    const int i = find(p, static_cast<uint32_t>(at));
    if (i < 0 || !p->entries[i].bytes) ++fresh;
  }
  if ((static_cast<uint64_t>(p->held) + fresh) * ps > kPendingBytes) return BT_ENOMEM;
  const uint32_t before = p->count;
  for (uint64_t at = first; at < end; at += ps) {
    const uint32_t page = static_cast<uint32_t>(at);
    const int i = find(p, page);
    if (i >= 0 && p->entries[i].bytes) continue;
    if (i < 0 && !make_room(file, p)) goto short_of_memory;
    {
      auto *bytes = static_cast<uint8_t *>(file->alloc(ps, file));
      if (!bytes) goto short_of_memory;
      int rc = BT_OK;
      if (i >= 0) {
        rc = read_spilled(file, p->entries[i], bytes);
      } else if (page < position || page + ps > end) {
        // The parts of the page the write leaves alone are the disk's.
        rc = read_disk_page(file, page, bytes);
      }
      if (rc != BT_OK) {
        file->release(bytes, file);
        // Pages brought back from the spill file stay in memory: they hold
        // the same bytes.
        for (uint32_t k = before; k < p->count; ++k) file->release(p->entries[k].bytes, file);
        p->held -= p->count - before;
        p->count = before;
        rebuild_slots(p);
        return rc;
      }
      ++p->held;
      if (i >= 0) {
        p->entries[i].bytes = bytes;
        continue;
      }
      p->entries[p->count] = BtPendingPage{page, bytes, 0};
      uint32_t s = slot_of(page, p->slot_mask);
      while (p->slots[s] != 0) s = (s + 1) & p->slot_mask;
      p->slots[s] = ++p->count;
    }
  }
  {
    const auto *from = static_cast<const uint8_t *>(buffer);
    for (uint64_t at = first; at < end; at += ps) {
      const uint32_t page = static_cast<uint32_t>(at);
      uint8_t *bytes = p->entries[find(p, page)].bytes;
      const uint64_t lo = std::max<uint64_t>(page, position);
      const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(page) + ps, end);
      std::memcpy(bytes + (lo - page), from + (lo - position), static_cast<std::size_t>(hi - lo));
    }
  }
  if (n > 0 && end > file->file_length) file->file_length = static_cast<uint32_t>(end);
  return BT_OK;

short_of_memory:
  // Back to what was held before this write; pages brought back from the
  // spill file stay in memory (they are the same bytes).
  for (uint32_t k = before; k < p->count; ++k) file->release(p->entries[k].bytes, file);
  p->held -= p->count - before;
  p->count = before;
  rebuild_slots(p);
  return BT_ENOMEM;
}

int bt_pending_spill(BTreeFile *file) {
  BtPending *p = file->pending;
  if (!p || p->held == 0) return BT_OK;
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  if (file->spill_handle < 0) {
    // Scratch for this process only: its entry never needs to be durable.
    const int h = fs_side_make(file->file_handle, kSpillSuffix);
    if (h < 0) return BT_EWRITE;
    file->spill_handle = static_cast<int16_t>(h);
    file->spill_end = 0;
  }
  for (uint32_t i = 0; i < p->count; ++i) {
    BtPendingPage &e = p->entries[i];
    if (!e.bytes) continue;
    // A page spilled before goes back where it was.
    const uint32_t at = e.spilled ? e.spilled - 1 : file->spill_end;
    if (fs_seek(file->spill_handle, static_cast<int32_t>(at), FS_SEEK_SET) != static_cast<int32_t>(at) ||
        fs_write(file->spill_handle, e.bytes, ps) != static_cast<int>(ps))
      return BT_EWRITE;
    if (!e.spilled) {
      e.spilled = at + 1;
      file->spill_end += ps;
    }
    file->release(e.bytes, file);
    e.bytes = nullptr;
    --p->held;
  }
  return BT_OK;
}

void bt_pending_sort(BTreeFile *file) {
  BtPending *p = file->pending;
  if (!p || p->count == 0) return;
  std::sort(p->entries, p->entries + p->count,
            [](const BtPendingPage &a, const BtPendingPage &b) { return a.position < b.position; });
  rebuild_slots(p);
}

int bt_pending_put(BTreeFile *file) {
  BtPending *p = file->pending;
  const uint32_t count = p ? p->count : 0;
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  int rc = BT_OK;
  if (file->file_length > file->disk_length) {
    const uint32_t length = file->file_length;
    const uint32_t was = file->disk_length;
    rc = bt_disk_write(file, length, "", 0);
    // A full disk may leave the size as it was without a word: the file
    // could not grow (and is as long as it was: a second try grows it).
    if (rc == BT_OK && fs_seek(file->file_handle, 0, FS_SEEK_END) != static_cast<int32_t>(length)) {
      file->disk_length = was;
      rc = BT_EFULL;
      if (file->io_error == BT_OK) {
        file->io_error = BT_EFULL;
        file->dos_error = FS_ERR_GENERAL;
      }
    }
    if (rc != BT_OK) {
      file->disk_length = was;
      return rc;
    }
    file->disk_length = length;
  }
  // Runs of consecutive pages go out in one write each, through a buffer
  // when one can be had.
  constexpr uint32_t kRunBytes = 64u << 10;
  uint32_t run_pages = std::max<uint32_t>(1, std::min<uint32_t>(kRunBytes / ps, 256));
  // The buffer is as long as the longest run needs (the hooks may clear it).
  uint32_t longest = 1;
  for (uint32_t i = 0, k = 1; i + 1 < count; ++i) {
    k = p->entries[i + 1].position == p->entries[i].position + ps ? k + 1 : 1;
    longest = std::max(longest, k);
  }
  run_pages = std::min(run_pages, longest);
  BtBuffer run(file, file->alloc(run_pages * ps, file));
  BtBuffer one(file, run ? nullptr : file->alloc(ps, file));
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
    if (k > 1 || !from) {
      uint8_t *to = run ? run.get() : one.get();
      if (!to) return BT_ENOMEM;
      for (uint32_t j = 0; rc == BT_OK && j < k; ++j) {
        const BtPendingPage &e = p->entries[i + j];
        if (e.bytes)
          std::memcpy(to + j * ps, e.bytes, ps);
        else
          rc = read_spilled(file, e, to + j * ps);
      }
      if (rc != BT_OK) {
        if (file->io_error == BT_OK) {
          file->io_error = static_cast<int16_t>(rc);
          file->dos_error = fs_last_error;
        }
        return rc;
      }
      from = to;
    }
    rc = bt_disk_write(file, at, from, static_cast<unsigned>(bytes));
    i += k;
  }
  if (rc != BT_OK) return rc;
  if (file->file_length > file->disk_length) file->disk_length = file->file_length;
  return BT_OK;
}

void bt_pending_drop(BTreeFile *file) {
  // What the transaction grew the file by goes with its pages.
  if (file->file_length > file->disk_length) file->file_length = file->disk_length;
  file->spill_end = 0;
  BtPending *p = file->pending;
  if (!p) return;
  release_pages(file, p);
  if (p->entries) file->release(p->entries, file);
  if (p->slots) file->release(p->slots, file);
  file->release(p, file);
  file->pending = nullptr;
}

void bt_pending_close(BTreeFile *file) {
  bt_pending_drop(file);
  if (file->spill_handle >= 0) {
    fs_close(file->spill_handle);
    fs_side_discard(file->file_handle, kSpillSuffix);
    file->spill_handle = -1;
  }
}

void bt_pending_clear(BTreeFile *file) {
  if (file->pending) release_pages(file, file->pending);
  file->spill_end = 0;
}
