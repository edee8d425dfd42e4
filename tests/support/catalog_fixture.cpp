/*
 * Sets up a temporary directory as drive C: and builds and checks catalogs on it. A CatalogShare
 * must be alive before catalog_build or catalog_check_file is used, since their DOS paths resolve
 * through the drive it maps. Its own file methods reach the same tree through host paths. The
 * drive map and the open catalog are reached without a handle, so they are state shared outside
 * the object.
 */
#include "catalog_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "btree/btree.h"
#include "dos/dos.h"

namespace fs = std::filesystem;

namespace {
// A size of 0 is raised to 1, since calloc may return null for an empty request.
void *fixture_alloc(unsigned size, BTreeFile *) {
  return std::calloc(1, size ? size : 1);
}
void fixture_release(void *p, BTreeFile *) {
  std::free(p);
}
const BtAllocHooks kFixtureHooks = {fixture_alloc, fixture_release};
}  // namespace

CatalogShare::CatalogShare() {
  std::string tmpl = (fs::temp_directory_path() / "catshare.XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
  fs_reset();
  if (fs_map_drive(2, root_.c_str()) != 0 || fs_start_at(2, "") != 0)
    throw std::runtime_error("cannot map the share as C:");
  cat_init();
}

// Closes the catalog layers while the drive is still mapped, then drops the mapping and deletes
// the tree.
CatalogShare::~CatalogShare() {
  cat_close();
  ddt_close();
  fs_reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string CatalogShare::host(const std::string &relative) const {
  return root_ + "/" + relative;
}

void CatalogShare::make_dir(const std::string &relative) const {
  fs::create_directories(host(relative));
}

bool CatalogShare::exists(const std::string &relative) const {
  return fs::exists(host(relative));
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> CatalogShare::read(const std::string &relative) const {
  std::ifstream in(host(relative), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Does not create parent directories; make_dir has to come first.
void CatalogShare::write(const std::string &relative, const std::vector<uint8_t> &bytes) const {
  std::ofstream out(host(relative), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void CatalogShare::chdir(const char *dos_dir) const {
  if (fs_start_at(2, dos_dir) != 0) throw std::runtime_error("cannot change directory");
}

// Returns an empty string when no problem is found, otherwise the open error or the count with the
// report.
std::string catalog_check_file(const char *dos_path) {
  BTreeFile *f = nullptr;
  int32_t user_value = 0;
  const int r = bt_open(&f, dos_path, &user_value, 0, &kFixtureHooks);
  if (r != 0) return std::string("cannot open ") + dos_path + ": " + std::to_string(r);
  char report[4096] = {};
  const int problems = bt_check(f, report, sizeof report);
  bt_close(f);
  if (problems == 0) return std::string();
  return std::string(dos_path) + ": " + std::to_string(problems) + " problem(s)\n" + report;
}

int catalog_build(const char *dos_dir, const std::vector<CatalogFixtureEntry> &entries) {
  int r = ddt_open(2);
  if (r != 0) return r;
  r = cat_open(dos_dir);
  // The first nonzero code stops the loop and is returned; both closes still run, even if cat_open
  // failed.
  for (size_t i = 0; r == 0 && i < entries.size(); ++i) {
    const CatalogFixtureEntry &e = entries[i];
    CatalogRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.kind = e.kind;
    rec.data_length = e.data_length;
    rec.rsrc_length = e.rsrc_length;
    // Folders keep the zeroed finder_info from the memset.
    if (e.kind != CAT_KIND_FOLDER) std::memcpy(rec.finder_info, "TEXTQRNC", 8);
    r = cat_add_entry(&rec, e.sname, e.rsrc_sname, e.lname);
  }
  cat_close();
  ddt_close();
  return r;
}
