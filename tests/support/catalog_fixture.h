#pragma once
// Test support for the catalog store: a temporary share mapped as drive C:,
// and helpers to inspect and build the catalog files on it.

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog.h"

// A fresh host directory mapped as C: and made current at its root; the
// catalog store is initialised. Everything is undone when it goes away.
class CatalogShare {
 public:
  CatalogShare();
  ~CatalogShare();
  CatalogShare(const CatalogShare &) = delete;
  CatalogShare &operator=(const CatalogShare &) = delete;

  // Host path of a path relative to the share's root ("DOCS/FORKDIR.DBE").
  std::string host(const std::string &relative) const;
  // Creates the host directory relative to the root (parents included).
  void make_dir(const std::string &relative) const;
  bool exists(const std::string &relative) const;
  std::vector<uint8_t> read(const std::string &relative) const;
  void write(const std::string &relative, const std::vector<uint8_t> &bytes) const;
  // Makes the DOS directory (e.g. "\\DOCS") current on C:.
  void chdir(const char *dos_dir) const;

 private:
  std::string root_;
};

// Opens a B-tree file of the share (a DOS path, "C:\\FORKDIR.DBD") and runs
// the structural checker. Returns the report: empty when the file is sound,
// else the problems, or a line saying why the file could not be opened.
std::string catalog_check_file(const char *dos_path);

// One entry for catalog_build.
struct CatalogFixtureEntry {
  uint8_t kind;       // CAT_KIND_FOLDER, CAT_KIND_FILE (| CAT_KIND_RSRC_FILE)
  const char *sname;  // DOS name
  const char *lname;  // Macintosh name, or null for the DOS name
  uint32_t data_length;
  uint32_t rsrc_length;
  const char *rsrc_sname;  // or null
};

// Builds the catalog of dos_dir ("\\" or "\\DOCS") on C: with the entries,
// through ddt_open / cat_open / cat_add_entry / cat_close / ddt_close.
// Returns 0 or the first failure.
int catalog_build(const char *dos_dir, const std::vector<CatalogFixtureEntry> &entries);
