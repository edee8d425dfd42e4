// Arbitrary bytes as a directory's FORKDIR.DBE (first byte even) or its
// XDIRSTAT.QRN (odd), read by every dirmend-cat command that reads it:
// ls, ls --json, check, salvage --dry-run, xdir; and the salvage scan on
// the bytes themselves. Nothing may crash, hang or read outside a buffer.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "cattool/cattool.h"
#include "cattool/internal.h"
#include "dos/dos.h"

namespace {

namespace fsys = std::filesystem;

const fsys::path &scratch_root() {
  static const fsys::path root = [] {
    char pattern[] = "/tmp/fuzz_cattool_XXXXXX";
    const char *made = mkdtemp(pattern);
    return fsys::path(made ? made : "/tmp/fuzz_cattool");
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool xdir = data[0] & 1;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const fsys::path root = scratch_root();
  std::error_code ec;
  fsys::remove_all(root / "D", ec);
  fsys::create_directories(root / "D" / "SUB", ec);
  {
    std::ofstream out(root / "D" / (xdir ? "XDIRSTAT.QRN" : "FORKDIR.DBE"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  for (const char *name : {"README.TXT", "R-README", "F1.TXT"}) std::ofstream(root / "D" / name) << "x";

  fs_reset();
  if (fs_map_drive(2, root.c_str()) != 0 || fs_start_at(2, "\\") != 0) return 0;
  cat_init();
  CtOutput o;
  if (xdir) {
    ct_run({"xdir", "C:\\D"}, o);
  } else {
    ct_run({"ls", "C:\\D"}, o);
    ct_run({"ls", "--json", "C:\\D"}, o);
    ct_run({"check", "-r", "C:\\"}, o);
    ct_run({"salvage", "--dry-run", "C:\\D"}, o);
    CtSalvage s;
    ct_salvage_scan(bytes, &s);
  }
  fs_reset();
  return 0;
}
