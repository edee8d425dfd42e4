// Ordered walk (placeholder until the tree code lands).
#include "btree/internal.h"

int bt_walk(BTreeFile *, int, BtWalkFn, int, int) { return BT_EBADARG; }
