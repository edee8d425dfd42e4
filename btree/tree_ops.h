#pragma once
// Helpers shared by insertion, deletion and the walk: node entry moves,
// collision-list rebuilding, key access, and deletion from one index.
#include <cstdint>

#include "btree/internal.h"

// Deepest tree the engine accepts. Every node below the root holds at least
// half_capacity >= 3 entries, so a file of 2^32 bytes cannot hold a tree of
// more than about 20 levels; a deeper root can only come from a damaged file.
constexpr int BT_TREE_MAX_LEVEL = 32;

// Key i of a checked record (bt_record_check): bytes and length (0 = none).
inline const uint8_t *tree_key(const BtRecord *record, int i, int *len) {
  *len = bt_record_key_len(record, i);
  const auto *base = reinterpret_cast<const uint8_t *>(record);
  return *len > 0 ? base + bt_record_key_offset(record, i) : base;
}

// Inserts (hash, pointer) at entry k of a node holding count entries
// (count < capacity), moving later entries up; count becomes count + 1.
void tree_node_insert_at(uint8_t *node, int k, int32_t hash, uint32_t pointer);
// Position at which hash goes in hash order: after every entry <= hash.
int tree_node_upper(const uint8_t *node, int32_t hash);
// Removes entry k, moving later entries down; count - 1.
void tree_node_remove_at(uint8_t *node, int k);

// Length of a caller's record handed to insert or delete, after checking its
// framing (data offset for this file, lengths, keys inside the record, at
// most BT_OBJECT_MAX bytes). BT_OK with *len set, or BT_EBADARG.
int tree_record_length(const BTreeFile *file, const BtRecord *record, int *len);

// Extra validation of a collision list on top of bt_list_check: the
// position lists do not overlap the group table and there are at most
// (len - 4) / 4 positions. 0 or BT_EREAD.
int tree_list_valid(const uint8_t *list, int len);
// Total number of positions of a checked list.
int tree_list_total(const uint8_t *list);
// First group with hash s, or -1.
int tree_list_find_group(const uint8_t *list, int32_t s);

// Builds a new collision list (bt_alloc'd, caller releases) from list: the
// position (remove_group, remove_at) taken out (remove_group < 0: none; a
// group left empty disappears), then, when add is set, position added as
// the last position of the group with hash s (a new last group when there
// is none). Groups keep their order, each group's positions theirs; the
// layout is the stored one (headers, then the lists in group order).
// *out_len gets the length (may be 4 when nothing is left). 0 or BT_ENOMEM.
int tree_list_rebuild(BTreeFile *file, const uint8_t *list, int remove_group, int remove_at, bool add,
                      int32_t s, uint32_t position, uint8_t **out, int *out_len);

// Deletion from one index. The stored record is found by the keys of
// record (record_len bytes, checked) while file->deleting_pos is 0 (it is
// then set, and *stored / *stored_len receive the stored record, owned by
// the caller, when stored is not null); once deleting_pos is set, the
// entry holding exactly that position is removed. Key i of key_source gives
// the hashes. 0, BT_ENOTFOUND, BT_EREAD, BT_ENOMEM or an I/O error.
int tree_delete_from_index(BTreeFile *file, int index, const BtRecord *key_source, int key_source_len,
                           const BtRecord *record, int record_len, uint8_t **stored, int *stored_len);

// A record a walk asked to delete: its bytes as read (bt_alloc'd, checked),
// their length and the record's position.
struct TreeDoomed {
  uint8_t *record;
  int len;
  uint32_t position;
};
// Deletes the records as bt_delete of each, in order, would: the same
// records leave every index, collision lists keep their order, counts and
// the free pages follow. Every collision list of the records under one
// primary hash is read once and written once as a new chain. When the
// records are not exactly those the one-by-one deletions would take (a
// record a list names twice, another record with all the same keys before
// it, an entry that leads elsewhere) or a check cannot be read, they are
// deleted one by one instead. A failure after the first change fails the
// transaction (its commit then rolls it back). The items stay the caller's.
int tree_delete_gathered(BTreeFile *file, const TreeDoomed *items, int count);

// While a gathering walk of file holds records it was asked to delete and
// has not deleted yet: whether it does, and whether position is one of them.
// A search of the file then answers as if they were gone already.
bool tree_walk_holds_doomed(const BTreeFile *file);
bool tree_walk_doomed(const BTreeFile *file, uint32_t position);
