// Insertion and node split (placeholder until the tree code lands).
#include "btree/internal.h"

int bt_insert(BTreeFile *, BtRecord *) { return BT_EBADARG; }
