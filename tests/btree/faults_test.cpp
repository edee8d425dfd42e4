// Fault injection: a sequence of storage operations run with the Nth DOS call
// failing, then with the Nth allocation failing, for N = 1, 2, ... until the
// sequence passes. Every run ends in success or an expected error, gives back
// every buffer and leaves no file open; once the fault falls past the end,
// the data reads back.
#include "storage_fixture.h"

namespace storage_test {
namespace {

class Faults : public StorageTest {
 protected:
  static std::vector<uint8_t> blob(int n, int seed) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * seed + 3);
    return v;
  }
  // Create, store three objects (the file grows), free one, read the others,
  // write the user area, flush and close. Returns the first error.
  static int sequence(uint32_t *first, uint32_t *third) {
    BTreeFile *f = nullptr;
    int rc = bt_create(&f, "T.DBE", &kHooks, 2, 64, 4, 1, 1, nullptr, nullptr);
    if (rc != BT_OK) return rc;
    uint32_t second = 0;
    rc = bt_chain_write(f, blob(10, 1).data(), 10, first);
    if (rc == BT_OK) rc = bt_chain_write(f, blob(130, 2).data(), 130, &second);
    if (rc == BT_OK) rc = bt_chain_write(f, blob(500, 3).data(), 500, third);
    if (rc == BT_OK) rc = bt_chain_free(f, second, 130);
    for (uint32_t at : {*first, *third}) {
      if (rc != BT_OK) break;
      uint8_t *obj = nullptr;
      int len = 0;
      rc = bt_chain_read(f, at, &obj, &len);
      bt_release(f, obj);
    }
    if (rc == BT_OK) rc = bt_write_user_area(f, "\1\2\3\4", 4);
    if (rc == BT_OK) rc = bt_flush(f);
    bt_close(f);
    return rc;
  }
  void check_result(int rc, long n) {
    EXPECT_TRUE(rc == BT_OK || rc == BT_EWRITE || rc == BT_EREAD || rc == BT_EBADARG ||
                rc == BT_ENOTFOUND || rc == BT_EACCESS || rc == BT_EFULL || rc == BT_ENOMEM)
        << "fault " << n << ": " << rc;
    EXPECT_EQ(g_alloc.live, 0) << "fault " << n;
    if (std::filesystem::exists(host("T.DBE"))) {
      EXPECT_EQ(fs_delete("T.DBE"), 0) << "fault " << n << ": file left open";
    }
  }
  void check_data(uint32_t first, uint32_t third) {
    BTreeFile *f = open(0);
    ASSERT_NE(f, nullptr);
    for (auto [at, n, seed] : {std::tuple{first, 10, 1}, std::tuple{third, 500, 3}}) {
      uint8_t *obj = nullptr;
      int len = 0;
      ASSERT_EQ(bt_chain_read(f, at, &obj, &len), BT_OK);
      EXPECT_EQ(std::vector<uint8_t>(obj, obj + len), blob(n, seed));
      bt_release(f, obj);
    }
    bt_close(f);
  }
};

TEST_F(Faults, EveryDosCallFailingInTurn) {
  // Close is left out: a close that fails leaves its handle open in the
  // test double, which would lock the file for the next round.
  const FsOp ops[] = {FS_OP_CREATE, FS_OP_OPEN,   FS_OP_READ,     FS_OP_WRITE,    FS_OP_SEEK,
                      FS_OP_DUP,    FS_OP_COMMIT, FS_OP_GET_ATTR, FS_OP_SET_ATTR, FS_OP_DELETE};
  for (FsOp op : ops) {
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 400) << "the sequence never passed";
      fs_seam_reset();
      fs_seam_fail(op, static_cast<int>(n), FS_ERR_GENERAL, false);
      uint32_t first = 0, third = 0;
      int rc = sequence(&first, &third);
      long calls = fs_seam_calls(op);
      fs_seam_reset();
      SCOPED_TRACE(testing::Message() << "op " << op << ", call " << n);
      check_result(rc, n);
      if (calls < n) {  // the fault fell past the end: a clean run
        ASSERT_EQ(rc, BT_OK);
        ASSERT_EQ(sequence(&first, &third), BT_OK);
        check_data(first, third);
        ASSERT_EQ(fs_delete("T.DBE"), 0);
        break;
      }
    }
  }
}

TEST_F(Faults, EveryAllocationFailingInTurn) {
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 400) << "the sequence never passed";
    g_alloc = AllocState{};
    g_alloc.fail_at = n;
    g_alloc.fail_span = 2;  // the retry after the flush fails too
    uint32_t first = 0, third = 0;
    testing::internal::CaptureStderr();
    int rc = sequence(&first, &third);
    std::string err = testing::internal::GetCapturedStderr();
    long calls = g_alloc.calls;
    check_result(rc, n);
    if (rc == BT_ENOMEM) {
      EXPECT_EQ(err, "Memory error!!!") << n;
    }
    if (calls < n) {
      ASSERT_EQ(rc, BT_OK);
      g_alloc = AllocState{};
      ASSERT_EQ(sequence(&first, &third), BT_OK);
      check_data(first, third);
      break;
    }
  }
}

}  // namespace
}  // namespace storage_test
