// dirmend-cat salvage: a new catalog from every record still readable.
#include "cattool/internal.h"

int ct_salvage(const std::vector<std::string> &args, CtOutput &o) {
  (void)args;
  o.err += "dirmend-cat: salvage: not built yet\n";
  return CT_CANNOT;
}
