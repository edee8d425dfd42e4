// Ordered walk: order, deletions with restarts (collision lists included),
// ending early, rewrites, refusals.
#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <set>

#include "tree_fixture.h"

namespace tree_test {
namespace {

using WalkTest = TreeTest;

// The callback of these tests runs a std::function held here.
struct Visitor {
  std::function<int(BTreeFile *, BtRecord *, int, int *)> fn;
  std::vector<std::string> seen;  // data of every record handed over
};
Visitor *g_visitor = nullptr;

int visit(BTreeFile *file, BtRecord *record, int len, int *action, int, int) {
  g_visitor->seen.emplace_back(reinterpret_cast<const char *>(bt_record_data(record)),
                               static_cast<size_t>(record->data_len));
  *action = BT_WALK_KEEP;
  return g_visitor->fn ? g_visitor->fn(file, record, len, action) : 0;
}

int walk(BTreeFile *f, int index, Visitor &v) {
  g_visitor = &v;
  int rc = bt_walk(f, index, visit, 0, 0);
  g_visitor = nullptr;
  return rc;
}

std::string data_of(BtRecord *r) {
  return std::string(reinterpret_cast<const char *>(bt_record_data(r)), static_cast<size_t>(r->data_len));
}

TEST_F(WalkTest, EmptyIndexCallsNothing) {
  create(2, 64);
  Visitor v;
  EXPECT_EQ(walk(f, 0, v), 0);
  EXPECT_EQ(walk(f, 1, v), 0);
  EXPECT_TRUE(v.seen.empty());
  EXPECT_EQ(walk(f, 2, v), BT_EBADARG);
  EXPECT_EQ(walk(f, -1, v), BT_EBADARG);
  EXPECT_EQ(bt_walk(f, 0, nullptr, 0, 0), BT_EBADARG);
}

// Index 0 hashes the first four key bytes (kind 4) and groups by byte sum:
// tags "ab" and "ba" share a group, "ac" starts another. 90 records over 30
// hashes: direct entries, one-group lists and two-group lists, three levels.
class WalkDeleteTest : public TreeTest {
 protected:
  std::map<std::string, std::string> records;  // data -> key 1
  void fill() {
    create(2, 64, {4, 1, 2, 1});
    static const char *tags[] = {"ab", "ba", "ac"};
    int id = 0;
    for (int h = -15; h < 15; ++h) {
      int per_hash = (h + 15) % 4;  // 0..3 records at this hash
      if (per_hash == 0) per_hash = 1;
      for (int t = 0; t < per_hash; ++t) {
        std::string data = "r" + std::to_string(id++);
        ASSERT_EQ(insert(data, {hkey(h * 1000003, tags[t]), "k" + data}), BT_OK);
        records[data] = "k" + data;
      }
    }
    ASSERT_EQ(check(), "");
  }
};

TEST_F(WalkDeleteTest, DeletingWalksVisitEveryRecordOnce) {
  struct Case {
    const char *name;
    int index;
    std::function<bool(int call, const std::string &data)> drop;
  } cases[] = {
      {"everything, index 0", 0, [](int, const std::string &) { return true; }},
      {"everything, index 1", 1, [](int, const std::string &) { return true; }},
      {"every other record", 0, [](int call, const std::string &) { return call % 2 == 0; }},
      {"every third record", 0, [](int call, const std::string &) { return call % 3 == 1; }},
      {"records with an odd id", 1, [](int, const std::string &d) { return std::stoi(d.substr(1)) % 2 == 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (f) bt_close(f);
    f = nullptr;
    records.clear();
    fill();
    std::set<std::string> dropped;
    Visitor v;
    int calls = 0;
    v.fn = [&](BTreeFile *, BtRecord *r, int, int *action) {
      if (c.drop(calls++, data_of(r))) {
        *action = BT_WALK_DELETE;
        dropped.insert(data_of(r));
      }
      return 0;
    };
    ASSERT_EQ(walk(f, c.index, v), 0);
    std::multiset<std::string> seen(v.seen.begin(), v.seen.end());
    EXPECT_EQ(seen.size(), records.size());
    for (auto &[data, key1] : records) EXPECT_EQ(seen.count(data), 1u) << data;
    EXPECT_EQ(check(), "");
    Visitor rest;
    ASSERT_EQ(walk(f, 1 - c.index, rest), 0);
    EXPECT_EQ(rest.seen.size(), records.size() - dropped.size());
    for (auto &d : rest.seen) EXPECT_EQ(dropped.count(d), 0u) << d;
    if (dropped.size() == records.size()) {
      EXPECT_EQ(root(0).count, 0);
      EXPECT_EQ(root(1).count, 0);
    }
  }
}

// A two-record list losing its first record: the second is visited once
// (now as an ordinary record), the next list from its first group.
TEST_F(WalkTest, ListShrinkingToOneRecordDuringWalk) {
  create(2, 64, {4, 1, 2, 1});
  ASSERT_EQ(insert("a1", {hkey(1, "ab"), "a1"}), BT_OK);
  ASSERT_EQ(insert("a2", {hkey(1, "ba"), "a2"}), BT_OK);  // list at 1: [a2, a1]
  ASSERT_EQ(insert("b1", {hkey(2, "ab"), "b1"}), BT_OK);
  ASSERT_EQ(insert("b2", {hkey(2, "ac"), "b2"}), BT_OK);  // list at 2: [b1], [b2]
  Visitor v;
  v.fn = [](BTreeFile *, BtRecord *r, int, int *action) {
    if (data_of(r) == "a2") *action = BT_WALK_DELETE;
    return 0;
  };
  ASSERT_EQ(walk(f, 0, v), 0);
  EXPECT_EQ(v.seen, (std::vector<std::string>{"a2", "a1", "b1", "b2"}));
  EXPECT_EQ(find(0, hkey(1, "ab")), "a1");
  EXPECT_EQ(check(), "");
}

// Visits go by signed hash: negative hashes first; deletions at the very
// ends of the range (the last one ends the walk).
TEST_F(WalkTest, SignedOrderAndTheEndsOfTheRange) {
  create(1, 64, {4, 1});
  const std::vector<int32_t> hashes = {5, -1, INT32_MAX, 0, INT32_MIN, -70000, 123456, 7, 8, 9, -2};
  for (int32_t h : hashes) ASSERT_EQ(insert(std::to_string(h), {hkey(h)}), BT_OK);
  ASSERT_EQ(insert("max2", {hkey(INT32_MAX, "x")}), BT_OK);  // a list at the top hash
  std::vector<int32_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  Visitor keep;
  ASSERT_EQ(walk(f, 0, keep), 0);
  std::vector<std::string> expected;
  for (int32_t h : sorted) {
    expected.push_back(std::to_string(h));
    if (h == INT32_MAX) expected.push_back("max2");  // a second group of the list
  }
  EXPECT_EQ(keep.seen, expected);
  Visitor all;
  all.fn = [](BTreeFile *, BtRecord *, int, int *action) {
    *action = BT_WALK_DELETE;
    return 0;
  };
  ASSERT_EQ(walk(f, 0, all), 0);
  EXPECT_EQ(all.seen, expected);
  EXPECT_EQ(root(0).count, 0);
  EXPECT_EQ(check(), "");
}

TEST_F(WalkTest, CallbackEndsWalkOnThirdRecord) {
  create(1, 64, {4, 1});
  for (int h = 1; h <= 10; ++h) ASSERT_EQ(insert("d" + std::to_string(h), {hkey(h)}), BT_OK);
  Visitor v;
  v.fn = [&](BTreeFile *, BtRecord *, int, int *) { return v.seen.size() == 3 ? 1 : 0; };
  EXPECT_EQ(walk(f, 0, v), -1);
  EXPECT_EQ(v.seen, (std::vector<std::string>{"d1", "d2", "d3"}));
  // A callback that asks for deletion and ends the walk: nothing is deleted.
  Visitor stop;
  stop.fn = [](BTreeFile *, BtRecord *, int, int *action) {
    *action = BT_WALK_DELETE;
    return 7;
  };
  EXPECT_EQ(walk(f, 0, stop), -1);
  EXPECT_EQ(find(0, hkey(1)), "d1");
}

// A rewrite stores the changed data part over the record's own pages; a
// changed key or length is refused and nothing is written.
TEST_F(WalkTest, RewriteInPlaceAndRefusedChanges) {
  struct Case {
    const char *name;
    std::function<void(BtRecord *, int)> change;
    int rc;
  } cases[] = {
      {"data changed", [](BtRecord *r, int) { bt_record_data(r)[0] = 'X'; }, 0},
      {"data length changed", [](BtRecord *r, int) { r->data_len = static_cast<int16_t>(r->data_len - 1); },
       BT_EBADARG},
      {"key byte changed",
       [](BtRecord *r, int) { reinterpret_cast<uint8_t *>(r)[bt_record_key_offset(r, 1)] ^= 1; }, BT_EBADARG},
      {"key slot changed",
       [](BtRecord *r, int) { reinterpret_cast<uint8_t *>(r)[BT_RECORD_HEADER_SIZE + 4 + 2] = 1; }, BT_EBADARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (f) bt_close(f);
    f = nullptr;
    create(2, 64);
    ASSERT_EQ(insert(std::string(90, 'a'), {"K0", "K1"}), BT_OK);  // two pages
    ASSERT_EQ(insert("bbbb", {"L0", "L1"}), BT_OK);
    bt_flush(f);
    const auto before = bytes();
    Visitor v;
    v.fn = [&](BTreeFile *, BtRecord *r, int len, int *action) {
      c.change(r, len);
      *action = BT_WALK_REWRITE;
      return 0;
    };
    EXPECT_EQ(walk(f, 0, v), c.rc);
    EXPECT_EQ(check(), "");
    bt_flush(f);
    if (c.rc == 0) {
      EXPECT_EQ(find(0, "K0"), "X" + std::string(89, 'a'));
      EXPECT_EQ(find(1, "L1"), "Xbbb");
      EXPECT_EQ(bytes().size(), before.size());
    } else {
      EXPECT_EQ(bytes(), before);
    }
  }
}

// Deletion uses the record as read, whatever the callback made of its copy.
TEST_F(WalkTest, DeleteIgnoresChangesToTheCallbacksCopy) {
  create(2, 64);
  ASSERT_EQ(insert(std::string(90, 'a'), {"K0", "K1"}), BT_OK);
  Visitor v;
  v.fn = [](BTreeFile *, BtRecord *r, int, int *action) {
    r->data_len = 1;
    reinterpret_cast<uint8_t *>(r)[bt_record_key_offset(r, 0)] = 'Z';
    *action = BT_WALK_DELETE;
    return 0;
  };
  ASSERT_EQ(walk(f, 0, v), 0);
  EXPECT_EQ(root(0).count, 0);
  EXPECT_EQ(root(1).count, 0);
  EXPECT_EQ(check(), "");
}

TEST_F(WalkTest, ReadOnlyFileWalksButDoesNotChange) {
  create(2, 64);
  ASSERT_EQ(insert("a", {"K0", "K1"}), BT_OK);
  reopen(0);
  Visitor keep;
  EXPECT_EQ(walk(f, 0, keep), 0);
  EXPECT_EQ(keep.seen.size(), 1u);
  for (int action : {BT_WALK_DELETE, BT_WALK_REWRITE}) {
    Visitor v;
    v.fn = [action](BTreeFile *, BtRecord *, int, int *a) {
      *a = action;
      return 0;
    };
    EXPECT_EQ(walk(f, 0, v), BT_EACCESS);
  }
  EXPECT_EQ(find(0, "K0"), "a");
}

TEST_F(WalkTest, NoSecondWalkFromTheCallback) {
  create(1, 64);
  ASSERT_EQ(insert("a", {"K0"}), BT_OK);
  Visitor v;
  int nested = -2;
  v.fn = [&](BTreeFile *file, BtRecord *, int, int *) {
    nested = bt_walk(file, 0, visit, 0, 0);
    return 0;
  };
  EXPECT_EQ(walk(f, 0, v), 0);
  EXPECT_EQ(nested, BT_EBADARG);
  Visitor again;
  EXPECT_EQ(walk(f, 0, again), 0) << "the walk state is free again";
}

}  // namespace
}  // namespace tree_test

namespace tree_test {
namespace {

// A walk that deletes the first record of a two-record list, byte for byte
// (page 64, one index on the first four key bytes grouped by byte sum): the
// leaf leads straight to the other record, list and record pages are free,
// and the restart visits the survivor and the rest once.
TEST_F(WalkTest, DeletingWalkBytes) {
  create(1, 64, {4, 1});
  const std::string k1 = hkey(1, "ab"), k2 = hkey(1, "ba");
  ASSERT_EQ(insert("a1", {k1}), BT_OK);         // 256
  ASSERT_EQ(insert("a2", {k2}), BT_OK);         // 320, list [a2, a1] at 384
  ASSERT_EQ(insert("b", {hkey(2)}), BT_OK);     // 448
  Visitor v;
  v.fn = [](BTreeFile *, BtRecord *r, int, int *action) {
    if (data_of(r) == "a2") *action = BT_WALK_DELETE;
    return 0;
  };
  ASSERT_EQ(walk(f, 0, v), 0);
  EXPECT_EQ(v.seen, (std::vector<std::string>{"a2", "a1", "b"}));
  bt_flush(f);
  const auto got = bytes();
  Image want(64, 512);
  want.header(1, {{4, 1, 0}});
  want.object(256, record_bytes(1, "a1", {k1}));
  want.object(320, record_bytes(1, "a2", {k2}));
  const int32_t s = bt_hash(1, reinterpret_cast<const uint8_t *>(k1.data()), static_cast<int>(k1.size()));
  want.object(384, list_bytes({{s, {320, 256}}}));
  want.object(448, record_bytes(1, "b", {hkey(2)}));
  want.node(192, 1, 2, 0, {{1, 256}, {2, 448}});
  want.free_list(64, 0, {320, 384});
  adopt_free_tail(want, got, 64);
  EXPECT_EQ(first_difference(got, want.b, 64), "");
  EXPECT_EQ(check(), "");
}

}  // namespace
}  // namespace tree_test
