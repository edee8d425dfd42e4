// The free-page list: allocation of the lowest free page, freeing into the
// sorted list (with the split of a full list page), and growth of the file.
#include <algorithm>

#include "btree/internal.h"

namespace {

inline int fl_count(const uint8_t *p) {
  return bt_get_i16(p + 4);
}
inline uint32_t fl_next(const uint8_t *p) {
  return bt_get_u32(p);
}
inline uint32_t fl_entry(const uint8_t *p, int k) {
  return bt_get_u32(p + 8 + 4 * k);
}
inline uint8_t *fl_entry_at(uint8_t *p, int k) {
  return p + 8 + 4 * k;
}

// Index of the first entry greater than or equal to position.
int fl_lower_bound(const uint8_t *page, uint32_t position) {
  int lo = 0, hi = fl_count(page);
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (fl_entry(page, mid) < position)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Most list pages a chain walk may meet before it must be a loop.
uint32_t fl_walk_limit(const BTreeFile *file) {
  return file->file_length / static_cast<uint32_t>(file->header.page_size) + 1;
}

}  // namespace

// The free-list pages in chain order with the last entry of each (0 for the
// empty head), and their positions in ascending order: where the walk of
// the chain would stop for a position, found without reading a page. Built
// by one walk when first needed, kept in step by every change of the chain,
// and dropped (to be built again) when a change fails half-way.
struct BtFreeIndex {
  uint32_t *pos = nullptr;     // chain order
  uint32_t *last = nullptr;    // last entry of pos[i]; 0 when the page is empty
  uint32_t *sorted = nullptr;  // the same positions, ascending
  int n = 0, cap = 0;
};

namespace {

void *raw_alloc(BTreeFile *file, std::size_t n) {
  return file->alloc(static_cast<unsigned>(n), file);
}

bool fx_reserve(BTreeFile *file, BtFreeIndex &x, int need) {
  if (need <= x.cap) return true;
  int cap = std::max(need, std::max(64, 2 * x.cap));
  std::size_t bytes = 4u * static_cast<std::size_t>(cap);
  auto *a = static_cast<uint32_t *>(raw_alloc(file, bytes));
  auto *b = static_cast<uint32_t *>(raw_alloc(file, bytes));
  auto *c = static_cast<uint32_t *>(raw_alloc(file, bytes));
  if (!a || !b || !c) {
    if (a) file->release(a, file);
    if (b) file->release(b, file);
    if (c) file->release(c, file);
    return false;
  }
  if (x.n) {
    std::memcpy(a, x.pos, 4u * static_cast<std::size_t>(x.n));
    std::memcpy(b, x.last, 4u * static_cast<std::size_t>(x.n));
    std::memcpy(c, x.sorted, 4u * static_cast<std::size_t>(x.n));
  }
  if (x.pos) file->release(x.pos, file);
  if (x.last) file->release(x.last, file);
  if (x.sorted) file->release(x.sorted, file);
  x.pos = a;
  x.last = b;
  x.sorted = c;
  x.cap = cap;
  return true;
}

uint32_t fx_last_of(const uint8_t *page) {
  int c = fl_count(page);
  return c > 0 ? fl_entry(page, c - 1) : 0;
}

bool fx_is_list_page(const BtFreeIndex &x, uint32_t position) {
  return std::binary_search(x.sorted, x.sorted + x.n, position);
}

// The index, built by walking the chain when there is none; null when the
// chain cannot be walked cleanly (the walk itself then reports why).
BtFreeIndex *fx_get(BTreeFile *file) {
  if (file->free_index) return file->free_index;
  void *p = raw_alloc(file, sizeof(BtFreeIndex));
  if (!p) return nullptr;
  auto *x = new (p) BtFreeIndex();
  uint32_t at = file->header.free_list_head;
  for (uint32_t steps = 0;; ++steps) {
    uint8_t *page = nullptr;
    if (steps > fl_walk_limit(file) || !fx_reserve(file, *x, x->n + 1) || bt_freelist_get(file, at, &page) != BT_OK) {
      file->free_index = x;
      bt_free_index_clear(file);
      return nullptr;
    }
    // The index stands for the walk only on a chain in ascending order
    // whose pages all hold entries (but an empty last head).
    const uint32_t before = x->n ? x->last[x->n - 1] : 0;
    const bool ordered = fl_count(page) > 0 ? fl_entry(page, 0) > before : fl_next(page) == 0 && x->n == 0;
    if (!ordered) {
      file->free_index = x;
      bt_free_index_clear(file);
      return nullptr;
    }
    x->pos[x->n] = at;
    x->last[x->n] = fx_last_of(page);
    x->sorted[x->n] = at;
    ++x->n;
    at = fl_next(page);
    if (at == 0) break;
  }
  std::sort(x->sorted, x->sorted + x->n);
  if (std::adjacent_find(x->sorted, x->sorted + x->n) != x->sorted + x->n) {  // a page twice: a loop
    file->free_index = x;
    bt_free_index_clear(file);
    return nullptr;
  }
  file->free_index = x;
  return x;
}

// Chain place of the list page at position, or -1.
int fx_place(const BtFreeIndex &x, uint32_t position) {
  for (int i = 0; i < x.n; ++i)
    if (x.pos[i] == position) return i;
  return -1;
}

void fx_sorted_insert(BtFreeIndex &x, uint32_t position) {
  uint32_t *at = std::lower_bound(x.sorted, x.sorted + x.n, position);
  std::memmove(at + 1, at, 4u * static_cast<std::size_t>(x.sorted + x.n - at));
  *at = position;
}
void fx_sorted_erase(BtFreeIndex &x, uint32_t position) {
  uint32_t *at = std::lower_bound(x.sorted, x.sorted + x.n, position);
  if (at == x.sorted + x.n || *at != position) return;
  std::memmove(at, at + 1, 4u * static_cast<std::size_t>(x.sorted + x.n - at - 1));
}

// Chain place of the list page at position whose last entry is (or was) last.
int fx_place(const BtFreeIndex &x, uint32_t position, uint32_t last) {
  if (last != 0) {
    const uint32_t *end = x.last + (x.n && x.last[x.n - 1] == 0 ? x.n - 1 : x.n);
    const uint32_t *begin = x.last;
    const uint32_t *at = std::lower_bound(begin, end, last);
    if (at != end && *at == last && x.pos[at - x.last] == position) return static_cast<int>(at - x.last);
  }
  return fx_place(x, position);
}

// The page at position, whose last entry was old_last, has changed.
void fx_update(BTreeFile *file, uint32_t position, uint32_t old_last, const uint8_t *page) {
  BtFreeIndex *x = file->free_index;
  if (!x) return;
  int i = fx_place(*x, position, old_last);
  if (i < 0) {
    bt_free_index_clear(file);
    return;
  }
  x->last[i] = fx_last_of(page);
}

// The walk's target for position through the index: the first page whose
// last entry is not below it, or the last page. 1 when found, 0 when the
// walk must decide (the position is a list page, or there is no index).
int fx_target(BTreeFile *file, uint32_t position, uint32_t *target, uint8_t **page, int *rc) {
  BtFreeIndex *x = fx_get(file);
  if (!x || fx_is_list_page(*x, position)) return 0;
  // last[] ascends over the non-empty pages; only an empty head at the end
  // of a one-page chain is 0.
  int lo = 0, hi = x->n - 1;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (x->last[mid] != 0 && x->last[mid] < position)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (x->last[lo] == position) {
    *rc = bt_damaged(file, position, "page at %u to be freed is already free", position);
    return 1;
  }
  *rc = bt_freelist_get(file, x->pos[lo], page);
  *target = x->pos[lo];
  return 1;
}

// The list page that must receive position: a cached page whose range holds
// it, else the first page of the chain whose last entry is above it, or the
// last page. BT_EREAD when position is a list page or already in the list.
int find_target(BTreeFile *file, uint32_t position, uint32_t *target, uint8_t **page) {
  for (int s = 0; s < BT_CACHE_SLOTS; ++s) {
    const BtCacheSlot &slot = file->free_list_cache[s];
    if (slot.position == 0) continue;
    if (slot.position == position)
      return bt_damaged(file, position, "page at %u to be freed is a free-list page", position);
    int c = fl_count(slot.buffer);
    bool last = fl_next(slot.buffer) == 0;
    bool hit = c == 0 ? last
                      : fl_entry(slot.buffer, 0) <= position &&
                            (position < fl_entry(slot.buffer, c - 1) || last);
    if (hit) {
      *target = slot.position;
      *page = slot.buffer;
      return BT_OK;
    }
  }
  int indexed = BT_OK;
  if (fx_target(file, position, target, page, &indexed)) return indexed;
  uint32_t at = file->header.free_list_head;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > fl_walk_limit(file))
      return bt_damaged(file, at, "free list loops back at page %u", at);
    if (at == position) return bt_damaged(file, position, "page at %u to be freed is a free-list page", position);
    uint8_t *p = nullptr;
    int rc = bt_freelist_get(file, at, &p);
    if (rc != BT_OK) return rc;
    int c = fl_count(p);
    uint32_t next = fl_next(p);
    if (c > 0 && fl_entry(p, c - 1) == position)
      return bt_damaged(file, position, "page at %u to be freed is already free", position);
    if (next == 0 || (c > 0 && fl_entry(p, c - 1) > position)) {
      *target = at;
      *page = p;
      return BT_OK;
    }
    at = next;
  }
}

}  // namespace

namespace {

int alloc_page(BTreeFile *file, uint32_t *position) {
  *position = 0;
  uint32_t head_pos = file->header.free_list_head;
  uint8_t *head = nullptr;
  for (int attempt = 0;; ++attempt) {
    int rc = bt_freelist_get(file, head_pos, &head);
    if (rc != BT_OK) return rc;
    if (fl_count(head) > 0) break;
    if (attempt > 0)  // growth put nothing in the head page
      return bt_damaged(file, head_pos, "free-list head at %u stays empty after the file grew", head_pos);
    rc = bt_grow_file(file);
    if (rc != BT_OK) return rc;
  }
  uint32_t result = fl_entry(head, 0);
  int count = fl_count(head);
  uint32_t next = fl_next(head);
  if (count == 1 && next != 0) {
    // The head takes over its successor; the successor's page becomes free.
    uint8_t *succ = nullptr;
    int rc = bt_freelist_get(file, next, &succ);
    if (rc != BT_OK) return rc;
    for (int s = 1; s < BT_CACHE_SLOTS; ++s)
      if (file->free_list_cache[s].position == next) file->free_list_cache[s] = BtCacheSlot{};
    bt_freelist_store(file, head_pos, succ);
    if (BtFreeIndex *x = file->free_index) {
      if (x->n < 2 || x->pos[1] != next) {
        bt_free_index_clear(file);
      } else {
        x->last[0] = x->last[1];
        std::memmove(x->pos + 1, x->pos + 2, 4u * static_cast<std::size_t>(x->n - 2));
        std::memmove(x->last + 1, x->last + 2, 4u * static_cast<std::size_t>(x->n - 2));
        fx_sorted_erase(*x, next);
        --x->n;
      }
    }
    *position = result;
    return bt_free_page(file, next);
  }
  std::memmove(fl_entry_at(head, 0), fl_entry_at(head, 1), 4 * static_cast<std::size_t>(count - 1));
  bt_put_i16(head + 4, count - 1);
  bt_freelist_store(file, head_pos, head);
  if (BtFreeIndex *x = file->free_index) {
    if (x->pos[0] == head_pos)
      x->last[0] = fx_last_of(head);
    else
      bt_free_index_clear(file);
  }
  *position = result;
  return BT_OK;
}

int free_page(BTreeFile *file, uint32_t position) {
  const int cap = file->free_list_capacity;
  for (int round = 0; round < 3; ++round) {
    uint32_t target = 0;
    uint8_t *page = nullptr;
    int rc = find_target(file, position, &target, &page);
    if (rc != BT_OK) return rc;
    int count = fl_count(page);
    int k = fl_lower_bound(page, position);
    if (k < count && fl_entry(page, k) == position)
      return bt_damaged(file, position, "page at %u to be freed is already free", position);
    if (count < cap) {
      const uint32_t old_last = fx_last_of(page);
      std::memmove(fl_entry_at(page, k + 1), fl_entry_at(page, k),
                   4 * static_cast<std::size_t>(count - k));
      bt_put_u32(fl_entry_at(page, k), position);
      bt_put_i16(page + 4, count + 1);
      bt_freelist_store(file, target, page);
      fx_update(file, target, old_last, page);
      return BT_OK;
    }
    // Full: the last entry becomes a new list page that takes the upper
    // half; then the position is entered on the next round.
    uint32_t x = fl_entry(page, cap - 1);
    uint8_t was_busy = file->free_list_busy;
    file->free_list_busy = 1;
    uint8_t *fresh = bt_alloc_page_buffer(file);
    file->free_list_busy = was_busy;
    if (!fresh) return BT_ENOMEM;
    int keep = (cap - 1) / 2;
    int moved = cap - 1 - keep;
    std::memcpy(fl_entry_at(fresh, 0), fl_entry_at(page, keep),
                4 * static_cast<std::size_t>(moved));
    bt_put_i16(fresh + 4, moved);
    bt_put_u32(fresh, fl_next(page));
    bt_put_u32(page, x);
    bt_put_i16(page + 4, keep);
    // Storing the new page may evict the target's buffer: read both first.
    const uint32_t target_last = fx_last_of(page), fresh_last = fx_last_of(fresh);
    bt_freelist_store(file, target, page);
    bt_freelist_store(file, x, fresh);
    if (BtFreeIndex *fx = file->free_index) {
      int i = fx_place(*fx, target, x);  // x was the page's last entry
      if (i < 0 || !fx_reserve(file, *fx, fx->n + 1)) {
        bt_free_index_clear(file);
      } else {
        std::memmove(fx->pos + i + 2, fx->pos + i + 1, 4u * static_cast<std::size_t>(fx->n - i - 1));
        std::memmove(fx->last + i + 2, fx->last + i + 1, 4u * static_cast<std::size_t>(fx->n - i - 1));
        fx->pos[i + 1] = x;
        fx->last[i + 1] = fresh_last;
        fx->last[i] = target_last;
        fx_sorted_insert(*fx, x);
        ++fx->n;
      }
    }
  }
  return bt_damaged(file, position, "no free-list page takes position %u", position);
}

}  // namespace

int bt_alloc_page(BTreeFile *file, uint32_t *position) {
  int rc = alloc_page(file, position);
  if (rc != BT_OK) bt_free_index_clear(file);
  return rc;
}

int bt_free_page(BTreeFile *file, uint32_t position) {
  if (!bt_page_valid(file, position) || bt_page_reserved(file, position))
    return bt_damaged(file, position, "position %u to be freed is not a free-able page", position);
  bt_lists_forget_page(file, position);
  int rc = free_page(file, position);
  if (rc != BT_OK) bt_free_index_clear(file);
  return rc;
}

void bt_free_index_clear(BTreeFile *file) {
  BtFreeIndex *x = file->free_index;
  if (!x) return;
  file->free_index = nullptr;
  if (x->pos) file->release(x->pos, file);
  if (x->last) file->release(x->last, file);
  if (x->sorted) file->release(x->sorted, file);
  x->~BtFreeIndex();
  file->release(x, file);
}

int bt_grow_file(BTreeFile *file) {
  uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  uint32_t len = 0;
  int rc = bt_file_length(file, &len);
  if (rc != BT_OK) return rc;
  uint32_t r = len % ps;
  uint32_t l0 = len - r;
  uint32_t q = l0 / 4 / ps * ps;
  uint32_t m = 4u * ps * static_cast<uint32_t>(file->header.index_count);
  uint32_t g = std::min(std::max(q, m), 512u * ps);
  if (g - r > 0x7FFFFFFFu - len) return BT_EFULL;
  uint32_t grown = 0;
  if (bt_extend(file, g - r, &grown) != BT_OK) {
    // The extension failed (a full disk): see how far the file got.
    rc = bt_file_length(file, &grown);
    if (rc != BT_OK) return rc;
  }
  uint32_t n = grown - grown % ps;
  if (n <= l0) return BT_EFULL;
  for (uint32_t p = l0; p < n; p += ps) {
    rc = bt_free_page(file, p);
    if (rc != BT_OK) return rc;
  }
  return BT_OK;
}
