// The collision lists held in memory: every list read or written is kept,
// with its groups ordered by secondary hash, so that a search in a long list
// reads only the records of its own group and a change of a list does not
// read its whole chain again. A held list is exactly the bytes of its chain:
// it is dropped as soon as any page of that chain is written or freed. A
// held list also keeps a fingerprint of the key of each record a search has
// read through it, so that later searches read only records whose key may
// be theirs; the pages of those records count as the list's own, so a
// change of a record drops its list as well.
//
// Memory comes from the caller's hooks without the flush-and-retry of the
// engine's own buffers: a list that cannot be held is simply read again the
// next time. At most kMaxBytes (8 MiB) of lists are held per file (the
// least recently used go first) in at most 256 slots (their table grows
// with the lists held), plus a table of 4 bytes per page.
#include <algorithm>

#include "btree/internal.h"

struct BtListIndex {
  static constexpr int kSlots = 256;     // lists held at most
  static constexpr int kFirstSlots = 16;  // the table grows to kSlots as lists come
  static constexpr std::size_t kMaxBytes = 8u << 20;
  BtHeldList *slots = nullptr;
  int slot_count = 0;
  uint64_t clock = 0;
  std::size_t bytes = 0;
  int free_hint = 0;  // where the search for an empty slot starts
  // Per page of the file: the (at most two) held lists that count it as
  // theirs, as slot number + 1; 0 none, kMany when more may (then every held
  // list is looked at).
  static constexpr uint16_t kMany = 0xFFFF;
  uint16_t *owners = nullptr;  // 2 per page
  uint32_t covered_pages = 0;
};

namespace {

void *raw_alloc(BTreeFile *file, std::size_t n) {
  return file->alloc(static_cast<unsigned>(n), file);
}

uint32_t page_number(const BTreeFile *file, uint32_t position) {
  return position / static_cast<uint32_t>(file->header.page_size);
}

bool owned(const BtListIndex &x, uint32_t page) {
  return page < x.covered_pages && (x.owners[2 * page] != 0 || x.owners[2 * page + 1] != 0);
}

void add_owner(BtListIndex &x, uint32_t page, int slot) {
  if (page >= x.covered_pages) return;
  uint16_t *o = x.owners + 2 * page;
  const uint16_t me = static_cast<uint16_t>(slot + 1);
  if (o[0] == me || o[1] == me || o[0] == BtListIndex::kMany) return;
  if (o[0] == 0)
    o[0] = me;
  else if (o[1] == 0)
    o[1] = me;
  else
    o[0] = o[1] = BtListIndex::kMany;
}

void remove_owner(BtListIndex &x, uint32_t page, int slot) {
  if (page >= x.covered_pages) return;
  uint16_t *o = x.owners + 2 * page;
  const uint16_t me = static_cast<uint16_t>(slot + 1);
  if (o[0] == me) o[0] = 0;
  if (o[1] == me) o[1] = 0;
}

std::size_t held_bytes(const BtHeldList &h) {
  return static_cast<std::size_t>(h.len) + 2u * static_cast<std::size_t>(h.groups) +
         4u * static_cast<std::size_t>(h.page_cap) + 4u * static_cast<std::size_t>(h.print_slots);
}

void drop(BTreeFile *file, BtListIndex &x, BtHeldList &h) {
  if (h.position == 0) return;
  const int slot = static_cast<int>(&h - x.slots);
  for (int i = 0; i < h.page_count; ++i) remove_owner(x, page_number(file, h.pages[i]), slot);
  x.bytes -= held_bytes(h);
  file->release(h.object, file);
  file->release(h.order, file);
  file->release(h.pages, file);
  file->release(h.prints, file);
  h = BtHeldList{};
}

// Makes the owner table cover every page of the file.
bool cover(BTreeFile *file, BtListIndex &x) {
  uint32_t need = page_number(file, file->file_length) + 1;
  if (need <= x.covered_pages) return true;
  uint32_t pages = std::max(need, x.covered_pages * 2);
  std::size_t n = 4u * static_cast<std::size_t>(pages);
  auto *owners = static_cast<uint16_t *>(raw_alloc(file, n));
  if (!owners) return false;
  std::memset(owners, 0, n);
  if (x.owners) {
    std::memcpy(owners, x.owners, 4u * static_cast<std::size_t>(x.covered_pages));
    file->release(x.owners, file);
  }
  x.owners = owners;
  x.covered_pages = pages;
  return true;
}

// Doubles the slot table (up to kSlots); the new slots are empty. Slot
// numbers stay: the owner table names slots by them.
bool grow_slots(BTreeFile *file, BtListIndex &x) {
  if (x.slot_count >= BtListIndex::kSlots) return false;
  const int count = x.slot_count == 0 ? BtListIndex::kFirstSlots : std::min(2 * x.slot_count, BtListIndex::kSlots);
  auto *slots = static_cast<BtHeldList *>(raw_alloc(file, sizeof(BtHeldList) * static_cast<std::size_t>(count)));
  if (!slots) return false;
  for (int i = 0; i < count; ++i) slots[i] = i < x.slot_count ? x.slots[i] : BtHeldList{};
  if (x.slots) file->release(x.slots, file);
  x.slots = slots;
  x.slot_count = count;
  return true;
}

BtListIndex *index_of(BTreeFile *file, bool make) {
  if (file->list_index || !make) return file->list_index;
  void *p = raw_alloc(file, sizeof(BtListIndex));
  if (!p) return nullptr;
  auto *x = new (p) BtListIndex();
  if (!grow_slots(file, *x)) {
    file->release(p, file);
    return nullptr;
  }
  file->list_index = x;
  return x;
}

}  // namespace

namespace {

// The held list at position, or null.
BtHeldList *held_at(BTreeFile *file, BtListIndex *x, uint32_t position) {
  const uint32_t page = page_number(file, position);
  if (!x || position == 0 || !owned(*x, page)) return nullptr;
  // A held list owns its first page: the owner table names it, unless the
  // page has more owners than the table keeps.
  const uint16_t *o = x->owners + 2 * page;
  if (o[0] != BtListIndex::kMany) {
    for (int k = 0; k < 2; ++k) {
      if (o[k] == 0) continue;
      BtHeldList &h = x->slots[o[k] - 1];
      if (h.position == position) return &h;
    }
    return nullptr;
  }
  for (int k = 0; k < x->slot_count; ++k) {
    BtHeldList &h = x->slots[k];
    if (h.position == position) return &h;
  }
  return nullptr;
}

}  // namespace

const BtHeldList *bt_lists_held(BTreeFile *file, uint32_t position) {
  BtHeldList *h = held_at(file, file->list_index, position);
  if (h) h->used = ++file->list_index->clock;
  return h;
}

void bt_lists_put(BTreeFile *file, uint32_t position, const uint8_t *object, int len, const uint32_t *pages,
                  int page_count, uint32_t tail_next) {
  if (len < 4 || object[0] != BT_OBJ_LIST || bt_list_check(object, len) != BT_OK) return;
  BtListIndex *x = index_of(file, true);
  if (!x || !cover(file, *x)) return;
  for (int i = 0; i < page_count; ++i) bt_lists_forget_page(file, pages[i]);
  const int groups = bt_list_group_count(object);
  const int print_slots = len / 4 + 1;
  const std::size_t need = static_cast<std::size_t>(len) + 2u * static_cast<std::size_t>(groups) +
                           4u * static_cast<std::size_t>(page_count) + 4u * static_cast<std::size_t>(print_slots);
  if (need > BtListIndex::kMaxBytes / 4) return;
  // Room: an empty slot, else the least recently used, while over the bound.
  BtHeldList *slot = nullptr;
  if (x->bytes + need <= BtListIndex::kMaxBytes) {
    for (int k = 0; k < x->slot_count && !slot; ++k) {
      BtHeldList &h = x->slots[(x->free_hint + k) % x->slot_count];
      if (h.position == 0) slot = &h;
    }
    const int had = x->slot_count;
    if (!slot && grow_slots(file, *x)) slot = &x->slots[had];
  }
  while (!slot) {  // every slot used, or over the bound
    BtHeldList *oldest = nullptr;
    slot = nullptr;
    for (int k = 0; k < x->slot_count; ++k) {
      BtHeldList &h = x->slots[k];
      if (h.position == 0) {
        if (!slot) slot = &h;
      } else if (!oldest || h.used < oldest->used) {
        oldest = &h;
      }
    }
    if (slot && x->bytes + need <= BtListIndex::kMaxBytes) break;
    slot = nullptr;
    if (!oldest) return;
    drop(file, *x, *oldest);
  }
  x->free_hint = static_cast<int>(slot - x->slots) + 1;
  BtHeldList h{};
  h.object = static_cast<uint8_t *>(raw_alloc(file, static_cast<std::size_t>(len)));
  h.order = static_cast<uint16_t *>(raw_alloc(file, 2u * static_cast<std::size_t>(groups)));
  h.pages = static_cast<uint32_t *>(raw_alloc(file, 4u * static_cast<std::size_t>(page_count)));
  h.prints = static_cast<uint32_t *>(raw_alloc(file, 4u * static_cast<std::size_t>(print_slots)));
  if (!h.object || !h.order || !h.pages || !h.prints) {
    if (h.object) file->release(h.object, file);
    if (h.order) file->release(h.order, file);
    if (h.pages) file->release(h.pages, file);
    if (h.prints) file->release(h.prints, file);
    return;
  }
  std::memset(h.prints, 0, 4u * static_cast<std::size_t>(print_slots));
  h.print_slots = print_slots;
  std::memcpy(h.object, object, static_cast<std::size_t>(len));
  std::memcpy(h.pages, pages, 4u * static_cast<std::size_t>(page_count));
  for (int g = 0; g < groups; ++g) h.order[g] = static_cast<uint16_t>(g);
  const uint8_t *list = h.object;
  // Groups of one hash stay in their list order (their numbers break ties).
  std::sort(h.order, h.order + groups, [list](uint16_t a, uint16_t b) {
    const int32_t ha = bt_list_group_hash(list, a), hb = bt_list_group_hash(list, b);
    return ha != hb ? ha < hb : a < b;
  });
  h.position = position;
  h.len = len;
  h.groups = groups;
  h.page_count = page_count;
  h.chain_pages = page_count;
  h.page_cap = page_count;
  h.print_index = -1;
  h.tail_next = tail_next;
  h.used = ++x->clock;
  *slot = h;
  for (int i = 0; i < page_count; ++i) add_owner(*x, page_number(file, pages[i]), static_cast<int>(slot - x->slots));
  x->bytes += need;
}

void bt_lists_forget_page(BTreeFile *file, uint32_t position) {
  BtListIndex *x = file->list_index;
  if (!x) return;
  const uint32_t page = page_number(file, position);
  if (!owned(*x, page)) return;
  const uint16_t a = x->owners[2 * page], b = x->owners[2 * page + 1];
  if (a != BtListIndex::kMany) {
    if (a != 0) drop(file, *x, x->slots[a - 1]);
    if (b != 0) drop(file, *x, x->slots[b - 1]);
    return;
  }
  for (int k = 0; k < x->slot_count; ++k) {
    BtHeldList &h = x->slots[k];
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
  bt_node_copies_clear(file);
  BtListIndex *x = file->list_index;
  if (!x) return;
  for (int k = 0; k < x->slot_count; ++k) drop(file, *x, x->slots[k]);
  if (x->slots) file->release(x->slots, file);
  if (x->owners) file->release(x->owners, file);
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

void bt_lists_note_record(BTreeFile *file, uint32_t position, int index, int slot, uint32_t print,
                          const uint32_t *pages, int page_count) {
  BtListIndex *x = file->list_index;
  if (!x || print == 0 || page_count < 1 || !cover(file, *x)) return;
  BtHeldList *h = held_at(file, x, position);
  if (!h || slot < 0 || slot >= h->print_slots || h->prints[slot] != 0) return;
  if (h->print_index != -1 && h->print_index != index) return;  // a list two indexes lead to
  h->print_index = index;
  if (h->page_count + page_count > h->page_cap) {
    const int cap = std::max(h->page_cap * 2, h->page_count + page_count);
    if (x->bytes + 4u * static_cast<std::size_t>(cap - h->page_cap) > BtListIndex::kMaxBytes) return;
    auto *grown = static_cast<uint32_t *>(raw_alloc(file, 4u * static_cast<std::size_t>(cap)));
    if (!grown) return;
    std::memcpy(grown, h->pages, 4u * static_cast<std::size_t>(h->page_count));
    file->release(h->pages, file);
    h->pages = grown;
    x->bytes += 4u * static_cast<std::size_t>(cap - h->page_cap);
    h->page_cap = cap;
  }
  for (int i = 0; i < page_count; ++i) {
    h->pages[h->page_count++] = pages[i];
    add_owner(*x, page_number(file, pages[i]), static_cast<int>(h - x->slots));
  }
  h->prints[slot] = print;
}
