// Insertion: the record is written once as a chain, then entered in every
// index where it has a key. Full nodes split on the way back up; a root
// split moves the old root's content to a fresh page so the root stays put.
//
// Replacement: a stored record with all the same keys (the same-record
// test) is replaced in every index and its pages are freed once. Once the
// first index has named the replaced record, later indexes look for that
// very position, in every group of a collision list: an index that compares
// keys without letter case but groups them by a case-sensitive hash keeps
// the old spelling in another group, and must lose it all the same.
#include <cstring>

#include "btree/tree_ops.h"

namespace {

struct Split {
  bool split = false;
  int32_t separator = 0;
  uint32_t right = 0;
};

struct Insert {
  BTreeFile *file;
  BtRecord *record;  // the caller's record, checked
  int record_len;
  uint32_t position;  // its chain
  int index;
  const uint8_t *key;
  int key_len;
  int32_t hash;
  bool first;     // first index in which the record has a key
  bool last;      // last index in which the record has a key
  int key_count;  // indexes in which it has a key
  // The stored record being replaced: its position, a copy, its length, the
  // number of indexes it has been replaced in, and whether it is freed.
  uint32_t replaced = 0;
  BtBuffer replaced_copy;
  int replaced_len = 0;
  int replaced_count = 0;
  bool freed = false;

  explicit Insert(BTreeFile *f) : file(f), replaced_copy(f) {}
};

int write_node(BTreeFile *file, uint32_t position, const uint8_t *node) {
  return bt_node_write(file, position, node);
}

// Notes that the stored record at q is replaced in this index (owner holds
// the copy just read, or is null when an earlier index named it already);
// frees its chain when this is the last index and it is now replaced in
// every index where it has a key.
int note_replacement(Insert &in, uint32_t q, int len, BtBuffer *owner) {
  if (in.replaced == 0) {
    in.replaced = q;
    in.replaced_len = len;
    in.replaced_copy.reset(owner ? owner->release() : nullptr);
  }
  ++in.replaced_count;
  if (in.last && in.replaced_count == in.key_count) {
    int rc = bt_chain_free(in.file, in.replaced, in.replaced_len);
    if (rc != BT_OK) return rc;
    in.freed = true;
  }
  return BT_OK;
}

// True when keys of other bytes than the new key may compare equal to it
// in this index: without letter case, or as strings with bytes after a NUL.
bool loose_compare(const Insert &in) {
  int kind = in.file->indexes[in.index].compare_kind;
  if (kind == BT_CMP_NOCASE) return true;
  if (kind != BT_CMP_STRN) return false;
  return in.key_len > 1 && std::memchr(in.key, 0, static_cast<std::size_t>(in.key_len - 1)) != nullptr;
}

// Stored record and new record share the primary hash: a collision list of
// both, the new record first when they also share the secondary hash.
int make_list(Insert &in, uint8_t *leaf, uint32_t leaf_pos, int k, const BtRecord *stored, uint32_t q) {
  int old_len = 0;
  const uint8_t *old_key = tree_key(stored, in.index, &old_len);
  int32_t s_old = bt_secondary_hash(in.file, in.index, old_key, old_len);
  int32_t s_new = bt_secondary_hash(in.file, in.index, in.key, in.key_len);
  uint8_t list[28] = {};
  int len;
  list[0] = BT_OBJ_LIST;
  if (s_old == s_new) {
    len = 20;
    bt_put_i16(list + 2, 1);
    bt_put_i32(list + 4, s_old);
    bt_put_i16(list + 8, 12);
    bt_put_i16(list + 10, 2);
    bt_put_u32(list + 12, in.position);
    bt_put_u32(list + 16, q);
  } else {
    len = 28;
    bt_put_i16(list + 2, 2);
    bt_put_i32(list + 4, s_old);
    bt_put_i16(list + 8, 20);
    bt_put_i16(list + 10, 1);
    bt_put_i32(list + 12, s_new);
    bt_put_i16(list + 16, 24);
    bt_put_i16(list + 18, 1);
    bt_put_u32(list + 20, q);
    bt_put_u32(list + 24, in.position);
  }
  uint32_t m = 0;
  int rc = bt_chain_write(in.file, list, len, &m);
  if (rc != BT_OK) return rc;
  bt_node_set_entry(leaf, k, in.hash, m);
  return write_node(in.file, leaf_pos, leaf);
}

// The leaf entry k leads to the collision list at m (n bytes).
int add_to_list(Insert &in, uint8_t *leaf, uint32_t leaf_pos, int k, const uint8_t *list, int n, uint32_t m) {
  BTreeFile *file = in.file;
  int32_t s = bt_secondary_hash(file, in.index, in.key, in.key_len);
  const int groups = bt_list_group_count(list);
  const int own = tree_list_find_group(list, s);
  // The stored record to replace: the one already named by an earlier
  // index, found by its position, else the first same record; the group of
  // the new record's secondary hash first, then every other group.
  // Reading the records of the other groups is needed only in the first
  // index, and only when its compare kind can call keys of different bytes
  // equal (a later index cannot hold a same record that the first missed).
  const int passes = in.replaced != 0 || (in.first && loose_compare(in)) ? 2 : 1;
  int found_group = -1, found_at = -1, found_len = in.replaced_len;
  BtBuffer found_copy(file);
  for (int pass = 0; pass < passes && found_group < 0; ++pass) {
    for (int g = 0; g < groups && found_group < 0; ++g) {
      if ((pass == 0) != (g == own)) continue;
      for (int j = 0; j < bt_list_group_size(list, g); ++j) {
        uint32_t q = bt_list_position(list, g, j);
        if (in.replaced != 0) {
          if (q != in.replaced) continue;
          found_group = g;
          found_at = j;
          break;
        }
        uint8_t *raw = nullptr;
        int len = 0;
        if (bt_chain_read(file, q, &raw, &len) != BT_OK) continue;  // counts as different
        BtBuffer object(file, raw);
        if (bt_record_check(file, raw, len) != BT_OK) continue;
        if (!bt_same_record(file, in.record, in.record_len, reinterpret_cast<const BtRecord *>(raw), len))
          continue;
        found_group = g;
        found_at = j;
        found_len = len;
        found_copy.reset(object.release());
        break;
      }
    }
  }
  BtBuffer rebuilt(file);
  int new_len = 0;
  int rc = BT_OK;
  if (found_group >= 0 && found_group == own) {
    // Same record in the new record's own group: a copy with that one
    // position changed.
    rebuilt.reset(bt_alloc(file, static_cast<std::size_t>(n)));
    if (!rebuilt) return BT_ENOMEM;
    std::memcpy(rebuilt.get(), list, static_cast<std::size_t>(n));
    bt_put_u32(rebuilt.get() + bt_list_group_offset(list, found_group) + 4 * found_at, in.position);
    new_len = n;
  } else {
    uint8_t *raw = nullptr;
    rc = tree_list_rebuild(file, list, found_group, found_at, true, s, in.position, &raw, &new_len);
    if (rc != BT_OK) return rc;
    rebuilt.reset(raw);
  }
  // A list that would outgrow an object fails before anything is freed.
  if (new_len > BT_OBJECT_MAX) return BT_EFULL;
  if (found_group >= 0) {
    rc = note_replacement(in, bt_list_position(list, found_group, found_at), found_len,
                          found_copy ? &found_copy : nullptr);
    if (rc != BT_OK) return rc;
  }
  rc = bt_chain_free(file, m, n);
  if (rc != BT_OK) return rc;
  uint32_t m2 = 0;
  rc = bt_chain_write(file, rebuilt.get(), new_len, &m2);
  if (rc != BT_OK) return rc;
  bt_node_set_entry(leaf, k, in.hash, m2);
  return write_node(file, leaf_pos, leaf);
}

// Leaf entry k has the new key's primary hash.
int same_hash(Insert &in, uint8_t *leaf, uint32_t leaf_pos, int k) {
  BTreeFile *file = in.file;
  uint32_t q = bt_node_ptr(leaf, k);
  uint8_t *raw = nullptr;
  int len = 0;
  int rc = bt_chain_read(file, q, &raw, &len);
  if (rc != BT_OK) return rc;
  BtBuffer object(file, raw);
  if (raw[0] == BT_OBJ_LIST) {
    if (bt_list_check(raw, len) != BT_OK || tree_list_valid(raw, len) != BT_OK)
      return bt_object_damaged(file, q, raw, len);
    return add_to_list(in, leaf, leaf_pos, k, raw, len, q);
  }
  if (bt_record_check(file, raw, len) != BT_OK) return bt_object_damaged(file, q, raw, len);
  const auto *stored = reinterpret_cast<const BtRecord *>(raw);
  bool same = in.replaced != 0 ? q == in.replaced
                               : bt_same_record(file, in.record, in.record_len, stored, len);
  if (!same) return make_list(in, leaf, leaf_pos, k, stored, q);
  rc = note_replacement(in, q, len, in.replaced != 0 ? nullptr : &object);
  if (rc != BT_OK) return rc;
  bt_node_set_entry(leaf, k, in.hash, in.position);
  return write_node(file, leaf_pos, leaf);
}

// Splits the full node at position (2H entries) with the new entry (h, p).
int split_node(Insert &in, uint8_t *node, uint32_t position, int32_t h, uint32_t p, Split *out) {
  BTreeFile *file = in.file;
  const int half = file->header.half_capacity;
  BtBuffer right(file, bt_alloc_page_buffer(file));
  if (!right) return BT_ENOMEM;
  uint32_t q = 0;
  int rc = bt_alloc_page(file, &q);
  if (rc != BT_OK) return rc;
  uint8_t *r = right.get();
  bt_node_set_level(r, bt_node_level(node));
  auto take = [&](int from, int to) {  // e[from] .. e[to - 1] to the end of R
    for (int e = from; e < to; ++e) {
      int c = bt_node_count(r);
      bt_node_set_entry(r, c, bt_node_hash(node, e), bt_node_ptr(node, e));
      bt_node_set_count(r, c + 1);
    }
  };
  int32_t separator;
  if (bt_node_level(node) == 1) {
    bt_node_set_link(r, bt_node_link(node));
    bt_node_set_link(node, q);
    take(half, 2 * half);
    bt_node_set_count(node, half);
    separator = bt_node_hash(r, 0);
    uint8_t *into = h < separator ? node : r;
    tree_node_insert_at(into, tree_node_upper(into, h), h, p);
  } else {
    int32_t low = bt_node_hash(node, half - 1), high = bt_node_hash(node, half);
    if (h == low || h == high)  // separators are unique
      return bt_damaged(in.file, position, "node at %u already holds hash %d", position, h);
    if (h < low) {
      separator = low;
      bt_node_set_link(r, bt_node_ptr(node, half - 1));
      take(half, 2 * half);
      bt_node_set_count(node, half - 1);
      tree_node_insert_at(node, tree_node_upper(node, h), h, p);
    } else if (h < high) {
      separator = h;
      bt_node_set_link(r, p);
      take(half, 2 * half);
      bt_node_set_count(node, half);
    } else {
      separator = high;
      bt_node_set_link(r, bt_node_ptr(node, half));
      take(half + 1, 2 * half);
      bt_node_set_count(node, half);
      tree_node_insert_at(r, tree_node_upper(r, h), h, p);
    }
  }
  rc = write_node(file, q, r);
  if (rc != BT_OK) return rc;
  rc = write_node(file, position, node);
  if (rc != BT_OK) return rc;
  out->split = true;
  out->separator = separator;
  out->right = q;
  return BT_OK;
}

// Enters (h, p) into the internal or leaf node at position in hash order,
// splitting it when full.
int add_entry(Insert &in, uint8_t *node, uint32_t position, int32_t h, uint32_t p, Split *out) {
  int count = bt_node_count(node);
  int at = tree_node_upper(node, h);
  if (at > 0 && bt_node_hash(node, at - 1) == h)  // would not be unique
    return bt_damaged(in.file, position, "node at %u already holds hash %d", position, h);
  if (count < bt_node_capacity(in.file)) {
    tree_node_insert_at(node, at, h, p);
    return write_node(in.file, position, node);
  }
  return split_node(in, node, position, h, p, out);
}

int insert_subtree(Insert &in, uint32_t position, int expected_level, Split *out) {
  BTreeFile *file = in.file;
  uint8_t *raw = nullptr;
  int rc = bt_node_read(file, position, expected_level, &raw);
  if (rc != BT_OK) return rc;
  BtBuffer node(file, raw);
  const int level = bt_node_level(raw);
  const int count = bt_node_count(raw);
  if (level > BT_TREE_MAX_LEVEL) return bt_damaged(file, position, "node at %u has level %d", position, level);
  if (level == 1) {
    if (count == 0) {
      bt_node_set_entry(raw, 0, in.hash, in.position);
      bt_node_set_count(raw, 1);
      return write_node(file, position, raw);
    }
    int k = bt_node_search(raw, in.hash);
    if (bt_node_hash(raw, k) == in.hash)
      return bt_damage_locate(file, same_hash(in, raw, position, k), in.index, position, k);
    return add_entry(in, raw, position, in.hash, in.position, out);
  }
  if (count == 0)  // an internal node always has entries
    return bt_damaged(file, position, "internal node at %u has no entries", position);
  uint32_t child = in.hash < bt_node_hash(raw, 0) ? bt_node_link(raw)
                                                 : bt_node_ptr(raw, bt_node_search(raw, in.hash));
  node.reset();
  Split below;
  rc = insert_subtree(in, child, level - 1, &below);
  if (rc != BT_OK || !below.split) return rc;
  rc = bt_node_read(file, position, level, &raw);
  if (rc != BT_OK) return rc;
  node.reset(raw);
  return add_entry(in, raw, position, below.separator, below.right, out);
}

// The root split: the old root's content moves to a new page A, and the
// root becomes the parent of A and of the new right node.
int grow_root(Insert &in, const Split &split) {
  BTreeFile *file = in.file;
  uint32_t root = file->indexes[in.index].root;
  uint32_t a = 0;
  int rc = bt_alloc_page(file, &a);
  if (rc != BT_OK) return rc;
  BtBuffer top(file, bt_alloc_page_buffer(file));
  if (!top) return BT_ENOMEM;
  bt_node_set_count(top.get(), 1);
  bt_node_set_link(top.get(), a);
  bt_node_set_entry(top.get(), 0, split.separator, split.right);
  uint8_t *raw = nullptr;
  rc = bt_node_read(file, root, 0, &raw);
  if (rc != BT_OK) return rc;
  BtBuffer old(file, raw);
  bt_node_set_level(top.get(), bt_node_level(raw) + 1);
  rc = write_node(file, a, raw);
  if (rc != BT_OK) return rc;
  return write_node(file, root, top.get());
}

// Takes the replaced record out of every index that still refers to it
// (only when an index's hashes disagree with its compare kind, or the file
// is damaged), then frees its pages.
int finish_replacement(Insert &in) {
  BTreeFile *file = in.file;
  const auto *old = reinterpret_cast<const BtRecord *>(in.replaced_copy.get());
  for (int i = 0; i < file->header.index_count; ++i) {
    if (bt_record_key_len(old, i) <= 0) continue;
    file->deleting_pos = in.replaced;
    int rc = tree_delete_from_index(file, i, old, in.replaced_len, old, in.replaced_len, nullptr, nullptr);
    if (rc != BT_OK && rc != BT_ENOTFOUND) return rc;
  }
  file->deleting_pos = 0;
  in.freed = true;
  return bt_chain_free(file, in.replaced, in.replaced_len);
}

}  // namespace

int bt_insert(BTreeFile *file, BtRecord *record) {
  if (!file || !record) return BT_EBADARG;
  if (!file->writable) return BT_EBADARG;
  int len = 0;
  if (tree_record_length(file, record, &len) != BT_OK) return BT_EBADARG;
  const int n = file->header.index_count;
  Insert in(file);
  in.record = record;
  in.record_len = len;
  in.key_count = 0;
  int first = -1, last = -1;
  for (int i = 0; i < n; ++i) {
    if (bt_record_key_len(record, i) > 0) {
      ++in.key_count;
      if (first < 0) first = i;
      last = i;
    }
  }
  // A record without any key could never be found, walked or deleted.
  if (in.key_count == 0) return BT_EBADARG;

  int rc = bt_chain_write(file, record, len, &in.position);
  if (rc != BT_OK) return rc;
  for (int i = 0; i < n; ++i) {
    if (bt_record_key_len(record, i) <= 0) continue;
    in.index = i;
    in.key = tree_key(record, i, &in.key_len);
    in.hash = bt_primary_hash(file, i, in.key, in.key_len);
    in.first = i == first;
    in.last = i == last;
    Split split;
    rc = insert_subtree(in, file->indexes[i].root, 0, &split);
    if (rc == BT_OK && split.split) rc = grow_root(in, split);
    if (rc != BT_OK) return rc;
  }
  if (in.replaced != 0 && !in.freed) return finish_replacement(in);
  return BT_OK;
}
