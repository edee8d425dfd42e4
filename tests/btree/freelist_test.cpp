// The free-page list: growth, allocation order, freeing in order, the split
// of a full list page, the head taking over its successor, refusal of double
// frees, damaged lists, and a disk that cannot grow.
#include "storage_fixture.h"

namespace storage_test {
namespace {

class FreeList : public StorageFileTest {
 protected:
  // Entries and next of the list page at position (through the cache).
  std::vector<uint32_t> entries(uint32_t at, uint32_t *next = nullptr) {
    uint8_t *p = nullptr;
    EXPECT_EQ(bt_freelist_get(f, at, &p), BT_OK);
    if (!p) return {};
    std::vector<uint32_t> v;
    for (int k = 0; k < bt_get_i16(p + 4); ++k) v.push_back(bt_get_u32(p + 8 + 4 * k));
    if (next) *next = bt_get_u32(p);
    return v;
  }
  static std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t p = from; p <= to; p += 64) v.push_back(p);
    return v;
  }
  uint32_t alloc() {
    uint32_t p = 0;
    EXPECT_EQ(bt_alloc_page(f, &p), BT_OK);
    return p;
  }
  // Two growths: 16 free pages 320 .. 1280, so the head page split once.
  void grow_twice() {
    ASSERT_EQ(bt_grow_file(f), BT_OK);
    ASSERT_EQ(bt_grow_file(f), BT_OK);
  }
};

TEST_F(FreeList, FirstAllocationGrowsTheFileByEightPages) {
  ASSERT_EQ(bt_grow_file(f), BT_OK);
  EXPECT_EQ(f->file_length, 832u);
  EXPECT_EQ(entries(64), range(320, 768));
  bt_close(f);
  f = open();
  EXPECT_EQ(entries(64), range(320, 768)) << "on disk after close";

  bt_close(f);
  std::filesystem::remove(host("T.DBE"));
  f = create(2, 64, 4, 1);
  EXPECT_EQ(alloc(), 320u);
  EXPECT_EQ(f->file_length, 832u);
  for (uint32_t want = 384; want <= 768; want += 64) EXPECT_EQ(alloc(), want);
  EXPECT_EQ(alloc(), 832u) << "grows again when the list runs dry";
}

TEST_F(FreeList, GrowthSizeFollowsFileSize) {
  struct Case {
    uint32_t pages, extra_bytes, grown_pages;
  } cases[] = {
      {5, 0, 8},       // young file: 4 pages per index
      {5, 10, 8},      // a partial last page is absorbed
      {100, 0, 25},    // a quarter of the file
      {4096, 0, 512},  // never more than 512 pages
  };
  for (const Case &c : cases) {
    bt_close(f);
    std::filesystem::remove(host("T.DBE"));
    f = create(2, 64, 4, 1);
    uint32_t len = 0;
    ASSERT_EQ(bt_extend(f, c.pages * 64 + c.extra_bytes - 320, &len), BT_OK);
    ASSERT_EQ(bt_grow_file(f), BT_OK);
    EXPECT_EQ(f->file_length, (c.pages + c.grown_pages) * 64) << c.pages;
    EXPECT_EQ(alloc(), c.pages * 64);
  }
}

TEST_F(FreeList, FreeingKeepsOrderAcrossSplitAndTakeOver) {
  grow_twice();
  // 14 entries filled the head; the fifteenth split it: 6 stay, the old last
  // entry 1152 became a list page, 7 moved there, then 1216 and 1280 followed.
  uint32_t next = 0;
  EXPECT_EQ(entries(64, &next), range(320, 640));
  EXPECT_EQ(next, 1152u);
  std::vector<uint32_t> second = range(704, 1088);
  second.push_back(1216);
  second.push_back(1280);
  EXPECT_EQ(entries(1152, &next), second);
  EXPECT_EQ(next, 0u);

  for (uint32_t want : range(320, 640)) EXPECT_EQ(alloc(), want);
  // The sixth allocation took 640 from a one-entry head: the head now holds
  // the successor's entries and 1152, no longer a list page, is free again.
  std::vector<uint32_t> merged = range(704, 1088);
  merged.push_back(1152);
  merged.push_back(1216);
  merged.push_back(1280);
  EXPECT_EQ(entries(64, &next), merged);
  EXPECT_EQ(next, 0u);
  // A position below every entry goes to entry 0 of the head.
  ASSERT_EQ(bt_free_page(f, 384), BT_OK);
  merged.insert(merged.begin(), 384);
  EXPECT_EQ(entries(64), merged);
  ASSERT_EQ(bt_free_page(f, 448), BT_OK);
  merged.insert(merged.begin() + 1, 448);
  EXPECT_EQ(entries(64), merged);
  for (uint32_t want : merged) EXPECT_EQ(alloc(), want);
}

TEST_F(FreeList, RefusesPagesThatCannotBeFreedAndChangesNothing) {
  grow_twice();
  bt_flush(f);
  std::vector<uint8_t> before = bytes();
  struct Case {
    const char *what;
    uint32_t at;
  } cases[] = {
      {"already free (head)", 384},
      {"already free (last of head)", 640},
      {"already free (second page)", 1280},
      {"a list page", 1152},
      {"the list head", 64},
      {"the user area", 128},
      {"a root", 256},
      {"the header", 0},
      {"off the grid", 400},
      {"past the end", 1344},
  };
  for (const Case &c : cases) EXPECT_EQ(bt_free_page(f, c.at), BT_EREAD) << c.what;
  bt_flush(f);
  EXPECT_EQ(bytes(), before);
  // A double free into a full page is refused before the page is split.
  for (int k = 0; k < 6; ++k) alloc();
  for (uint32_t p : range(320, 512)) ASSERT_EQ(bt_free_page(f, p), BT_OK);  // head full again
  bt_flush(f);
  before = bytes();
  ASSERT_EQ(le16(before, 64 + 4), 14);
  EXPECT_EQ(bt_free_page(f, 512), BT_EREAD);
  bt_flush(f);
  EXPECT_EQ(bytes(), before);
}

TEST_F(FreeList, DamagedListIsReportedAndLeftAlone) {
  ASSERT_EQ(bt_grow_file(f), BT_OK);
  bt_close(f);
  f = nullptr;
  std::vector<uint8_t> good = bytes();  // head: 8 entries 320 .. 768, file 832
  struct Case {
    const char *what;
    void (*damage)(std::vector<uint8_t> &);
    bool by_free = false;
  } cases[] = {
      {"count above capacity", [](std::vector<uint8_t> &b) { put16(b, 68, 15); }},
      {"negative count", [](std::vector<uint8_t> &b) { put16(b, 68, -1); }},
      {"entry off the grid", [](std::vector<uint8_t> &b) { put32(b, 72, 321); }},
      {"entry past the end", [](std::vector<uint8_t> &b) { put32(b, 72 + 28, 832); }},
      {"entries not ascending", [](std::vector<uint8_t> &b) { put32(b, 76, 320); }},
      {"entry is a root", [](std::vector<uint8_t> &b) { put32(b, 72, 192); }},
      {"next is the head", [](std::vector<uint8_t> &b) { put32(b, 64, 64); }},
      {"next past the end", [](std::vector<uint8_t> &b) { put32(b, 64, 896); }},
      {"empty head with a next",
       [](std::vector<uint8_t> &b) {
         put16(b, 68, 0);
         put32(b, 64, 320);
       }},
      {"a loop between two list pages",
       [](std::vector<uint8_t> &b) {
         // head [320] -> 384 [448] -> 512 [576] -> 384 -> ...; freeing 704
         // must walk past them all.
         put16(b, 68, 1);
         put32(b, 64, 384);
         std::fill(b.begin() + 384, b.begin() + 576, 0);
         put32(b, 384, 512);
         put16(b, 388, 1);
         put32(b, 392, 448);
         put32(b, 512, 384);
         put16(b, 516, 1);
         put32(b, 520, 576);
       },
       true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    write_bytes(b);
    f = open();
    ASSERT_NE(f, nullptr);
    uint32_t p = 0;
    int rc = c.by_free ? bt_free_page(f, 704) : bt_alloc_page(f, &p);
    bt_close(f);
    f = nullptr;
    EXPECT_EQ(rc, BT_EREAD) << c.what;
    EXPECT_EQ(bytes(), b) << c.what;
  }
  f = open();
}

TEST_F(FreeList, FullDiskFailsTheCommitAndLeavesTheFile) {
  fs_seam_disk_full_after(0);
  // The growth and the new chain are held until the commit, which finds no
  // room: it fails, and the file is as it was.
  uint32_t p = 1;
  EXPECT_EQ(bt_alloc_page(f, &p), BT_OK);
  uint32_t at = 0;
  EXPECT_EQ(bt_chain_write(f, "abc", 3, &at), BT_OK);
  EXPECT_NE(bt_flush(f), BT_OK);
  EXPECT_EQ(bytes().size(), 320u);
  EXPECT_EQ(f->file_length, 320u);
  fs_seam_reset();
  EXPECT_EQ(alloc(), 320u) << "works again once there is room";
}

}  // namespace
}  // namespace storage_test
