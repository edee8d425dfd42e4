// Opening, creating, walking and closing a directory catalog.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "support/catalog_fixture.h"
#include "xdir/xdir.h"

namespace {

uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t> &b, size_t off) {
  return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}
bool all_zero(const std::vector<uint8_t> &b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

CatalogHeader stored_header(const CatalogShare &share, const std::string &file) {
  const std::vector<uint8_t> b = share.read(file);
  CatalogHeader h;
  std::memset(&h, 0, sizeof h);
  if (b.size() >= 256 + sizeof h) std::memcpy(&h, b.data() + 256, sizeof h);
  return h;
}

// \DOCS with ten files F00.TXT .. F09.TXT and the folders LETTERS and PICS.
void build_docs(CatalogShare &share) {
  share.make_dir("DOCS/LETTERS");
  share.make_dir("DOCS/PICS");
  std::vector<CatalogFixtureEntry> entries;
  static char names[10][8];
  for (int i = 0; i < 10; ++i) {
    std::snprintf(names[i], sizeof names[i], "F%02d.TXT", i);
    entries.push_back({CAT_KIND_FILE, names[i], nullptr, static_cast<uint32_t>(i), 0, nullptr});
  }
  entries.push_back({CAT_KIND_FOLDER, "LETTERS", "Letters", 0, 0, nullptr});
  entries.push_back({CAT_KIND_FOLDER, "PICS", nullptr, 0, 0, nullptr});
  ASSERT_EQ(catalog_build("\\DOCS", entries), 0);
  const CatalogHeader h = stored_header(share, "DOCS/FORKDIR.DBE");
  ASSERT_EQ(h.file_count, 10);
  ASSERT_EQ(h.folder_count, 2);
}

// The names the visitor drops; the visitor records every entry it is shown.
std::vector<std::string> g_drop;
std::vector<CatalogRecord> g_seen;
int16_t g_stop_after = 0;

int16_t dropping_visitor(int16_t *status, CatalogRecord *entry) {
  EXPECT_EQ(*status, 0);
  g_seen.push_back(*entry);
  for (const std::string &n : g_drop)
    if (n == entry->sname) *status = -1;
  return g_stop_after != 0 && static_cast<int16_t>(g_seen.size()) == g_stop_after ? 1 : 0;
}

void reset_visitor() {
  g_drop.clear();
  g_seen.clear();
  g_stop_after = 0;
}

TEST(DirCatalog, NewCatalogReadBackByteByByte) {
  CatalogShare share;
  share.make_dir("DOCS");
  ASSERT_EQ(ddt_open(2), 0);
  const MacTime before = xd_mac_time_now();
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  const MacTime after = xd_mac_time_now();
  EXPECT_STREQ(g_catalog.dir_path, "C:\\DOCS");
  cat_close();
  // The directory was registered in the table.
  EXPECT_EQ(ddt_lookup_path(0, "C:\\DOCS"), 3u);
  ddt_close();

  const std::vector<uint8_t> b = share.read("DOCS/FORKDIR.DBE");
  ASSERT_EQ(b.size(), 640u);
  // B-tree header: version 2, page 128, half capacity 7, 2 indexes, flags 1,
  // user value 1, free list at 128, user area at 256 of 86 bytes.
  EXPECT_EQ(u16_at(b, 0), 2);
  EXPECT_EQ(u16_at(b, 2), 128);
  EXPECT_EQ(u16_at(b, 4), 7);
  EXPECT_EQ(u16_at(b, 6), 2);
  EXPECT_EQ(u16_at(b, 8), 1);
  EXPECT_EQ(u32_at(b, 10), 1u);
  EXPECT_EQ(u32_at(b, 14), 128u);
  EXPECT_EQ(u32_at(b, 18), 256u);
  EXPECT_EQ(u16_at(b, 22), 86);
  // Index 0: root 384, hash kinds 1 and 2, compare 2 (DOS names, exact).
  EXPECT_EQ(u32_at(b, 24), 384u);
  EXPECT_EQ(u16_at(b, 28), 1);
  EXPECT_EQ(u16_at(b, 30), 2);
  EXPECT_EQ(u16_at(b, 32), 2);
  // Index 1: root 512, hash kinds 5 and 2, compare 3 (Macintosh names, any case).
  EXPECT_EQ(u32_at(b, 34), 512u);
  EXPECT_EQ(u16_at(b, 38), 5);
  EXPECT_EQ(u16_at(b, 40), 2);
  EXPECT_EQ(u16_at(b, 42), 3);
  EXPECT_TRUE(all_zero(b, 44, 256));  // rest of the header page, empty free-list page
  // CatalogHeader: this directory 3, its parent the root 2, two equal dates.
  EXPECT_EQ(u32_at(b, 256), 3u);
  EXPECT_EQ(u32_at(b, 260), 2u);
  const MacTime created = static_cast<MacTime>(u32_at(b, 264));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(u32_at(b, 268), u32_at(b, 264));
  EXPECT_TRUE(all_zero(b, 272, 384));  // counts, unused bytes, dir_name, rest of page
  // Two empty root leaves.
  for (size_t root : {384u, 512u}) {
    EXPECT_EQ(u16_at(b, root), 1);
    EXPECT_TRUE(all_zero(b, root + 2, root + 128));
  }
  EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
}

TEST(DirCatalog, IdentifiersOfNewCatalogs) {
  CatalogShare share;
  share.make_dir("A/B/C");
  ASSERT_EQ(ddt_open(2), 0);
  struct Row {
    const char *dir;
    const char *file;
    uint32_t dir_id;
    uint32_t parent_id;
  };
  // C:\A\B\C first: its parents are registered on the way (A 3, B 4, C 5).
  const Row rows[] = {{"\\", "FORKDIR.DBE", 2, 1},
                      {"\\A\\B\\C", "A/B/C/FORKDIR.DBE", 5, 4},
                      {"\\A\\B", "A/B/FORKDIR.DBE", 4, 3},
                      {"\\A", "A/FORKDIR.DBE", 3, 2}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.dir);
    ASSERT_EQ(cat_open(row.dir), 0);
    EXPECT_EQ(g_catalog.header.dir_id, row.dir_id);
    EXPECT_EQ(g_catalog.header.parent_id, row.parent_id);
    cat_close();
    const CatalogHeader h = stored_header(share, row.file);
    EXPECT_EQ(h.dir_id, row.dir_id);
    EXPECT_EQ(h.parent_id, row.parent_id);
  }
  EXPECT_EQ(g_drive_table.next_id, 6u);
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
}

TEST(DirCatalog, ExistingCatalogKeepsTheIdentifiersOfItsHeader) {
  CatalogShare share;
  share.make_dir("DOCS");
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  cat_close();
  ASSERT_EQ(ddt_delete_id(3), 0);  // the table forgets C:\DOCS
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  EXPECT_EQ(g_catalog.header.dir_id, 3u);  // the header's, not the new 4
  EXPECT_EQ(ddt_lookup_path(0, "C:\\DOCS"), 4u);
  cat_close();
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
  EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
}

TEST(DirCatalog, ForeignOrMissingCatalogs) {
  CatalogShare share;
  share.make_dir("DOCS");
  ASSERT_EQ(ddt_open(2), 0);
  // A B-tree file with another user value is not a catalog.
  {
    BTreeFile *f = nullptr;
    const BtAllocHooks hooks = {[](unsigned n, BTreeFile *) { return std::calloc(1, n); },
                                [](void *p, BTreeFile *) { std::free(p); }};
    ASSERT_EQ(bt_create(&f, "C:\\DOCS\\FORKDIR.DBE", &hooks, 2, 128, 86, 1, 2, nullptr, nullptr),
              0);
    bt_close(f);
  }
  const std::vector<uint8_t> before = share.read("DOCS/FORKDIR.DBE");
  EXPECT_EQ(cat_open("\\DOCS"), 15);
  EXPECT_EQ(cat_walk(0, dropping_visitor), 15);
  cat_close();
  EXPECT_EQ(share.read("DOCS/FORKDIR.DBE"), before);
  // A directory that does not exist gets no catalog.
  EXPECT_EQ(cat_open("\\NOWHERE"), 6);
  cat_close();
  EXPECT_FALSE(share.exists("NOWHERE"));
  // A path longer than any DOS directory is refused.
  EXPECT_EQ(cat_open(("\\" + std::string(80, 'A')).c_str()), 2);
  cat_close();
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
}

TEST(DirCatalog, CatalogFilePathAddsABackslashOnlyWhenMissing) {
  const std::string too_long(90, 'A');
  const struct {
    const char *dir;
    const char *file;  // null: does not fit
  } rows[] = {
      {"C:\\", "C:\\FORKDIR.DBE"},
      {"C:\\DOCS", "C:\\DOCS\\FORKDIR.DBE"},
      {"\\", "\\FORKDIR.DBE"},
      {"\\DOCS\\LETTERS", "\\DOCS\\LETTERS\\FORKDIR.DBE"},
      {too_long.c_str(), nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.dir);
    char out[CAT_DIR_PATH_SIZE + 16];
    EXPECT_EQ(cat_file_path(row.dir, out, sizeof out), row.file ? 0 : BT_EBADARG);
    EXPECT_STREQ(out, row.file ? row.file : "");
    EXPECT_STREQ(cat_file_path(row.dir), row.file ? row.file : "");
  }
}

TEST(DirCatalog, UserAreaLargerThanAHeaderIsNotTakenAsOne) {
  // A B-tree file with user value 1 whose user area is 88 bytes: the header
  // is read into exactly 86 bytes, so the read fails; the catalog works with
  // the identifiers of its path, never writes the header back, and has no
  // counts to report.
  CatalogShare share;
  share.make_dir("DOCS");
  {
    BTreeFile *f = nullptr;
    const BtAllocHooks hooks = {[](unsigned n, BTreeFile *) { return std::calloc(1, n); },
                                [](void *p, BTreeFile *) { std::free(p); }};
    ASSERT_EQ(bt_create(&f, "C:\\DOCS\\FORKDIR.DBE", &hooks, 2, 128, 88, 1, 1, nullptr, nullptr),
              0);
    uint8_t area[88] = {};
    area[0] = 77;  // dir_id
    area[4] = 76;  // parent_id
    area[16] = 5;  // file_count
    area[18] = 6;  // folder_count
    ASSERT_EQ(bt_write_user_area(f, area, 88), 0);
    bt_close(f);
  }
  const std::vector<uint8_t> before = share.read("DOCS/FORKDIR.DBE");
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  EXPECT_EQ(g_catalog.header_loaded, 0);
  EXPECT_EQ(g_catalog.header.dir_id, 3u);
  EXPECT_EQ(g_catalog.header.parent_id, 2u);
  CatalogRecord e;
  std::memset(&e, 0, sizeof e);
  e.kind = CAT_KIND_FILE;
  ASSERT_EQ(cat_add_entry(&e, "A.TXT", nullptr, nullptr), 0);
  cat_close();
  const std::vector<uint8_t> after = share.read("DOCS/FORKDIR.DBE");
  ASSERT_GE(after.size(), 256u + 88u);
  EXPECT_TRUE(std::equal(before.begin() + 256, before.begin() + 256 + 88, after.begin() + 256));
  share.chdir("\\DOCS");
  uint16_t files = 41, folders = 42;
  EXPECT_EQ(cat_read_dir_counts(&files, &folders), BT_EBADARG);
  EXPECT_EQ(files, 41);
  EXPECT_EQ(folders, 42);
  ddt_close();
}

TEST(DirCatalog, WalkCountsAfterDeletions) {
  struct Row {
    const char *what;
    std::vector<std::string> drop;
    uint16_t file_count;
    uint16_t folder_count;
  };
  const Row rows[] = {
      {"one file of ten", {"F05.TXT"}, 9, 2},
      {"a folder and two files", {"PICS", "F00.TXT", "F09.TXT"}, 8, 1},
      {"everything but one file",
       {"F00.TXT", "F01.TXT", "F02.TXT", "F03.TXT", "F04.TXT", "F05.TXT", "F06.TXT", "F07.TXT",
        "F08.TXT", "LETTERS", "PICS"},
       1,
       0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    CatalogShare share;
    build_docs(share);
    // Stale counts in the header are rebuilt by a walk that drops entries.
    std::vector<uint8_t> b = share.read("DOCS/FORKDIR.DBE");
    b[256 + 16] = 50;
    b[256 + 18] = 60;
    share.write("DOCS/FORKDIR.DBE", b);

    ASSERT_EQ(ddt_open(2), 0);
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    reset_visitor();
    g_drop = row.drop;
    EXPECT_EQ(cat_walk(0, dropping_visitor), 0);
    EXPECT_EQ(g_seen.size(), 12u);
    cat_close();
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    reset_visitor();
    EXPECT_EQ(cat_walk(1, dropping_visitor), 0);
    EXPECT_EQ(g_seen.size(), 12u - row.drop.size());
    for (const CatalogRecord &e : g_seen)
      for (const std::string &d : row.drop) EXPECT_NE(d, e.sname);
    cat_close();
    ddt_close();
    const CatalogHeader h = stored_header(share, "DOCS/FORKDIR.DBE");
    EXPECT_EQ(h.file_count, row.file_count);
    EXPECT_EQ(h.folder_count, row.folder_count);
    EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
    EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
  }
}

TEST(DirCatalog, WalkThatDropsNothingWritesNothing) {
  CatalogShare share;
  build_docs(share);
  std::vector<uint8_t> b = share.read("DOCS/FORKDIR.DBE");
  b[256 + 16] = 50;  // stale, and left so
  share.write("DOCS/FORKDIR.DBE", b);
  ASSERT_EQ(ddt_open(2), 0);
  const long writes = fs_seam_calls(FS_OP_WRITE);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  reset_visitor();
  EXPECT_EQ(cat_walk(0, dropping_visitor), 0);
  EXPECT_EQ(g_seen.size(), 12u);
  for (const CatalogRecord &e : g_seen) {
    EXPECT_EQ(e.parent_id, 3u);
    if (e.kind == CAT_KIND_FOLDER) {
      EXPECT_EQ(e.node_id, std::string(e.sname) == "LETTERS" ? 14u : 15u);
    }
  }
  cat_close();
  EXPECT_EQ(fs_seam_calls(FS_OP_WRITE), writes);
  ddt_close();
  EXPECT_EQ(share.read("DOCS/FORKDIR.DBE"), b);
}

TEST(DirCatalog, DroppedFolderLosesItsIdentifier) {
  CatalogShare share;
  build_docs(share);
  ASSERT_EQ(ddt_open(2), 0);
  const uint32_t letters = ddt_lookup_path(0, "C:\\DOCS\\LETTERS");
  const uint32_t pics = ddt_lookup_path(0, "C:\\DOCS\\PICS");
  ASSERT_NE(letters, 0u);
  ASSERT_NE(pics, 0u);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  reset_visitor();
  g_drop = {"LETTERS", "F01.TXT"};
  EXPECT_EQ(cat_walk(0, dropping_visitor), 0);
  cat_close();
  DirPathInfo info{};
  EXPECT_EQ(ddt_resolve_path(letters, &info), 6);
  EXPECT_EQ(ddt_resolve_path(pics, &info), 0);
  EXPECT_STREQ(info.path, "C:\\DOCS\\PICS");
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
  EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
}

TEST(DirCatalog, VisitorThatEndsTheWalk) {
  CatalogShare share;
  build_docs(share);
  ASSERT_EQ(ddt_open(2), 0);
  const uint32_t letters = ddt_lookup_path(0, "C:\\DOCS\\LETTERS");
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  // Every entry asks to be dropped; the walk ends at the third, which stays.
  reset_visitor();
  g_drop = {"F00.TXT", "F01.TXT", "F02.TXT", "F03.TXT", "F04.TXT", "F05.TXT",
            "F06.TXT", "F07.TXT", "F08.TXT", "F09.TXT", "LETTERS", "PICS"};
  g_stop_after = 3;
  EXPECT_EQ(cat_walk(0, dropping_visitor), -1);
  ASSERT_EQ(g_seen.size(), 3u);
  const std::string kept = g_seen[2].sname;
  cat_close();
  // Two entries were dropped; the counts lose exactly those two.
  const CatalogHeader h = stored_header(share, "DOCS/FORKDIR.DBE");
  EXPECT_EQ(h.file_count + h.folder_count, 10);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  CatalogRecord e;
  std::memset(&e, 0, sizeof e);
  EXPECT_EQ(cat_read_entry(kept.c_str(), nullptr, &e), 0);
  cat_close();
  char path[DDT_PATH_SIZE];
  if (kept == "LETTERS") {
    EXPECT_EQ(ddt_path_of(letters, path), 0);
  }
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
}

TEST(DirCatalog, PositiveStatusStoresTheChangedFields) {
  CatalogShare share;
  share.make_dir("DOCS");
  ASSERT_EQ(catalog_build("\\DOCS",
                          {{CAT_KIND_FILE | CAT_KIND_RSRC_FILE, "A.TXT", "Alpha", 10, 20, "A.RSC"},
                           {CAT_KIND_FILE, "B.TXT", nullptr, 30, 40, nullptr},
                           {CAT_KIND_FOLDER, "SUB", nullptr, 0, 0, nullptr}}),
            0);
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  EXPECT_EQ(cat_walk(0,
                     [](int16_t *status, CatalogRecord *e) -> int16_t {
                       if (e->kind == CAT_KIND_FOLDER) {
                         e->folder_count = 7;
                         e->file_count = 8;
                       } else {
                         e->data_length += 1000;
                         e->rsrc_length += 1000;
                       }
                       if (std::string(e->sname) == "A.TXT") {
                         e->kind = CAT_KIND_FILE;  // resource file forgotten
                       }
                       *status = 1;
                       return 0;
                     }),
            0);
  struct Row {
    const char *sname;
    const char *lname;
    uint8_t kind;
    uint32_t data_length, rsrc_length;
    uint16_t folder_count, file_count;
  };
  const Row rows[] = {{"A.TXT", "Alpha", CAT_KIND_FILE, 1010, 1020, 0, 0},
                      {"B.TXT", "B.TXT", CAT_KIND_FILE, 1030, 1040, 0, 0},
                      {"SUB", "SUB", CAT_KIND_FOLDER, 0, 0, 7, 8}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.sname);
    CatalogRecord e;
    std::memset(&e, 0, sizeof e);
    ASSERT_EQ(cat_read_entry(row.sname, nullptr, &e), 0);
    EXPECT_STREQ(e.lname, row.lname);
    EXPECT_EQ(e.kind, row.kind);
    if (row.kind == CAT_KIND_FOLDER) {
      EXPECT_EQ(e.folder_count, row.folder_count);
      EXPECT_EQ(e.file_count, row.file_count);
    } else {
      EXPECT_EQ(e.data_length, row.data_length);
      EXPECT_EQ(e.rsrc_length, row.rsrc_length);
    }
    // Data byte 56 of a file without its resource file is cleared.
    BtRecord *rec = nullptr;
    ASSERT_EQ(cat_find_entry(row.sname, nullptr, &rec), 0);
    const auto *data = reinterpret_cast<const uint8_t *>(rec) + rec->data_offset;
    if (row.kind != CAT_KIND_FOLDER) {
      EXPECT_EQ(data[56], 0);
    }
    bt_release(g_catalog.file, rec);
  }
  cat_close();
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
}

TEST(DirCatalog, OnlyOneWalkAtATime) {
  CatalogShare share;
  build_docs(share);
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  static int nested_catalog, nested_table;
  nested_catalog = nested_table = -99;
  EXPECT_EQ(cat_walk(0,
                     [](int16_t *, CatalogRecord *) -> int16_t {
                       nested_catalog = cat_walk(0, dropping_visitor);
                       nested_table = ddt_walk(0, [](int16_t *, uint32_t) -> int16_t { return 0; });
                       return 1;
                     }),
            -1);
  EXPECT_EQ(nested_catalog, 2);
  EXPECT_EQ(nested_table, 2);
  // The slot is free again afterwards.
  reset_visitor();
  EXPECT_EQ(cat_walk(0, dropping_visitor), 0);
  EXPECT_EQ(g_seen.size(), 12u);
  cat_close();
  ddt_close();
}

TEST(DirCatalog, FailedCreationLeavesNoCatalogBehind) {
  for (int n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    CatalogShare share;
    share.make_dir("DOCS");
    ASSERT_EQ(ddt_open(2), 0);
    fs_seam_fail(FS_OP_WRITE, n, FS_ERR_GENERAL, false);
    const int r = cat_open("\\DOCS");
    fs_seam_reset();
    cat_close();
    ddt_close();
    EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
    if (r == 0) {
      EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
      break;
    }
    EXPECT_FALSE(share.exists("DOCS/FORKDIR.DBE"));
  }
}

TEST(DirCatalog, CloseAfterFailedOpenAndWithoutOpen) {
  CatalogShare share;
  cat_close();  // nothing open
  EXPECT_EQ(cat_walk(0, dropping_visitor), 6);
  ASSERT_EQ(ddt_open(2), 0);
  EXPECT_NE(cat_open("\\NOWHERE"), 0);
  cat_close();
  EXPECT_EQ(g_catalog.open, 0);
  EXPECT_EQ(g_catalog.dir_path[0], '\0');
  ddt_close();
}

}  // namespace

namespace {

TEST(DirCatalog, ParentCacheNeverOutlivesItsTable) {
  CatalogShare share;
  share.make_dir("A/B");
  share.make_dir("A/C");
  ASSERT_EQ(ddt_open(2), 0);
  uint32_t spare = 0;
  ASSERT_EQ(ddt_allocate_id(&spare), 0);  // 3
  ASSERT_EQ(ddt_allocate_id(&spare), 0);  // 4
  ASSERT_EQ(cat_open("\\A\\B"), 0);       // A 5, B 6
  EXPECT_EQ(g_catalog.header.parent_id, 5u);
  cat_close();
  ddt_close();
  // The table is replaced by a fresh one: C:\A is 3 there now.
  std::filesystem::remove(share.host("FORKDIR.DBD"));
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open("\\A\\C"), 0);
  const uint32_t parent = g_catalog.header.parent_id;
  const uint32_t dir = g_catalog.header.dir_id;
  cat_close();
  EXPECT_EQ(ddt_lookup_path(0, "C:\\A"), parent);
  DirPathInfo info{};
  ASSERT_EQ(ddt_resolve_path(dir, &info), 0);
  EXPECT_STREQ(info.path, "C:\\A\\C");
  EXPECT_EQ(info.parent_id, parent);
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
}

TEST(DirCatalog, OpeningAnotherCatalogClosesTheFirstWithItsCounts) {
  CatalogShare share;
  build_docs(share);
  share.make_dir("OTHER");
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  reset_visitor();
  g_drop = {"F03.TXT"};
  ASSERT_EQ(cat_walk(0, dropping_visitor), 0);
  ASSERT_EQ(cat_open("\\OTHER"), 0);  // without cat_close
  EXPECT_STREQ(g_catalog.dir_path, "C:\\OTHER");
  cat_close();
  ddt_close();
  const CatalogHeader h = stored_header(share, "DOCS/FORKDIR.DBE");
  EXPECT_EQ(h.file_count, 9);
  EXPECT_EQ(h.folder_count, 2);
  EXPECT_TRUE(share.exists("OTHER/FORKDIR.DBE"));
  EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
}

// A visitor may look names up in the catalog it walks (the update asks, for
// every vanished file, whether its resource-fork file is another entry's data
// file). A catalog of 80 files, deep enough for several levels and with
// collision lists (F01.TXT and F10.TXT hash alike), is walked by each index
// while the visitor looks up every name (and names that are not there) on
// every call, drops every third entry and rewrites every fifth: each entry is
// shown once, each lookup sees the catalog as the walk has left it so far,
// and the file stays sound.
std::vector<std::string> g_names;  // every name the catalog was built with
std::vector<std::string> g_gone;   // names dropped by the walk so far
std::string g_pending_drop;        // dropped on return from the last call
int g_wrong_answers = 0;

int16_t looking_up_visitor(int16_t *status, CatalogRecord *entry) {
  if (!g_pending_drop.empty()) g_gone.push_back(g_pending_drop);
  g_pending_drop.clear();
  g_seen.push_back(*entry);
  for (const std::string &n : g_names) {
    const bool gone = std::find(g_gone.begin(), g_gone.end(), n) != g_gone.end();
    if (cat_has_dos_name(n.c_str()) != (gone ? 0 : 1)) ++g_wrong_answers;
  }
  for (const char *absent : {"F0.TXT", "TXT.F01", "f01.txt", "F99.TXT", ""})
    if (cat_has_dos_name(absent) != 0) ++g_wrong_answers;
  const size_t k = g_seen.size();
  if (k % 3 == 0) {
    *status = -1;
    g_pending_drop = entry->sname;
  } else if (k % 5 == 0) {
    entry->data_length = 5000 + static_cast<uint32_t>(k);
    *status = 1;
  }
  return 0;
}

TEST(DirCatalog, VisitorMayLookNamesUpInTheCatalogItWalks) {
  static char names[80][10];
  g_names.clear();
  std::vector<CatalogFixtureEntry> entries;
  for (int i = 0; i < 80; ++i) {
    std::snprintf(names[i], sizeof names[i], "F%02d.TXT", i);
    g_names.push_back(names[i]);
    entries.push_back({CAT_KIND_FILE, names[i], nullptr, static_cast<uint32_t>(i), 0, nullptr});
  }
  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    CatalogShare share;
    share.make_dir("DOCS");
    ASSERT_EQ(catalog_build("\\DOCS", entries), 0);
    ASSERT_EQ(ddt_open(2), 0);
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    reset_visitor();
    g_gone.clear();
    g_pending_drop.clear();
    g_wrong_answers = 0;
    EXPECT_EQ(cat_walk(index, looking_up_visitor), 0);
    EXPECT_EQ(g_wrong_answers, 0);
    std::vector<std::string> seen;
    for (const CatalogRecord &e : g_seen) seen.push_back(e.sname);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, g_names);  // every entry once
    std::vector<std::pair<std::string, uint32_t>> expected;  // what must remain
    for (size_t k = 1; k <= g_seen.size(); ++k) {
      if (k % 3 == 0) continue;
      expected.emplace_back(g_seen[k - 1].sname, k % 5 == 0 ? 5000 + static_cast<uint32_t>(k)
                                                            : g_seen[k - 1].data_length);
    }
    cat_close();
    ddt_close();
    EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");

    ASSERT_EQ(ddt_open(2), 0);
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    reset_visitor();
    EXPECT_EQ(cat_walk(0, dropping_visitor), 0);
    std::vector<std::pair<std::string, uint32_t>> left;
    for (const CatalogRecord &e : g_seen) left.emplace_back(e.sname, e.data_length);
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(g_catalog.header.file_count, expected.size());
    cat_close();
    ddt_close();
  }
}


// A walk that drops a folder record and the drive table's loss of its
// identifier, with every changing step of the walk failing in turn: never
// a table entry left that no record names (no later walk would drop it);
// at worst the record stays while its identifier is gone, and the next walk
// drops it. One warning for any failure.
TEST(DirCatalog, DroppedFolderNeverLeavesItsTableEntryBehind) {
  long steps = 0;
  for (long n = 0; n == 0 || n <= steps; ++n) {
    SCOPED_TRACE(n);
    CatalogShare share;
    build_docs(share);
    ASSERT_EQ(ddt_open(2), 0);
    const uint32_t letters = ddt_lookup_path(0, "C:\\DOCS\\LETTERS");
    ASSERT_NE(letters, 0u);
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    fs_host_diagnostics_reset();
    fs_seam_reset();
    if (n > 0) fs_seam_fail_change(n, EIO);
    reset_visitor();
    g_drop = {"LETTERS", "F01.TXT"};
    testing::internal::CaptureStderr();
    const int r = cat_walk(0, dropping_visitor);
    const int closed = cat_close();
    ddt_close();
    const std::string err = testing::internal::GetCapturedStderr();
    if (n == 0) steps = fs_seam_steps(FS_OP_ANY);
    fs_seam_reset();
    if (r != 0 || closed != 0) {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }

    ASSERT_EQ(ddt_open(2), 0);
    DirPathInfo info{};
    const bool in_table = ddt_resolve_path(letters, &info) == 0;
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    CatalogRecord entry{};
    const bool in_catalog = cat_read_entry("LETTERS", nullptr, &entry) == 0;
    EXPECT_TRUE(in_catalog || !in_table) << "the table keeps the identifier of a dropped folder";
    // The next walk finds what is left.
    reset_visitor();
    g_drop = {"LETTERS", "F01.TXT"};
    EXPECT_EQ(cat_walk(0, dropping_visitor), 0);
    cat_close();
    EXPECT_NE(ddt_resolve_path(letters, &info), 0);
    ddt_close();
    EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
    EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
    const CatalogHeader h = stored_header(share, "DOCS/FORKDIR.DBE");
    EXPECT_EQ(h.file_count, 9);
    EXPECT_EQ(h.folder_count, 1);
    fs_host_diagnostics_reset();
  }
  EXPECT_GT(steps, 0);
}

}  // namespace
