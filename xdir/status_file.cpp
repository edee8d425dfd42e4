// The XDIR status file library (being written; these report failure).
#include "xdir/xdir.h"

XdirFile xd_files[XD_MAX_FILES];
XdirBlockBuffer xd_buffers[XD_MAX_BUFFERS];
MacErr xd_last_error = 0;

void xd_set_error(MacErr code) {
  if (code != 0) xd_last_error = code;
}
void xd_init_tables() {
  for (auto &f : xd_files) f = XdirFile{};
  for (auto &b : xd_buffers) b = XdirBlockBuffer{};
}
XdirFile *xd_open() { xd_set_error(XD_ERR_IO); return nullptr; }
XdirFile *xd_create() { xd_set_error(XD_ERR_IO); return nullptr; }
XdirFile *xd_build_from_listing() { xd_set_error(XD_ERR_IO); return nullptr; }
int xd_release(XdirFile *) { return 0; }
int xd_close_file(XdirFile *) { return -1; }
int xd_reopen(XdirFile *) { return -1; }
int xd_seek(XdirFile *, int32_t) { return -1; }
int xd_transfer(XdirFile *, void *, uint16_t, int) { return -1; }
int xd_write_header(XdirFile *) { return -1; }
int32_t xd_block_offset(uint16_t block) { return block <= 1 ? 56 : 56 + 1348 * (int32_t(block) - 1); }
XdirBlockBuffer *xd_attach_buffer(XdirFile *) { return nullptr; }
XdirBlockBuffer *xd_load_block(XdirFile *, uint16_t, uint16_t) { return nullptr; }
XdirIndex xd_next_entry(XdirFile *, XdirIndex, XdirShortEntry **, XdirLongEntry **) { return 0; }
XdirIndex xd_find_entry(XdirFile *, XdirEntryInfo *, char *, int) { return 0; }
XdirIndex xd_lookup(XdirFile *, const XdirEntryInfo *) { return 0; }
int xd_get_entry_info(XdirFile *, XdirIndex, XdirEntryInfo *) { return -1; }
int xd_get_entry_names(XdirFile *, XdirIndex, char *, char *) { return -1; }
int xd_update_entry(XdirFile *, const XdirEntryInfo *, XdirIndex, uint16_t) { return -1; }
int xd_delete_entry(XdirFile *, const XdirEntryInfo *, XdirIndex) { return -1; }
char *xd_pack_name(const char *, char *packed) { return packed; }
int xd_unpack_name(const char *, char *out) { if (out) out[0] = 0; return 0; }
int xd_names_equal(const char *, const char *, int) { return 1; }
int xd_packed_name_valid(const char *) { return 0; }
int xd_dump_block(XdirFile *, uint16_t, char *out, size_t size) { if (out && size) out[0] = 0; return 0; }
