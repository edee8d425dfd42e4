// File format and lifecycle: the bytes of a new file, create's arguments and
// clean-up, open's checks of what it reads, close with and without flush.
#include "storage_fixture.h"

namespace storage_test {
namespace {

using Format = StorageTest;

// Five pages of 64 bytes follow each other: header at 0, free-list head at 64, user area at 128,
// and the two roots at 192 and 256.
TEST_F(Format, NewFileIsExactlyTheDocumentedBytes) {
  // Hash kinds come in pairs, two per index, so index 1 takes elements 2 and 3; compare kinds come
  // one per index.
  const int16_t hashes[] = {4, 1, 5, 2};
  const int16_t compares[] = {0, 3};
  BTreeFile *f = nullptr;
  ASSERT_EQ(bt_create(&f, "T.DBE", &kHooks, 2, 64, 4, 1, 0x01020304, hashes, compares), BT_OK);
  ASSERT_EQ(bt_close(f), BT_OK);

  // Starting from zeros makes the final comparison cover the padding, the unused bytes of each
  // page and the file length of 5 * 64 as well as the fields set below.
  std::vector<uint8_t> want(320, 0);
  // The fixed part takes 24 bytes and each index adds a 10-byte descriptor. Numbers are
  // little-endian, so the user value 0x01020304 appears at offset 10 as 4, 3, 2, 1.
  const uint8_t head[] = {2, 0, 64, 0, 3, 0, 2, 0, 1, 0, 4, 3, 2, 1, 64, 0, 0, 0, 128, 0, 0, 0, 4,
                          0,
                          // index 0: root 192, hashes 4/1, compare 0
                          192, 0, 0, 0, 4, 0, 1, 0, 0, 0,
                          // index 1: root 256, hashes 5/2, compare 3
                          0, 1, 0, 0, 5, 0, 2, 0, 3, 0};
  std::memcpy(want.data(), head, sizeof head);
  want[192] = 1;  // empty root leaves: level 1, count 0, link 0
  want[256] = 1;
  EXPECT_EQ(bytes(), want);
  EXPECT_TRUE(fs_get_attr("T.DBE") & FS_ATTR_HIDDEN);
}

// Whole pages are reserved for the header, then one each for the free-list head, the user area and
// every root. With 5 indexes on page 64 the header needs 24 + 5 * 10 = 74 bytes, hence two pages;
// the head lands at 128, the first root at 256, and the file ends at 256 + 5 * 64 = 576. A page
// size of 0 selects 512. In each row the half capacity equals page size / 16 - 1.
TEST_F(Format, LayoutFollowsPageSizeAndIndexCount) {
  struct Case {
    int index_count, page_size;
    int16_t stored_page, half;
    uint32_t head, user, root0, length;
  } cases[] = {
      {2, 64, 64, 3, 64, 128, 192, 320},      {2, 128, 128, 7, 128, 256, 384, 640},
      {5, 64, 64, 3, 128, 192, 256, 576},  // 74 header bytes: two header pages
      {1, 0, 512, 31, 512, 1024, 1536, 2048}, {1, 16384, 16384, 1023, 16384, 32768, 49152, 65536},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.index_count << " indexes, page " << c.page_size);
    BTreeFile *f = create(c.index_count, c.page_size, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header.page_size, c.stored_page);
    EXPECT_EQ(f->header.half_capacity, c.half);
    // A list page spends 8 bytes before its 4-byte entries, so a 64-byte page holds (64 - 8) / 4 =
    // 14.
    EXPECT_EQ(f->free_list_capacity, (c.stored_page - 8) / 4);
    bt_close(f);
    std::vector<uint8_t> b = bytes();
    ASSERT_EQ(b.size(), c.length);
    EXPECT_EQ(le16(b, 2), c.stored_page);
    EXPECT_EQ(le32(b, 14), c.head);
    EXPECT_EQ(le32(b, 18), c.user);
    for (int i = 0; i < c.index_count; ++i) {
      uint32_t root = le32(b, 24 + 10 * i);
      EXPECT_EQ(root, c.root0 + static_cast<uint32_t>(i) * c.stored_page);
      EXPECT_EQ(le16(b, root), 1);
    }
    if (c.index_count == 5) {  // descriptor 4 sits on the second header page
      // Descriptor 4 starts at 24 + 4 * 10 = 64, the first byte of the second page, and its root
      // is 256 + 4 * 64 = 512. Offset 74 is the first byte after the descriptors and must be zero.
      EXPECT_EQ(le32(b, 64), 512u);
      EXPECT_EQ(le32(b, 74), 0u);
    }
  }
}

TEST_F(Format, DescriptorsRunOnAcrossHeaderPages) {
  // Page 128, 11 indexes: 134 header bytes, descriptor 10 lies on both pages.
  std::vector<int16_t> hashes, compares;
  // Every slot gets a different value, so a swapped, shifted or repeated field cannot pass the
  // comparison.
  for (int i = 0; i < 11; ++i) {
    hashes.push_back(static_cast<int16_t>(0x0100 + i));
    hashes.push_back(static_cast<int16_t>(0x0200 + i));
    compares.push_back(static_cast<int16_t>(0x0300 + i));
  }
  BTreeFile *f = create(11, 128, 0, 0, hashes.data(), compares.data());
  ASSERT_NE(f, nullptr);
  bt_close(f);
  std::vector<uint8_t> b = bytes();
  ASSERT_EQ(b.size(), 256u + 13 * 128);
  std::vector<uint8_t> want(256, 0);
  const uint8_t head[] = {2, 0, 128, 0, 7, 0, 11, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 128, 1, 0, 0,
                          0, 0};
  std::memcpy(want.data(), head, sizeof head);
  // Descriptor 10 starts at 124: its root fills bytes 124 to 127, the end of the first page, and
  // its kinds start at 128 on the second. The offsets simply run on, with no gap at the page
  // boundary.
  for (int i = 0; i < 11; ++i) {
    size_t at = 24 + 10 * static_cast<size_t>(i);
    // The 2 skips the free-list head at 256 and the user area at 384, so root 0 is at 512 and root
    // 10 at 1792.
    put32(want, at, 256 + 128 * (2 + static_cast<uint32_t>(i)));
    put16(want, at + 4, hashes[2 * static_cast<size_t>(i)]);
    put16(want, at + 6, hashes[2 * static_cast<size_t>(i) + 1]);
    put16(want, at + 8, compares[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 256), want);
  // Reading the file back shows that open joins the split descriptor again just as create laid it
  // out.
  f = open();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->indexes[10].root, 256u + 128 * 12);
  EXPECT_EQ(f->indexes[10].compare_kind, 0x030A);
  bt_close(f);
}

TEST_F(Format, CreateNeedsTwoBuffersAndOpenOne) {
  // The handle and one page buffer for create, the handle alone for open:
  // every later allocation fails, and both still succeed.
  g_alloc.fail_at = 3;
  g_alloc.fail_span = 1000;
  BTreeFile *f = nullptr;
  ASSERT_EQ(bt_create(&f, "T.DBE", &kHooks, 2, 64, 4, 1, 1, nullptr, nullptr), BT_OK);
  bt_close(f);
  EXPECT_EQ(g_alloc.calls, 2);
  // A fresh state restarts the call count, so the limits below count from open's own first
  // allocation.
  g_alloc = AllocState{};
  g_alloc.fail_at = 2;
  g_alloc.fail_span = 1000;
  int32_t uv = 0;
  ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 1, &kHooks), BT_OK);
  bt_close(f);
  EXPECT_EQ(g_alloc.calls, 1);
}

TEST_F(Format, CreateRefusesBadArgumentsAndMakesNoFile) {
  // The sizes sit just outside the limits: 63 and 16385 around 64 to 16384, 65 for a 64-byte page,
  // and 513 for page size 0, which stands for 512.
  struct Case {
    int index_count, page_size, user_area;
  } cases[] = {{0, 64, 4},
               {-1, 64, 4},
               {2, 63, 4},
               {2, 16385, 4},
               {2, -64, 4},
               // a user area larger than its page would overwrite the first root
               {2, 64, 65},
               {2, 0, 513},
               {2, 64, -1}};
  for (const Case &c : cases) {
    BTreeFile *f = nullptr;
    EXPECT_EQ(bt_create(&f, "T.DBE", &kHooks, c.index_count, c.page_size, c.user_area, 1, 1,
                        nullptr, nullptr),
              BT_EBADARG)
        << c.index_count << "/" << c.page_size << "/" << c.user_area;
    EXPECT_EQ(f, nullptr);
  }
  BTreeFile *f = nullptr;
  EXPECT_EQ(bt_create(&f, "T.DBE", nullptr, 2, 64, 4, 1, 1, nullptr, nullptr), BT_EBADARG);
  // One check after all the refusals is enough, because nothing above deletes the file: had any
  // call left one, it would still be here.
  EXPECT_FALSE(std::filesystem::exists(host("T.DBE")));
  // The limits themselves are accepted.
  ASSERT_EQ(bt_create(&f, "T.DBE", &kHooks, 1, 64, 64, 1, 1, nullptr, nullptr), BT_OK);
  bt_close(f);
}

TEST_F(Format, FailedCreateRemovesTheFileAndReleasesEverything) {
  // The header page, the free-list head, the user area or a root fails.
  for (int nth = 1; nth <= 4; ++nth) {
    // Resetting first makes nth count the writes of this create alone, not those of earlier
    // rounds.
    fs_seam_reset();
    fs_seam_fail(FS_OP_WRITE, nth, FS_ERR_GENERAL, false);
    BTreeFile *f = nullptr;
    EXPECT_EQ(bt_create(&f, "T.DBE", &kHooks, 2, 64, 4, 1, 1, nullptr, nullptr), BT_EWRITE) << nth;
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(std::filesystem::exists(host("T.DBE"))) << nth;
    EXPECT_EQ(g_alloc.live, 0);
  }
  fs_seam_reset();
  fs_seam_fail(FS_OP_CREATE, 1, FS_ERR_ACCESS, false);
  BTreeFile *f = nullptr;
  EXPECT_EQ(bt_create(&f, "T.DBE", &kHooks, 2, 64, 4, 1, 1, nullptr, nullptr), BT_EACCESS);
  // The injected fault applied to the first create only, so this call fails for its own reason,
  // the missing directory.
  EXPECT_EQ(bt_create(&f, "NODIR\\T.DBE", &kHooks, 2, 64, 4, 1, 1, nullptr, nullptr), BT_ENOTFOUND);
}

TEST_F(Format, OpenReturnsUserValueAndAddsHiddenAttribute) {
  BTreeFile *f = nullptr;
  ASSERT_EQ(bt_create(&f, "T.DBE", &kHooks, 2, 128, 86, 1, 77, nullptr, nullptr), BT_OK);
  bt_close(f);
  // Create has already set the hidden attribute; it must be cleared here or the later check could
  // not tell whether open adds it.
  ASSERT_EQ(fs_set_attr("T.DBE", 0), 0);
  ASSERT_FALSE(fs_get_attr("T.DBE") & FS_ATTR_HIDDEN);
  int32_t uv = 0;
  // A read-only open changes nothing, the attributes included.
  ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 0, &kHooks), BT_OK);
  EXPECT_EQ(uv, 77);
  EXPECT_EQ(f->writable, 0);
  EXPECT_EQ(f->header.user_area_size, 86);
  // Header, free-list head, user area and root 0 take four pages of 128 bytes, which puts root 1
  // at 512.
  EXPECT_EQ(f->indexes[1].root, 512u);
  EXPECT_FALSE(fs_get_attr("T.DBE") & FS_ATTR_HIDDEN);
  bt_close(f);
  ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 1, &kHooks), BT_OK);
  EXPECT_TRUE(fs_get_attr("T.DBE") & FS_ATTR_HIDDEN);
  // Deny-write: a second opener is refused while the first holds the file.
  BTreeFile *g = nullptr;
  EXPECT_EQ(bt_open(&g, "T.DBE", &uv, 1, &kHooks), BT_EACCESS);
  bt_close(f);
}

TEST_F(Format, OpenFailuresLeaveTheFileClosedAndUnchanged) {
  BTreeFile *f = nullptr;
  int32_t uv = 0;
  EXPECT_EQ(bt_open(&f, "T.DBE", &uv, 1, &kHooks), BT_ENOTFOUND);

  bt_close(create());
  std::vector<uint8_t> good = bytes();
  // The offsets assume the 320-byte file with roots at 192 and 256. Offset 34 is the root of
  // descriptor 1 (24 + 10), so writing 192 there duplicates root 0. The value 0xFFFFFFC0 is a
  // multiple of 64 and passes a grid check, and adding a page to it wraps to 0 in 32 bits, so a
  // range check must not rely on that sum. Cutting the file to 300 bytes leaves root 1 only partly
  // present.
  struct Case {
    const char *what;
    void (*damage)(std::vector<uint8_t> &);
    int rc;
  } cases[] = {
      {"version 1", [](std::vector<uint8_t> &b) { put16(b, 0, 1); }, BT_EVERSION},
      {"short header", [](std::vector<uint8_t> &b) { b.resize(20); }, BT_EREAD},
      {"page size 0", [](std::vector<uint8_t> &b) { put16(b, 2, 0); }, BT_EREAD},
      {"page size 32", [](std::vector<uint8_t> &b) { put16(b, 2, 32); }, BT_EREAD},
      {"page size negative", [](std::vector<uint8_t> &b) { put16(b, 2, -64); }, BT_EREAD},
      {"half capacity 0", [](std::vector<uint8_t> &b) { put16(b, 4, 0); }, BT_EREAD},
      {"half capacity above page", [](std::vector<uint8_t> &b) { put16(b, 4, 4); }, BT_EREAD},
      {"no index", [](std::vector<uint8_t> &b) { put16(b, 6, 0); }, BT_EREAD},
      {"descriptors past the end", [](std::vector<uint8_t> &b) { put16(b, 6, 32767); }, BT_EREAD},
      {"user area above page", [](std::vector<uint8_t> &b) { put16(b, 22, 65); }, BT_EREAD},
      {"head off the grid", [](std::vector<uint8_t> &b) { put32(b, 14, 70); }, BT_EREAD},
      {"head in the header", [](std::vector<uint8_t> &b) { put32(b, 14, 0); }, BT_EREAD},
      {"user area past the end", [](std::vector<uint8_t> &b) { put32(b, 18, 320); }, BT_EREAD},
      {"root on the user area", [](std::vector<uint8_t> &b) { put32(b, 24, 128); }, BT_EREAD},
      {"two indexes, one root", [](std::vector<uint8_t> &b) { put32(b, 34, 192); }, BT_EREAD},
      {"root past the end", [](std::vector<uint8_t> &b) { put32(b, 34, 0xFFFFFFC0u); }, BT_EREAD},
      {"root in a cut file", [](std::vector<uint8_t> &b) { b.resize(300); }, BT_EREAD},
  };
  for (const Case &c : cases) {
    // Each case damages its own copy, so one fault cannot hide behind another.
    std::vector<uint8_t> b = good;
    c.damage(b);
    write_bytes(b);
    int rc = 0;
    BTreeFile *g = open(1, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(g, nullptr) << c.what;
    // The file is opened for writing, yet a refused open must not have altered a byte.
    EXPECT_EQ(bytes(), b) << c.what;
    // The delete also clears the way for the next case.
    EXPECT_EQ(fs_delete("T.DBE"), 0) << c.what << ": the file was left open";
  }
}

TEST_F(Format, CloseFlushesOnlyWithTheFlag) {
  for (int flags : {0, 1}) {
    BTreeFile *f = create(2, 64, 4, flags);
    // This is a complete leaf image: level 1 at offset 0, the entry count at offset 2, entry data
    // from offset 8. Written to the root at 192, its count shows up at file offset 194.
    std::vector<uint8_t> leaf(64, 0);
    leaf[0] = 1;
    leaf[2] = 1;  // one entry
    leaf[8] = 9;
    ASSERT_EQ(bt_node_write(f, 192, leaf.data()), BT_OK);
    ASSERT_EQ(bytes()[194], 0) << "written to the cache only";
    bt_close(f);
    // Without the flag, close drops the cached page and the count on disk stays 0, so such a
    // caller has to flush before closing to keep its changes.
    EXPECT_EQ(bytes()[194], flags ? 1 : 0) << "flags " << flags;
  }
}

TEST_F(Format, AllocationFailureAtCreateAndOpen) {
  g_alloc.always_fail = true;
  BTreeFile *f = nullptr;
  // The capture has to start before the call, since the message is printed during it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(bt_create(&f, "T.DBE", &kHooks, 2, 64, 4, 1, 1, nullptr, nullptr), BT_ENOMEM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Memory error!!!");
  g_alloc.always_fail = false;
  // Open needs a valid file here, so that the failure it reports can only come from the
  // allocation.
  bt_close(create());
  g_alloc.always_fail = true;
  testing::internal::CaptureStderr();
  int rc = 0;
  EXPECT_EQ(open(1, &rc), nullptr);
  EXPECT_EQ(rc, BT_ENOMEM);
  // Fetching the text ends the capture and gives stderr back; the message itself is not compared
  // this time.
  testing::internal::GetCapturedStderr();
  g_alloc.always_fail = false;
  // A successful delete shows that the failed open left the file in place and did not keep it
  // open.
  EXPECT_EQ(fs_delete("T.DBE"), 0);
}

}  // namespace
}  // namespace storage_test
