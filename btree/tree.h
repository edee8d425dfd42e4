#pragma once
// Minimal declarations of the tree operations so that btree.h builds.
// Owned by the tree-operations engineer, who replaces this file.
#include "btree/btree.h"

constexpr int BT_WALK_KEEP = 0;
constexpr int BT_WALK_REWRITE = 1;
constexpr int BT_WALK_DELETE = -1;

using BtWalkFn = int (*)(BTreeFile *file, BtRecord *record, int record_len, int *action,
                         int user_a, int user_b);

int bt_insert(BTreeFile *file, BtRecord *record);
int bt_delete(BTreeFile *file, BtRecord *record);
int bt_walk(BTreeFile *file, int index, BtWalkFn fn, int user_a, int user_b);
