// Single entries of a directory catalog, and the counts carried up from a
// subdirectory.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "support/catalog_fixture.h"

namespace {

CatalogRecord zeroed() {
  CatalogRecord r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// C: with \DOCS open as the catalog.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_.make_dir("DOCS/LETTERS");
    ASSERT_EQ(ddt_open(2), 0);
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    ASSERT_EQ(g_catalog.header.dir_id, 3u);
  }
  void TearDown() override {
    cat_close();
    ddt_close();
    EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
    EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
  }
  int add_file(const char *sname, const char *lname, uint32_t data_length = 0) {
    CatalogRecord e = zeroed();
    e.kind = CAT_KIND_FILE;
    e.data_length = data_length;
    return cat_add_entry(&e, sname, nullptr, lname);
  }
  CatalogShare share_;
};

TEST_F(EntryTest, FilesGetConsecutiveIdentifiersFromTheDriveCounter) {
  const uint32_t next = g_drive_table.next_id;
  CatalogRecord a = zeroed(), b = zeroed();
  a.kind = b.kind = CAT_KIND_FILE;
  a.node_id = b.node_id = 999;  // replaced
  ASSERT_EQ(cat_add_entry(&a, "A.TXT", nullptr, nullptr), 0);
  ASSERT_EQ(cat_add_entry(&b, "B.TXT", "", "Bee"), 0);
  EXPECT_EQ(a.node_id, next);
  EXPECT_EQ(b.node_id, next + 1);
  EXPECT_EQ(a.parent_id, 3u);
  EXPECT_EQ(g_drive_table.next_id, next + 2);
  EXPECT_EQ(g_catalog.header.file_count, 2);
  EXPECT_EQ(g_catalog.header.folder_count, 0);
  CatalogRecord r = zeroed();
  ASSERT_EQ(cat_read_entry("A.TXT", nullptr, &r), 0);
  EXPECT_STREQ(r.lname, "A.TXT");  // no Macintosh name: stored under the DOS name
  EXPECT_EQ(r.node_id, next);
  ASSERT_EQ(cat_read_entry("", "bee", &r), 0);
  EXPECT_STREQ(r.sname, "B.TXT");
  EXPECT_EQ(r.rsrc_sname[0], '\0');
}

TEST_F(EntryTest, FolderEntryTakesItsDirectoryIdentifier) {
  // New directory: registered under C:\DOCS.
  CatalogRecord f = zeroed();
  f.kind = CAT_KIND_FOLDER;
  std::memset(f.finder_info, 0xAB, sizeof f.finder_info);
  ASSERT_EQ(cat_add_entry(&f, "LETTERS", nullptr, "Letters"), 0);
  const uint32_t letters = f.node_id;
  EXPECT_EQ(ddt_lookup_path(0, "C:\\DOCS\\LETTERS"), letters);
  DirPathInfo info{};
  ASSERT_EQ(ddt_resolve_path(letters, &info), 0);
  EXPECT_EQ(info.parent_id, 3u);
  for (uint8_t byte : f.finder_info) EXPECT_EQ(byte, 0);
  EXPECT_EQ(g_catalog.header.folder_count, 1);

  // Directory already registered: its identifier is reused, nothing new taken.
  uint32_t old_id = 0;
  ASSERT_EQ(ddt_register_path(0, &old_id, "C:\\DOCS\\OLD"), 0);
  const uint32_t next = g_drive_table.next_id;
  CatalogRecord o = zeroed();
  o.kind = CAT_KIND_FOLDER;
  ASSERT_EQ(cat_add_entry(&o, "OLD", nullptr, nullptr), 0);
  EXPECT_EQ(o.node_id, old_id);
  EXPECT_EQ(g_drive_table.next_id, next);
  EXPECT_EQ(g_catalog.header.folder_count, 2);

  CatalogRecord r = zeroed();
  ASSERT_EQ(cat_read_entry("LETTERS", nullptr, &r), 0);
  EXPECT_EQ(r.node_id, letters);
  EXPECT_EQ(r.parent_id, 3u);
  for (uint8_t byte : r.finder_info) EXPECT_EQ(byte, 0);
}

TEST_F(EntryTest, DosNamesMatchExactlyMacintoshNamesInAnyCase) {
  ASSERT_EQ(add_file("README.TXT", "Read Me"), 0);
  ASSERT_EQ(add_file("NOTES", nullptr), 0);
  struct Row {
    const char *sname;
    const char *lname;
    int result;
    const char *found;
  };
  const Row rows[] = {
      {"README.TXT", nullptr, 0, "README.TXT"},
      {"readme.txt", nullptr, 6, nullptr},  // DOS names: case matters
      {"README.TX", nullptr, 6, nullptr},
      {"README.TXT", "nothing", 0, "README.TXT"},  // sname wins when given
      {"", "Read Me", 0, "README.TXT"},
      {nullptr, "READ ME", 0, "README.TXT"},  // Macintosh names: any case
      {"", "read me", 0, "README.TXT"},
      {"", "Read Me ", 6, nullptr},
      {"", "Read M", 6, nullptr},
      {"", "notes", 0, "NOTES"},       // lname defaulted to sname
      {"", "README.TXT", 6, nullptr},  // index 1 holds the Macintosh name
      {nullptr, nullptr, 2, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.sname ? row.sname : "(null)") + " / " +
                 (row.lname ? row.lname : "(null)"));
    CatalogRecord r = zeroed();
    EXPECT_EQ(cat_read_entry(row.sname, row.lname, &r), row.result);
    if (row.found) {
      EXPECT_STREQ(r.sname, row.found);
    }
  }
  // A key without its NUL, or of another length, finds nothing.
  BtRecord *rec = nullptr;
  EXPECT_EQ(bt_find(g_catalog.file, 0, "README.TXT", 10, &rec), 6);
  EXPECT_EQ(bt_find(g_catalog.file, 1, "Read Me", 7, &rec), 6);
  EXPECT_EQ(bt_find(g_catalog.file, 1, "Read Me\0\0", 9, &rec), 6);
}

TEST_F(EntryTest, UpdateChangesOnlyTheMaskedFieldsOfTheGivenKind) {
  CatalogRecord e = zeroed();
  e.kind = CAT_KIND_FILE;
  e.attributes = 1;
  e.create_date = 100;
  e.modify_date = 200;
  e.data_length = 300;
  e.rsrc_length = 400;
  std::memcpy(e.finder_info, "TEXTQRNC", 8);
  ASSERT_EQ(cat_add_entry(&e, "A.TXT", nullptr, "Alpha"), 0);
  const uint32_t id = e.node_id;

  struct Row {
    const char *what;
    uint16_t mask;
    uint8_t kind;  // kind given in the changes
    uint8_t want_kind;
    uint32_t want_data, want_rsrc;
    const char *want_rsrc_name;  // read back only when want_kind has bit 4
    int32_t want_modify;
  };
  const Row rows[] = {
      {"counts on a file: nothing", CAT_SET_COUNTS, CAT_KIND_FILE, 2, 300, 400, "", 200},
      {"lengths with folder kind: ignored", CAT_SET_DATA_LENGTH | CAT_SET_RSRC_LENGTH,
       CAT_KIND_FOLDER, 2, 300, 400, "", 200},
      {"lengths", CAT_SET_DATA_LENGTH | CAT_SET_RSRC_LENGTH, CAT_KIND_FILE, 2, 5, 6, "", 200},
      {"resource name without kind", CAT_SET_RSRC_NAME, CAT_KIND_FILE, 2, 5, 6, "", 200},
      {"kind and resource name", CAT_SET_KIND | CAT_SET_RSRC_NAME | CAT_SET_MODIFY_DATE,
       CAT_KIND_FILE | CAT_KIND_RSRC_FILE, 6, 5, 6, "A.RSC", 999},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    CatalogRecord c = zeroed();
    c.field_mask = row.mask;
    c.kind = row.kind;
    c.data_length = 5;
    c.rsrc_length = 6;
    c.folder_count = 77;
    c.file_count = 88;
    c.modify_date = 999;
    std::snprintf(c.rsrc_sname, sizeof c.rsrc_sname, "%s", "A.RSC");
    ASSERT_EQ(cat_update_entry("A.TXT", nullptr, &c), 0);
    CatalogRecord r = zeroed();
    ASSERT_EQ(cat_read_entry("", "alpha", &r), 0);
    EXPECT_EQ(r.kind, row.want_kind);
    EXPECT_EQ(r.data_length, row.want_data);
    EXPECT_EQ(r.rsrc_length, row.want_rsrc);
    EXPECT_STREQ(r.rsrc_sname, row.want_rsrc_name);
    EXPECT_EQ(r.modify_date, row.want_modify);
    EXPECT_EQ(r.create_date, 100);
    EXPECT_EQ(r.attributes, 1);
    EXPECT_EQ(r.node_id, id);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.finder_info), 8), "TEXTQRNC");
  }
  EXPECT_EQ(g_catalog.header.file_count, 1);  // updates do not count
  CatalogRecord c = zeroed();
  EXPECT_EQ(cat_update_entry("B.TXT", nullptr, &c), 6);
}

TEST_F(EntryTest, LongNamesAreCutToTheirFields) {
  const std::string long_dos(40, 'D');
  const std::string long_mac(80, 'm');
  CatalogRecord e = zeroed();
  e.kind = CAT_KIND_FILE | CAT_KIND_RSRC_FILE;
  ASSERT_EQ(cat_add_entry(&e, long_dos.c_str(), long_dos.c_str(), long_mac.c_str()), 0);
  CatalogRecord r = zeroed();
  ASSERT_EQ(cat_read_entry(long_dos.c_str(), nullptr, &r), 0);
  EXPECT_EQ(std::string(r.sname), long_dos.substr(0, 13));
  EXPECT_EQ(std::string(r.lname), long_mac.substr(0, 33));
  EXPECT_EQ(std::string(r.rsrc_sname), long_dos.substr(0, 13));
  ASSERT_EQ(cat_read_entry(nullptr, long_mac.c_str(), &r), 0);
  // A caller's record whose name fields lack their NUL is stored bounded.
  CatalogRecord raw = zeroed();
  raw.kind = CAT_KIND_FILE;
  std::memset(raw.sname, 'S', sizeof raw.sname);
  std::memset(raw.lname, 'L', sizeof raw.lname);
  ASSERT_EQ(cat_insert_entry(&raw), 0);
  ASSERT_EQ(cat_read_entry(std::string(13, 'S').c_str(), nullptr, &r), 0);
  EXPECT_EQ(std::string(r.lname), std::string(33, 'L'));
  // A folder with a long name registers a bounded directory name.
  CatalogRecord f = zeroed();
  f.kind = CAT_KIND_FOLDER;
  ASSERT_EQ(cat_add_entry(&f, long_dos.c_str(), nullptr, nullptr), 0);
  char path[DDT_PATH_SIZE];
  ASSERT_EQ(ddt_path_of(f.node_id, path), 0);
  EXPECT_EQ(std::string(path), "C:\\DOCS\\" + long_dos.substr(0, 13));
}

TEST_F(EntryTest, FolderNamesThatAreNotPlainNamesRegisterNothing) {
  const uint32_t next = g_drive_table.next_id;
  for (const char *name : {"", ".", "..", "..\\X", "A\\B", "C:X", "A/B"}) {
    SCOPED_TRACE(name);
    CatalogRecord f = zeroed();
    f.kind = CAT_KIND_FOLDER;
    EXPECT_EQ(cat_add_entry(&f, name, nullptr, "Folder"), 2);
  }
  EXPECT_EQ(g_drive_table.next_id, next);
  EXPECT_EQ(g_catalog.header.folder_count, 0);
  EXPECT_EQ(ddt_lookup_path(0, "C:\\DOCS\\X"), 0u);
  CatalogRecord r = zeroed();
  EXPECT_EQ(cat_read_entry("", "folder", &r), 6);
}

TEST_F(EntryTest, AdditionFailsWhenNoIdentifierCanBeHad) {
  // Exhausted counter: nothing is added, no count changes.
  g_drive_table.next_id = 0x80000000u;
  CatalogRecord e = zeroed();
  e.kind = CAT_KIND_FILE;
  EXPECT_EQ(cat_add_entry(&e, "A.TXT", nullptr, nullptr), 8);
  e.kind = CAT_KIND_FOLDER;
  EXPECT_EQ(cat_add_entry(&e, "NEWDIR", nullptr, nullptr), 8);
  EXPECT_EQ(g_catalog.header.file_count, 0);
  EXPECT_EQ(g_catalog.header.folder_count, 0);
  CatalogRecord r = zeroed();
  EXPECT_EQ(cat_read_entry("A.TXT", nullptr, &r), 6);
  g_drive_table.next_id = 4;
  g_drive_table.next_id_dirty = 0;
}

class CountsTest : public ::testing::Test {
 protected:
  CatalogShare share_;
};

TEST_F(CountsTest, SubdirCountsGoIntoTheParentsCatalog) {
  share_.make_dir("DOCS/LETTERS");
  ASSERT_EQ(catalog_build("\\DOCS", {{CAT_KIND_FOLDER, "LETTERS", nullptr, 0, 0, nullptr},
                                     {CAT_KIND_FILE, "A.TXT", nullptr, 1, 0, nullptr}}),
            0);
  ASSERT_EQ(catalog_build("\\DOCS\\LETTERS", {{CAT_KIND_FILE, "X.TXT", nullptr, 1, 0, nullptr},
                                              {CAT_KIND_FILE, "Y.TXT", nullptr, 1, 0, nullptr},
                                              {CAT_KIND_FOLDER, "Z", nullptr, 0, 0, nullptr}}),
            0);
  ASSERT_EQ(ddt_open(2), 0);
  share_.chdir("\\DOCS\\LETTERS");
  uint16_t files = 0xFFFF, folders = 0xFFFF;
  ASSERT_EQ(cat_read_dir_counts(&files, &folders), 0);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(folders, 1);
  share_.chdir("\\DOCS");
  ASSERT_EQ(cat_set_subdir_counts("LETTERS", files, folders), 0);
  EXPECT_EQ(g_catalog.open, 0);  // closed again
  ASSERT_EQ(cat_open("\\DOCS"), 0);
  CatalogRecord r = zeroed();
  ASSERT_EQ(cat_read_entry("LETTERS", nullptr, &r), 0);
  EXPECT_EQ(r.file_count, 2);
  EXPECT_EQ(r.folder_count, 1);
  EXPECT_EQ(g_catalog.header.file_count, 1);
  EXPECT_EQ(g_catalog.header.folder_count, 1);
  cat_close();
  // A name that is not there: 6, nothing changed.
  EXPECT_EQ(cat_set_subdir_counts("OTHER", 5, 5), 6);
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
}

TEST_F(CountsTest, MissingCatalogs) {
  share_.make_dir("EMPTY");
  share_.make_dir("BARE");
  ASSERT_EQ(ddt_open(2), 0);
  // Reading counts creates nothing and leaves the counts alone.
  share_.chdir("\\BARE");
  uint16_t files = 41, folders = 42;
  EXPECT_EQ(cat_read_dir_counts(&files, &folders), 6);
  EXPECT_EQ(files, 41);
  EXPECT_EQ(folders, 42);
  EXPECT_FALSE(share_.exists("BARE/FORKDIR.DBE"));
  // Setting counts creates an empty catalog, then misses the entry.
  share_.chdir("\\EMPTY");
  EXPECT_EQ(cat_set_subdir_counts("SUB", 1, 2), 6);
  ASSERT_TRUE(share_.exists("EMPTY/FORKDIR.DBE"));
  EXPECT_EQ(cat_read_dir_counts(&files, &folders), 0);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(folders, 0);
  // In the root.
  share_.chdir("\\");
  EXPECT_EQ(cat_read_dir_counts(&files, &folders), 6);
  EXPECT_FALSE(share_.exists("FORKDIR.DBE"));
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\EMPTY\\FORKDIR.DBE"), "");
}

}  // namespace

// cat_has_dos_name: an exact lookup of the DOS name that answers 1 ("maybe")
// whenever it cannot tell, so that a caller about to delete a file keeps it.
TEST_F(EntryTest, DosNameLookupIsExactAndSaysMaybeWhenItCannotTell) {
  ASSERT_EQ(add_file("README.TXT", "Read Me"), 0);
  ASSERT_EQ(add_file("NOTES", "Notes"), 0);
  struct Row {
    const char *name;
    int result;
  };
  const Row rows[] = {
      {"README.TXT", 1},
      {"NOTES", 1},
      {"readme.txt", 0},  // exact: DOS names are stored as DOS returns them
      {"Read Me", 0},     // a Macintosh name is not a DOS name
      {"SETON", 0},       // same primary hash as NOTES, another name
      {"README.TX", 0},
      {"", 0},
      {"ABCDEFGHIJKLMN", 1},  // longer than any DOS name field: cannot tell
      {nullptr, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name ? row.name : "(null)");
    EXPECT_EQ(cat_has_dos_name(row.name), row.result);
  }
  // A lookup that cannot read the record its hash leads to cannot tell.
  fs_seam_fail(FS_OP_READ, 1, FS_ERR_GENERAL, true);
  EXPECT_EQ(cat_has_dos_name("SETON"), 1);
  fs_seam_reset();
  EXPECT_EQ(cat_has_dos_name("SETON"), 0);
  // Without an open catalog it cannot tell either.
  cat_close();
  EXPECT_EQ(cat_has_dos_name("ZZZ"), 1);
  ASSERT_EQ(cat_open("\\DOCS"), 0);
}

namespace {

uint16_t stored_file_count(const CatalogShare &share) {
  const std::vector<uint8_t> b = share.read("DOCS/FORKDIR.DBE");
  return b.size() > 274 ? static_cast<uint16_t>(b[272] | b[273] << 8) : 0xFFFF;
}

TEST(EntryFaults, FailedReadsChangeNoCountsAndLoseNothing) {
  // Each read of an addition and of an update fails in turn: the operation
  // either succeeds or reports the failure; a failed addition is not
  // counted, and no other entry is lost. (The engine does not undo the index
  // entries of a failed insertion, so the file is checked only when both
  // operations succeeded.)
  for (int n = 1; n < 60; ++n) {
    SCOPED_TRACE(n);
    CatalogShare share;
    share.make_dir("DOCS");
    ASSERT_EQ(catalog_build("\\DOCS", {{CAT_KIND_FILE, "A.TXT", nullptr, 1, 0, nullptr},
                                       {CAT_KIND_FILE, "B.TXT", nullptr, 2, 0, nullptr},
                                       {CAT_KIND_FOLDER, "SUB", nullptr, 0, 0, nullptr}}),
              0);
    ASSERT_EQ(ddt_open(2), 0);
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    const long reads_before = fs_seam_calls(FS_OP_READ);
    fs_seam_fail(FS_OP_READ, n, FS_ERR_GENERAL, false);
    CatalogRecord e = zeroed();
    e.kind = CAT_KIND_FILE;
    const int added = cat_add_entry(&e, "C.TXT", nullptr, nullptr);
    CatalogRecord c = zeroed();
    c.kind = CAT_KIND_FILE;
    c.field_mask = CAT_SET_DATA_LENGTH;
    c.data_length = 99;
    const int updated = cat_update_entry("A.TXT", nullptr, &c);
    const bool fired = fs_seam_calls(FS_OP_READ) - reads_before >= n;
    fs_seam_reset();
    EXPECT_TRUE(added == 0 || added == BT_EREAD) << added;
    EXPECT_TRUE(updated == 0 || updated == BT_EREAD) << updated;
    EXPECT_EQ(g_catalog.header.file_count, added == 0 ? 3 : 2);
    CatalogRecord r = zeroed();
    if (added == 0) {
      EXPECT_EQ(cat_read_entry("C.TXT", nullptr, &r), 0);
    }
    ASSERT_EQ(cat_read_entry("A.TXT", nullptr, &r), 0);
    if (updated == 0) {
      EXPECT_EQ(r.data_length, 99u);
    }
    EXPECT_EQ(cat_read_entry("B.TXT", nullptr, &r), 0);
    EXPECT_EQ(cat_read_entry("SUB", nullptr, &r), 0);
    cat_close();
    ddt_close();
    EXPECT_EQ(stored_file_count(share), added == 0 ? 3 : 2);
    if (added == 0 && updated == 0) {
      EXPECT_EQ(catalog_check_file("C:\\DOCS\\FORKDIR.DBE"), "");
    }
    if (!fired) break;  // the whole sequence ran without meeting the fault
  }
}

}  // namespace
