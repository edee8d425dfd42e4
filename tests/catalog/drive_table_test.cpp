// The drive directory table: identifiers, paths, and damaged tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "support/catalog_fixture.h"

namespace {

constexpr const char *kTable = "C:\\FORKDIR.DBD";

void *test_alloc(unsigned size, BTreeFile *) {
  return std::calloc(1, size ? size : 1);
}
void test_release(void *p, BTreeFile *) {
  std::free(p);
}
const BtAllocHooks kHooks = {test_alloc, test_release};

uint32_t stored_next_id(const CatalogShare &share) {
  const std::vector<uint8_t> bytes = share.read("FORKDIR.DBD");
  EXPECT_GE(bytes.size(), 132u);
  if (bytes.size() < 132) return 0;
  return bytes[128] | bytes[129] << 8 | bytes[130] << 16 | static_cast<uint32_t>(bytes[131]) << 24;
}

// Writes a raw record into a table that is not open, keys given whole.
void insert_raw(uint32_t dir_id, uint32_t parent_id, const char *name) {
  BTreeFile *f = nullptr;
  int32_t uv = 0;
  ASSERT_EQ(bt_open(&f, kTable, &uv, 1, &kHooks), 0);
  const uint8_t zero[2] = {};
  BtRecord *rec = bt_record_new(f, zero, 2, 22);
  ASSERT_NE(rec, nullptr);
  DirNameKey key;
  std::memset(&key, 0, sizeof key);
  key.parent_id = parent_id;
  std::memcpy(key.name, name, std::min(std::strlen(name), sizeof key.name));  // may fill it
  ASSERT_EQ(bt_record_add_key(f, rec, &dir_id, 4), 0);
  ASSERT_EQ(bt_record_add_key(f, rec, &key, sizeof key), 0);
  ASSERT_EQ(bt_insert(f, rec), 0);
  bt_release(f, rec);
  bt_close(f);
}

void set_stored_next_id(CatalogShare &share, uint32_t value) {
  std::vector<uint8_t> bytes = share.read("FORKDIR.DBD");
  ASSERT_GE(bytes.size(), 132u);
  for (int i = 0; i < 4; ++i) bytes[128 + i] = static_cast<uint8_t>(value >> (8 * i));
  share.write("FORKDIR.DBD", bytes);
}

TEST(DriveTable, FreshDriveHandsOutThreeUpwardAndWritesTheCounterThrough) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  EXPECT_STREQ(g_drive_table.path, kTable);
  ASSERT_TRUE(share.exists("FORKDIR.DBD"));
  const std::vector<uint8_t> fresh = share.read("FORKDIR.DBD");
  ASSERT_EQ(fresh.size(), 320u);  // page 64, 2 indexes
  // B-tree header and index descriptors: version 2, page 64, half capacity
  // 3, 2 indexes, flags 1, user value 1, free list at 64, user area at 128
  // of 4 bytes; index 0 at 192 hashed WORD32/SUM, index 1 at 256 hashed
  // SUM/SHIFT_XOR, both compared as bytes (kind 1).
  const std::vector<uint8_t> header = {
      0x02, 0x00, 0x40, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x04, 0x00, 0xC0, 0x00, 0x00, 0x00,
      0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00,
      0x01, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(fresh.begin(), fresh.begin() + 44), header);
  EXPECT_EQ(stored_next_id(share), 3u);

  // Directory, file, directory: one counter, each value written at once.
  uint32_t id = 0;
  ASSERT_EQ(ddt_register_path(0, &id, "C:\\DOCS"), 0);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(stored_next_id(share), 4u);
  uint32_t file_id = 0;
  ASSERT_EQ(ddt_allocate_id(&file_id), 0);
  EXPECT_EQ(file_id, 4u);
  EXPECT_EQ(stored_next_id(share), 5u);
  EXPECT_EQ(ddt_lookup_path(0, "C:\\DOCS"), 3u);
  EXPECT_EQ(ddt_lookup_path(0, "C:\\"), 2u);
  ddt_close();
  EXPECT_EQ(g_drive_table.open, 0);
  EXPECT_EQ(catalog_check_file(kTable), "");

  // Reopened, the counter goes on where it stopped.
  ASSERT_EQ(ddt_open(2), 0);
  EXPECT_EQ(g_drive_table.next_id, 5u);
}

TEST(DriveTable, RecordOfCDocsHasTheDocumentedBytes) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  uint32_t id = 0;
  ASSERT_EQ(ddt_register_path(0, &id, "C:\\DOCS"), 0);
  ASSERT_EQ(id, 3u);
  BtRecord *rec = nullptr;
  const uint32_t key = 3;
  ASSERT_EQ(bt_find(g_drive_table.file, DDT_INDEX_ID, &key, 4, &rec), 0);
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x0E, 0x00, 0x02, 0x00,              // kind, reserved, data at 14, 2 bytes
      0x10, 0x00, 0x04, 0x00, 0x14, 0x00, 0x12, 0x00,  // key slots: 16/4, 20/18
      0x00, 0x00,                                      // data
      0x03, 0x00, 0x00, 0x00,                          // dir_id
      0x02, 0x00, 0x00, 0x00, 'D',  'O',  'C',  'S',  0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(expected.size(), 38u);
  EXPECT_EQ(
      std::vector<uint8_t>(reinterpret_cast<uint8_t *>(rec), reinterpret_cast<uint8_t *>(rec) + 38),
      expected);
  bt_release(g_drive_table.file, rec);
  // The whole 18-byte key counts: bytes after the name's NUL must be zero.
  DirNameKey key1;
  std::memset(&key1, 0, sizeof key1);
  key1.parent_id = 2;
  std::memcpy(key1.name, "DOCS", 4);
  rec = nullptr;
  ASSERT_EQ(bt_find(g_drive_table.file, DDT_INDEX_NAME, &key1, sizeof key1, &rec), 0);
  bt_release(g_drive_table.file, rec);
  key1.name[10] = 'X';
  EXPECT_EQ(bt_find(g_drive_table.file, DDT_INDEX_NAME, &key1, sizeof key1, &rec), 6);
  ddt_close();
  EXPECT_EQ(catalog_check_file(kTable), "");
}

TEST(DriveTable, LookupRegistersTheParentsButNeverThePathItself) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  EXPECT_EQ(ddt_lookup_path(0, "C:\\A\\B\\C"), 0u);
  struct Row {
    const char *path;
    uint32_t id;
    uint32_t parent;
  };
  const Row rows[] = {{"C:\\A", 3, 2}, {"C:\\A\\B", 4, 3}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(ddt_lookup_path(0, row.path), row.id);
    DirPathInfo info{};
    ASSERT_EQ(ddt_resolve_path(row.id, &info), 0);
    EXPECT_STREQ(info.path, row.path);
    EXPECT_EQ(info.parent_id, row.parent);
  }
  EXPECT_EQ(g_drive_table.next_id, 5u);  // nothing for C:\A\B\C itself
  EXPECT_EQ(ddt_lookup_path(0, "C:\\A\\B\\C"), 0u);
  EXPECT_EQ(g_drive_table.next_id, 5u);  // and a second lookup adds nothing

  uint32_t id = 0;
  ASSERT_EQ(ddt_register_path(0, &id, "C:\\A\\B\\C"), 0);
  EXPECT_EQ(id, 5u);
  char path[DDT_PATH_SIZE];
  ASSERT_EQ(ddt_path_of(5, path), 0);
  EXPECT_STREQ(path, "C:\\A\\B\\C");
  // An explicit parent identifier is used as given.
  EXPECT_EQ(ddt_lookup_path(4, "C:\\A\\B\\C"), 5u);
  EXPECT_EQ(ddt_lookup_path(3, "C:\\A\\B\\C"), 0u);
  ddt_close();
  EXPECT_EQ(catalog_check_file(kTable), "");
}

TEST(DriveTable, ResolveAndDeleteTestTheRangeAgainstNextId) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  uint32_t id = 0;
  ASSERT_EQ(ddt_register_path(0, &id, "C:\\A"), 0);
  id = 0;
  ASSERT_EQ(ddt_register_path(0, &id, "C:\\A\\B"), 0);
  ASSERT_EQ(g_drive_table.next_id, 5u);

  struct Row {
    uint32_t id;
    int resolve;
    const char *path;
    uint32_t parent;
  };
  const Row rows[] = {
      {2, 0, "C:\\", 1},   // the root has no record
      {1, 6, nullptr, 0},  // nor has its parent
      {0, 6, nullptr, 0},
      {3, 0, "C:\\A", 2},
      {4, 0, "C:\\A\\B", 3},
      {5, 6, nullptr, 0},  // equal to next_id: passes the range test, not found
      {6, 6, nullptr, 0},  // above next_id
      {0x90000000u, 6, nullptr, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.id);
    DirPathInfo info{};
    EXPECT_EQ(ddt_resolve_path(row.id, &info), row.resolve);
    if (row.path != nullptr) {
      EXPECT_STREQ(info.path, row.path);
      EXPECT_EQ(info.parent_id, row.parent);
    }
  }

  const struct {
    uint32_t id;
    int result;
  } deletes[] = {{6, 6}, {5, 6}, {2, 2}, {1, 6}, {3, 0}, {3, 6}};
  for (const auto &d : deletes) {
    SCOPED_TRACE(d.id);
    EXPECT_EQ(ddt_delete_id(d.id), d.result);
  }
  // C:\A\B stays, but no longer resolves without its parent.
  char path[DDT_PATH_SIZE] = "untouched";
  EXPECT_EQ(ddt_path_of(4, path), 6);
  EXPECT_STREQ(path, "untouched");
  EXPECT_EQ(ddt_lookup_path(3, "C:\\A\\B"), 4u);
  ddt_close();
  EXPECT_EQ(catalog_check_file(kTable), "");
}

TEST(DriveTable, ForeignUserValueGives15FromOpenAndFromEveryLaterUse) {
  CatalogShare share;
  {
    BTreeFile *f = nullptr;
    const int16_t hashes[4] = {4, 1, 1, 2};
    const int16_t compares[2] = {1, 1};
    ASSERT_EQ(bt_create(&f, kTable, &kHooks, 2, 64, 4, 1, 7, hashes, compares), 0);
    const uint8_t area[4] = {3, 0, 0, 0};
    ASSERT_EQ(bt_write_user_area(f, area, 4), 0);
    bt_close(f);
  }
  const std::vector<uint8_t> before = share.read("FORKDIR.DBD");
  EXPECT_EQ(ddt_open(2), 15);
  EXPECT_EQ(ddt_ensure_open(), 15);
  uint32_t id = 0;
  EXPECT_EQ(ddt_allocate_id(&id), 15);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(ddt_register_path(0, &id, "C:\\A"), 15);
  EXPECT_EQ(ddt_lookup_path(0, "C:\\A\\B"), 0u);
  EXPECT_EQ(ddt_delete_id(0), 15);
  DirPathInfo info{};
  EXPECT_EQ(ddt_resolve_path(0, &info), 15);
  EXPECT_EQ(ddt_walk(0, [](int16_t *, uint32_t) -> int16_t { return 0; }), 15);
  ddt_close();
  EXPECT_EQ(share.read("FORKDIR.DBD"), before);
}

TEST(DriveTable, ExhaustedCounterGives8AndHandsOutNothing) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  ddt_close();
  ddt_open(2);
  uint32_t dir = 0;
  ASSERT_EQ(ddt_register_path(0, &dir, "C:\\OLD"), 0);
  ddt_close();
  set_stored_next_id(share, 0x7FFFFFFFu);
  ASSERT_EQ(ddt_open(2), 0);
  uint32_t id = 0;
  ASSERT_EQ(ddt_allocate_id(&id), 0);
  EXPECT_EQ(id, 0x7FFFFFFFu);
  id = 0;
  EXPECT_EQ(ddt_allocate_id(&id), 8);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(ddt_register_path(0, &id, "C:\\A"), 8);
  EXPECT_EQ(ddt_lookup_path(0, "C:\\A"), 0u);
  // What the table holds can still be resolved and deleted.
  char path[DDT_PATH_SIZE];
  EXPECT_EQ(ddt_path_of(dir, path), 0);
  EXPECT_STREQ(path, "C:\\OLD");
  EXPECT_EQ(ddt_path_of(0x80000005u, path), 6);
  EXPECT_EQ(ddt_delete_id(dir), 0);
  ddt_close();
  EXPECT_EQ(stored_next_id(share), 0x80000000u);
  EXPECT_EQ(catalog_check_file(kTable), "");
}

TEST(DriveTable, DamagedCounterNeverHandsOutTheReservedIdentifiers) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  ddt_close();
  set_stored_next_id(share, 0);
  ASSERT_EQ(ddt_open(2), 0);
  uint32_t id = 0;
  ASSERT_EQ(ddt_allocate_id(&id), 0);
  EXPECT_EQ(id, 3u);
  ddt_close();
  EXPECT_EQ(stored_next_id(share), 4u);
  EXPECT_EQ(catalog_check_file(kTable), "");
}

TEST(DriveTable, LoopingOrTooDeepParentChainIsAnErrorNotARecursion) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  ddt_close();
  set_stored_next_id(share, 100);
  insert_raw(10, 11, "X");  // 10 -> 11 -> 10 ...
  insert_raw(11, 10, "Y");
  insert_raw(12, 12, "SELF");
  // A chain of 40 levels: 20 -> 21 -> ... -> 59 -> root.
  for (uint32_t i = 20; i < 60; ++i) insert_raw(i, i == 59 ? 2 : i + 1, "D");
  insert_raw(70, 2, "..");
  insert_raw(71, 2, "A\\B");
  insert_raw(72, 2, "ABCDEFGHIJKLMN");  // fills the field without a NUL
  ASSERT_EQ(ddt_open(2), 0);
  struct Row {
    uint32_t id;
    bool ok;
    const char *path;
  };
  const Row rows[] = {{10, false, nullptr}, {12, false, nullptr},
                      {20, false, nullptr}, {59, true, "C:\\D"},
                      {30, true, nullptr},  {70, false, nullptr},
                      {71, false, nullptr}, {72, true, "C:\\ABCDEFGHIJKLM"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.id);
    char path[DDT_PATH_SIZE] = {};
    const int r = ddt_path_of(row.id, path);
    if (row.ok) {
      EXPECT_EQ(r, 0);
      if (row.path) {
        EXPECT_STREQ(path, row.path);
      }
      EXPECT_LT(std::strlen(path), sizeof path);
    } else {
      EXPECT_NE(r, 0);
    }
  }
  ddt_close();
  EXPECT_EQ(catalog_check_file(kTable), "");
}

TEST(DriveTable, WalkVisitsEveryIdentifierAndActsOnTheActionWord) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  const char *paths[] = {"C:\\A", "C:\\B", "C:\\A\\C", "C:\\D"};
  for (const char *p : paths) {
    uint32_t id = 0;
    ASSERT_EQ(ddt_register_path(0, &id, p), 0);
  }
  static std::vector<uint32_t> seen;
  seen.clear();
  EXPECT_EQ(ddt_walk(0,
                     [](int16_t *status, uint32_t id) -> int16_t {
                       EXPECT_EQ(*status, 0);
                       seen.push_back(id);
                       *status = id == 4 ? -1 : 0;  // drop C:\B
                       return 0;
                     }),
            0);
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 4, 5, 6}));  // index 0: by identifier
  EXPECT_EQ(ddt_lookup_path(0, "C:\\B"), 0u);
  seen.clear();
  EXPECT_EQ(ddt_walk(1,
                     [](int16_t *, uint32_t id) -> int16_t {
                       seen.push_back(id);
                       return seen.size() == 2 ? 1 : 0;
                     }),
            -1);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(ddt_walk(2, [](int16_t *, uint32_t) -> int16_t { return 0; }), 2);

  // With a context: the caller's own list, and a nested walk is still refused.
  struct Context {
    std::vector<uint32_t> ids;
    int nested = 0;
  } context;
  EXPECT_EQ(ddt_walk_with(
                0,
                [](void *c, int16_t *status, uint32_t id) -> int16_t {
                  auto *ctx = static_cast<Context *>(c);
                  EXPECT_EQ(*status, 0);
                  ctx->ids.push_back(id);
                  ctx->nested = ddt_walk_with(0, [](void *, int16_t *, uint32_t) -> int16_t { return 0; }, nullptr);
                  return 0;
                },
                &context),
            0);
  EXPECT_EQ(context.ids, (std::vector<uint32_t>{3, 5, 6}));
  EXPECT_EQ(context.nested, 2);
  EXPECT_EQ(ddt_walk_with(0, nullptr, &context), 2);
  ddt_close();
  EXPECT_EQ(catalog_check_file(kTable), "");
}

TEST(DriveTable, FailedCreationLeavesNoTableBehind) {
  // Fail each write of the creation in turn: either the table is made
  // whole, or the open fails and no file is left.
  for (int n = 1; n < 30; ++n) {
    SCOPED_TRACE(n);
    CatalogShare share;
    fs_seam_fail(FS_OP_WRITE, n, FS_ERR_GENERAL, false);
    const int r = ddt_open(2);
    fs_seam_reset();
    ddt_close();
    if (r == 0) {
      EXPECT_EQ(stored_next_id(share), 3u);
      EXPECT_EQ(catalog_check_file(kTable), "");
      break;
    }
    EXPECT_FALSE(share.exists("FORKDIR.DBD"));
  }
}

TEST(DriveTable, TableThatOpensOnlyLaterTakesItsCounterFromTheFile) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  uint32_t id = 0;
  ASSERT_EQ(ddt_register_path(0, &id, "C:\\A"), 0);
  ddt_close();
  // The first open fails (and is not waited for); the next use opens it.
  const int wait = g_ddt_busy_wait_ms;
  g_ddt_busy_wait_ms = 0;
  fs_seam_fail(FS_OP_OPEN, 1, FS_ERR_SHARING, false);
  EXPECT_EQ(ddt_open(2), 5);
  fs_seam_reset();
  g_ddt_busy_wait_ms = wait;
  id = 0;
  ASSERT_EQ(ddt_allocate_id(&id), 0);
  EXPECT_EQ(id, 4u);
  ddt_close();
  EXPECT_EQ(stored_next_id(share), 5u);
  EXPECT_EQ(catalog_check_file(kTable), "");
}

}  // namespace

namespace {

// Another run holds the table: the open waits a bounded time, then gives up
// with one warning; a directory without a catalog gets none (never one with
// identifier 0), and the table is left as it was.
TEST(DriveTable, HeldByAnotherRunIsWaitedForThenTheDirectoryIsLeft) {
  CatalogShare share;
  share.make_dir("NEW");
  ASSERT_EQ(ddt_open(2), 0);
  ddt_close();
  const std::vector<uint8_t> table = share.read("FORKDIR.DBD");
  // The other run: an open that denies writing, as the engine's does.
  const int held = fs_open("C:\\FORKDIR.DBD", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  ASSERT_GE(held, 0);
  const int wait = g_ddt_busy_wait_ms;
  g_ddt_busy_wait_ms = 200;
  fs_host_diagnostics_reset();
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ddt_open(2), BT_EACCESS);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_NE(cat_open("\\NEW"), 0);
  cat_close();
  const std::string err = testing::internal::GetCapturedStderr();
  g_ddt_busy_wait_ms = wait;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(err, "dirmend: C:\\FORKDIR.DBD: held by another run; directories that need it are left\n");
  EXPECT_EQ(fs_host_problem_level(), FS_PROBLEM_UNSAFE);
  EXPECT_FALSE(share.exists("NEW/FORKDIR.DBE"));
  fs_close(held);
  ddt_close();
  EXPECT_EQ(share.read("FORKDIR.DBD"), table);
  fs_host_diagnostics_reset();
}

}  // namespace

namespace {

// A new directory's identifier and its record are one change of the table:
// with any changing step of the registration failing, either both are stored
// or neither is (the counter as before, the path unknown, no identifier
// given out), with one warning; the next run then registers the path with
// the identifier it would have had.
TEST(DriveTable, NewIdentifierAndItsRecordAreOneChange) {
  long steps = 0;
  {
    CatalogShare share;
    ASSERT_EQ(ddt_open(2), 0);
    fs_seam_reset();
    uint32_t id = 0;
    ASSERT_EQ(ddt_register_path(0, &id, "C:\\DOCS"), 0);
    steps = fs_seam_steps(FS_OP_ANY);
    ddt_close();
  }
  ASSERT_GT(steps, 0);
  for (long n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    CatalogShare share;
    ASSERT_EQ(ddt_open(2), 0);
    fs_host_diagnostics_reset();
    fs_seam_reset();
    fs_seam_fail_change(n, EIO);
    testing::internal::CaptureStderr();
    uint32_t id = 0;
    const int r = ddt_register_path(0, &id, "C:\\DOCS");
    const std::string err = testing::internal::GetCapturedStderr();
    fs_seam_reset();
    const uint32_t found = ddt_lookup_path(0, "C:\\DOCS");
    ddt_close();
    if (r == 0) {
      // Made, and said to be made.
      EXPECT_EQ(id, 3u);
      EXPECT_EQ(found, 3u);
      EXPECT_EQ(stored_next_id(share), 4u);
    } else {
      EXPECT_EQ(id, 0u);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(err.starts_with("dirmend: C:\\FORKDIR.DBD: ")) << err;
      const uint32_t next = stored_next_id(share);
      if (found == 0) {
        EXPECT_EQ(next, 3u);
      } else {
        EXPECT_EQ(found, 3u);  // reported, yet made: the record and the counter alike
        EXPECT_EQ(next, 4u);
      }
    }
    EXPECT_EQ(catalog_check_file(kTable), "");
    ASSERT_EQ(ddt_open(2), 0);
    uint32_t again = ddt_lookup_path(0, "C:\\DOCS");
    if (again == 0) {
      EXPECT_EQ(ddt_register_path(0, &again, "C:\\DOCS"), 0);
    }
    EXPECT_EQ(again, 3u);
    ddt_close();
    fs_host_diagnostics_reset();
  }
}

}  // namespace
