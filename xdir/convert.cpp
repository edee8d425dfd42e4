// The conversion of a directory's XDIR into its catalog (being written).
#include "xdir/xdir.h"

int xd_convert_directory(FindRecord *) { return -1; }
int xd_match_dos_file(XdirFile *, const char *, XdirIndex *data, XdirIndex *rsrc) {
  if (data) *data = 0;
  if (rsrc) *rsrc = 0;
  return 0;
}
void xd_info_from_dos(const FindRecord *, XdirEntryInfo *record) { *record = XdirEntryInfo{}; }
int xd_set_rsrc_mark(XdirFile *, XdirIndex, int) { return -1; }
int xd_is_plain_dos_name(const char *) { return 0; }
