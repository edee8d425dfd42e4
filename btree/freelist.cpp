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

// The list page that must receive position: a cached page whose range holds
// it, else the first page of the chain whose last entry is above it, or the
// last page. BT_EREAD when position is a list page or already in the list.
int find_target(BTreeFile *file, uint32_t position, uint32_t *target, uint8_t **page) {
  for (int s = 0; s < BT_CACHE_SLOTS; ++s) {
    const BtCacheSlot &slot = file->free_list_cache[s];
    if (slot.position == 0) continue;
    if (slot.position == position) return BT_EREAD;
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
  uint32_t at = file->header.free_list_head;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > fl_walk_limit(file)) return BT_EREAD;  // a loop in the list
    if (at == position) return BT_EREAD;
    uint8_t *p = nullptr;
    int rc = bt_freelist_get(file, at, &p);
    if (rc != BT_OK) return rc;
    int c = fl_count(p);
    uint32_t next = fl_next(p);
    if (c > 0 && fl_entry(p, c - 1) == position) return BT_EREAD;  // already free
    if (next == 0 || (c > 0 && fl_entry(p, c - 1) > position)) {
      *target = at;
      *page = p;
      return BT_OK;
    }
    at = next;
  }
}

}  // namespace

int bt_alloc_page(BTreeFile *file, uint32_t *position) {
  *position = 0;
  uint32_t head_pos = file->header.free_list_head;
  uint8_t *head = nullptr;
  for (int attempt = 0;; ++attempt) {
    int rc = bt_freelist_get(file, head_pos, &head);
    if (rc != BT_OK) return rc;
    if (fl_count(head) > 0) break;
    if (attempt > 0) return BT_EREAD;  // growth put nothing in the head page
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
    *position = result;
    return bt_free_page(file, next);
  }
  std::memmove(fl_entry_at(head, 0), fl_entry_at(head, 1), 4 * static_cast<std::size_t>(count - 1));
  bt_put_i16(head + 4, count - 1);
  bt_freelist_store(file, head_pos, head);
  *position = result;
  return BT_OK;
}

int bt_free_page(BTreeFile *file, uint32_t position) {
  if (!bt_page_valid(file, position) || bt_page_reserved(file, position)) return BT_EREAD;
  bt_lists_forget_page(file, position);
  const int cap = file->free_list_capacity;
  for (int round = 0; round < 3; ++round) {
    uint32_t target = 0;
    uint8_t *page = nullptr;
    int rc = find_target(file, position, &target, &page);
    if (rc != BT_OK) return rc;
    int count = fl_count(page);
    int k = fl_lower_bound(page, position);
    if (k < count && fl_entry(page, k) == position) return BT_EREAD;  // already free
    if (count < cap) {
      std::memmove(fl_entry_at(page, k + 1), fl_entry_at(page, k),
                   4 * static_cast<std::size_t>(count - k));
      bt_put_u32(fl_entry_at(page, k), position);
      bt_put_i16(page + 4, count + 1);
      bt_freelist_store(file, target, page);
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
    bt_freelist_store(file, target, page);
    bt_freelist_store(file, x, fresh);
  }
  return BT_EREAD;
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

void bt_free_index_clear(BTreeFile *) {}
