// Fuzz target: arbitrary bytes as a directory catalog FORKDIR.DBE (and, when
// asked, as the drive table FORKDIR.DBD) on a drive C: of their own. The
// catalog store opens them, walks the catalog with a visitor that drops and
// rewrites entries as the input decides, looks a few names up, changes and
// adds entries, walks and resolves the drive table, and closes everything.
// Nothing may crash, hang, leak or touch memory outside a buffer, and every
// name handed out is terminated inside its field.
//
// Input layout:
//   byte 0     flags: 0x01 a drive table follows the catalog; 0x02 the catalog
//              is that of \DOCS (else of the root); 0x04 walk by Macintosh
//              name; 0x08 walk twice; 0x10 change and add entries after the
//              walk; 0x20 walk and resolve the drive table; 0x40 carry counts
//              as the folder-count pass does
//   byte 1     seed of the visitor's decisions
//   bytes 2-3  length of the catalog part (u16) when a drive table follows
//   then       the catalog bytes, then the drive table bytes
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "dos/dos.h"

namespace {

std::string g_dir;

void setup_once() {
  if (!g_dir.empty()) return;
  // Memory-backed when possible: every change is committed to the disk.
  char shm[] = "/dev/shm/catwalk.XXXXXX";
  char tmp[] = "/tmp/catwalk.XXXXXX";
  const char *dir = mkdtemp(shm);
  if (dir == nullptr) dir = mkdtemp(tmp);
  if (dir == nullptr) std::abort();
  g_dir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// A fresh share: the root with DOCS, DOCS\LETTERS and a file, nothing else.
void fresh_share() {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(g_dir, ec))
    std::filesystem::remove_all(e.path(), ec);
  std::filesystem::create_directories(g_dir + "/DOCS/LETTERS", ec);
  write_file(g_dir + "/DOCS/README.TXT", reinterpret_cast<const uint8_t *>("hello"), 5);
  fs_reset();
  if (fs_map_drive(2, g_dir.c_str()) != 0 || fs_start_at(2, "") != 0) std::abort();
}

// Host descriptors still open on the catalog files: every file the store
// opens is closed again. (The DOS layer may keep directories open.)
int open_catalog_files() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    char target[512] = {};
    const ssize_t len = readlink(it->path().c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    const std::string t(target, static_cast<size_t>(len));
    if (t.size() >= 11 && t.compare(t.size() - 11, 11, "FORKDIR.DBE") == 0) ++n;
    if (t.size() >= 11 && t.compare(t.size() - 11, 11, "FORKDIR.DBD") == 0) ++n;
  }
  return n;
}

void check_names(const CatalogRecord &e) {
  if (strnlen(e.sname, sizeof e.sname) >= sizeof e.sname) std::abort();
  if (strnlen(e.lname, sizeof e.lname) >= sizeof e.lname) std::abort();
  if (strnlen(e.rsrc_sname, sizeof e.rsrc_sname) >= sizeof e.rsrc_sname) std::abort();
}

void check_result(int r) {
  // 0, -1 (ended by the visitor) or one of the engine's codes.
  if (r != 0 && r != -1 && (r < 2 || r > 15)) std::abort();
}

std::minstd_rand g_rng;
int g_calls = 0;
std::vector<CatalogRecord> g_seen;  // a few of the walked entries

int16_t visit(int16_t *status, CatalogRecord *entry) {
  if (*status != 0) std::abort();
  check_names(*entry);
  if (entry->parent_id != g_catalog.header.dir_id) std::abort();
  if (g_seen.size() < 6) g_seen.push_back(*entry);
  if (++g_calls > 20000) return 1;  // the engine loops: stop, do not hang
  const unsigned r = static_cast<unsigned>(g_rng());
  switch (r % 10) {
    case 0:
    case 1:
      *status = -1;  // drop (a folder also loses its identifier)
      break;
    case 2:
      // The resource fork vanished.
      std::memset(entry->rsrc_sname, 0, sizeof entry->rsrc_sname);
      entry->kind = static_cast<uint8_t>(entry->kind & ~CAT_KIND_RSRC_FILE);
      entry->rsrc_length = 0;
      *status = 1;
      break;
    case 3:
      // New lengths, and a resource name filled to the end of its field.
      entry->data_length = r;
      entry->rsrc_length = r >> 3;
      std::memset(entry->rsrc_sname, 'R', sizeof entry->rsrc_sname);
      entry->kind = static_cast<uint8_t>(entry->kind | CAT_KIND_RSRC_FILE);
      *status = 1;
      break;
    case 4:
      // A file turned folder (or back), then dropped or rewritten.
      entry->kind = entry->kind == CAT_KIND_FOLDER ? CAT_KIND_FILE : CAT_KIND_FOLDER;
      entry->folder_count = static_cast<uint16_t>(r >> 4);
      *status = (r >> 12) % 2 ? -1 : 1;
      break;
    case 5:
      // The drive table may be used (not walked) during the walk.
      if (entry->kind == CAT_KIND_FOLDER) {
        char path[DDT_PATH_SIZE];
        ddt_path_of(entry->node_id, path);
      }
      break;
    default:
      break;
  }
  return (r >> 16) % 40 == 0 ? 1 : 0;
}

std::vector<uint32_t> g_ids;
int16_t collect(int16_t *status, uint32_t dir_id) {
  if (*status != 0) std::abort();
  if (g_ids.size() >= 600) return 1;
  g_ids.push_back(dir_id);
  return 0;
}

void entry_operations(unsigned flags) {
  // Lookups by the names the walk showed, by case-changed Macintosh names,
  // and by names that are not there.
  std::vector<std::string> snames = {"README.TXT", "LETTERS", ""};
  std::vector<std::string> lnames = {"Read Me", ""};
  for (const CatalogRecord &e : g_seen) {
    snames.emplace_back(e.sname);
    std::string l(e.lname);
    for (char &c : l)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    lnames.push_back(l);
  }
  for (size_t i = 0; i < snames.size(); ++i) {
    const std::string &l = lnames[i % lnames.size()];
    BtRecord *rec = nullptr;
    const int r = cat_find_entry(snames[i].c_str(), l.c_str(), &rec);
    check_result(r);
    if (r == 0) {
      if (rec == nullptr) std::abort();
      bt_release(g_catalog.file, rec);
    }
    CatalogRecord e;
    std::memset(&e, 0x5A, sizeof e);
    e.sname[sizeof e.sname - 1] = e.lname[sizeof e.lname - 1] = '\0';
    e.rsrc_sname[sizeof e.rsrc_sname - 1] = '\0';
    check_result(cat_read_entry(snames[i].c_str(), l.c_str(), &e));
    check_names(e);
  }
  if (!(flags & 0x10)) return;
  for (const CatalogRecord &seen : g_seen) {
    CatalogRecord c = seen;
    c.field_mask = static_cast<uint16_t>(g_rng());
    c.kind = static_cast<uint8_t>(g_rng() % 8);
    check_result(cat_update_entry(seen.sname, seen.lname, &c));
    // The same entry added again, as a file and as a folder: a folder's name
    // becomes a drive-table path only when it names one entry.
    CatalogRecord add = seen;
    add.kind = CAT_KIND_FOLDER;
    check_result(cat_add_entry(&add, seen.sname, nullptr, seen.lname));
    add = seen;
    add.kind = CAT_KIND_FILE | CAT_KIND_RSRC_FILE;
    check_result(cat_add_entry(&add, seen.sname, seen.lname, nullptr));
  }
  CatalogRecord e;
  std::memset(&e, 0, sizeof e);
  e.kind = CAT_KIND_FOLDER;
  check_result(cat_add_entry(&e, "LETTERS", nullptr, "Letters"));
}

void table_operations() {
  g_ids.clear();
  check_result(ddt_walk(static_cast<int>(g_rng() % 2), collect));
  for (uint32_t id : g_ids) {
    char path[DDT_PATH_SIZE];
    std::memset(path, 0x5A, sizeof path);
    const int r = ddt_path_of(id, path);
    check_result(r);
    if (r == 0) {
      if (strnlen(path, sizeof path) >= sizeof path) std::abort();
      if (fs_get_attr(path) == -1) ddt_delete_id(id);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 200000) return 0;
  setup_once();
  const unsigned flags = data[0];
  size_t dbe_len = size - 2;
  const uint8_t *dbe = data + 2;
  const uint8_t *dbd = nullptr;
  size_t dbd_len = 0;
  if (flags & 0x01) {
    if (size < 4) return 0;
    dbe = data + 4;
    dbe_len = data[2] | static_cast<size_t>(data[3]) << 8;
    if (dbe_len > size - 4) dbe_len = size - 4;
    dbd = dbe + dbe_len;
    dbd_len = size - 4 - dbe_len;
  }
  uint32_t seed = 2166136261u ^ data[1];
  for (size_t i = 0; i < size; i += 61) seed = (seed ^ data[i]) * 16777619u;
  g_rng.seed(seed ? seed : 1);
  g_seen.clear();
  g_calls = 0;

  fresh_share();
  cat_init();
  const bool docs = (flags & 0x02) != 0;
  write_file(g_dir + (docs ? "/DOCS/FORKDIR.DBE" : "/FORKDIR.DBE"), dbe, dbe_len);
  if (dbd != nullptr) write_file(g_dir + "/FORKDIR.DBD", dbd, dbd_len);

  check_result(ddt_open(2));
  const int opened = cat_open(docs ? "\\DOCS" : "\\");
  check_result(opened);
  if (opened == 0) {
    const int walks = (flags & 0x08) ? 2 : 1;
    for (int w = 0; w < walks; ++w) {
      g_calls = 0;
      check_result(cat_walk((flags & 0x04) ? 1 : 0, visit));
    }
    entry_operations(flags);
  }
  cat_close();
  if (g_catalog.open || g_catalog.file != nullptr || g_catalog.dir_path[0] != '\0') std::abort();
  if (flags & 0x20) table_operations();
  if (flags & 0x40) {
    // The folder-count pass, in the root: the counts of \DOCS go into the
    // root catalog's entry DOCS.
    uint16_t files = 0, folders = 0;
    if (fs_chdir("\\DOCS") == 0) {
      check_result(cat_read_dir_counts(&files, &folders));
      fs_chdir("\\");
    }
    check_result(cat_set_subdir_counts("DOCS", files, folders));
  }
  ddt_close();
  if (g_drive_table.open || g_drive_table.file != nullptr) std::abort();
  if (open_catalog_files() != 0) std::abort();
  fs_reset();
  return 0;
}
