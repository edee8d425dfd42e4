// Page I/O results, the node cache's level priority, the free-list cache's
// slots, allocation with flush-and-retry, and commit on old and new DOS.
#include "storage_fixture.h"

namespace storage_test {
namespace {

class Cache : public StorageTest {
 protected:
  BTreeFile *f = nullptr;
  void SetUp() override {
    StorageTest::SetUp();
    f = create(2, 64, 4, 0);
    ASSERT_NE(f, nullptr);
    // Room for test pages: 320 .. 1216 (15 pages past the roots).
    uint32_t len = 0;
    ASSERT_EQ(bt_extend(f, 15 * 64, &len), BT_OK);
    ASSERT_EQ(len, 1280u);
  }
  void TearDown() override {
    bt_close(f);
    StorageTest::TearDown();
  }
  static std::vector<uint8_t> node(int level, int32_t tag) {
    std::vector<uint8_t> n(64, 0);
    n[0] = static_cast<uint8_t>(level);
    n[2] = 1;
    bt_put_i32(n.data() + 8, tag);
    return n;
  }
  uint32_t pos(int k) const { return 320 + 64 * static_cast<uint32_t>(k); }
  // Puts a clean page of the given level into node slot s (and on disk).
  void fill_slot(int s, uint32_t at, int level) {
    std::vector<uint8_t> n = node(level, static_cast<int32_t>(at));
    ASSERT_EQ(bt_write_at(f, at, n.data(), 64), BT_OK);
    auto *buf = static_cast<uint8_t *>(bt_alloc(f, 64));
    std::memcpy(buf, n.data(), 64);
    f->node_cache[s] = BtCacheSlot{at, buf, 0};
  }
  std::vector<uint32_t> cached() const {
    std::vector<uint32_t> v;
    for (const BtCacheSlot &s : f->node_cache) v.push_back(s.position);
    return v;
  }
};

TEST_F(Cache, ReadOffersPageByLevelPriority) {
  // Slot levels before the read, level read, slot that must take the page
  // (-1: not cached).
  struct Case {
    int levels[4];
    int read_level;
    int slot;
  } cases[] = {
      {{2, 2, 2, 2}, 1, -1},  // a leaf never displaces an upper level
      {{1, 1, 1, 1}, 1, 3},   // equal levels: the last one goes
      {{1, 1, 1, 1}, 2, 3},   // lower levels: the last one goes
      {{1, 3, 1, 2}, 2, 2},   // the last lower level, not the last slot
      {{3, 1, 2, 3}, 2, 1},   // lower level preferred over an equal one
      {{3, 2, 3, 3}, 2, 1},   // only an equal level
      {{2, 0, 2, 2}, 1, 1},   // an empty slot within the scan
  };
  for (const Case &c : cases) {
    for (BtCacheSlot &s : f->node_cache) bt_evict(f, &s);
    for (int s = 0; s < 4; ++s)
      if (c.levels[s]) fill_slot(s, pos(s), c.levels[s]);
    uint32_t at = pos(8);
    std::vector<uint8_t> page = node(c.read_level, 1234);
    ASSERT_EQ(bt_write_at(f, at, page.data(), 64), BT_OK);
    // Out of the transaction's pending pages: the read goes to the file.
    ASSERT_EQ(bt_pending_spill(f), BT_OK);
    std::vector<uint32_t> before = cached();
    long reads = fs_seam_calls(FS_OP_READ);
    uint8_t *copy = nullptr;
    ASSERT_EQ(bt_node_read(f, at, 0, &copy), BT_OK);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 64), page);
    bt_release(f, copy);
    EXPECT_EQ(fs_seam_calls(FS_OP_READ), reads + 1);
    std::vector<uint32_t> want = before;
    if (c.slot >= 0) want[static_cast<size_t>(c.slot)] = at;
    EXPECT_EQ(cached(), want) << "levels " << c.levels[0] << c.levels[1] << c.levels[2]
                              << c.levels[3];
    // Uncached, the next read goes to the file again; cached, it does not.
    ASSERT_EQ(bt_node_read(f, at, 0, &copy), BT_OK);
    bt_release(f, copy);
    EXPECT_EQ(fs_seam_calls(FS_OP_READ), reads + (c.slot >= 0 ? 1 : 2));
  }
}

TEST_F(Cache, WriteOfUncachedLeafEvictsTheLastLeafWithWriteBack) {
  for (int k = 0; k < 4; ++k) ASSERT_EQ(bt_node_write(f, pos(k), node(1, k).data()), BT_OK);
  // Writes take the last empty slot: positions land in slots 3, 2, 1, 0.
  EXPECT_EQ(cached(), (std::vector<uint32_t>{pos(3), pos(2), pos(1), pos(0)}));
  EXPECT_EQ(seen(f).at(pos(0)), 0) << "dirty pages stay in the cache";
  ASSERT_EQ(bt_node_write(f, pos(4), node(1, 4).data()), BT_OK);
  EXPECT_EQ(cached(), (std::vector<uint32_t>{pos(3), pos(2), pos(1), pos(4)}));
  std::vector<uint8_t> b = seen(f);
  EXPECT_EQ(b.at(pos(0)), 1) << "the evicted dirty leaf was written back";
  EXPECT_EQ(b.at(pos(1)), 0);
  EXPECT_EQ(b.at(pos(4)), 0);
  // An upper-level page is not displaced by a leaf: write-through instead.
  for (BtCacheSlot &s : f->node_cache) bt_evict(f, &s);
  for (int s = 0; s < 4; ++s) fill_slot(s, pos(s), 2);
  ASSERT_EQ(bt_node_write(f, pos(9), node(1, 9).data()), BT_OK);
  EXPECT_EQ(cached(), (std::vector<uint32_t>{pos(0), pos(1), pos(2), pos(3)}));
  EXPECT_EQ(seen(f).at(pos(9)), 1);
}

TEST_F(Cache, WriteToCachedPositionStaysInTheCacheUntilFlush) {
  ASSERT_EQ(bt_node_write(f, pos(0), node(1, 5).data()), BT_OK);
  long writes = fs_seam_calls(FS_OP_WRITE);
  std::vector<uint8_t> changed = node(1, 6);
  ASSERT_EQ(bt_node_write(f, pos(0), changed.data()), BT_OK);
  EXPECT_EQ(fs_seam_calls(FS_OP_WRITE), writes);
  uint8_t *copy = nullptr;
  ASSERT_EQ(bt_node_read(f, pos(0), 1, &copy), BT_OK);
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + 64), changed);
  copy[8] = 99;  // a private copy: the cache does not see this
  bt_release(f, copy);
  EXPECT_EQ(seen(f).at(pos(0)), 0);
  ASSERT_EQ(bt_flush(f), BT_OK);
  std::vector<uint8_t> b = bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + pos(0), b.begin() + pos(0) + 64), changed);
  EXPECT_EQ(cached(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(Cache, DropForgetsTheDirtyPageAndFreesIt) {
  ASSERT_EQ(bt_node_write(f, pos(0), node(1, 5).data()), BT_OK);
  ASSERT_EQ(bt_node_drop(f, pos(0)), BT_OK);
  EXPECT_EQ(bt_node_cache_find(f, pos(0)), -1);
  bt_flush(f);
  std::vector<uint8_t> b = bytes();
  EXPECT_EQ(b.at(pos(0)), 0) << "not written back";
  EXPECT_EQ(le16(b, 64 + 4), 1) << "one free position";
  EXPECT_EQ(le32(b, 64 + 8), pos(0));
}

TEST_F(Cache, NodeReadRejectsPagesThatCannotBeNodes) {
  struct Case {
    const char *what;
    uint32_t at;
    int level, count, expected_level;
  } cases[] = {
      {"level 0", pos(0), 0, 1, 0},
      {"negative count", pos(0), 1, -1, 0},
      {"count above capacity", pos(0), 1, 7, 0},
      {"wrong level", pos(0), 2, 1, 1},
      {"off the grid", pos(0) + 8, 1, 1, 0},
      {"past the end", 1280, 1, 1, 0},
      {"header page", 0, 1, 1, 0},
      {"free-list head", 64, 1, 0, 0},
      {"user area", 128, 1, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> n(64, 0);
    bt_put_i16(n.data(), c.level);
    bt_put_i16(n.data() + 2, c.count);
    // The page sits where it is read when that is a fixed page; the place
    // must be refused even though the bytes would pass as a node.
    uint32_t where = (c.at == 64 || c.at == 128) ? c.at : pos(0);
    ASSERT_EQ(bt_write_at(f, where, n.data(), 64), BT_OK);
    uint8_t *copy = nullptr;
    EXPECT_EQ(bt_node_read(f, c.at, c.expected_level, &copy), BT_EREAD) << c.what;
    EXPECT_EQ(copy, nullptr);
    if (c.at != pos(0)) {
      EXPECT_EQ(bt_node_write(f, c.at, node(1, 0).data()), BT_EREAD) << c.what;
    }
  }
  std::vector<uint8_t> zero(64, 0);
  ASSERT_EQ(bt_write_at(f, 64, zero.data(), 64), BT_OK);
  // A full node (count 6 at page 64) is fine.
  std::vector<uint8_t> n = node(1, 0);
  n[2] = 6;
  ASSERT_EQ(bt_write_at(f, pos(0), n.data(), 64), BT_OK);
  uint8_t *copy = nullptr;
  EXPECT_EQ(bt_node_read(f, pos(0), 1, &copy), BT_OK);
  bt_release(f, copy);
}

TEST_F(Cache, PositionedIoMapsDosErrors) {
  uint8_t buf[64] = {};
  // Reads and writes on the DOS file itself: nothing held in memory.
  ASSERT_EQ(bt_flush(f), BT_OK);
  struct Case {
    FsOp op;
    int dos_error;
    bool write;
    int rc;
  } cases[] = {
      {FS_OP_WRITE, FS_ERR_ACCESS, true, BT_EACCESS},
      {FS_OP_WRITE, FS_ERR_BAD_HANDLE, true, BT_EBADARG},
      {FS_OP_WRITE, FS_ERR_GENERAL, true, BT_EWRITE},
      {FS_OP_SEEK, FS_ERR_GENERAL, true, BT_EWRITE},
      {FS_OP_READ, FS_ERR_GENERAL, false, BT_EREAD},
      {FS_OP_SEEK, FS_ERR_GENERAL, false, BT_EREAD},
  };
  for (const Case &c : cases) {
    fs_seam_reset();
    fs_seam_fail(c.op, 1, c.dos_error, false);
    int rc = c.write ? bt_disk_write(f, pos(0), buf, 64) : bt_read_at(f, pos(0), buf, 64);
    EXPECT_EQ(rc, c.rc) << c.op << "/" << c.dos_error;
  }
  fs_seam_reset();
  EXPECT_EQ(bt_read_at(f, 1280 - 32, buf, 64), BT_EREAD) << "short read";
  fs_seam_disk_full_after(10);
  EXPECT_EQ(bt_disk_write(f, 1280, buf, 64), BT_EWRITE) << "short write";
  fs_seam_reset();
  fs_seam_fail(FS_OP_SEEK, 1, FS_ERR_GENERAL, false);
  uint32_t len = 0;
  EXPECT_EQ(bt_file_length(f, &len), BT_EBADARG);
}

TEST_F(Cache, CommitOnOldAndNewDos) {
  struct Case {
    int major, minor;
    FsOp fail_op;
    int dos_error;
    int rc;
    bool uses_commit;
  } cases[] = {
      {5, 0, FS_OP_ANY, 0, 0, true},
      {3, 30, FS_OP_ANY, 0, 0, true},
      {3, 30, FS_OP_COMMIT, FS_ERR_ACCESS, FS_ERR_ACCESS, true},
      {3, 20, FS_OP_ANY, 0, 0, false},
      {3, 20, FS_OP_DUP, FS_ERR_TOO_MANY_OPEN, 0, false},  // no free handle: still 0
      {3, 20, FS_OP_DUP, FS_ERR_BAD_HANDLE, FS_ERR_BAD_HANDLE, false},
      {2, 99, FS_OP_ANY, 0, 0, false},
  };
  for (const Case &c : cases) {
    fs_seam_reset();
    fs_seam_set_version(c.major, c.minor);
    if (c.fail_op != FS_OP_ANY) fs_seam_fail(c.fail_op, 1, c.dos_error, false);
    EXPECT_EQ(bt_commit(f), c.rc) << c.major << "." << c.minor;
    EXPECT_EQ(fs_seam_calls(FS_OP_COMMIT), c.uses_commit ? 1 : 0);
    EXPECT_EQ(fs_seam_calls(FS_OP_DUP), c.uses_commit ? 0 : 1);
    EXPECT_EQ(fs_seam_calls(FS_OP_CLOSE),
              !c.uses_commit && c.rc == 0 && c.fail_op == FS_OP_ANY ? 1 : 0);
  }
}

TEST_F(Cache, AllocationFlushesRetriesThenReportsOnce) {
  ASSERT_EQ(bt_node_write(f, pos(0), node(1, 5).data()), BT_OK);
  // One failure: the caches are written back (into the transaction's
  // spill file: nothing reaches the file before the commit) and the retry
  // succeeds quietly.
  g_alloc.fail_next = 1;
  testing::internal::CaptureStderr();
  void *p = bt_alloc(f, 64);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(p, nullptr);
  bt_release(f, p);
  EXPECT_EQ(seen(f).at(pos(0)), 1) << "written back by the retry";
  {
    const std::vector<uint8_t> disk = bytes();
    EXPECT_TRUE(disk.size() <= pos(0) || disk[pos(0)] != 1) << "on the file before its commit";
  }
  EXPECT_EQ(cached(), (std::vector<uint32_t>{0, 0, 0, 0}));

  // An allocator that always fails: one message, BT_ENOMEM from the
  // operation, and the page whose write-back could not be held makes the
  // commit fail: the transaction goes whole.
  ASSERT_EQ(bt_node_write(f, pos(1), node(1, 6).data()), BT_OK);
  g_alloc.always_fail = true;
  testing::internal::CaptureStderr();
  BtRecord *r = nullptr;
  EXPECT_EQ(bt_find(f, 0, "abc", 3, &r), BT_ENOMEM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Memory error!!!");
  g_alloc.always_fail = false;
  EXPECT_EQ(bt_flush(f), BT_ENOMEM);
  const std::vector<uint8_t> disk = bytes();
  EXPECT_EQ(seen(f), disk) << "rolled back to the last commit";
  EXPECT_TRUE(disk.size() <= pos(0) || disk[pos(0)] != 1);
}

TEST_F(Cache, FreeListSlotsHeadInZeroOthersFromThree) {
  // Five list pages on disk: the head (64) and four others, each holding one
  // free position so that they pass the checks.
  auto list_page = [&](uint32_t at, uint32_t entry) {
    std::vector<uint8_t> p(64, 0);
    bt_put_i16(p.data() + 4, 1);
    bt_put_u32(p.data() + 8, entry);
    ASSERT_EQ(bt_write_at(f, at, p.data(), 64), BT_OK);
  };
  list_page(64, pos(10));
  for (int k = 0; k < 4; ++k) list_page(pos(k), pos(11 + k));
  auto slots = [&] {
    std::vector<uint32_t> v;
    for (const BtCacheSlot &s : f->free_list_cache) v.push_back(s.position);
    return v;
  };
  uint8_t *b = nullptr;
  ASSERT_EQ(bt_freelist_get(f, pos(0), &b), BT_OK);
  ASSERT_EQ(bt_freelist_get(f, pos(1), &b), BT_OK);
  ASSERT_EQ(bt_freelist_get(f, 64, &b), BT_OK);
  ASSERT_EQ(bt_freelist_get(f, pos(2), &b), BT_OK);
  EXPECT_EQ(slots(), (std::vector<uint32_t>{64, pos(2), pos(1), pos(0)}));
  uint8_t *again = nullptr;
  ASSERT_EQ(bt_freelist_get(f, pos(1), &again), BT_OK);
  EXPECT_EQ(again, f->free_list_cache[2].buffer) << "the cached buffer itself";
  // All full: the last clean one of 3, 2, 1 goes; dirty ones stay.
  bt_freelist_store(f, pos(0), f->free_list_cache[3].buffer);
  ASSERT_EQ(bt_freelist_get(f, pos(3), &b), BT_OK);
  EXPECT_EQ(slots(), (std::vector<uint32_t>{64, pos(2), pos(3), pos(0)}));
  // A flush during a busy free-list change leaves the list pages alone.
  f->free_list_busy = 1;
  bt_flush(f);
  EXPECT_EQ(slots(), (std::vector<uint32_t>{64, pos(2), pos(3), pos(0)}));
  f->free_list_busy = 0;
  bt_flush(f);
  EXPECT_EQ(slots(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace storage_test
