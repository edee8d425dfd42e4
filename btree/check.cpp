// Structural checker (placeholder until the real checker lands).
#include "btree/internal.h"

int bt_check_each(BTreeFile *file, BtCheckFn fn, void *context) {
  if (!file) return -1;
  if (fn) fn("checker not available", context);
  return 1;
}

int bt_check(BTreeFile *file, char *report, int report_size) {
  if (!file) return -1;
  if (report && report_size > 0) report[0] = '\0';
  return bt_check_each(file, nullptr, nullptr);
}
