#pragma once
// What the B-tree fuzz targets share: counting allocation hooks (every
// buffer must come back), and a temporary host directory mapped as drive C:
// once per process, removed at exit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "btree/btree.h"
#include "dos/dos.h"

namespace btree_fuzz {

inline long g_live = 0;
inline void *fuzz_alloc(unsigned size, BTreeFile *) {
  void *p = std::malloc(size ? size : 1);
  std::memset(p, 0xA5, size ? size : 1);  // nothing may count on zeroed memory
  ++g_live;
  return p;
}
inline void fuzz_release(void *p, BTreeFile *) {
  --g_live;
  std::free(p);
}
inline const BtAllocHooks kHooks{fuzz_alloc, fuzz_release};

inline std::string g_dir;

// Maps a new temporary directory as C: and makes it current (first call only).
inline void setup_once(const char *prefix) {
  if (!g_dir.empty()) return;
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  fs_reset();
  if (fs_map_drive(2, g_dir.c_str()) != 0 || fs_start_at(2, "") != 0) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
}

}  // namespace btree_fuzz
