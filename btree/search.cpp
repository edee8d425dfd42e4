// Search: the entry to follow inside a node, the descent from a root to a
// leaf entry, and bt_find through records and collision lists.
#include "btree/internal.h"
#include "btree/tree_ops.h"

int bt_node_search(const uint8_t *node, int32_t h) {
  int count = bt_node_count(node);
  if (bt_node_hash(node, 0) == h) return 0;
  if (bt_node_hash(node, count - 1) <= h) return count - 1;
  int lo = 0, hi = count - 1;
  for (;;) {
    int mid = (lo + hi) / 2;
    int32_t m = bt_node_hash(node, mid);
    if (m == h || hi - lo < 2) return mid;
    if (m <= h)
      lo = mid;
    else
      hi = mid;
  }
}

int bt_descend_hash(BTreeFile *file, int index, int32_t h, uint32_t *position) {
  *position = 0;
  if (index < 0 || index >= file->header.index_count) return BT_EBADARG;
  uint32_t at = file->indexes[index].root;
  int expected = 0;  // the root may have any level; each child is one lower
  for (;;) {
    uint8_t *raw = nullptr;
    int rc = bt_node_read(file, at, expected, &raw);
    if (rc != BT_OK) return rc;
    BtBuffer node(file, raw);
    int level = bt_node_level(raw);
    int count = bt_node_count(raw);
    if (count == 0) return BT_ENOTFOUND;
    if (h < bt_node_hash(raw, 0)) {
      if (level == 1) return BT_ENOTFOUND;
      at = bt_node_link(raw);
    } else {
      int k = bt_node_search(raw, h);
      if (level == 1) {
        if (bt_node_hash(raw, k) != h) return BT_ENOTFOUND;
        *position = bt_node_ptr(raw, k);
        return BT_OK;
      }
      at = bt_node_ptr(raw, k);
    }
    expected = level - 1;
  }
}

int bt_descend(BTreeFile *file, int index, const void *key, int n, uint32_t *position) {
  if (index < 0 || index >= file->header.index_count) return BT_EBADARG;
  return bt_descend_hash(file, index, bt_primary_hash(file, index, key, n), position);
}

namespace {

// Reads the record at position; 0 with *found set when it has the key.
int read_candidate(BTreeFile *file, int index, const void *key, int key_len, uint32_t position,
                   BtRecord **found) {
  uint8_t *obj = nullptr;
  int len = 0;
  int rc = bt_chain_read(file, position, &obj, &len);
  if (rc != BT_OK) return rc;
  BtBuffer record(file, obj);
  if (bt_record_check(file, obj, len) != BT_OK) return bt_object_damaged(file, position, obj, len);
  auto *r = reinterpret_cast<BtRecord *>(obj);
  if (bt_key_equal(file, index, key, key_len, r, len))
    *found = reinterpret_cast<BtRecord *>(record.release());
  return BT_OK;
}

constexpr int kNotHeld = -1;

// bt_find's search of a collision list that is held in memory: only the
// groups of the key's secondary hash are looked at, in list order, and of
// their records only those whose key print is unknown or the key's own are
// read (a record whose print differs cannot have the key, and reads as it
// did when its print was taken: a change of it would have dropped the list).
// Gives kNotHeld when the list is not held (or its group is too large to copy).
int find_in_held_list(BTreeFile *file, int index, const void *key, int key_len, uint32_t position,
                      BtRecord **record) {
  const BtHeldList *held = bt_lists_held(file, position);
  if (!held) return kNotHeld;
  const int32_t s = bt_secondary_hash(file, index, key, key_len);
  const int compare = file->indexes[index].compare_kind;
  const uint32_t want = bt_key_print(compare, static_cast<const uint8_t *>(key), key_len);
  // The positions to read, copied: reading a record may give held lists back.
  constexpr int kMost = 64;
  uint32_t candidates[kMost];
  int slots[kMost];
  int n = 0;
  for (int at = bt_held_first_group(held, s); at < held->groups; ++at) {
    const int g = held->order[at];
    if (bt_list_group_hash(held->object, g) != s) break;
    for (int j = 0; j < bt_list_group_size(held->object, g); ++j) {
      if (n == kMost) return kNotHeld;
      slots[n] = (bt_list_group_offset(held->object, g) + 4 * j) / 4;
      candidates[n++] = bt_list_position(held->object, g, j);
    }
  }
  // held stays good until a record is read.
  bool read_since = false;
  for (int i = 0; i < n; ++i) {
    if (read_since) held = bt_lists_held(file, position);
    const uint32_t print =
        held && held->print_index == index && slots[i] < held->print_slots ? held->prints[slots[i]] : 0;
    if (print != 0 && print != want) continue;
    read_since = true;
    uint8_t *obj = nullptr;
    int len = 0;
    uint32_t pages[BT_CHAIN_MAX_PAGES];
    int page_count = 0;
    int rc = bt_chain_read_record_pages(file, candidates[i], &obj, &len, pages, &page_count);
    if (rc != BT_OK) return rc;
    BtBuffer got(file, obj);
    if (bt_record_check(file, obj, len) != BT_OK) return BT_EREAD;
    auto *r = reinterpret_cast<BtRecord *>(obj);
    const int off = bt_record_key_offset(r, index), klen = bt_record_key_len(r, index);
    if (print == 0 && klen >= 0 && (klen == 0 || (off >= BT_RECORD_HEADER_SIZE && off + klen <= len))) {
      const uint8_t *stored = klen == 0 ? obj : obj + off;
      bt_lists_note_record(file, position, index, slots[i], bt_key_print(compare, stored, klen), pages, page_count);
    }
    if (bt_key_equal(file, index, key, key_len, r, len)) {
      *record = reinterpret_cast<BtRecord *>(got.release());
      return BT_OK;
    }
  }
  return BT_ENOTFOUND;
}

// bt_find while a gathering walk of the file holds records it is about to
// delete: the search answers as after their deletions. A list whose
// records but one are going answers as that record's own entry would.
int find_past_doomed(BTreeFile *file, int index, const void *key, int key_len, uint32_t position,
                     BtRecord **record) {
  if (tree_walk_doomed(file, position)) return BT_ENOTFOUND;
  uint8_t *obj = nullptr;
  int len = 0;
  int rc = bt_chain_read(file, position, &obj, &len);
  if (rc != BT_OK) return rc;
  BtBuffer object(file, obj);
  if (obj[0] == BT_OBJ_RECORD) {
    if (bt_record_check(file, obj, len) != BT_OK) return bt_object_damaged(file, position, obj, len);
    if (!bt_key_equal(file, index, key, key_len, reinterpret_cast<BtRecord *>(obj), len)) return BT_ENOTFOUND;
    *record = reinterpret_cast<BtRecord *>(object.release());
    return BT_OK;
  }
  if (obj[0] != BT_OBJ_LIST || bt_list_check(obj, len) != BT_OK) return bt_object_damaged(file, position, obj, len);
  int left = 0;
  uint32_t only = 0;
  for (int g = 0; g < bt_list_group_count(obj); ++g)
    for (int j = 0; j < bt_list_group_size(obj, g); ++j)
      if (!tree_walk_doomed(file, bt_list_position(obj, g, j))) {
        ++left;
        only = bt_list_position(obj, g, j);
      }
  BtRecord *found = nullptr;
  if (left <= 1) {
    if (left == 1) rc = read_candidate(file, index, key, key_len, only, &found);
    if (rc != BT_OK) return rc;
    *record = found;
    return found ? BT_OK : BT_ENOTFOUND;
  }
  const int32_t s = bt_secondary_hash(file, index, key, key_len);
  for (int g = 0; g < bt_list_group_count(obj); ++g) {
    if (bt_list_group_hash(obj, g) != s) continue;
    for (int j = 0; j < bt_list_group_size(obj, g); ++j) {
      if (tree_walk_doomed(file, bt_list_position(obj, g, j))) continue;
      rc = read_candidate(file, index, key, key_len, bt_list_position(obj, g, j), &found);
      if (rc != BT_OK) return rc;
      if (found) {
        *record = found;
        return BT_OK;
      }
    }
  }
  return BT_ENOTFOUND;
}

}  // namespace

int bt_find(BTreeFile *file, int index, const void *key, int key_len, BtRecord **record) {
  if (record) *record = nullptr;
  if (!file || !record || key_len < 0 || (key_len > 0 && !key)) return BT_EBADARG;
  if (index < 0 || index >= file->header.index_count) return BT_EBADARG;
  uint32_t position = 0;
  int rc = bt_descend(file, index, key, key_len, &position);
  if (rc != BT_OK) return bt_damage_locate(file, rc, index, 0, -1);
  if (tree_walk_holds_doomed(file))
    return bt_damage_locate(file, find_past_doomed(file, index, key, key_len, position, record), index, 0, -1);
  rc = find_in_held_list(file, index, key, key_len, position, record);
  if (rc != kNotHeld) return bt_damage_locate(file, rc, index, 0, -1);
  uint8_t *obj = nullptr;
  int len = 0;
  rc = bt_chain_read(file, position, &obj, &len);
  if (rc != BT_OK) return bt_damage_locate(file, rc, index, 0, -1);
  BtBuffer object(file, obj);
  if (obj[0] == BT_OBJ_RECORD) {
    if (bt_record_check(file, obj, len) != BT_OK)
      return bt_damage_locate(file, bt_object_damaged(file, position, obj, len), index, 0, -1);
    auto *r = reinterpret_cast<BtRecord *>(obj);
    if (!bt_key_equal(file, index, key, key_len, r, len)) return BT_ENOTFOUND;
    *record = reinterpret_cast<BtRecord *>(object.release());
    return BT_OK;
  }
  if (obj[0] != BT_OBJ_LIST || bt_list_check(obj, len) != BT_OK)
    return bt_damage_locate(file, bt_object_damaged(file, position, obj, len), index, 0, -1);
  int32_t s = bt_secondary_hash(file, index, key, key_len);
  BtRecord *found = nullptr;
  for (int g = 0; g < bt_list_group_count(obj); ++g) {
    if (bt_list_group_hash(obj, g) != s) continue;
    for (int j = 0; j < bt_list_group_size(obj, g); ++j) {
      rc = read_candidate(file, index, key, key_len, bt_list_position(obj, g, j), &found);
      if (rc != BT_OK) return bt_damage_locate(file, rc, index, 0, -1);
      if (found) {
        *record = found;
        return BT_OK;
      }
    }
  }
  return BT_ENOTFOUND;
}

int bt_find_same(BTreeFile *file, const BtRecord *record, BtRecord **stored) {
  if (!file || !record || !stored) return BT_EBADARG;
  *stored = nullptr;
  for (int i = 0; i < file->header.index_count; ++i) {
    const int n = bt_record_key_len(record, i);
    if (n <= 0) continue;
    const auto *key = reinterpret_cast<const uint8_t *>(record) + bt_record_key_offset(record, i);
    BtRecord *found = nullptr;
    int rc = bt_find(file, i, key, n, &found);
    if (rc != BT_OK) return rc;
    if (bt_same_record(file, found, bt_record_size(file, found), record,
                       bt_record_size(file, record))) {
      *stored = found;
      return BT_OK;
    }
    bt_release(file, found);
    return BT_ENOTFOUND;
  }
  return BT_EBADARG;
}
