// Ordered walk: the records of one index in ascending order of primary
// hash, each handed to a callback that may ask for it to be kept, deleted
// or written back. A deletion is carried out after the recursion has
// unwound; the walk then starts again from the root at the saved hash (and,
// inside a collision list, at the saved group and position).
//
// The rewrite step writes the record over its own chain of pages; it is
// refused (BT_EBADARG, nothing written) when the callback changed the
// record's header, a key slot or a key byte, since the record would no
// longer match its chain or its index entries. A deletion always uses the
// record as it was read, whatever the callback did to its copy.
//
// A record whose key in the walked index does not hash to the entry that
// leads to it (or, in a collision list, to its group) is not the record that
// entry stands for: a damaged file. Such a record is passed over, never
// handed to the callback, so that a callback acting on a name it cannot
// trust (deleting files named by the record) is never asked to.
//
// A gathering walk (bt_walk_gathering) goes on past the records it is asked
// to delete and deletes them together (tree_delete_gathered) when it ends or
// when the batch is full (then it starts again after the last record it
// gathered); while it holds them, searches of the file answer as if they
// were gone (tree_walk_doomed). Every collision list then changes once per
// batch, whichever index it belongs to.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "btree/tree_ops.h"

namespace {

constexpr int kDone = 0;
constexpr int kEnded = -1;
constexpr int kPending = 1;

// The walk state: one walk at a time in the process.
struct WalkState {
  bool active = false;
  BTreeFile *file = nullptr;
  int index = 0;
  BtWalkFn fn = nullptr;
  int user_a = 0, user_b = 0;
  int64_t cur = 0;  // hashes below cur are done (one past the i32 range at the end)
  bool resuming = false;
  int64_t resume = 0;
  bool point_saved = false;  // list point, valid for the list at leaf hash resume
  int32_t point_group = 0;
  int point_at = 0;
  uint8_t *pending = nullptr;  // record to delete (as read)
  // Gathering walk: the deletions asked for, carried out together when the
  // walk ends or the batch is full.
  bool gathering = false;
  TreeDoomed *doomed = nullptr;
  uint32_t *doomed_sorted = nullptr;  // their positions, ascending
  int doomed_count = 0, doomed_cap = 0;
  long doomed_bytes = 0;
};

// A batch is carried out early when it holds this many records or bytes.
constexpr int kBatchRecords = 4096;
constexpr long kBatchBytes = 1L << 20;

WalkState g_walk;

// Hands a record to the callback. object is the record as read (len bytes,
// checked), at position p. Sets *action; the callback's copy is checked
// and written back for a rewrite. Returns 0, kEnded, or an error.
int call_back(WalkState &w, const uint8_t *object, int len, uint32_t p, int *action) {
  BTreeFile *file = w.file;
  BtBuffer copy(file, bt_alloc(file, static_cast<std::size_t>(len)));
  if (!copy) return BT_ENOMEM;
  std::memcpy(copy.get(), object, static_cast<std::size_t>(len));
  int act = BT_WALK_KEEP;
  if (w.fn(file, reinterpret_cast<BtRecord *>(copy.get()), len, &act, w.user_a, w.user_b) != 0) return kEnded;
  *action = act;
  if (act <= 0) return BT_OK;
  // Rewrite: the header, the key slots and the keys must be as read.
  const int head = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * file->header.index_count;
  const auto *was = reinterpret_cast<const BtRecord *>(object);
  const auto *now = reinterpret_cast<const BtRecord *>(copy.get());
  if (std::memcmp(object, copy.get(), static_cast<std::size_t>(head)) != 0) return BT_EBADARG;
  for (int i = 0; i < file->header.index_count; ++i) {
    int n = bt_record_key_len(was, i);
    if (n > 0 && std::memcmp(object + bt_record_key_offset(was, i),
                             copy.get() + bt_record_key_offset(now, i), static_cast<std::size_t>(n)) != 0)
      return BT_EBADARG;
  }
  if (!file->writable) return BT_EACCESS;
  return bt_chain_overwrite(file, p, copy.get(), len);
}

// Whether the checked record belongs where the walk found it: its key in the
// walked index has the leaf entry's primary hash h and, in a collision list,
// the group's secondary hash.
bool belongs_here(const WalkState &w, const uint8_t *object, int32_t h, const int32_t *group) {
  int n = 0;
  const uint8_t *key = tree_key(reinterpret_cast<const BtRecord *>(object), w.index, &n);
  if (n <= 0) return false;
  if (bt_primary_hash(w.file, w.index, key, n) != h) return false;
  return group == nullptr || bt_secondary_hash(w.file, w.index, key, n) == *group;
}

int read_record(BTreeFile *file, uint32_t position, BtBuffer &out, int *len) {
  uint8_t *raw = nullptr;
  int rc = bt_chain_read(file, position, &raw, len);
  if (rc != BT_OK) return rc;
  out.reset(raw);
  return bt_record_check(file, raw, *len) == BT_OK ? BT_OK : bt_object_damaged(file, position, raw, *len);
}

// Adds a record (taken over) to the batch. BT_OK or BT_ENOMEM (the record is then released).
int gather(WalkState &w, uint8_t *record, int len, uint32_t position) {
  BTreeFile *file = w.file;
  if (w.doomed_count == w.doomed_cap) {
    const int cap = w.doomed_cap == 0 ? 64 : 2 * w.doomed_cap;
    auto *grown = static_cast<TreeDoomed *>(bt_alloc(file, sizeof(TreeDoomed) * static_cast<std::size_t>(cap)));
    auto *sorted = static_cast<uint32_t *>(bt_alloc(file, sizeof(uint32_t) * static_cast<std::size_t>(cap)));
    if (!grown || !sorted) {
      bt_release(file, grown);
      bt_release(file, sorted);
      bt_release(file, record);
      return BT_ENOMEM;
    }
    const auto n = static_cast<std::size_t>(w.doomed_count);
    if (n > 0) {
      std::memcpy(grown, w.doomed, sizeof(TreeDoomed) * n);
      std::memcpy(sorted, w.doomed_sorted, sizeof(uint32_t) * n);
    }
    bt_release(file, w.doomed);
    bt_release(file, w.doomed_sorted);
    w.doomed = grown;
    w.doomed_sorted = sorted;
    w.doomed_cap = cap;
  }
  uint32_t *end = w.doomed_sorted + w.doomed_count;
  uint32_t *at = std::upper_bound(w.doomed_sorted, end, position);
  std::memmove(at + 1, at, sizeof(uint32_t) * static_cast<std::size_t>(end - at));
  *at = position;
  w.doomed[w.doomed_count++] = TreeDoomed{record, len, position};
  w.doomed_bytes += len;
  return BT_OK;
}

bool batch_full(const WalkState &w) {
  return w.doomed_count >= kBatchRecords || w.doomed_bytes >= kBatchBytes;
}

void clear_doomed(WalkState &w) {
  for (int i = 0; i < w.doomed_count; ++i) bt_release(w.file, w.doomed[i].record);
  bt_release(w.file, w.doomed);
  bt_release(w.file, w.doomed_sorted);
  w.doomed = nullptr;
  w.doomed_sorted = nullptr;
  w.doomed_count = w.doomed_cap = 0;
  w.doomed_bytes = 0;
}

// Where the walk of the list at leaf hash h goes on after a deletion in
// group g: at place `at` of that group when it has a record left to visit,
// else at the start of the next group, else after the list.
void come_back(WalkState &w, const uint8_t *list, int32_t h, int g, bool more_in_group, int at) {
  if (more_in_group || g + 1 < bt_list_group_count(list)) {
    w.point_saved = true;
    w.point_group = bt_list_group_hash(list, more_in_group ? g : g + 1);
    w.point_at = more_in_group ? at : 0;
    w.resume = h;
  } else {
    w.resume = static_cast<int64_t>(h) + 1;
  }
}

int walk_list(WalkState &w, const uint8_t *list, int32_t h) {
  BTreeFile *file = w.file;
  const int groups = bt_list_group_count(list);
  int start_group = 0, start_at = 0;
  if (w.point_saved && w.resume == h) {
    int g = tree_list_find_group(list, w.point_group);
    if (g >= 0) {
      start_group = g;
      start_at = w.point_at;
    }
  }
  w.point_saved = false;
  for (int g = start_group; g < groups; ++g) {
    const int size = bt_list_group_size(list, g);
    int gathered_here = 0;  // records of this group in the batch
    for (int j = g == start_group ? start_at : 0; j < size; ++j) {
      uint32_t q = bt_list_position(list, g, j);
      BtBuffer record(file);
      int len = 0;
      int rc = read_record(file, q, record, &len);
      if (rc != BT_OK) return rc;
      const int32_t group_hash = bt_list_group_hash(list, g);
      if (!belongs_here(w, record.get(), h, &group_hash)) continue;
      int action = BT_WALK_KEEP;
      rc = call_back(w, record.get(), len, q, &action);
      if (rc != BT_OK) return rc;
      if (action >= 0) continue;
      if (w.gathering) {
        rc = gather(w, record.release(), len, q);
        if (rc != BT_OK) return rc;
        ++gathered_here;
        if (!batch_full(w)) continue;
        // Full: the batch goes now and the walk comes back to the next record,
        // which the removals move up by the records taken from its group.
        come_back(w, list, h, g, j + 1 < size, j + 1 - gathered_here);
        return kPending;
      }
      // The next record moves up into this one's place.
      come_back(w, list, h, g, j + 1 < size, j);
      w.pending = record.release();
      return kPending;
    }
  }
  return kDone;
}

int visit(WalkState &w, int32_t h, uint32_t p) {
  BTreeFile *file = w.file;
  uint8_t *raw = nullptr;
  int len = 0;
  // A gathering walk reads each list once; the lists its deletions change
  // are read (and held) again by them.
  int rc = w.gathering ? bt_chain_read_unheld(file, p, &raw, &len) : bt_chain_read(file, p, &raw, &len);
  if (rc != BT_OK) return rc;
  BtBuffer object(file, raw);
  if (raw[0] == BT_OBJ_LIST) {
    if (bt_list_check(raw, len) != BT_OK || tree_list_valid(raw, len) != BT_OK)
      return bt_object_damaged(file, p, raw, len);
    return walk_list(w, raw, h);
  }
  if (bt_record_check(file, raw, len) != BT_OK) return bt_object_damaged(file, p, raw, len);
  w.point_saved = false;
  if (!belongs_here(w, raw, h, nullptr)) return kDone;
  int action = BT_WALK_KEEP;
  rc = call_back(w, raw, len, p, &action);
  if (rc != BT_OK) return rc;
  if (action < 0) {
    if (w.gathering) {
      rc = gather(w, object.release(), len, p);
      if (rc != BT_OK) return rc;
      if (!batch_full(w)) return kDone;
      w.resume = static_cast<int64_t>(h) + 1;
      return kPending;
    }
    w.pending = object.release();
    w.resume = h;
    return kPending;
  }
  return kDone;
}

// First entry whose hash is at least cur, or count.
int first_at_least(const uint8_t *node, int64_t cur) {
  int lo = 0, hi = bt_node_count(node);
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (bt_node_hash(node, mid) < cur) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

int walk_node(WalkState &w, const uint8_t *node, uint32_t position, int depth);

int walk_child(WalkState &w, uint32_t position, int level, int depth) {
  uint8_t *raw = nullptr;
  int rc = bt_node_read(w.file, position, level, &raw);
  if (rc != BT_OK) return rc;
  BtBuffer child(w.file, raw);
  return walk_node(w, raw, position, depth + 1);
}

// Walks the node; cur only ever grows, so a damaged tree whose children
// overlap cannot make the walk revisit records or run away.
int walk_node(WalkState &w, const uint8_t *node, uint32_t position, int depth) {
  const int count = bt_node_count(node);
  const int level = bt_node_level(node);
  const bool internal = level > 1;
  if (depth > BT_TREE_MAX_LEVEL)
    return bt_damage_locate(w.file, bt_damaged(w.file, position, "node at %u lies deeper than any tree", position),
                            w.index, position, -1);
  if (internal && count == 0)
    return bt_damage_locate(w.file, bt_damaged(w.file, position, "internal node at %u has no entries", position),
                            w.index, position, -1);
  for (;;) {
    if (internal && w.cur < bt_node_hash(node, 0)) {
      int rc = walk_child(w, bt_node_link(node), level - 1, depth);
      if (rc != kDone) return bt_damage_locate(w.file, rc, w.index, position, -1);
      if (w.cur < bt_node_hash(node, 0)) w.cur = bt_node_hash(node, 0);
    }
    // Resuming, an internal node follows the child that holds cur; the
    // leaf reached clears resuming, whether or not it has entries left.
    int k;
    if (internal && w.resuming) {
      k = w.cur > std::numeric_limits<int32_t>::max() ? count - 1
                                                     : bt_node_search(node, static_cast<int32_t>(w.cur));
    } else {
      if (!internal) w.resuming = false;
      k = first_at_least(node, w.cur);
      if (k >= count) return kDone;
    }
    int rc = internal ? walk_child(w, bt_node_ptr(node, k), level - 1, depth)
                      : visit(w, bt_node_hash(node, k), bt_node_ptr(node, k));
    if (rc != kDone) return bt_damage_locate(w.file, rc, w.index, position, k);
    int64_t next = static_cast<int64_t>(bt_node_hash(node, k)) + 1;
    if (w.cur < next) w.cur = next;
    if (k == count - 1) return kDone;
  }
}

void clear_pending(WalkState &w) {
  bt_release(w.file, w.pending);
  w.pending = nullptr;
}

int run_walk(WalkState &w) {
  BTreeFile *file = w.file;
  const uint32_t root = file->indexes[w.index].root;
  // Every deletion frees at least one page of its record, so a healthy
  // file cannot need more restarts than it has pages.
  long restarts = 0;
  for (;;) {
    uint8_t *raw = nullptr;
    int rc = bt_node_read(file, root, 0, &raw);
    if (rc != BT_OK) return rc;
    BtBuffer node(file, raw);
    if (bt_node_level(raw) > BT_TREE_MAX_LEVEL)
      return bt_damage_locate(file, bt_damaged(file, root, "root at %u has level %d", root, bt_node_level(raw)),
                              w.index, root, -1);
    if (bt_node_count(raw) == 0)
      return bt_node_level(raw) == 1
                 ? BT_OK
                 : bt_damage_locate(file, bt_damaged(file, root, "internal root at %u has no entries", root),
                                    w.index, root, -1);
    rc = walk_node(w, raw, root, 0);
    node.reset();
    if (w.doomed_count > 0) {
      // The gathered records go first, as their one-by-one deletions would
      // have gone before the walk went on (or ended, or failed).
      int drc = tree_delete_gathered(file, w.doomed, w.doomed_count);
      clear_doomed(w);
      if (drc != BT_OK) return drc;
    } else if (rc == kPending) {
      rc = bt_delete(file, reinterpret_cast<BtRecord *>(w.pending));
      clear_pending(w);
      if (rc != BT_OK) return rc;
      rc = kPending;
    }
    if (rc == kEnded) return -1;
    if (rc == kDone) return BT_OK;
    if (rc != kPending) return rc;
    if (w.resume > std::numeric_limits<int32_t>::max()) return BT_OK;
    if (++restarts > static_cast<long>(file->file_length / static_cast<uint32_t>(file->header.page_size)))
      return bt_damaged(file, root, "index %d: the walk does not end", w.index);
    w.cur = w.resume;
    w.resuming = true;
  }
}

}  // namespace

namespace {

int start_walk(BTreeFile *file, int index, BtWalkFn fn, int user_a, int user_b, bool gathering) {
  if (!file || !fn || index < 0 || index >= file->header.index_count) return BT_EBADARG;
  if (g_walk.active) return BT_EBADARG;  // one walk at a time
  WalkState &w = g_walk;
  w = WalkState{};
  w.active = true;
  w.file = file;
  w.index = index;
  w.fn = fn;
  w.user_a = user_a;
  w.user_b = user_b;
  w.gathering = gathering;
  w.cur = std::numeric_limits<int32_t>::min();
  int rc = run_walk(w);
  clear_pending(w);
  clear_doomed(w);
  w = WalkState{};
  return rc;
}

}  // namespace

bool tree_walk_holds_doomed(const BTreeFile *file) {
  return g_walk.active && g_walk.file == file && g_walk.doomed_count > 0;
}

bool tree_walk_doomed(const BTreeFile *file, uint32_t position) {
  if (!tree_walk_holds_doomed(file)) return false;
  return std::binary_search(g_walk.doomed_sorted, g_walk.doomed_sorted + g_walk.doomed_count, position);
}

int bt_walk(BTreeFile *file, int index, BtWalkFn fn, int user_a, int user_b) {
  return start_walk(file, index, fn, user_a, user_b, false);
}

int bt_walk_gathering(BTreeFile *file, int index, BtWalkFn fn, int user_a, int user_b) {
  return start_walk(file, index, fn, user_a, user_b, true);
}
