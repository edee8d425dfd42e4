// Ordered walk over a damaged file: a record whose key in the walked index
// no longer hashes to the entry (or group) that leads to it is passed over,
// never handed to the callback; the rest of the index is walked as usual.
#include <set>
#include <string>

#include "tree_fixture.h"

namespace tree_test {
namespace {

using WalkDamagedTest = TreeTest;

std::set<std::string> *g_seen = nullptr;

int collect(BTreeFile *, BtRecord *record, int, int *action, int, int) {
  g_seen->emplace(reinterpret_cast<const char *>(bt_record_data(record)), static_cast<size_t>(record->data_len));
  *action = BT_WALK_KEEP;
  return 0;
}

std::set<std::string> walk_all(BTreeFile *f, int index, int *rc) {
  std::set<std::string> seen;
  g_seen = &seen;
  *rc = bt_walk(f, index, collect, 0, 0);
  g_seen = nullptr;
  return seen;
}

// Changes the first occurrence of from into to in the file's bytes.
void patch(std::vector<uint8_t> &b, const std::string &from, const std::string &to) {
  auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
  ASSERT_NE(it, b.end());
  std::copy(to.begin(), to.end(), it);
}

TEST_F(WalkDamagedTest, RecordsWhoseKeyNoLongerFitsTheirEntryArePassedOver) {
  // Index 0 hashes the first four key bytes (kind 4) and groups by byte sum;
  // index 1 uses the default kinds.
  create(2, 64, {4, 1, 2, 1});
  ASSERT_EQ(insert("direct", {hkey(10, "d"), "k-direct"}), BT_OK);
  ASSERT_EQ(insert("first", {hkey(20, "ab"), "k-first"}), BT_OK);   // a list at hash 20:
  ASSERT_EQ(insert("second", {hkey(20, "ac"), "k-second"}), BT_OK); // two groups
  ASSERT_EQ(insert("other", {hkey(30, "o"), "k-other"}), BT_OK);
  reopen();
  std::vector<uint8_t> b = bytes();
  bt_close(f);
  f = nullptr;
  // "direct" now has a key 0 of hash 11 behind the entry of hash 10, and
  // "second" a key whose group hash differs from its group's.
  patch(b, hkey(10, "d"), hkey(11, "d"));
  patch(b, hkey(20, "ac"), hkey(20, "ad"));
  write_bytes(b);
  reopen();
  EXPECT_NE(check(), "");  // the checker sees both

  int rc = -2;
  EXPECT_EQ(walk_all(f, 0, &rc), (std::set<std::string>{"first", "other"}));
  EXPECT_EQ(rc, 0);
  // Their keys in index 1 still fit, so a walk of index 1 hands them over.
  EXPECT_EQ(walk_all(f, 1, &rc), (std::set<std::string>{"direct", "first", "second", "other"}));
  EXPECT_EQ(rc, 0);
  // Nothing was changed by walking.
  bt_flush(f);
  std::vector<uint8_t> after = bytes();
  EXPECT_EQ(after, b);
}

}  // namespace
}  // namespace tree_test
