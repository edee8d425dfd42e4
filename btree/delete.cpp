// Deletion: the stored record with all the same keys is taken out of every
// index, then its pages are freed. Nodes left below half_capacity borrow
// from or merge with a sibling; a root left without entries gives way to
// its only child, whose content moves into the root page.
//
// The first index names the stored record (file->deleting_pos); later
// indexes remove exactly that position, looked up with the stored record's
// own keys and, inside a collision list, in every group. The pages freed
// follow the stored record's length.
#include <algorithm>
#include <cstring>

#include "btree/tree_ops.h"
#include "dos/dos.h"

namespace {

struct Delete {
  BTreeFile *file;
  int index;
  const uint8_t *key;
  int key_len;
  int32_t hash;
  const BtRecord *record;  // the record whose keys name the stored one
  int record_len;
  BtBuffer stored;  // the stored record, once read
  int stored_len = 0;
  // Gathered deletion: every position of this sorted set that the leaf
  // entry of hash leads to goes at once (record, file->deleting_pos unused).
  const uint32_t *gathered = nullptr;
  int gathered_count = 0;

  explicit Delete(BTreeFile *f) : file(f), stored(f) {}
};

int read_object(BTreeFile *file, uint32_t position, BtBuffer &out, int *len) {
  uint8_t *raw = nullptr;
  int rc = bt_chain_read(file, position, &raw, len);
  if (rc != BT_OK) return rc;
  out.reset(raw);
  if (raw[0] == BT_OBJ_LIST) {
    if (bt_list_check(raw, *len) != BT_OK || tree_list_valid(raw, *len) != BT_OK)
      return bt_object_damaged(file, position, raw, *len);
  } else if (bt_record_check(file, raw, *len) != BT_OK) {
    return bt_object_damaged(file, position, raw, *len);
  }
  return BT_OK;
}

// Takes the record out of the collision list at m (n bytes); *entry gets
// what the leaf entry must now hold.
int remove_from_list(Delete &d, const uint8_t *list, int n, uint32_t m, uint32_t *entry) {
  BTreeFile *file = d.file;
  int32_t s = bt_secondary_hash(file, d.index, d.key, d.key_len);
  const int groups = bt_list_group_count(list);
  const int own = tree_list_find_group(list, s);
  int found_group = -1, found_at = -1;
  for (int pass = 0; pass < 2 && found_group < 0; ++pass) {
    for (int g = 0; g < groups && found_group < 0; ++g) {
      if ((pass == 0) != (g == own)) continue;
      for (int j = 0; j < bt_list_group_size(list, g); ++j) {
        uint32_t q = bt_list_position(list, g, j);
        if (file->deleting_pos != 0) {
          if (q != file->deleting_pos) continue;
        } else {
          BtBuffer object(file);
          int len = 0;
          int rc = read_object(file, q, object, &len);
          if (rc != BT_OK && pass == 0) return rc;
          if (rc != BT_OK || object.get()[0] != BT_OBJ_RECORD) continue;
          if (!bt_same_record(file, d.record, d.record_len, reinterpret_cast<const BtRecord *>(object.get()),
                              len))
            continue;
          file->deleting_pos = q;
          d.stored.reset(object.release());
          d.stored_len = len;
        }
        found_group = g;
        found_at = j;
        break;
      }
    }
  }
  if (found_group < 0) return BT_ENOTFOUND;
  uint8_t *raw = nullptr;
  int new_len = 0;
  int rc = tree_list_rebuild(file, list, found_group, found_at, false, 0, 0, &raw, &new_len);
  if (rc != BT_OK) return rc;
  BtBuffer rebuilt(file, raw);
  rc = bt_chain_free(file, m, n);
  if (rc != BT_OK) return rc;
  if (tree_list_total(raw) >= 2) return bt_chain_write(file, raw, new_len, entry);
  *entry = tree_list_total(raw) == 1 ? bt_list_position(raw, 0, 0) : 0;
  return *entry != 0 ? BT_OK : bt_damaged(file, m, "list at %u leaves no record behind", m);
}

bool gathered_has(const Delete &d, uint32_t q) {
  return std::binary_search(d.gathered, d.gathered + d.gathered_count, q);
}

// Entry k of the leaf at position leads to records of the gathered set:
// a record of the set loses its entry; a collision list loses every
// position of the set at once and is written once as a new chain (or gives
// way to the one record left, or its entry goes when none is left).
int remove_gathered(Delete &d, uint8_t *leaf, uint32_t position, int k) {
  BTreeFile *file = d.file;
  const uint32_t q = bt_node_ptr(leaf, k);
  if (gathered_has(d, q)) {
    tree_node_remove_at(leaf, k);
    return bt_node_write(file, position, leaf);
  }
  BtBuffer object(file);
  int len = 0;
  int rc = read_object(file, q, object, &len);
  if (rc != BT_OK) return bt_damage_locate(file, rc, d.index, position, k);
  const uint8_t *list = object.get();
  if (list[0] != BT_OBJ_LIST) return BT_ENOTFOUND;
  // The list as the one-by-one removals leave it: groups and positions in
  // their order, groups left empty gone, headers then position lists.
  const int groups = bt_list_group_count(list);
  int kept_groups = 0, kept = 0;
  for (int g = 0; g < groups; ++g) {
    int n = 0;
    for (int j = 0; j < bt_list_group_size(list, g); ++j) n += gathered_has(d, bt_list_position(list, g, j)) ? 0 : 1;
    kept += n;
    kept_groups += n > 0 ? 1 : 0;
  }
  const int new_len = BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * kept_groups + 4 * kept;
  BtBuffer rebuilt(file, bt_alloc(file, static_cast<std::size_t>(new_len)));
  if (!rebuilt) return BT_ENOMEM;
  uint8_t *out = rebuilt.get();
  out[0] = BT_OBJ_LIST;
  out[1] = 0;
  bt_put_i16(out + 2, kept_groups);
  int header = 0, at = BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * kept_groups;
  uint32_t last = 0;
  for (int g = 0; g < groups; ++g) {
    const int start = at;
    for (int j = 0; j < bt_list_group_size(list, g); ++j) {
      const uint32_t p = bt_list_position(list, g, j);
      if (gathered_has(d, p)) continue;
      bt_put_u32(out + at, p);
      at += 4;
      last = p;
    }
    if (at == start) continue;
    uint8_t *h = out + BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * header++;
    bt_put_i32(h, bt_list_group_hash(list, g));
    bt_put_i16(h + 4, start);
    bt_put_i16(h + 6, (at - start) / 4);
  }
  rc = bt_chain_free(file, q, len);
  if (rc != BT_OK) return rc;
  uint32_t entry = last;
  if (kept >= 2) {
    rc = bt_chain_write(file, out, new_len, &entry);
    if (rc != BT_OK) return rc;
  } else if (kept == 0) {
    tree_node_remove_at(leaf, k);
    return bt_node_write(file, position, leaf);
  }
  bt_node_set_entry(leaf, k, d.hash, entry);
  return bt_node_write(file, position, leaf);
}

// Child c (at c_pos; in parent entry slot, -1 for the link child) of the
// parent at n_pos has fewer than half_capacity entries.
int rebalance(Delete &d, uint8_t *parent, uint32_t n_pos, int slot, uint8_t *c, uint32_t c_pos) {
  BTreeFile *file = d.file;
  const int half = file->header.half_capacity;
  const int pcount = bt_node_count(parent);
  if (pcount < 1) return bt_damaged(file, n_pos, "node at %u has no entries to rebalance with", n_pos);
  uint32_t sib_pos;
  int s;
  bool child_is_left;
  if (slot < 0) {
    sib_pos = bt_node_ptr(parent, 0);
    s = 0;
    child_is_left = true;
  } else {
    sib_pos = slot == 0 ? bt_node_link(parent) : bt_node_ptr(parent, slot - 1);
    s = slot;
    child_is_left = false;
  }
  if (sib_pos == c_pos) return bt_damaged(file, n_pos, "node at %u names child %u twice", n_pos, c_pos);
  uint8_t *raw = nullptr;
  int rc = bt_node_read(file, sib_pos, bt_node_level(c), &raw);
  if (rc != BT_OK) return rc;
  BtBuffer sibling(file, raw);
  uint8_t *l = child_is_left ? c : raw;
  uint8_t *r = child_is_left ? raw : c;
  const uint32_t l_pos = child_is_left ? c_pos : sib_pos;
  const uint32_t r_pos = child_is_left ? sib_pos : c_pos;
  const bool internal = bt_node_level(c) > 1;
  const int lc = bt_node_count(l), rcount = bt_node_count(r);
  const int32_t sep = bt_node_hash(parent, s);
  auto append = [](uint8_t *node, int32_t h, uint32_t p) {
    int k = bt_node_count(node);
    bt_node_set_entry(node, k, h, p);
    bt_node_set_count(node, k + 1);
  };
  int t = lc + rcount + (internal ? 1 : 0);
  if (t <= 2 * half) {
    if (internal) append(l, sep, bt_node_link(r));
    else bt_node_set_link(l, bt_node_link(r));
    for (int k = 0; k < rcount; ++k) append(l, bt_node_hash(r, k), bt_node_ptr(r, k));
    tree_node_remove_at(parent, s);
    rc = bt_node_drop(file, r_pos);
    if (rc != BT_OK) return rc;
    // The merged-away child keeps no entries in the caller's copy.
    if (!child_is_left) bt_node_set_count(c, 0);
    rc = bt_node_write(file, l_pos, l);
    if (rc != BT_OK) return rc;
    return bt_node_write(file, n_pos, parent);
  }
  if (lc < rcount) {
    int j = 0;           // next entry of R
    int remain = rcount;  // entries R will hold, counting the one that leaves it
    if (internal) {
      append(l, sep, bt_node_link(r));
      --remain;
    }
    while (bt_node_count(l) < remain) {
      append(l, bt_node_hash(r, j), bt_node_ptr(r, j));
      ++j;
      --remain;
    }
    if (j >= rcount) return bt_damaged(file, r_pos, "node at %u has too few entries to share", r_pos);
    if (internal) {
      bt_node_set_link(r, bt_node_ptr(r, j));
      bt_node_set_entry(parent, s, bt_node_hash(r, j), r_pos);
      ++j;
    } else {
      bt_node_set_entry(parent, s, bt_node_hash(r, j), r_pos);
    }
    int left = rcount - j;
    std::memmove(r + BT_NODE_HEADER_SIZE, r + BT_NODE_HEADER_SIZE + BT_NODE_ENTRY_SIZE * j,
                 static_cast<std::size_t>(BT_NODE_ENTRY_SIZE * left));
    bt_node_set_count(r, left);
  } else {
    int dd = (lc - rcount) / 2;
    if (dd < 1 || lc - dd < 1) return bt_damaged(file, l_pos, "node at %u has too few entries to share", l_pos);
    std::memmove(r + BT_NODE_HEADER_SIZE + BT_NODE_ENTRY_SIZE * dd, r + BT_NODE_HEADER_SIZE,
                 static_cast<std::size_t>(BT_NODE_ENTRY_SIZE * rcount));
    bt_node_set_count(r, rcount + dd);
    if (internal) {
      bt_node_set_entry(r, dd - 1, sep, bt_node_link(r));
      for (int k = 0; k < dd - 1; ++k) {
        int from = lc - (dd - 1) + k;
        bt_node_set_entry(r, k, bt_node_hash(l, from), bt_node_ptr(l, from));
      }
      int last = lc - dd;
      bt_node_set_link(r, bt_node_ptr(l, last));
      bt_node_set_entry(parent, s, bt_node_hash(l, last), r_pos);
      bt_node_set_count(l, last);
    } else {
      for (int k = 0; k < dd; ++k) {
        int from = lc - dd + k;
        bt_node_set_entry(r, k, bt_node_hash(l, from), bt_node_ptr(l, from));
      }
      bt_node_set_count(l, lc - dd);
      bt_node_set_entry(parent, s, bt_node_hash(r, 0), r_pos);
    }
  }
  rc = bt_node_write(file, l_pos, l);
  if (rc == BT_OK) rc = bt_node_write(file, r_pos, r);
  if (rc == BT_OK) rc = bt_node_write(file, n_pos, parent);
  return rc;
}

// Deletes from the subtree of the node at position, whose copy is node;
// the copy is changed and written as the node changes.
int delete_subtree(Delete &d, uint8_t *node, uint32_t position) {
  BTreeFile *file = d.file;
  const int count = bt_node_count(node);
  if (count == 0)
    return bt_node_level(node) == 1 ? BT_ENOTFOUND
                                    : bt_damaged(file, position, "internal node at %u has no entries", position);
  int k = bt_node_search(node, d.hash);
  if (bt_node_level(node) == 1) {
    if (bt_node_hash(node, k) != d.hash) return BT_ENOTFOUND;
    if (d.gathered) return remove_gathered(d, node, position, k);
    uint32_t q = bt_node_ptr(node, k);
    BtBuffer object(file);
    int len = 0;
    if (q != file->deleting_pos) {
      int rc = read_object(file, q, object, &len);
      if (rc != BT_OK) return bt_damage_locate(file, rc, d.index, position, k);
    }
    if (object && object.get()[0] == BT_OBJ_LIST) {
      uint32_t entry = 0;
      int rc = remove_from_list(d, object.get(), len, q, &entry);
      if (rc != BT_OK) return rc;
      bt_node_set_entry(node, k, d.hash, entry);
      return bt_node_write(file, position, node);
    }
    if (file->deleting_pos == 0) {
      if (!bt_same_record(file, d.record, d.record_len, reinterpret_cast<const BtRecord *>(object.get()), len))
        return BT_ENOTFOUND;
      file->deleting_pos = q;
      d.stored.reset(object.release());
      d.stored_len = len;
    } else if (q != file->deleting_pos) {
      return BT_ENOTFOUND;
    }
    tree_node_remove_at(node, k);
    return bt_node_write(file, position, node);
  }
  int slot = d.hash < bt_node_hash(node, 0) ? -1 : k;
  uint32_t child_pos = slot < 0 ? bt_node_link(node) : bt_node_ptr(node, slot);
  uint8_t *raw = nullptr;
  int rc = bt_node_read(file, child_pos, bt_node_level(node) - 1, &raw);
  if (rc != BT_OK) return rc;
  BtBuffer child(file, raw);
  rc = delete_subtree(d, raw, child_pos);
  if (rc == BT_OK && bt_node_count(raw) < file->header.half_capacity)
    rc = rebalance(d, node, position, slot, raw, child_pos);
  return rc;
}

int delete_index(Delete &d) {
  BTreeFile *file = d.file;
  const uint32_t root = file->indexes[d.index].root;
  uint8_t *raw = nullptr;
  int rc = bt_node_read(file, root, 0, &raw);
  if (rc != BT_OK) return rc;
  BtBuffer node(file, raw);
  if (bt_node_level(raw) > BT_TREE_MAX_LEVEL)
    return bt_damaged(file, root, "root at %u has level %d", root, bt_node_level(raw));
  if (bt_node_count(raw) == 0)
    return bt_node_level(raw) == 1 ? BT_ENOTFOUND
                                   : bt_damaged(file, root, "internal root at %u has no entries", root);
  rc = delete_subtree(d, raw, root);
  if (rc != BT_OK || bt_node_level(raw) == 1 || bt_node_count(raw) != 0) return rc;
  // The root lost its last entry: its only child moves up into it.
  uint32_t child_pos = bt_node_link(raw);
  uint8_t *child = nullptr;
  rc = bt_node_read(file, child_pos, bt_node_level(raw) - 1, &child);
  if (rc != BT_OK) return rc;
  BtBuffer owned(file, child);
  rc = bt_node_write(file, root, child);
  if (rc != BT_OK) return rc;
  return bt_node_drop(file, child_pos);
}

}  // namespace

int tree_delete_from_index(BTreeFile *file, int index, const BtRecord *key_source, int key_source_len,
                           const BtRecord *record, int record_len, uint8_t **stored, int *stored_len) {
  (void)key_source_len;
  Delete d(file);
  d.index = index;
  d.key = tree_key(key_source, index, &d.key_len);
  d.record = record;
  d.record_len = record_len;
  d.hash = bt_primary_hash(file, d.index, d.key, d.key_len);
  int rc = bt_damage_locate(file, delete_index(d), d.index, 0, -1);
  if (stored) {
    *stored = d.stored.release();
    *stored_len = d.stored_len;
  }
  return rc;
}

int bt_delete(BTreeFile *file, BtRecord *record) {
  if (!file || !record) return BT_EBADARG;
  if (!file->writable) return BT_EACCESS;
  int len = 0;
  if (tree_record_length(file, record, &len) != BT_OK) return BT_EBADARG;
  const int n = file->header.index_count;
  file->deleting_pos = 0;
  BtBuffer stored(file);
  int stored_len = 0;
  bool any = false;
  for (int i = 0; i < n; ++i) {
    if (bt_record_key_len(record, i) <= 0) continue;
    any = true;
    // Once the stored record is known, its own keys find it in the other indexes.
    const BtRecord *source = stored ? reinterpret_cast<const BtRecord *>(stored.get()) : record;
    int source_len = stored ? stored_len : len;
    uint8_t *found = nullptr;
    int found_len = 0;
    int rc = tree_delete_from_index(file, i, source, source_len, record, len, &found, &found_len);
    if (found) {
      stored.reset(found);
      stored_len = found_len;
    }
    if (rc != BT_OK) return rc;
  }
  if (!any) return BT_EBADARG;
  if (file->deleting_pos == 0) return BT_ENOTFOUND;
  return bt_chain_free(file, file->deleting_pos, stored ? stored_len : len);
}

namespace {

// One record of a gathered deletion under one index: the primary hash of
// its key there and its place in the caller's order.
struct Keyed {
  int32_t hash;
  int item;
};

// A bit per page number modulo 64 of every item's position: a position
// whose bit is clear is no item's, without a search.
uint64_t page_bit(const BTreeFile *file, uint32_t q) {
  return uint64_t{1} << (q / static_cast<uint32_t>(file->header.page_size) % 64);
}

// Which of items holds position q, or -1 (by_position: item numbers sorted
// by position; pages: the page bits of all of them).
int item_at(const BTreeFile *file, const TreeDoomed *items, const int *by_position, int count, uint64_t pages,
            uint32_t q) {
  if ((pages & page_bit(file, q)) == 0) return -1;
  int lo = 0, hi = count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (items[by_position[mid]].position < q) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && items[by_position[lo]].position == q ? by_position[lo] : -1;
}

// Whether deleting the items one by one, in order, would take out exactly
// the records at their positions, each from every index it has a key in,
// without an error on the way. Everything is read, nothing changed. run
// holds the items (n of them) whose key in index has one primary hash;
// marks has room for a byte per item.
bool run_deletes_as_gathered(BTreeFile *file, int index, const TreeDoomed *items, const int *by_position,
                             int count, uint64_t pages, const Keyed *run, int n, uint8_t *marks) {
  uint32_t p = 0;
  if (bt_descend_hash(file, index, run[0].hash, &p) != BT_OK) return false;
  if (n == 1 && p == items[run[0].item].position) return true;
  if (item_at(file, items, by_position, count, pages, p) >= 0) return false;  // a record's own entry, shared
  BtBuffer object(file);
  int len = 0;
  if (read_object(file, p, object, &len) != BT_OK || object.get()[0] != BT_OBJ_LIST) return false;
  const uint8_t *list = object.get();
  const int groups = bt_list_group_count(list);
  // Every item of the run is named exactly once by the list, and no other
  // item (the run holds every item whose key here has the list's hash).
  for (int r = 0; r < n; ++r) marks[run[r].item] = 0;
  int named = 0;
  for (int g = 0; g < groups; ++g)
    for (int j = 0; j < bt_list_group_size(list, g); ++j) {
      const int at = item_at(file, items, by_position, count, pages, bt_list_position(list, g, j));
      if (at < 0) continue;
      int key_len = 0;
      const uint8_t *key = tree_key(reinterpret_cast<const BtRecord *>(items[at].record), index, &key_len);
      if (key_len <= 0 || bt_primary_hash(file, index, key, key_len) != run[0].hash || marks[at]) return false;
      marks[at] = 1;
      ++named;
    }
  if (named != n) return false;
  for (int r = 0; r < n; ++r) {
    const TreeDoomed &item = items[run[r].item];
    // The first index with a key names the stored record by its keys: the
    // first record of the key's group that has all of them must be this one.
    const auto *record = reinterpret_cast<const BtRecord *>(item.record);
    int first = 0;
    while (first < file->header.index_count && bt_record_key_len(record, first) <= 0) ++first;
    if (first != index) continue;
    int key_len = 0;
    const uint8_t *key = tree_key(record, index, &key_len);
    const int own = tree_list_find_group(list, bt_secondary_hash(file, index, key, key_len));
    if (own < 0) return false;
    for (int j = 0;; ++j) {
      if (j >= bt_list_group_size(list, own)) return false;
      const uint32_t q = bt_list_position(list, own, j);
      if (q == item.position) break;
      const int other = item_at(file, items, by_position, count, pages, q);
      BtBuffer read(file);
      const uint8_t *bytes = nullptr;
      int bytes_len = 0;
      if (other >= 0) {
        bytes = items[other].record;
        bytes_len = items[other].len;
      } else {
        if (read_object(file, q, read, &bytes_len) != BT_OK || read.get()[0] != BT_OBJ_RECORD) return false;
        bytes = read.get();
      }
      if (bt_same_record(file, record, item.len, reinterpret_cast<const BtRecord *>(bytes), bytes_len))
        return false;
    }
  }
  return true;
}

// Removes the run's positions from index (its entries and collision list),
// with the rebalancing and root collapse of a single deletion.
int delete_run(BTreeFile *file, int index, int32_t hash, const uint32_t *positions, int n) {
  Delete d(file);
  d.index = index;
  d.hash = hash;
  d.gathered = positions;
  d.gathered_count = n;
  return delete_index(d);
}

int delete_one_by_one(BTreeFile *file, const TreeDoomed *items, int count) {
  for (int i = 0; i < count; ++i) {
    int rc = bt_delete(file, reinterpret_cast<BtRecord *>(items[i].record));
    if (rc != BT_OK) return rc;
  }
  return BT_OK;
}

}  // namespace

int tree_delete_gathered(BTreeFile *file, const TreeDoomed *items, int count) {
  if (count <= 0) return BT_OK;
  if (count == 1 || !file->writable) return delete_one_by_one(file, items, count);
  const int n_indexes = file->header.index_count;
  BtBuffer order(file, bt_alloc(file, sizeof(int) * static_cast<std::size_t>(count)));
  BtBuffer keyed_buf(file, bt_alloc(file, sizeof(Keyed) * static_cast<std::size_t>(count)));
  BtBuffer positions_buf(file, bt_alloc(file, sizeof(uint32_t) * static_cast<std::size_t>(count)));
  BtBuffer marks(file, bt_alloc(file, static_cast<std::size_t>(count)));
  if (!order || !keyed_buf || !positions_buf || !marks) return delete_one_by_one(file, items, count);
  auto *by_position = reinterpret_cast<int *>(order.get());
  auto *keyed = reinterpret_cast<Keyed *>(keyed_buf.get());
  auto *positions = reinterpret_cast<uint32_t *>(positions_buf.get());
  for (int i = 0; i < count; ++i) {
    int len = 0;
    const auto *record = reinterpret_cast<const BtRecord *>(items[i].record);
    if (tree_record_length(file, record, &len) != BT_OK || len != items[i].len)
      return delete_one_by_one(file, items, count);
    by_position[i] = i;
  }
  std::sort(by_position, by_position + count,
            [items](int a, int b) { return items[a].position < items[b].position; });
  uint64_t pages = 0;
  for (int i = 0; i < count; ++i) pages |= page_bit(file, items[i].position);
  for (int i = 1; i < count; ++i)
    if (items[by_position[i]].position == items[by_position[i - 1]].position)
      return delete_one_by_one(file, items, count);
  // The items of each index, in runs of one primary hash.
  auto runs_of = [&](int index) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      int key_len = 0;
      const uint8_t *key = tree_key(reinterpret_cast<const BtRecord *>(items[i].record), index, &key_len);
      if (key_len > 0) keyed[n++] = Keyed{bt_primary_hash(file, index, key, key_len), i};
    }
    std::sort(keyed, keyed + n, [](const Keyed &a, const Keyed &b) {
      return a.hash != b.hash ? a.hash < b.hash : a.item < b.item;
    });
    return n;
  };
  for (int index = 0; index < n_indexes; ++index) {
    const int n = runs_of(index);
    for (int r = 0; r < n;) {
      int e = r;
      while (e < n && keyed[e].hash == keyed[r].hash) ++e;
      if (!run_deletes_as_gathered(file, index, items, by_position, count, pages, keyed + r, e - r, marks.get()))
        return delete_one_by_one(file, items, count);
      r = e;
    }
  }
  // Every index, then every record's pages in the items' order. Once the
  // first change is made, a failure leaves indexes that disagree: the
  // transaction is then failed, so that its commit rolls it back whole.
  int rc = BT_OK;
  for (int index = 0; index < n_indexes && rc == BT_OK; ++index) {
    const int n = runs_of(index);
    for (int r = 0; r < n && rc == BT_OK;) {
      int e = r;
      while (e < n && keyed[e].hash == keyed[r].hash) ++e;
      for (int j = r; j < e; ++j) positions[j - r] = items[keyed[j].item].position;
      std::sort(positions, positions + (e - r));
      rc = delete_run(file, index, keyed[r].hash, positions, e - r);
      r = e;
    }
  }
  for (int i = 0; i < count && rc == BT_OK; ++i) rc = bt_chain_free(file, items[i].position, items[i].len);
  if (rc != BT_OK && file->io_error == BT_OK) {
    file->io_error = static_cast<int16_t>(rc);
    if (file->dos_error == 0) file->dos_error = fs_last_error;
  }
  return rc;
}
