// Placeholder so that the library is never empty; removed when real sources land.
#include "btree/btree.h"
