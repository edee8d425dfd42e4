// Clean copies of node pages as the disk holds them, so that a descent whose
// nodes have left the four node-cache slots does not read them from the
// file again. A tree of catalog size has few node pages and every search
// goes through the same ones; the copies are the bytes of the disk, not of
// the transaction: a page the transaction holds is never served from here,
// and every write to the disk drops the copies of the pages it covers before
// it is made, so that a copy is always what the disk holds.
//
// The table is direct-mapped by page number, sized by the file's length
// when first needed: kBytes of pages at most (one
// block from the caller's hooks, without the flush-and-retry of the
// engine's own buffers: a table that cannot be had is simply not kept),
// given back with the held lists (close, rollback, memory short).
#include <new>

#include "btree/internal.h"

struct BtNodeCopies {
  static constexpr std::size_t kBytes = 128u << 10;
  uint32_t slots = 0;
  uint32_t *positions = nullptr;  // per slot, 0 when empty
  uint8_t *pages = nullptr;       // slots x page_size bytes
};

namespace {

BtNodeCopies *copies_of(BTreeFile *file, bool make) {
  if (file->node_copies || !make) return file->node_copies;
  const std::size_t ps = static_cast<std::size_t>(file->header.page_size);
  if (ps == 0) return nullptr;
  // A slot for every eighth page of the file (nodes are a small part of
  // its pages), at least 16, at most kBytes of pages.
  const uint32_t want = file->file_length / static_cast<uint32_t>(ps) / 8;
  uint32_t slots = 16;
  while (slots < want && static_cast<std::size_t>(slots) * 2 * ps <= BtNodeCopies::kBytes) slots *= 2;
  void *p = file->alloc(static_cast<unsigned>(sizeof(BtNodeCopies)), file);
  if (!p) return nullptr;
  auto *c = new (p) BtNodeCopies();
  c->positions = static_cast<uint32_t *>(file->alloc(4u * slots, file));
  c->pages = static_cast<uint8_t *>(file->alloc(static_cast<unsigned>(slots * ps), file));
  if (!c->positions || !c->pages) {
    if (c->positions) file->release(c->positions, file);
    if (c->pages) file->release(c->pages, file);
    file->release(p, file);
    return nullptr;
  }
  std::memset(c->positions, 0, 4u * slots);
  c->slots = slots;
  file->node_copies = c;
  return c;
}

uint32_t slot_of(const BTreeFile *file, const BtNodeCopies &c, uint32_t position) {
  return (position / static_cast<uint32_t>(file->header.page_size)) & (c.slots - 1);
}

// True when the page at position reads as the disk holds it: the
// transaction holds no copy of it and the disk has all of it.
bool disk_view(BTreeFile *file, uint32_t position) {
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  if (position > file->disk_length || file->disk_length - position < ps) return false;
  if (!bt_pending_any(file)) return true;
  const uint8_t *bytes = nullptr;
  return bt_pending_find(file, position, &bytes) == 0;
}

}  // namespace

int bt_node_page_read(BTreeFile *file, uint32_t position, uint8_t *page) {
  const unsigned ps = static_cast<unsigned>(file->header.page_size);
  if (position % ps != 0 || !disk_view(file, position)) return bt_read_at(file, position, page, ps);
  if (BtNodeCopies *c = file->node_copies) {
    const uint32_t s = slot_of(file, *c, position);
    if (c->positions[s] == position) {
      std::memcpy(page, c->pages + static_cast<std::size_t>(s) * ps, ps);
      return BT_OK;
    }
  }
  const int rc = bt_read_at(file, position, page, ps);
  if (rc != BT_OK) return rc;
  if (BtNodeCopies *c = copies_of(file, true)) {
    const uint32_t s = slot_of(file, *c, position);
    std::memcpy(c->pages + static_cast<std::size_t>(s) * ps, page, ps);
    c->positions[s] = position;
  }
  return BT_OK;
}

void bt_node_copies_forget(BTreeFile *file, uint32_t position, unsigned n) {
  BtNodeCopies *c = file->node_copies;
  if (!c) return;
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  if (n == 0) {
    // A change of the file's size: what lies at or past it goes.
    for (uint32_t s = 0; s < c->slots; ++s)
      if (c->positions[s] >= position - position % ps) c->positions[s] = 0;
    return;
  }
  const uint64_t end = static_cast<uint64_t>(position) + n;
  const uint64_t first = position - position % ps;
  if ((end - first) / ps >= c->slots) {
    std::memset(c->positions, 0, 4u * c->slots);
    return;
  }
  for (uint64_t at = first; at < end; at += ps) {
    const uint32_t s = slot_of(file, *c, static_cast<uint32_t>(at));
    if (c->positions[s] == at) c->positions[s] = 0;
  }
}

void bt_node_copies_clear(BTreeFile *file) {
  BtNodeCopies *c = file->node_copies;
  if (!c) return;
  file->release(c->positions, file);
  file->release(c->pages, file);
  c->~BtNodeCopies();
  file->release(c, file);
  file->node_copies = nullptr;
}
