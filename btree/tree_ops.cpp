// Node entry moves and collision-list rebuilding for the tree operations.
#include "btree/tree_ops.h"

#include <cstring>

// Edits tree nodes in place and collision lists by copying. The node functions slide the packed
// entries with memmove, which allows the overlap, and then store the new count; tree_node_upper
// finds the slot that keeps hashes ascending. The node must have room for one more entry before an
// insertion. Lists are rebuilt into a new buffer, leaving the old one unchanged.
void tree_node_insert_at(uint8_t *node, int k, int32_t hash, uint32_t pointer) {
  int count = bt_node_count(node);
  uint8_t *at = node + BT_NODE_HEADER_SIZE + BT_NODE_ENTRY_SIZE * k;
  std::memmove(at + BT_NODE_ENTRY_SIZE, at, static_cast<std::size_t>(BT_NODE_ENTRY_SIZE * (count - k)));
  bt_node_set_entry(node, k, hash, pointer);
  bt_node_set_count(node, count + 1);
}

// Gives the first entry whose hash is above the one sought, or the count when there is none. For
// 10, 20, 20, 30 and hash 20, mid 2 moves lo to 3, mid 3 moves hi to 3, and the result is 3.
int tree_node_upper(const uint8_t *node, int32_t hash) {
  int lo = 0, hi = bt_node_count(node);
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (bt_node_hash(node, mid) <= hash) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

void tree_node_remove_at(uint8_t *node, int k) {
  int count = bt_node_count(node);
  uint8_t *at = node + BT_NODE_HEADER_SIZE + BT_NODE_ENTRY_SIZE * k;
  // k must be below the count; removing the last entry moves zero bytes.
  std::memmove(at, at + BT_NODE_ENTRY_SIZE, static_cast<std::size_t>(BT_NODE_ENTRY_SIZE * (count - k - 1)));
  bt_node_set_count(node, count - 1);
}

int tree_list_valid(const uint8_t *list, int len) {
  int groups = bt_list_group_count(list);
  long total = 0;
  for (int g = 0; g < groups; ++g) total += bt_list_group_size(list, g);
  // Headers and positions may fill less than len, but not more.
  if (BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * static_cast<long>(groups) + 4 * total > len) return BT_EREAD;
  return BT_OK;
}

int tree_list_total(const uint8_t *list) {
  int total = 0;
  for (int g = 0; g < bt_list_group_count(list); ++g) total += bt_list_group_size(list, g);
  return total;
}

int tree_list_find_group(const uint8_t *list, int32_t s) {
  for (int g = 0; g < bt_list_group_count(list); ++g)
    if (bt_list_group_hash(list, g) == s) return g;
  return -1;
}

// A remove_group of -1 removes nothing, and s and position matter only when add is set. On success
// the caller owns *out.
int tree_list_rebuild(BTreeFile *file, const uint8_t *list, int remove_group, int remove_at, bool add,
                      int32_t s, uint32_t position, uint8_t **out, int *out_len) {
  *out = nullptr;
  *out_len = 0;
  const int groups = bt_list_group_count(list);
  // Group sizes after the removal; the group that receives the position.
  int kept_groups = 0, total = 0, target = -1;
  for (int g = 0; g < groups; ++g) {
    int n = bt_list_group_size(list, g) - (g == remove_group ? 1 : 0);
    // A group emptied by the removal loses its header too. Skipping it before the target test
    // means that re-adding its hash opens a new group at the end.
    if (n <= 0) continue;
    ++kept_groups;
    total += n;
    if (add && target < 0 && bt_list_group_hash(list, g) == s) target = g;
  }
  bool new_group = add && target < 0;
  int out_groups = kept_groups + (new_group ? 1 : 0);
  int len = BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * out_groups + 4 * (total + (add ? 1 : 0));
  auto *p = static_cast<uint8_t *>(bt_alloc(file, static_cast<std::size_t>(len)));
  if (!p) return BT_ENOMEM;
  p[0] = BT_OBJ_LIST;
  p[1] = 0;
  bt_put_i16(p + 2, out_groups);
  int header = 0;
  // Positions start behind all headers, which is why the first pass has to settle out_groups
  // beforehand.
  int at = BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * out_groups;
  for (int g = 0; g < groups; ++g) {
    int n = bt_list_group_size(list, g);
    int kept = n - (g == remove_group ? 1 : 0);
    if (kept <= 0) continue;
    int extra = g == target ? 1 : 0;
    // Indexed by groups written, not by g, so a dropped group leaves no gap.
    uint8_t *h = p + BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * header++;
    bt_put_i32(h, bt_list_group_hash(list, g));
    bt_put_i16(h + 4, at);
    bt_put_i16(h + 6, kept + extra);
    for (int j = 0; j < n; ++j) {
      if (g == remove_group && j == remove_at) continue;
      bt_put_u32(p + at, bt_list_position(list, g, j));
      at += 4;
    }
    if (extra) {
      bt_put_u32(p + at, position);
      at += 4;
    }
  }
  // The header slot left over is the last one, and at now stands at len - 4, exactly room for one
  // position.
  if (new_group) {
    uint8_t *h = p + BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * header;
    bt_put_i32(h, s);
    bt_put_i16(h + 4, at);
    bt_put_i16(h + 6, 1);
    bt_put_u32(p + at, position);
  }
  *out = p;
  *out_len = len;
  return BT_OK;
}

int tree_record_length(const BTreeFile *file, const BtRecord *record, int *len) {
  const int n = file->header.index_count;
  const int head = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * n;
  if (record->data_offset != head || record->data_len < 0) return BT_EBADARG;
  long size = head + record->data_len;
  for (int i = 0; i < n; ++i) size += bt_record_key_len(record, i);
  // Tested while still a long, before the narrowing to int.
  if (size > BT_OBJECT_MAX) return BT_EBADARG;
  *len = static_cast<int>(size);
  return bt_record_check(file, reinterpret_cast<const uint8_t *>(record), *len) == BT_OK ? BT_OK : BT_EBADARG;
}
