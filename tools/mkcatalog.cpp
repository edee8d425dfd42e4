// mkcatalog: makes, lists and checks the catalogs of a share through DIRMEND's
// own catalog store, so that a sample share (and the tests) hold catalogs
// exactly as the program writes them.
//
//   mkcatalog ROOT add DIR [ENTRY ...]   add entries to the catalog of DIR
//   mkcatalog ROOT dump DIR ...          list the catalogs of the DIRs
//   mkcatalog ROOT table                 list the drive directory table
//   mkcatalog ROOT check DIR ...         check the DIRs' catalogs and the table
//
// ROOT is the host directory mapped as drive C:; DIR a DOS path of it ("\" or
// "\DOCS"), made when missing by add. An ENTRY is NAME, NAME|RSRC or
// NAME|RSRC|LONG NAME: NAME the data-fork file or subdirectory, RSRC the DOS
// file holding the resource fork (stored as given), LONG NAME the Macintosh
// name. Lengths, dates and attributes come from the files found. ENTRY "*"
// adds every file and subdirectory of DIR. Exit status 0, or 1 on a failure
// (check: on any problem found).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/transfer_area.h"
#include "xdir/xdir.h"

namespace {

constexpr int kDriveC = 2;

void *tool_alloc(unsigned size, BTreeFile *) { return std::calloc(1, size ? size : 1); }
void tool_release(void *buffer, BTreeFile *) { std::free(buffer); }
const BtAllocHooks kHooks = {tool_alloc, tool_release};

int usage() {
  std::fputs(
      "usage: mkcatalog ROOT add DIR [NAME[|RSRC[|LONG NAME]] | * ...]\n"
      "       mkcatalog ROOT dump DIR ...\n"
      "       mkcatalog ROOT table\n"
      "       mkcatalog ROOT check DIR ...\n",
      stderr);
  return 2;
}

std::string catalog_path(const std::string &dir) {
  std::string p = "C:" + dir;
  if (p.back() != '\\') p += '\\';
  return p + CAT_FILE_NAME;
}

// Finds one entry of the current directory by its literal name.
bool find_entry(const std::string &name, FindRecord *found) {
  if (name.empty() || name.find_first_of("\\/:*?") != std::string::npos) return false;
  FsTransferArea area(found);
  return fs_find_first(name.c_str(), 0x17) == 0;
}

// Makes DIR and every missing directory above it (host side), then enters it.
int enter_dir(const std::string &root, const std::string &dir) {
  std::string host = root;
  for (char c : dir) host += (c == '\\') ? '/' : c;
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  return fs_chdir(dir.c_str());
}

int add_entry(const std::string &arg) {
  std::string name = arg, rsrc, lname;
  size_t bar = name.find('|');
  if (bar != std::string::npos) {
    rsrc = name.substr(bar + 1);
    name.resize(bar);
    size_t bar2 = rsrc.find('|');
    if (bar2 != std::string::npos) {
      lname = rsrc.substr(bar2 + 1);
      rsrc.resize(bar2);
    }
  }
  FindRecord data{};
  if (!find_entry(name, &data)) {
    std::fprintf(stderr, "mkcatalog: %s: not found\n", name.c_str());
    return 1;
  }
  CatalogRecord entry{};
  entry.field_mask = 0x06FF;
  entry.kind = static_cast<uint8_t>(xd_kind_from_dos(data.attr));
  entry.attributes = static_cast<uint8_t>(xd_attributes_from_dos(data.attr));
  entry.create_date = entry.modify_date = xd_mac_time_from_dos(data.date, data.time);
  std::memcpy(entry.finder_info, "TEXTQRNC", 8);
  entry.data_length = data.size;
  if (!rsrc.empty() && entry.kind != CAT_KIND_FOLDER) {
    entry.kind = static_cast<uint8_t>(entry.kind | CAT_KIND_RSRC_FILE);
    FindRecord r{};
    if (find_entry(rsrc, &r)) entry.rsrc_length = r.size;
  }
  int r = cat_add_entry(&entry, data.name, rsrc.empty() ? nullptr : rsrc.c_str(),
                        lname.empty() ? nullptr : lname.c_str());
  if (r != 0) std::fprintf(stderr, "mkcatalog: %s: cat_add_entry gave %d\n", name.c_str(), r);
  return r == 0 ? 0 : 1;
}

int add_all() {
  std::vector<std::string> names;
  FindRecord f{};
  {
    FsTransferArea area(&f);
    for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&f)) {
      std::string n = f.name;
      if (n[0] == '.' || n == CAT_FILE_NAME || n == DDT_FILE_NAME) continue;
      names.push_back(n);
    }
  }
  int status = 0;
  for (const auto &n : names) status |= add_entry(n);
  return status;
}

int cmd_add(const std::string &root, int argc, char **argv) {
  if (argc < 1) return usage();
  std::string dir = argv[0];
  if (enter_dir(root, dir) != 0) {
    std::fprintf(stderr, "mkcatalog: cannot enter %s\n", dir.c_str());
    return 1;
  }
  int r = ddt_open(kDriveC);
  if (r != 0) {
    std::fprintf(stderr, "mkcatalog: ddt_open gave %d\n", r);
    return 1;
  }
  r = cat_open(dir.c_str());
  if (r != 0) {
    std::fprintf(stderr, "mkcatalog: cat_open(%s) gave %d\n", dir.c_str(), r);
    ddt_close();
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= std::strcmp(argv[i], "*") == 0 ? add_all() : add_entry(argv[i]);
  cat_close();
  ddt_close();
  return status;
}

std::vector<std::string> g_lines;

// A name field as text, never read past the field (a damaged record may fill it).
template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

int collect_line(BTreeFile *, BtRecord *record, int record_len, int *action, int, int) {
  *action = 0;
  CatalogRecord e{};
  cat_record_from_stored(record, record_len, 0, &e);
  const std::string sname = field(e.sname), rsrc = field(e.rsrc_sname), lname = field(e.lname);
  char line[256];
  if (e.kind == CAT_KIND_FOLDER) {
    std::snprintf(line, sizeof line, "  %s folder files %u folders %u", sname.c_str(), e.file_count,
                  e.folder_count);
  } else if (e.kind & CAT_KIND_RSRC_FILE) {
    std::snprintf(line, sizeof line, "  %s file data %u rsrc %u in %s lname \"%s\"", sname.c_str(),
                  static_cast<unsigned>(e.data_length), static_cast<unsigned>(e.rsrc_length),
                  rsrc.c_str(), lname.c_str());
  } else {
    std::snprintf(line, sizeof line, "  %s file data %u lname \"%s\"", sname.c_str(),
                  static_cast<unsigned>(e.data_length), lname.c_str());
  }
  g_lines.push_back(line);
  return 0;
}

// One catalog: a header line, then its entries sorted by DOS name.
int dump_one(const std::string &dir) {
  BTreeFile *file = nullptr;
  int32_t user_value = 0;
  std::string path = catalog_path(dir);
  int r = bt_open(&file, path.c_str(), &user_value, 0, &kHooks);
  if (r != 0) {
    std::printf("%s: no catalog (%d)\n", dir.c_str(), r);
    return r == BT_ENOTFOUND ? 0 : 1;
  }
  CatalogHeader h{};
  int size = sizeof h;
  r = bt_read_user_area(file, &h, &size);
  if (r == 0) {
    std::printf("%s: dir %u parent %u files %u folders %u\n", dir.c_str(), static_cast<unsigned>(h.dir_id),
                static_cast<unsigned>(h.parent_id), h.file_count, h.folder_count);
  } else {
    std::printf("%s: header unreadable (%d)\n", dir.c_str(), r);
  }
  g_lines.clear();
  int w = bt_walk(file, 0, collect_line, 0, 0);
  bt_close(file);
  std::sort(g_lines.begin(), g_lines.end());
  for (const auto &l : g_lines) std::printf("%s\n", l.c_str());
  if (w != 0) std::printf("%s: walk gave %d\n", dir.c_str(), w);
  return r == 0 && w == 0 ? 0 : 1;
}

int cmd_dump(int argc, char **argv) {
  int status = 0;
  for (int i = 0; i < argc; ++i) status |= dump_one(argv[i]);
  return status;
}

std::vector<uint32_t> g_ids;

int16_t collect_id(int16_t *action, uint32_t id) {
  *action = 0;
  g_ids.push_back(id);
  return 0;
}

int cmd_table() {
  int r = ddt_open(kDriveC);
  if (r != 0) {
    std::printf("no table (%d)\n", r);
    return 1;
  }
  g_ids.clear();
  r = ddt_walk(0, collect_id);
  std::sort(g_ids.begin(), g_ids.end());
  for (uint32_t id : g_ids) {
    char path[DDT_PATH_SIZE] = {};
    if (ddt_path_of(id, path) == 0) {
      std::printf("%u %s\n", static_cast<unsigned>(id), path);
    } else {
      std::printf("%u ?\n", static_cast<unsigned>(id));
    }
  }
  ddt_close();
  return r == 0 ? 0 : 1;
}

int check_file(const std::string &path) {
  BTreeFile *file = nullptr;
  int32_t user_value = 0;
  int r = bt_open(&file, path.c_str(), &user_value, 0, &kHooks);
  if (r != 0) {
    std::printf("%s: cannot open (%d)\n", path.c_str(), r);
    return 1;
  }
  char report[2048] = {};
  int problems = bt_check(file, report, sizeof report);
  bt_close(file);
  if (problems != 0) {
    std::printf("%s: %d problem(s)\n%s\n", path.c_str(), problems, report);
    return 1;
  }
  return 0;
}

int cmd_check(int argc, char **argv) {
  int status = check_file(std::string("C:\\") + DDT_FILE_NAME);
  for (int i = 0; i < argc; ++i) status |= check_file(catalog_path(argv[i]));
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  std::error_code ec;
  std::string root = std::filesystem::canonical(argv[1], ec).string();
  if (ec || fs_map_drive(kDriveC, root.c_str()) != 0 || fs_start_at(kDriveC, "\\") != 0) {
    std::fprintf(stderr, "mkcatalog: cannot map %s as C:\n", argv[1]);
    return 1;
  }
  fs_set_drive(kDriveC);
  fs_current_drive = kDriveC;
  if (cat_init() != 0) {
    std::fprintf(stderr, "mkcatalog: catalog store did not start\n");
    return 1;
  }
  std::string cmd = argv[2];
  if (cmd == "add") return cmd_add(root, argc - 3, argv + 3);
  if (cmd == "dump") return cmd_dump(argc - 3, argv + 3);
  if (cmd == "table") return cmd_table();
  if (cmd == "check") return cmd_check(argc - 3, argv + 3);
  return usage();
}
