// Record buffers, the checks of records and collision lists read back from
// a file, and the user area.
#include "storage_fixture.h"

namespace storage_test {
namespace {

using Record = StorageFileTest;

TEST_F(Record, BuildsTheStoredLayout) {
  EXPECT_EQ(bt_record_new(f, "xy", 2, 0), nullptr);
  BtRecord *r = bt_record_new(f, "xy", 2, 7);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->object_kind, 0);
  EXPECT_EQ(r->data_offset, 14);
  EXPECT_EQ(r->data_len, 2);
  EXPECT_EQ(bt_record_key_offset(r, 0), 0);
  EXPECT_EQ(bt_record_key_len(r, 1), 0);
  ASSERT_EQ(bt_record_add_key(f, r, "abcd", 4), BT_OK);
  ASSERT_EQ(bt_record_add_key(f, r, "efg", 3), BT_OK);
  const auto *b = reinterpret_cast<const uint8_t *>(r);
  const uint8_t want[] = {0, 0, 14,  0,   2,   0,   16,  0,   4,   0,   20, 0,
                          3, 0, 'x', 'y', 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  EXPECT_EQ(std::vector<uint8_t>(b, b + 23), std::vector<uint8_t>(want, want + 23));
  EXPECT_EQ(bt_record_size(f, r), 23);
  EXPECT_EQ(bt_record_check(f, b, 23), BT_OK);
  // Every slot is taken: a third key is refused and changes nothing.
  EXPECT_EQ(bt_record_add_key(f, r, "h", 1), BT_EBADARG);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 23), std::vector<uint8_t>(want, want + 23));
  bt_release(f, r);

  // A key of length 0 fills its slot and gives no key in that index.
  r = bt_record_new(f, nullptr, 0, 3);
  ASSERT_EQ(bt_record_add_key(f, r, nullptr, 0), BT_OK);
  ASSERT_EQ(bt_record_add_key(f, r, "abc", 3), BT_OK);
  EXPECT_EQ(bt_record_key_len(r, 0), 0);
  EXPECT_EQ(bt_record_key_offset(r, 1), 14);
  EXPECT_EQ(bt_record_size(f, r), 17);
  EXPECT_EQ(bt_record_add_key(f, r, "x", -1), BT_EBADARG);
  bt_release(f, r);
  EXPECT_EQ(bt_record_new(f, "x", -1, 3), nullptr);
  EXPECT_EQ(bt_record_new(f, nullptr, 0, 32767), nullptr) << "could never be stored";
}

TEST_F(Record, ChecksOfObjectsReadFromTheFile) {
  // A good record of this file: header, 2 slots, 2 data bytes, keys 4 + 3.
  const std::vector<uint8_t> good = {0, 0, 14,  0,   2,   0,   16,  0,   4,   0,   20, 0,
                                     3, 0, 'x', 'y', 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  struct Case {
    const char *what;
    size_t at;
    int value;  // i16 written at `at`; -1000 means: cut the record to `at` bytes
  } cases[] = {
      {"kind 1", 0, 1},
      {"too short for the slots", 10, -1000},
      {"data offset", 2, 10},
      {"negative data length", 4, -2},
      {"data past the end", 4, 100},
      {"key past the end", 10, 30},
      {"key inside the header", 6, 2},
      {"negative key length", 8, -4},
      {"length not the record size", 22, -1000},
  };
  EXPECT_EQ(bt_record_check(f, good.data(), 23), BT_OK);
  for (const Case &c : cases) {
    std::vector<uint8_t> b = good;
    if (c.value == -1000)
      b.resize(c.at);
    else
      put16(b, c.at, c.value);
    EXPECT_EQ(bt_record_check(f, b.data(), static_cast<int>(b.size())), BT_EREAD) << c.what;
  }

  // Collision list: 2 groups, positions of group 0 at 20, group 1 at 24.
  std::vector<uint8_t> list(28, 0);
  list[0] = 1;
  put16(list, 2, 2);
  put32(list, 4, 100);
  put16(list, 8, 20);
  put16(list, 10, 1);
  put32(list, 12, 200);
  put16(list, 16, 24);
  put16(list, 18, 1);
  EXPECT_EQ(bt_list_check(list.data(), 28), BT_OK);
  struct ListCase {
    const char *what;
    size_t at;
    int value;
  } list_cases[] = {
      {"kind 0", 0, 0x0100},          {"no groups", 2, 0},           {"too many groups", 2, 4},
      {"list in the headers", 8, 12}, {"list past the end", 16, 26}, {"empty group", 18, 0},
      {"count past the end", 10, 3},
  };
  for (const ListCase &c : list_cases) {
    std::vector<uint8_t> b = list;
    if (c.at == 0)
      b[0] = 0;
    else
      put16(b, c.at, c.value);
    EXPECT_EQ(bt_list_check(b.data(), 28), BT_EREAD) << c.what;
  }
  EXPECT_EQ(bt_list_check(list.data(), 3), BT_EREAD);
}

TEST_F(Record, UserAreaSizesAndDirectWrite) {
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int size = 3;
  EXPECT_EQ(bt_read_user_area(f, buf, &size), BT_EBADARG) << "buffer one byte too small";
  EXPECT_EQ(size, 3);
  EXPECT_EQ(bt_write_user_area(f, buf, 5), BT_EBADARG) << "one byte too many";
  // Dirty pages in the cache do not hold the user area back.
  std::vector<uint8_t> leaf(64, 0);
  leaf[0] = 1;
  ASSERT_EQ(bt_node_write(f, 192, leaf.data()), BT_OK);
  ASSERT_EQ(bt_write_user_area(f, buf, 4), BT_OK);
  std::vector<uint8_t> b = seen(f);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 128, b.begin() + 136),
            (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  uint8_t back[8] = {};
  size = 8;
  ASSERT_EQ(bt_read_user_area(f, back, &size), BT_OK);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A smaller size still writes the whole user area from the buffer.
  const uint8_t area[4] = {9, 8, 7, 6};
  for (int smaller : {2, 0}) {
    ASSERT_EQ(bt_write_user_area(f, area, smaller), BT_OK) << smaller;
    b = seen(f);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 128, b.begin() + 136),
              (std::vector<uint8_t>{9, 8, 7, 6, 0, 0, 0, 0}))
        << smaller;
    ASSERT_EQ(bt_write_user_area(f, buf, 4), BT_OK);
  }
  bt_close(f);
  f = open(0);
  EXPECT_EQ(bt_write_user_area(f, buf, 4), BT_EACCESS) << "read-only";
  bt_close(f);
  // An empty user area: writing it must not cut the file (a 0-byte write
  // sets the file size on DOS).
  std::filesystem::remove(host("T.DBE"));
  f = create(2, 64, 0, 1);
  ASSERT_EQ(bt_write_user_area(f, buf, 0), BT_OK);
  EXPECT_EQ(bytes().size(), 320u);
  size = 0;
  EXPECT_EQ(bt_read_user_area(f, back, &size), BT_OK);
  bt_close(f);
  f = open(0);
  size = 4;
  EXPECT_EQ(bt_read_user_area(f, back, &size), BT_OK);
  fs_seam_fail(FS_OP_READ, 1, FS_ERR_GENERAL, false);
  EXPECT_EQ(bt_read_user_area(f, back, &size), BT_EREAD);
}

}  // namespace
}  // namespace storage_test
