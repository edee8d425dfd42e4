// Insertion: node split with the root in place, replacement, collision lists.
#include "tree_fixture.h"

namespace tree_test {
namespace {

using InsertTest = TreeTest;

std::string z(const char *s) { return std::string(s, std::strlen(s) + 1); }  // with its NUL

int walk_count(BTreeFile *f, int index) {
  static int calls;
  calls = 0;
  int rc = bt_walk(
      f, index,
      [](BTreeFile *, BtRecord *, int, int *action, int, int) {
        ++calls;
        *action = BT_WALK_KEEP;
        return 0;
      },
      0, 0);
  EXPECT_EQ(rc, 0);
  return calls;
}

// Page 64 holds 6 entries a node: the seventh distinct hash splits the root
// leaf into 3 and 4 entries, the root becomes level 2 and does not move.
TEST_F(InsertTest, SeventhRecordSplitsRootLeafInPlace) {
  struct Case {
    int32_t seventh;
    int left, right;
    int32_t separator;
  } cases[] = {{70, 3, 4, 40}, {5, 4, 3, 40}, {35, 4, 3, 40}, {45, 3, 4, 40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seventh);
    if (f) bt_close(f);
    f = nullptr;
    create(1, 64, {4, 1});
    const uint32_t root_pos = f->indexes[0].root;
    for (int32_t h = 10; h <= 60; h += 10) ASSERT_EQ(insert("d", {hkey(h)}), BT_OK);
    Node before = root(0);
    EXPECT_EQ(before.level, 1);
    EXPECT_EQ(before.count, 6);
    ASSERT_EQ(insert("d", {hkey(c.seventh)}), BT_OK);
    EXPECT_EQ(f->indexes[0].root, root_pos);
    Node top = root(0);
    EXPECT_EQ(top.level, 2);
    ASSERT_EQ(top.count, 1);
    EXPECT_EQ(top.entries[0].first, c.separator);
    Node left = node(top.link), right = node(top.entries[0].second);
    EXPECT_EQ(left.level, 1);
    EXPECT_EQ(left.count, c.left);
    EXPECT_EQ(right.count, c.right);
    EXPECT_EQ(left.link, top.entries[0].second) << "leaf chain runs left to right";
    EXPECT_EQ(right.link, 0u);
    EXPECT_EQ(check(), "");
    for (int32_t h = 10; h <= 60; h += 10) EXPECT_EQ(find(0, hkey(h)), "d");
    EXPECT_EQ(find(0, hkey(c.seventh)), "d");
  }
}

TEST_F(InsertTest, FirstInsertIntoEmptyIndexFillsRootLeaf) {
  create(2, 64);
  ASSERT_EQ(insert("data", {"K0", "K1"}), BT_OK);
  for (int i = 0; i < 2; ++i) {
    Node r = root(i);
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.link, 0u);
  }
  EXPECT_EQ(root(0).entries[0].second, root(1).entries[0].second) << "one chain, entered in both indexes";
  EXPECT_EQ(check(), "");
}

// A record with all the same keys replaces the stored one; the old pages
// (three of them here) go back to the free list.
TEST_F(InsertTest, ReplacementFreesOldRecordPages) {
  create(2, 64);
  ASSERT_EQ(insert(std::string(150, 'o'), {"K0", "K1"}), BT_OK);
  const uint32_t old_pos = direct(0, "K0");
  ASSERT_EQ(insert("new", {"K0", "K1"}), BT_OK);
  EXPECT_EQ(find(0, "K0"), "new");
  EXPECT_EQ(find(1, "K1"), "new");
  EXPECT_NE(direct(0, "K0"), old_pos);
  EXPECT_EQ(direct(0, "K0"), direct(1, "K1"));
  EXPECT_TRUE(is_free(old_pos));
  EXPECT_EQ(walk_count(f, 0), 1);
  EXPECT_EQ(check(), "");
  reopen();
  EXPECT_EQ(find(0, "K0"), "new");
  EXPECT_EQ(check(), "");
}

// Same key 0, other key 1: index 0 gets a one-group list (newer first),
// index 1 two ordinary entries.
TEST_F(InsertTest, SameKeyInIndexZeroMakesOneGroupList) {
  create(2, 64);
  ASSERT_EQ(insert("first", {"K0", "A"}), BT_OK);
  const uint32_t first = direct(1, "A");
  ASSERT_EQ(insert("second", {"K0", "B"}), BT_OK);
  const uint32_t second = direct(1, "B");
  auto list = object_at_hash(0, bt_primary_hash(f, 0, "K0", 2));
  ASSERT_EQ(list.size(), 20u);
  auto g = groups(list);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].hash, bt_secondary_hash(f, 0, "K0", 2));
  EXPECT_EQ(g[0].offset, 12);
  EXPECT_EQ(g[0].positions, (std::vector<uint32_t>{second, first}));
  EXPECT_EQ(root(1).count, 2);
  EXPECT_EQ(find(0, "K0"), "second") << "the first of the list";
  EXPECT_EQ(check(), "");
}

// Equal primary hash (kind 1: AB and BA both 131), different secondary
// hash (kind 2): two groups of one position each, old then new.
TEST_F(InsertTest, EqualPrimaryDifferentSecondaryMakesTwoGroups) {
  create(1, 64, {1, 2});
  ASSERT_EQ(insert("ab", {"AB"}), BT_OK);
  const uint32_t old_pos = direct(0, "AB");
  ASSERT_EQ(insert("ba", {"BA"}), BT_OK);
  auto list = object_at_hash(0, 131);
  ASSERT_EQ(list.size(), 28u);
  auto g = groups(list);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].hash, bt_hash(2, reinterpret_cast<const uint8_t *>("AB"), 2));
  EXPECT_EQ(g[0].offset, 20);
  EXPECT_EQ(g[0].positions, std::vector<uint32_t>{old_pos});
  EXPECT_EQ(g[1].hash, bt_hash(2, reinterpret_cast<const uint8_t *>("BA"), 2));
  EXPECT_EQ(g[1].offset, 24);
  ASSERT_EQ(g[1].positions.size(), 1u);
  EXPECT_EQ(find(0, "AB"), "ab");
  EXPECT_EQ(find(0, "BA"), "ba");
  // A third record of a new group and a replacement inside a group.
  ASSERT_EQ(insert("ba2", {"BA"}), BT_OK);
  EXPECT_EQ(find(0, "BA"), "ba2");
  EXPECT_EQ(groups(object_at_hash(0, 131)).size(), 2u);
  EXPECT_EQ(check(), "");
}

TEST_F(InsertTest, EmptyKeyGivesNoEntryInThatIndex) {
  create(2, 64);
  ASSERT_EQ(insert("x", {"K0", ""}), BT_OK);
  EXPECT_EQ(root(1).count, 0);
  EXPECT_EQ(walk_count(f, 1), 0);
  EXPECT_EQ(walk_count(f, 0), 1);
  EXPECT_EQ(check(), "");
}

// The directory catalog's Macintosh-name index compares without letter case
// but groups a collision list by a case-sensitive hash. Replacing
// (A.TXT, "Read Me") by (A.TXT, "READ ME") while "Read Me" shares a list
// with "Daer Me" must leave only the new record in both indexes and free
// the old record's pages.
TEST_F(InsertTest, ReplacementAcrossGroupsOfCaseInsensitiveIndex) {
  create(2, 128, {1, 2, 5, 2}, {2, 3});
  ASSERT_EQ(insert("old", {z("A.TXT"), z("Read Me")}), BT_OK);
  const uint32_t old_pos = direct(0, z("A.TXT"));
  ASSERT_EQ(insert("other", {z("B.TXT"), z("Daer Me")}), BT_OK);
  const uint32_t other = direct(0, z("B.TXT"));
  const int32_t h = bt_primary_hash(f, 1, z("Read Me").data(), 8);
  ASSERT_EQ(h, bt_primary_hash(f, 1, z("Daer Me").data(), 8));
  ASSERT_EQ(groups(object_at_hash(1, h)).size(), 2u) << "the two names fall in different groups";

  ASSERT_EQ(insert("new", {z("A.TXT"), z("READ ME")}), BT_OK);
  const uint32_t now = direct(0, z("A.TXT"));
  auto g = groups(object_at_hash(1, h));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].positions, std::vector<uint32_t>{other});
  EXPECT_EQ(g[1].hash, bt_secondary_hash(f, 1, z("READ ME").data(), 8));
  EXPECT_EQ(g[1].positions, std::vector<uint32_t>{now});
  // The old record's page is free again, or reused for the rewritten list.
  uint32_t list_pos = 0;
  object_at_hash(1, h, &list_pos);
  EXPECT_TRUE(is_free(old_pos) || list_pos == old_pos);
  EXPECT_EQ(find(1, z("READ ME")), "new");
  EXPECT_EQ(find(1, z("Daer Me")), "other");
  EXPECT_EQ(find(0, z("A.TXT")), "new");
  EXPECT_EQ(walk_count(f, 0), 2);
  EXPECT_EQ(walk_count(f, 1), 2);
  EXPECT_EQ(check(), "");
  // And it goes away cleanly.
  ASSERT_EQ(remove("new", {z("A.TXT"), z("READ ME")}), BT_OK);
  EXPECT_EQ(walk_count(f, 1), 1);
  EXPECT_EQ(check(), "");
}

// Same rule when the leaf entry leads straight to the old record.
TEST_F(InsertTest, ReplacementIgnoringLetterCaseOfDirectEntry) {
  create(2, 128, {1, 2, 5, 2}, {2, 3});
  ASSERT_EQ(insert("old", {z("A.TXT"), z("Read Me")}), BT_OK);
  ASSERT_EQ(insert("new", {z("A.TXT"), z("READ ME")}), BT_OK);
  EXPECT_EQ(root(1).count, 1);
  EXPECT_EQ(find(1, z("read me")), "new");
  EXPECT_EQ(walk_count(f, 1), 1);
  EXPECT_EQ(check(), "");
}

TEST_F(InsertTest, RefusedWithoutChangingTheFile) {
  create(2, 64);
  ASSERT_EQ(insert("x", {"K0", "K1"}), BT_OK);
  bt_flush(f);
  const auto before = bytes();
  EXPECT_EQ(insert("y", {"", ""}), BT_EBADARG) << "no key at all";
  EXPECT_EQ(bt_insert(f, nullptr), BT_EBADARG);
  BtRecord *bad = make("z", {"K0", "K1"});
  bad->data_offset = 3;  // not the framing of this file
  EXPECT_EQ(bt_insert(f, bad), BT_EBADARG);
  bt_release(f, bad);
  bt_flush(f);
  EXPECT_EQ(bytes(), before);
  reopen(0);
  EXPECT_EQ(insert("y", {"K2", "K3"}), BT_EBADARG) << "read-only";
  bt_flush(f);
  EXPECT_EQ(bytes(), before);
}

}  // namespace
}  // namespace tree_test

namespace tree_test {
namespace {

// The whole file after the seventh record splits the root leaf (page 64,
// one index hashed by the first four key bytes): records one page each from
// 256 up, the new right leaf at 704 (the split's own page, allocated first),
// the old root's content moved to 768, the root still at 192.
TEST_F(InsertTest, RootSplitBytes) {
  create(1, 64, {4, 1});
  for (int32_t h = 10; h <= 70; h += 10) ASSERT_EQ(insert("d", {hkey(h)}), BT_OK);
  bt_flush(f);
  const auto got = bytes();
  Image want(64, 1024);
  want.header(1, {{4, 1, 0}});
  const uint32_t rec[] = {256, 320, 384, 448, 512, 576, 640};
  for (int i = 0; i < 7; ++i) want.object(rec[i], record_bytes(1, "d", {hkey(10 * (i + 1))}));
  want.node(192, 2, 1, 768, {{40, 704}});
  // The left half keeps its first three entries; the other three stay behind the count.
  want.node(768, 1, 3, 704, {{10, 256}, {20, 320}, {30, 384}, {40, 448}, {50, 512}, {60, 576}});
  want.node(704, 1, 4, 0, {{40, 448}, {50, 512}, {60, 576}, {70, 640}});
  want.free_list(64, 0, {832, 896, 960});
  adopt_free_tail(want, got, 64);
  EXPECT_EQ(first_difference(got, want.b, 64), "");
}

// Collision lists byte for byte, two indexes at page 64: index 0 sums the
// key bytes (AB and BA collide) and groups by kind 2; index 1 takes the
// first four bytes. Every list change frees the old chain before the new
// one is written, so the lowest free page is reused at once.
TEST_F(InsertTest, CollisionListBytes) {
  create(2, 64, {1, 2, 4, 1});
  const int32_t s_ab = bt_hash(2, reinterpret_cast<const uint8_t *>("AB"), 2);
  const int32_t s_ba = bt_hash(2, reinterpret_cast<const uint8_t *>("BA"), 2);
  // Pages 320..768 come free with the first growth and go in ascending order.
  ASSERT_EQ(insert("1", {"AB", hkey(1)}), BT_OK);  // record at 320
  ASSERT_EQ(insert("2", {"AB", hkey(2)}), BT_OK);  // 384; list [2, 1] at 448
  ASSERT_EQ(insert("3", {"BA", hkey(3)}), BT_OK);  // 512; old list freed, new one at 448
  ASSERT_EQ(insert("4", {"AB", hkey(1)}), BT_OK);  // 576 replaces 320 in its group
  bt_flush(f);
  auto got = bytes();
  Image want(64, 832);
  want.header(1, {{1, 2, 0}, {4, 1, 0}});
  want.object(320, record_bytes(2, "1", {"AB", hkey(1)}));  // freed, not overwritten
  want.object(384, record_bytes(2, "2", {"AB", hkey(2)}));
  want.object(512, record_bytes(2, "3", {"BA", hkey(3)}));
  want.object(576, record_bytes(2, "4", {"AB", hkey(1)}));
  want.object(448, list_bytes({{s_ab, {384, 576}}, {s_ba, {512}}}));
  want.node(192, 1, 1, 0, {{131, 448}});
  want.node(256, 1, 3, 0, {{1, 576}, {2, 384}, {3, 512}});
  want.free_list(64, 0, {320, 640, 704, 768});
  adopt_free_tail(want, got, 64);
  EXPECT_EQ(first_difference(got, want.b, 64), "");

  // Deleting 2 shrinks its group (the list moves to the lowest free page,
  // 320); deleting 3 drops the last group, and the leaf leads straight to 4.
  ASSERT_EQ(remove("2", {"AB", hkey(2)}), BT_OK);
  bt_flush(f);
  got = bytes();
  want.object(320, list_bytes({{s_ab, {576}}, {s_ba, {512}}}));
  want.node(192, 1, 1, 0, {{131, 320}});
  want.node(256, 1, 2, 0, {{1, 576}, {3, 512}, {3, 512}});
  want.free_list(64, 0, {384, 448, 640, 704, 768});
  adopt_free_tail(want, got, 64);
  EXPECT_EQ(first_difference(got, want.b, 64), "");
  ASSERT_EQ(remove("3", {"BA", hkey(3)}), BT_OK);
  bt_flush(f);
  got = bytes();
  want.node(192, 1, 1, 0, {{131, 576}});
  want.node(256, 1, 1, 0, {{1, 576}, {3, 512}, {3, 512}});
  want.free_list(64, 0, {320, 384, 448, 512, 640, 704, 768});
  adopt_free_tail(want, got, 64);
  EXPECT_EQ(first_difference(got, want.b, 64), "");
  EXPECT_EQ(check(), "");
}

}  // namespace
}  // namespace tree_test
