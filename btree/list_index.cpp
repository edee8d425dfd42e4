// The collision lists held in memory: every list read or written is kept,
// with its groups ordered by secondary hash, so that a search in a long list
// reads only the records of its own group and a change of a list does not
// read its whole chain again. A held list is exactly the bytes of its chain:
// it is dropped as soon as any page of that chain is written or freed.
//
// Memory comes from the caller's hooks without the flush-and-retry of the
// engine's own buffers: a list that cannot be held is simply read again the
// next time. At most kMaxBytes are held per file; the least recently used
// lists go first.
#include <algorithm>

#include "btree/internal.h"

struct BtListIndex {
  static constexpr int kSlots = 256;
  static constexpr std::size_t kMaxBytes = 4u << 20;
  BtHeldList slots[kSlots];
  uint64_t clock = 0;
  std::size_t bytes = 0;
  // One bit per page of the file: set while the page belongs to a held list.
  uint8_t *page_bits = nullptr;
  uint32_t bit_pages = 0;
};

namespace {

void *raw_alloc(BTreeFile *file, std::size_t n) {
  return file->alloc(static_cast<unsigned>(n), file);
}

uint32_t page_number(const BTreeFile *file, uint32_t position) {
  return position / static_cast<uint32_t>(file->header.page_size);
}

bool bit(const BtListIndex &x, uint32_t page) {
  return page < x.bit_pages && (x.page_bits[page >> 3] >> (page & 7) & 1) != 0;
}

void set_bit(BtListIndex &x, uint32_t page, bool on) {
  if (page >= x.bit_pages) return;
  if (on)
    x.page_bits[page >> 3] = static_cast<uint8_t>(x.page_bits[page >> 3] | 1u << (page & 7));
  else
    x.page_bits[page >> 3] = static_cast<uint8_t>(x.page_bits[page >> 3] & ~(1u << (page & 7)));
}

void drop(BTreeFile *file, BtListIndex &x, BtHeldList &h) {
  if (h.position == 0) return;
  for (int i = 0; i < h.page_count; ++i) set_bit(x, page_number(file, h.pages[i]), false);
  x.bytes -= static_cast<std::size_t>(h.len) + 2u * static_cast<std::size_t>(h.groups) +
             4u * static_cast<std::size_t>(h.page_count);
  file->release(h.object, file);
  file->release(h.order, file);
  file->release(h.pages, file);
  h = BtHeldList{};
}

// Makes the page bitmap cover every page of the file.
bool cover(BTreeFile *file, BtListIndex &x) {
  uint32_t need = page_number(file, file->file_length) + 1;
  if (need <= x.bit_pages) return true;
  uint32_t pages = std::max(need, x.bit_pages * 2);
  std::size_t n = (static_cast<std::size_t>(pages) + 7) / 8;
  auto *bits = static_cast<uint8_t *>(raw_alloc(file, n));
  if (!bits) return false;
  std::memset(bits, 0, n);
  if (x.page_bits) {
    std::memcpy(bits, x.page_bits, (static_cast<std::size_t>(x.bit_pages) + 7) / 8);
    file->release(x.page_bits, file);
  }
  x.page_bits = bits;
  x.bit_pages = pages;
  return true;
}

BtListIndex *index_of(BTreeFile *file, bool make) {
  if (file->list_index || !make) return file->list_index;
  void *p = raw_alloc(file, sizeof(BtListIndex));
  if (!p) return nullptr;
  file->list_index = new (p) BtListIndex();
  return file->list_index;
}

}  // namespace

const BtHeldList *bt_lists_held(BTreeFile *file, uint32_t position) {
  BtListIndex *x = file->list_index;
  if (!x || position == 0 || !bit(*x, page_number(file, position))) return nullptr;
  for (BtHeldList &h : x->slots) {
    if (h.position == position) {
      h.used = ++x->clock;
      return &h;
    }
  }
  return nullptr;
}

void bt_lists_put(BTreeFile *file, uint32_t position, const uint8_t *object, int len, const uint32_t *pages,
                  int page_count, uint32_t tail_next) {
  if (len < 4 || object[0] != BT_OBJ_LIST || bt_list_check(object, len) != BT_OK) return;
  BtListIndex *x = index_of(file, true);
  if (!x || !cover(file, *x)) return;
  for (int i = 0; i < page_count; ++i) bt_lists_forget_page(file, pages[i]);
  const int groups = bt_list_group_count(object);
  const std::size_t need =
      static_cast<std::size_t>(len) + 2u * static_cast<std::size_t>(groups) + 4u * static_cast<std::size_t>(page_count);
  if (need > BtListIndex::kMaxBytes / 4) return;
  // Room: an empty slot, else the least recently used, while over the bound.
  BtHeldList *slot = nullptr;
  for (;;) {
    BtHeldList *oldest = nullptr;
    slot = nullptr;
    for (BtHeldList &h : x->slots) {
      if (h.position == 0) {
        if (!slot) slot = &h;
      } else if (!oldest || h.used < oldest->used) {
        oldest = &h;
      }
    }
    if (slot && x->bytes + need <= BtListIndex::kMaxBytes) break;
    if (!oldest) return;
    drop(file, *x, *oldest);
  }
  BtHeldList h{};
  h.object = static_cast<uint8_t *>(raw_alloc(file, static_cast<std::size_t>(len)));
  h.order = static_cast<uint16_t *>(raw_alloc(file, 2u * static_cast<std::size_t>(groups)));
  h.pages = static_cast<uint32_t *>(raw_alloc(file, 4u * static_cast<std::size_t>(page_count)));
  if (!h.object || !h.order || !h.pages) {
    if (h.object) file->release(h.object, file);
    if (h.order) file->release(h.order, file);
    if (h.pages) file->release(h.pages, file);
    return;
  }
  std::memcpy(h.object, object, static_cast<std::size_t>(len));
  std::memcpy(h.pages, pages, 4u * static_cast<std::size_t>(page_count));
  for (int g = 0; g < groups; ++g) h.order[g] = static_cast<uint16_t>(g);
  const uint8_t *list = h.object;
  std::stable_sort(h.order, h.order + groups, [list](uint16_t a, uint16_t b) {
    return bt_list_group_hash(list, a) < bt_list_group_hash(list, b);
  });
  h.position = position;
  h.len = len;
  h.groups = groups;
  h.page_count = page_count;
  h.tail_next = tail_next;
  h.used = ++x->clock;
  for (int i = 0; i < page_count; ++i) set_bit(*x, page_number(file, pages[i]), true);
  x->bytes += need;
  *slot = h;
}

void bt_lists_forget_page(BTreeFile *file, uint32_t position) {
  BtListIndex *x = file->list_index;
  if (!x) return;
  const uint32_t page = page_number(file, position);
  if (!bit(*x, page)) return;
  for (BtHeldList &h : x->slots) {
    if (h.position == 0) continue;
    for (int i = 0; i < h.page_count; ++i) {
      if (page_number(file, h.pages[i]) == page) {
        drop(file, *x, h);
        break;
      }
    }
  }
}

void bt_lists_forget_range(BTreeFile *file, uint32_t position, unsigned n) {
  if (!file->list_index || n == 0) return;
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  const uint64_t end = static_cast<uint64_t>(position) + n;
  for (uint64_t at = position - position % ps; at < end; at += ps) bt_lists_forget_page(file, static_cast<uint32_t>(at));
}

void bt_lists_clear(BTreeFile *file) {
  BtListIndex *x = file->list_index;
  if (!x) return;
  for (BtHeldList &h : x->slots) drop(file, *x, h);
  if (x->page_bits) file->release(x->page_bits, file);
  x->~BtListIndex();
  file->release(x, file);
  file->list_index = nullptr;
}

int bt_held_first_group(const BtHeldList *held, int32_t s) {
  const uint8_t *list = held->object;
  const uint16_t *end = held->order + held->groups;
  const uint16_t *begin = held->order;
  const uint16_t *it = std::lower_bound(begin, end, s, [list](uint16_t g, int32_t v) {
    return bt_list_group_hash(list, g) < v;
  });
  return static_cast<int>(it - begin);
}
