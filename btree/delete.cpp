// Deletion and rebalancing (placeholder until the tree code lands).
#include "btree/internal.h"

int bt_delete(BTreeFile *, BtRecord *) { return BT_EACCESS; }
