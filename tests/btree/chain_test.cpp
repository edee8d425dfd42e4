// Record chains: page counts at the payload boundary, round trips, freeing,
// rewriting in place, and chains that cannot be right.
#include "storage_fixture.h"

namespace storage_test {
namespace {

// Checks how an object is kept as a chain of 64-byte pages: a write hands back the first page's
// position, and read, overwrite and free start from it. After the payload a page holds the next
// position (0 at the end) and a 16-bit length, which is the object's total in the first page and 0
// in later ones. The tests share the fixture's open file f, and fixed positions such as 320 and
// 384 hold only while the writes in a test keep their order.
class Chain : public StorageFileTest {
 protected:
  // Payload per page: 64 bytes less a 6-byte trailer, 4 for the next position and 2 for the
  // length.
  static constexpr int P = 64 - 6;
  // Byte i is (i * 7 + 1) mod 256, so byte 58 is 407 - 256 = 151. Neighbouring pages get different
  // contents, and a swapped or repeated page shows up in a comparison.
  static std::vector<uint8_t> pattern(int n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    return v;
  }
  // Without rc_out a failed read fails the test; with it the caller judges the code. A failed read
  // leaves obj null, which gives an empty vector.
  std::vector<uint8_t> read(uint32_t at, int *rc_out = nullptr) {
    uint8_t *obj = nullptr;
    int len = 0;
    int rc = bt_chain_read(f, at, &obj, &len);
    if (rc_out)
      *rc_out = rc;
    else
      EXPECT_EQ(rc, BT_OK);
    std::vector<uint8_t> v(obj, obj + (obj ? len : 0));
    bt_release(f, obj);
    return v;
  }
};

TEST_F(Chain, PayloadBoundaryDecidesThePageCount) {
  uint32_t one = 0, two = 0;
  ASSERT_EQ(bt_chain_write(f, pattern(P).data(), P, &one), BT_OK);
  ASSERT_EQ(bt_chain_write(f, pattern(P + 1).data(), P + 1, &two), BT_OK);
  EXPECT_EQ(one, 320u);
  EXPECT_EQ(two, 384u);
  bt_flush(f);
  std::vector<uint8_t> b = bytes();
  // One page: the payload, next 0, length 58.
  EXPECT_TRUE(std::equal(b.begin() + 320, b.begin() + 320 + P, pattern(P).begin()));
  EXPECT_EQ(le32(b, 320 + 58), 0u);
  EXPECT_EQ(le16(b, 320 + 62), 58);
  // Two pages: 58 bytes, then one byte; the second trailer has length 0.
  EXPECT_EQ(le32(b, 384 + 58), 448u);
  EXPECT_EQ(le16(b, 384 + 62), 59);
  EXPECT_EQ(b[448], pattern(P + 1)[58]);
  EXPECT_EQ(le32(b, 448 + 58), 0u);
  EXPECT_EQ(le16(b, 448 + 62), 0);
  EXPECT_EQ(read(one), pattern(P));
  EXPECT_EQ(read(two), pattern(P + 1));
}

TEST_F(Chain, PagesAreWrittenFromOneBufferClearedOnce) {
  // Whole pages, byte for byte: the buffer starts zeroed (whatever the
  // allocator returned), and the last page's unused payload keeps the bytes
  // of the page before it. A rewrite in place gives the same pages.
  const std::vector<uint8_t> obj = pattern(P + 3);
  std::vector<uint8_t> first(64, 0), second(64, 0);
  std::copy(obj.begin(), obj.begin() + P, first.begin());
  bt_put_u32(first.data() + P, 384);
  bt_put_i16(first.data() + P + 4, P + 3);
  // The 61-byte object leaves 3 bytes for the second page. Its payload bytes 3 to 57 are still
  // those of the first page, while its trailer is zero.
  std::copy(obj.begin() + 3, obj.begin() + P, second.begin() + 3);
  std::copy(obj.begin() + P, obj.end(), second.begin());
  std::vector<uint8_t> single(64, 0);
  std::copy(obj.begin(), obj.begin() + 5, single.begin());
  bt_put_i16(single.data() + P + 4, 5);
  // Goes through seen, which also shows writes not yet committed, so no flush is needed before
  // comparing.
  auto page_at = [&](uint32_t at) {
    std::vector<uint8_t> b = seen(f);
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + 64);
  };
  uint32_t two = 0, one = 0;
  ASSERT_EQ(bt_chain_write(f, obj.data(), P + 3, &two), BT_OK);
  ASSERT_EQ(bt_chain_write(f, obj.data(), 5, &one), BT_OK);
  ASSERT_EQ(two, 320u);
  ASSERT_EQ(one, 448u);
  EXPECT_EQ(page_at(320), first);
  EXPECT_EQ(page_at(384), second);
  EXPECT_EQ(page_at(448), single);
  std::vector<uint8_t> before = seen(f);
  ASSERT_EQ(bt_chain_overwrite(f, two, obj.data(), P + 3), BT_OK);
  EXPECT_EQ(seen(f), before);
}

TEST_F(Chain, RoundTripFreeAndReuse) {
  // The lengths lie around the page boundaries and end at 32767, the largest value the signed
  // 16-bit length can hold; 32768 is refused below.
  for (int len : {1, 5, P - 1, 2 * P, 2 * P + 1, 1000, 32767}) {
    uint32_t at = 0;
    ASSERT_EQ(bt_chain_write(f, pattern(len).data(), len, &at), BT_OK) << len;
    EXPECT_EQ(read(at), pattern(len)) << len;
    uint32_t pages_before = f->file_length;
    ASSERT_EQ(bt_chain_free(f, at, len % 2 ? len : -1), BT_OK) << len;  // given or stored length
    // The freed pages come back first: the same chain again fits in place.
    uint32_t again = 0;
    ASSERT_EQ(bt_chain_write(f, pattern(len).data(), len, &again), BT_OK);
    EXPECT_EQ(again, at) << len;
    EXPECT_EQ(f->file_length, pages_before) << len;
    ASSERT_EQ(bt_chain_free(f, again, len), BT_OK);
  }
  uint32_t at = 0;
  EXPECT_EQ(bt_chain_write(f, "x", 0, &at), BT_EBADARG);
  EXPECT_EQ(bt_chain_write(f, pattern(32768).data(), 32768, &at), BT_EBADARG);
}

TEST_F(Chain, OverwriteKeepsPagesAndLinks) {
  uint32_t at = 0;
  ASSERT_EQ(bt_chain_write(f, pattern(150).data(), 150, &at), BT_OK);
  std::vector<uint8_t> other(150, 0x5A);
  ASSERT_EQ(bt_chain_overwrite(f, at, other.data(), 150), BT_OK);
  EXPECT_EQ(read(at), other);
  // 149 bytes would also take three pages, so the exact stored length is compared, not the page
  // count.
  EXPECT_EQ(bt_chain_overwrite(f, at, other.data(), 149), BT_EREAD) << "a different length";
  EXPECT_EQ(read(at), other);
}

TEST_F(Chain, DamagedChainsAreReportedNotFollowed) {
  uint32_t at = 0;
  ASSERT_EQ(bt_chain_write(f, pattern(3 * P).data(), 3 * P, &at), BT_OK);  // 320, 384, 448
  ASSERT_EQ(at, 320u);
  bt_flush(f);
  std::vector<uint8_t> good = bytes();
  struct Case {
    const char *what;
    void (*damage)(std::vector<uint8_t> &);
  } cases[] = {
      {"length 0", [](std::vector<uint8_t> &b) { put16(b, 320 + 62, 0); }},
      {"negative length", [](std::vector<uint8_t> &b) { put16(b, 320 + 62, -5); }},
      {"length beyond the file", [](std::vector<uint8_t> &b) { put16(b, 320 + 62, 30000); }},
      {"next off the grid", [](std::vector<uint8_t> &b) { put32(b, 320 + 58, 390); }},
      {"next past the end", [](std::vector<uint8_t> &b) { put32(b, 384 + 58, 832); }},
      {"next into the header", [](std::vector<uint8_t> &b) { put32(b, 384 + 58, 0x20); }},
      {"next on the user area", [](std::vector<uint8_t> &b) { put32(b, 384 + 58, 128); }},
      {"next on a root", [](std::vector<uint8_t> &b) { put32(b, 384 + 58, 256); }},
      {"chain ends early", [](std::vector<uint8_t> &b) { put32(b, 384 + 58, 0); }},
      {"loop to itself", [](std::vector<uint8_t> &b) { put32(b, 384 + 58, 384); }},
      {"loop to the start", [](std::vector<uint8_t> &b) { put32(b, 384 + 58, 320); }},
      {"one-page object with a next", [](std::vector<uint8_t> &b) { put16(b, 320 + 62, 10); }},
  };
  // The damaged bytes are put in place while the file is closed, so the reopened handle reads them
  // and nothing held from before.
  for (const Case &c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    bt_close(f);
    write_bytes(b);
    f = open();
    ASSERT_NE(f, nullptr);
    int rc = 0;
    EXPECT_TRUE(read(at, &rc).empty());
    EXPECT_EQ(rc, BT_EREAD) << c.what;
    // The overwrite must refuse as well, and the comparison after the flush proves that no page of
    // the bad chain was changed.
    EXPECT_EQ(bt_chain_overwrite(f, at, pattern(3 * P).data(), 3 * P), BT_EREAD) << c.what;
    bt_flush(f);
    EXPECT_EQ(bytes(), b) << c.what;
  }
  uint8_t *obj = nullptr;
  int len = 0;
  // Position 0 is the header and also the end mark of a chain; 330 is not a multiple of 64.
  EXPECT_EQ(bt_chain_read(f, 0, &obj, &len), BT_EREAD);
  EXPECT_EQ(bt_chain_read(f, 330, &obj, &len), BT_EREAD);
}

// A second free must not put the same pages on the free list again, or two later chains could be
// given the same page. It is refused with the true length and with 5, which would cover only the
// first page, and the file's bytes stay the same.
TEST_F(Chain, FreeingAChainTwiceIsRefused) {
  uint32_t at = 0;
  ASSERT_EQ(bt_chain_write(f, pattern(2 * P).data(), 2 * P, &at), BT_OK);
  ASSERT_EQ(bt_chain_free(f, at, 2 * P), BT_OK);
  bt_flush(f);
  std::vector<uint8_t> before = bytes();
  EXPECT_EQ(bt_chain_free(f, at, 2 * P), BT_EREAD);
  EXPECT_EQ(bt_chain_free(f, at, 5), BT_EREAD);
  bt_flush(f);
  EXPECT_EQ(bytes(), before);
}

}  // namespace
}  // namespace storage_test
