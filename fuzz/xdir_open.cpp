// Opens arbitrary bytes as a directory's XDIRSTAT.QRN and walks, searches,
// reads, matches and changes its entries, in a scratch directory mapped as
// C: that also holds a few DOS files for the names to refer to.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dos/dos.h"
#include "xdir/xdir.h"

namespace {

namespace fsys = std::filesystem;

const fsys::path &scratch_root() {
  static const fsys::path root = [] {
    char pattern[] = "/tmp/fuzz_xdir_XXXXXX";
    const char *made = mkdtemp(pattern);
    return fsys::path(made ? made : "/tmp/fuzz_xdir");
  }();
  return root;
}

void put(const fsys::path &p, const uint8_t *data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fsys::path root = scratch_root();
  std::error_code ec;
  fsys::remove_all(root / "D", ec);
  fsys::create_directories(root / "D" / "SUB", ec);
  put(root / "D" / "XDIRSTAT.QRN", data, size);
  static const uint8_t text[] = "x";
  for (const char *name : {"README.TXT", "MY-FILE.TXT", "R-README", "LETTER.DOC"})
    put(root / "D" / name, text, 1);

  fs_reset();
  if (fs_map_drive(2, root.c_str()) != 0 || fs_start_at(2, "\\D") != 0) return 0;
  xd_init_tables();

  XdirFile *file = xd_open();
  if (!file) {
    fs_reset();
    return 0;
  }
  // Every entry: its information, names and dump.
  XdirShortEntry *se = nullptr;
  XdirLongEntry *le = nullptr;
  int steps = 0;
  for (XdirIndex i = xd_next_entry(file, 0, &se, &le); i != 0 && steps < 4096;
       i = xd_next_entry(file, i, &se, &le), ++steps) {
    XdirEntryInfo info{};
    xd_get_entry_info(file, i, &info);
    char sname[XD_SHORT_NAME_SIZE], lname[XD_LONG_NAME_SIZE];
    xd_get_entry_names(file, i, sname, lname);
    if (std::strlen(sname) >= sizeof sname || std::strlen(lname) > XD_LONG_NAME_MAX)
      __builtin_trap();
    xd_entry_readable(file, i);
    xd_entry_name_valid(file, i);
  }
  char dump[4096];
  xd_dump_block(file, 1, dump, sizeof dump);

  // Searches by short name, long name and kind alone, with and without fill.
  char names[XD_NAME_BUFFER_SIZE];
  for (uint8_t kind : {0, 1, 2, 4}) {
    for (const char *name : {"README.TXT", "readme.txt", "Letter to Mom", "MY-FILE.TXT", ""}) {
      XdirEntryInfo q{};
      q.kind = kind;
      if (xd_is_plain_dos_name(name) && *name)
        q.sname_ptr = name;
      else if (*name)
        q.lname_ptr = name;
      const XdirIndex found = xd_find_entry(file, &q, names, kind & 1);
      if (found && q.lname_ptr && std::strlen(q.lname_ptr) > 255) __builtin_trap();
    }
  }

  // Matching DOS files repairs the XDIR: removals and has-resource marks.
  for (const char *name : {"README.TXT", "MY-FILE.TXT", "LETTER.DOC", "R-README"}) {
    XdirIndex d = 0, r = 0;
    xd_match_dos_file(file, name, &d, &r);
  }
  XdirEntryInfo first{};
  const XdirIndex index = xd_next_entry(file, 0, &se, &le);
  if (index) {
    first.attributes = 0x03;
    xd_update_entry(file, &first, index, 0x00FE);
    xd_delete_entry(file, &first, index);
  }
  xd_release(file);
  fs_reset();
  return 0;
}
