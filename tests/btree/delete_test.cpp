// Deletion: leaf removal, borrowing and merging with the separators, root
// collapse, collision lists shrinking back to direct entries, refusals.
#include <algorithm>

#include "tree_fixture.h"

namespace tree_test {
namespace {

using DeleteTest = TreeTest;

TEST_F(DeleteTest, OnlyRecordLeavesEmptyRootLeaf) {
  create(2, 64);
  ASSERT_EQ(insert(std::string(100, 'd'), {"K0", "K1"}), BT_OK);
  const uint32_t pos = direct(0, "K0");
  ASSERT_EQ(remove(std::string(100, 'd'), {"K0", "K1"}), BT_OK);
  for (int i = 0; i < 2; ++i) {
    Node r = root(i);
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.link, 0u);
  }
  EXPECT_EQ(find(0, "K0"), "<6>");
  EXPECT_EQ(find(1, "K1"), "<6>");
  EXPECT_TRUE(is_free(pos));
  EXPECT_EQ(check(), "");
}

// Two-level trees at page 64 (3 to 6 entries a node), one index hashed by
// the key's first four bytes so that the hashes are the numbers below.
TEST_F(DeleteTest, LeafBorrowsOrMergesWithItsSibling) {
  struct Case {
    const char *name;
    std::vector<int32_t> inserts, deletes;
    int root_level;
    std::vector<int32_t> root_hashes;  // entries of the root after the deletions
    std::vector<int> leaf_counts;      // leaves from left to right
  } cases[] = {
      // The leftmost leaf uses its right neighbour.
      {"leftmost borrows", {10, 20, 30, 40, 50, 60, 70, 80}, {10}, 2, {60}, {4, 3}},
      {"leftmost merges, root collapses", {10, 20, 30, 40, 50, 60, 70}, {10}, 1, {20, 30, 40, 50, 60, 70}, {6}},
      // Any other leaf uses its left neighbour.
      {"right leaf borrows", {10, 20, 30, 40, 50, 60, 70, 15, 25}, {40, 50}, 2, {30}, {4, 3}},
      {"right leaf merges, root collapses", {10, 20, 30, 40, 50, 60, 70}, {40, 50}, 1, {10, 20, 30, 60, 70}, {5}},
      {"middle leaf merges with left",
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
       {40},
       2,
       {70},
       {5, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (f) bt_close(f);
    f = nullptr;
    create(1, 64, {4, 1});
    for (int32_t h : c.inserts) ASSERT_EQ(insert("d", {hkey(h)}), BT_OK);
    std::vector<uint32_t> leaves_before;
    for (uint32_t at = root(0).level == 1 ? f->indexes[0].root : root(0).link; at != 0; at = node(at).link)
      leaves_before.push_back(at);
    for (int32_t h : c.deletes) ASSERT_EQ(remove("d", {hkey(h)}), BT_OK);
    Node r = root(0);
    EXPECT_EQ(r.level, c.root_level);
    std::vector<int32_t> hashes;
    for (auto &e : r.entries) hashes.push_back(e.first);
    EXPECT_EQ(hashes, c.root_hashes);
    std::vector<int> counts;
    for (uint32_t at = r.level == 1 ? f->indexes[0].root : r.link; at != 0; at = node(at).link)
      counts.push_back(node(at).count);
    EXPECT_EQ(counts, c.leaf_counts);
    if (c.root_level == 1) {
      for (uint32_t at : leaves_before) EXPECT_TRUE(is_free(at)) << "leaf page " << at << " given back";
    }
    EXPECT_EQ(check(), "");
    for (int32_t h : c.inserts) {
      bool gone = std::find(c.deletes.begin(), c.deletes.end(), h) != c.deletes.end();
      EXPECT_EQ(find(0, hkey(h)), gone ? "<6>" : "d") << h;
    }
  }
}

// A two-record list loses one record: the leaf entry leads straight to the
// other record again and the list's page is free.
TEST_F(DeleteTest, TwoRecordListTurnsBackIntoDirectEntry) {
  create(2, 64);
  ASSERT_EQ(insert("a", {"K0", "A"}), BT_OK);
  ASSERT_EQ(insert("b", {"K0", "B"}), BT_OK);
  uint32_t list_pos = 0;
  const int32_t h = bt_primary_hash(f, 0, "K0", 2);
  ASSERT_EQ(object_at_hash(0, h, &list_pos)[0], BT_OBJ_LIST);
  const uint32_t b_pos = direct(1, "B");
  ASSERT_EQ(remove("a", {"K0", "A"}), BT_OK);
  EXPECT_EQ(direct(0, "K0"), b_pos);
  EXPECT_TRUE(is_free(list_pos));
  EXPECT_EQ(find(0, "K0"), "b");
  EXPECT_EQ(find(1, "A"), "<6>");
  EXPECT_EQ(check(), "");
}

TEST_F(DeleteTest, MiddleOfGroupOfThreeKeepsOrder) {
  create(2, 64);
  ASSERT_EQ(insert("a", {"K0", "A"}), BT_OK);
  ASSERT_EQ(insert("b", {"K0", "B"}), BT_OK);
  ASSERT_EQ(insert("c", {"K0", "C"}), BT_OK);
  const uint32_t a = direct(1, "A"), b = direct(1, "B"), c = direct(1, "C");
  const int32_t h = bt_primary_hash(f, 0, "K0", 2);
  auto g = groups(object_at_hash(0, h));
  ASSERT_EQ(g.size(), 1u);
  ASSERT_EQ(g[0].positions, (std::vector<uint32_t>{b, a, c}));
  ASSERT_EQ(remove("a", {"K0", "A"}), BT_OK);
  auto list = object_at_hash(0, h);
  EXPECT_EQ(list.size(), 20u);
  g = groups(list);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].offset, 12);
  EXPECT_EQ(g[0].positions, (std::vector<uint32_t>{b, c}));
  EXPECT_EQ(check(), "");
}

// Removing the only record of a group drops the group; the other group
// keeps its records in order.
TEST_F(DeleteTest, LastRecordOfGroupRemovesTheGroup) {
  create(2, 64, {1, 2, 2, 1});
  ASSERT_EQ(insert("ab1", {"AB", "1"}), BT_OK);
  ASSERT_EQ(insert("ab2", {"AB", "2"}), BT_OK);
  ASSERT_EQ(insert("ba", {"BA", "3"}), BT_OK);
  auto g = groups(object_at_hash(0, 131));
  ASSERT_EQ(g.size(), 2u);
  ASSERT_EQ(remove("ba", {"BA", "3"}), BT_OK);
  auto list = object_at_hash(0, 131);
  g = groups(list);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(list.size(), 20u);
  EXPECT_EQ(g[0].positions, (std::vector<uint32_t>{direct(1, "2"), direct(1, "1")}));
  EXPECT_EQ(check(), "");
}

TEST_F(DeleteTest, RefusalsChangeNothing) {
  create(2, 64);
  ASSERT_EQ(insert("x", {"K0", "K1"}), BT_OK);
  bt_flush(f);
  const auto before = bytes();
  EXPECT_EQ(remove("x", {"K9", "K1"}), BT_ENOTFOUND) << "no such key 0";
  EXPECT_EQ(remove("x", {"K0", "K9"}), BT_ENOTFOUND) << "key 0 matches, the record does not";
  EXPECT_EQ(remove("x", {"", ""}), BT_EBADARG) << "no key at all";
  EXPECT_EQ(bt_delete(f, nullptr), BT_EBADARG);
  bt_flush(f);
  EXPECT_EQ(bytes(), before);
  reopen(0);
  EXPECT_EQ(remove("x", {"K0", "K1"}), BT_EACCESS);
  EXPECT_EQ(find(0, "K0"), "x");
  bt_flush(f);
  EXPECT_EQ(bytes(), before);
}

// The pages freed follow the stored record, whatever length the caller's
// copy claims.
TEST_F(DeleteTest, FreesTheStoredRecordsPages) {
  create(2, 64);
  ASSERT_EQ(insert(std::string(200, 's'), {"K0", "K1"}), BT_OK);
  ASSERT_EQ(remove("short", {"K0", "K1"}), BT_OK);
  EXPECT_EQ(check(), "");
}

}  // namespace
}  // namespace tree_test

namespace tree_test {
namespace {

// Byte for byte, at page 64 with one index hashed by the first four key
// bytes: hashes 10..70 make a root at 192 over the leaves 768 (10-30) and
// 704 (40-70), records one page each from 256 up (80 at 832).
TEST_F(DeleteTest, LeftmostLeafBytesAfterBorrowAndMerge) {
  struct Case {
    const char *name;
    int32_t last;
  } cases[] = {{"borrows from the right", 80}, {"merges with the right, root collapses", 70}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (f) bt_close(f);
    f = nullptr;
    create(1, 64, {4, 1});
    for (int32_t h = 10; h <= c.last; h += 10) ASSERT_EQ(insert("d", {hkey(h)}), BT_OK);
    ASSERT_EQ(remove("d", {hkey(10)}), BT_OK);
    bt_flush(f);
    const auto got = bytes();
    Image want(64, 1024);
    want.header(1, {{4, 1, 0}});
    const uint32_t rec[] = {256, 320, 384, 448, 512, 576, 640, 832};
    for (int i = 0; 10 * (i + 1) <= c.last; ++i) want.object(rec[i], record_bytes(1, "d", {hkey(10 * (i + 1))}));
    if (c.last == 80) {
      // Two entries move left (the leaf drops to 2 below 3, its right
      // neighbour holds 5); the separator becomes the right leaf's new first hash.
      want.node(192, 2, 1, 768, {{60, 704}});
      want.node(768, 1, 4, 704, {{20, 320}, {30, 384}, {40, 448}, {50, 512}, {50, 512}, {60, 576}});
      want.node(704, 1, 3, 0, {{60, 576}, {70, 640}, {80, 832}, {70, 640}, {80, 832}});
      want.free_list(64, 0, {256, 896, 960});
    } else {
      // 2 + 4 entries fit one leaf: the right leaf is dropped, the root is left
      // without entries and takes its child's content; neither dropped page
      // ever reached the disk.
      want.node(192, 1, 6, 0, {{20, 320}, {30, 384}, {40, 448}, {50, 512}, {60, 576}, {70, 640}});
      want.free_list(64, 0, {256, 704, 768, 832, 896, 960});
    }
    adopt_free_tail(want, got, 64);
    EXPECT_EQ(first_difference(got, want.b, 64), "");
    EXPECT_EQ(check(), "");
  }
}

}  // namespace
}  // namespace tree_test
