// Deletion: the stored record with all the same keys is taken out of every
// index, then its pages are freed. Nodes left below half_capacity borrow
// from or merge with a sibling; a root left without entries gives way to
// its only child, whose content moves into the root page.
//
// The first index names the stored record (file->deleting_pos); later
// indexes remove exactly that position, looked up with the stored record's
// own keys and, inside a collision list, in every group. The pages freed
// follow the stored record's length.
#include <cstring>

#include "btree/tree_ops.h"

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
  d.hash = bt_primary_hash(file, d.index, d.key, d.key_len);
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
