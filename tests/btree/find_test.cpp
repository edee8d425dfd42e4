// bt_find over trees built page by page: direct leaf entries, collision
// lists with groups, letter case, a two-level descent, and damaged trees.
#include <functional>

#include "storage_fixture.h"

namespace storage_test {
namespace {

// One slot of a node. In a leaf, ptr is the position of a record or a collision list; at level 2
// it is the child node that takes over from this hash upward.
struct Entry {
  int32_t hash;
  uint32_t ptr;
};
// One group of a collision list: the records that share a secondary hash, in the order a search
// meets them.
struct Group {
  int32_t hash;
  std::vector<uint32_t> positions;
};

// Lays out records, lists and nodes by hand instead of inserting them, so a search can be tested
// on shapes chosen exactly. Objects must be stored first, because node() needs their positions;
// nothing is reachable until a node points to it.
class Find : public StorageTest {
 public:
  BTreeFile *f = nullptr;
  void TearDown() override {
    // A test that closes the file itself must set f to null, or it would be closed a second time
    // here.
    if (f) bt_close(f);
    StorageTest::TearDown();
  }
  // The hash kinds come in pairs, primary then secondary, for index 0 and then index 1; there is
  // one compare kind per index.
  void make_file(std::vector<int16_t> hashes, std::vector<int16_t> compares) {
    f = create(2, 64, 4, 1, hashes.data(), compares.data());
    ASSERT_NE(f, nullptr);
  }
  // Stores a record with the given keys; returns its position.
  uint32_t store(const std::string &k0, const std::string &k1, const char *data = "data") {
    int dl = static_cast<int>(std::strlen(data));
    BtRecord *r = bt_record_new(f, data, dl, static_cast<int>(k0.size() + k1.size()) + 1);
    EXPECT_EQ(bt_record_add_key(f, r, k0.data(), static_cast<int>(k0.size())), BT_OK);
    EXPECT_EQ(bt_record_add_key(f, r, k1.data(), static_cast<int>(k1.size())), BT_OK);
    uint32_t at = 0;
    EXPECT_EQ(bt_chain_write(f, r, bt_record_size(f, r), &at), BT_OK);
    bt_release(f, r);
    return at;
  }
  uint32_t store_list(const std::vector<Group> &groups) {
    size_t total = 0;
    for (const Group &g : groups) total += g.positions.size();
    // Four bytes of list header, eight per group (hash, offset, count), then four per position.
    // Groups of one and two positions give 4 + 16 + 12 = 32 bytes, with their positions starting
    // at 20 and 24.
    std::vector<uint8_t> b(4 + 8 * groups.size() + 4 * total, 0);
    b[0] = 1;
    put16(b, 2, static_cast<int>(groups.size()));
    size_t at = 4 + 8 * groups.size();
    for (size_t g = 0; g < groups.size(); ++g) {
      put32(b, 4 + 8 * g, static_cast<uint32_t>(groups[g].hash));
      // The offset counts from the start of the list, and at has already moved past the positions
      // of the earlier groups.
      put16(b, 8 + 8 * g, static_cast<int>(at));
      put16(b, 10 + 8 * g, static_cast<int>(groups[g].positions.size()));
      for (uint32_t p : groups[g].positions) {
        put32(b, at, p);
        at += 4;
      }
    }
    uint32_t pos = 0;
    EXPECT_EQ(bt_chain_write(f, b.data(), static_cast<int>(b.size()), &pos), BT_OK);
    return pos;
  }
  // Takes the count from the entries, which the caller must give in ascending hash order. The link
  // is the next leaf for a leaf, and the leftmost child for a level 2 node.
  void node(uint32_t at, int level, uint32_t link, const std::vector<Entry> &entries) {
    std::vector<uint8_t> n(64, 0);
    bt_node_set_level(n.data(), level);
    bt_node_set_count(n.data(), static_cast<int>(entries.size()));
    bt_node_set_link(n.data(), link);
    for (size_t k = 0; k < entries.size(); ++k)
      bt_node_set_entry(n.data(), static_cast<int>(k), entries[k].hash, entries[k].ptr);
    // ASSERT leaves only this helper, not the test, and compiles only in a function returning
    // void; the helpers that return a position use EXPECT instead.
    ASSERT_EQ(bt_node_write(f, at, n.data()), BT_OK);
  }
  uint32_t page() {
    uint32_t p = 0;
    EXPECT_EQ(bt_alloc_page(f, &p), BT_OK);
    return p;
  }
  // 0 and the record's key 0 and data when found; else the error.
  int find(int index, const std::string &key, std::string *k0 = nullptr) {
    // Starts as a non-null pointer that is never dereferenced, so the check below proves that a
    // failed bt_find sets the result to null itself.
    BtRecord *r = reinterpret_cast<BtRecord *>(1);
    int rc = bt_find(f, index, key.data(), static_cast<int>(key.size()), &r);
    if (rc != BT_OK) {
      EXPECT_EQ(r, nullptr);
      return rc;
    }
    const uint8_t *b = reinterpret_cast<const uint8_t *>(r);
    if (k0)
      k0->assign(reinterpret_cast<const char *>(b + bt_record_key_offset(r, 0)),
                 static_cast<size_t>(bt_record_key_len(r, 0)));
    bt_release(f, r);
    return rc;
  }
  int32_t h(int index, const std::string &key) {
    return bt_primary_hash(f, index, key.data(), static_cast<int>(key.size()));
  }
  int32_t s(int index, const std::string &key) {
    return bt_secondary_hash(f, index, key.data(), static_cast<int>(key.size()));
  }
};

TEST_F(Find, ArgumentsEmptyIndexAndDirectEntries) {
  make_file({0, 0, 0, 0}, {0, 0});
  BtRecord *r = nullptr;
  EXPECT_EQ(bt_find(f, -1, "a", 1, &r), BT_EBADARG);
  EXPECT_EQ(bt_find(f, 2, "a", 1, &r), BT_EBADARG);
  EXPECT_EQ(bt_find(f, 0, "a", 1, nullptr), BT_EBADARG);
  EXPECT_EQ(find(0, "abc"), BT_ENOTFOUND) << "empty index";

  uint32_t a = store("abc", "one");
  uint32_t b = store("abd", "two");
  // With two indexes and page 64, the root of index 0 is at 192 and that of index 1 at 256. This
  // replaces the empty root leaf.
  node(192, 1, 0, {{h(0, "abc"), a}, {h(0, "abd"), b}});
  std::string k0;
  EXPECT_EQ(find(0, "abc", &k0), BT_OK);
  EXPECT_EQ(k0, "abc");
  EXPECT_EQ(find(0, "abd", &k0), BT_OK);
  EXPECT_EQ(k0, "abd");
  EXPECT_EQ(find(0, "abe"), BT_ENOTFOUND);
  EXPECT_EQ(find(0, "ab"), BT_ENOTFOUND);
  EXPECT_EQ(find(1, "one"), BT_ENOTFOUND) << "index 1 is still empty";
  // The hash leads to a record with another key.
  node(192, 1, 0, {{h(0, "xyz"), a}});
  // The leaf entry matches the hash, so only comparing the key stored in the record can turn this
  // into not found.
  EXPECT_EQ(find(0, "xyz"), BT_ENOTFOUND);
}

TEST_F(Find, CollisionListGroupsBySecondaryHash) {
  make_file({BT_HASH_SUM, BT_HASH_SHIFT_XOR, 0, 0}, {0, 0});
  // The sum is 65 + 66 in either order, so both keys share one leaf entry and only the secondary
  // hash separates them.
  ASSERT_EQ(h(0, "AB"), 131);
  ASSERT_EQ(h(0, "BA"), 131);
  ASSERT_NE(s(0, "AB"), s(0, "BA"));
  uint32_t ab = store("AB", "1"), ba = store("BA", "2"), ba2 = store("BA", "3");
  uint32_t list = store_list({{s(0, "AB"), {ab}}, {s(0, "BA"), {ba, ba2}}});
  node(192, 1, 0, {{131, list}});
  std::string k0;
  EXPECT_EQ(find(0, "AB", &k0), BT_OK);
  EXPECT_EQ(k0, "AB");
  EXPECT_EQ(find(0, "BA", &k0), BT_OK);
  EXPECT_EQ(k0, "BA");
  BtRecord *r = nullptr;
  ASSERT_EQ(bt_find(f, 0, "BA", 2, &r), BT_OK);
  EXPECT_EQ(bt_record_key_len(r, 1), 1);
  EXPECT_EQ(reinterpret_cast<const char *>(r)[bt_record_key_offset(r, 1)], '2')
      << "first in list order";
  bt_release(f, r);
  EXPECT_EQ(find(0, "@C"), BT_ENOTFOUND) << "same primary hash, no group";
  // This fails earlier than "@C": 65 + 67 is 132, which has no leaf entry, while 64 + 67 is 131
  // and does reach the list.
  EXPECT_EQ(find(0, "AC"), BT_ENOTFOUND);
  // A read error inside the list ends the search with that error: after a
  // flush the first read is the root, every later one (the list, unless it
  // is held in memory, then the record) fails.
  bt_flush(f);
  fs_seam_fail(FS_OP_READ, 2, FS_ERR_GENERAL, true);
  EXPECT_EQ(find(0, "BA"), BT_EREAD);
  fs_seam_reset();
}

TEST_F(Find, LetterCaseUnderNoCaseCompare) {
  make_file({0, 0, BT_HASH_SUM_UPPER, BT_HASH_SHIFT_XOR}, {0, BT_CMP_NOCASE});
  // The explicit length keeps the closing NUL as the fourth key byte; without it the string would
  // stop before the NUL.
  const std::string low("abc\0", 4), up("ABC\0", 4);
  uint32_t a = store("k1", low);
  // Summing upper-cased bytes gives 198 for both spellings, so either one arrives at this entry.
  node(256, 1, 0, {{h(1, low), a}});
  EXPECT_EQ(find(1, up), BT_OK) << "a direct entry compares without case";
  // Inside a list the group is chosen by a hash that keeps case.
  uint32_t other = store("k2", std::string("abc\0", 4));
  uint32_t list = store_list({{s(1, low), {a, other}}});
  node(256, 1, 0, {{h(1, low), list}});
  EXPECT_EQ(find(1, low), BT_OK);
  EXPECT_EQ(find(1, up), BT_ENOTFOUND);
  // The hash kinds are given when the file is created, so trying another kind takes a new file.
  bt_close(f);
  f = nullptr;
  std::filesystem::remove(host("T.DBE"));
  make_file({0, 0, BT_HASH_SUM, BT_HASH_SHIFT_XOR}, {0, BT_CMP_NOCASE});
  a = store("k1", low);
  node(256, 1, 0, {{h(1, low), a}});
  // The plain sums are 294 for the lower-case key and 198 for the upper-case one, so the search
  // finds no leaf entry and never gets to the comparison that ignores case.
  EXPECT_EQ(find(1, up), BT_ENOTFOUND) << "kind 1 hashes the spellings apart";
}

// A level 2 root over two leaves with one record each. The left leaf is reached only through the
// root's link, the right one only through its entry, so a test picks the path by its key.
class FindTwoLevels : public Find {
 public:
  uint32_t left = 0, right = 0, neg = 0, abc = 0;
  const std::string ff = std::string(3, '\xFF');
  void SetUp() override {
    Find::SetUp();
    make_file({BT_HASH_SUM, 0, 0, 0}, {0, 0});
    neg = store(ff, "n");
    abc = store("abc", "a");
    left = page();
    right = page();
    // The left leaf must hold the smaller hash. "abc" sums to 294, so a negative hash for the \xFF
    // key keeps the order.
    ASSERT_LT(h(0, ff), 0);
    node(left, 1, right, {{h(0, ff), neg}});
    node(right, 1, 0, {{h(0, "abc"), abc}});
    // The separator equals the first hash of the right leaf: 294 and above go right, anything
    // lower follows the link.
    node(192, 2, left, {{h(0, "abc"), right}});
    bt_flush(f);
  }
};

TEST_F(FindTwoLevels, DescendsThroughLinkAndEntries) {
  std::string k0;
  EXPECT_EQ(find(0, ff, &k0), BT_OK);
  EXPECT_EQ(k0, ff);
  EXPECT_EQ(find(0, "abc", &k0), BT_OK);
  EXPECT_EQ(k0, "abc");
  EXPECT_EQ(find(0, "b"), BT_ENOTFOUND) << "below the left leaf";
  EXPECT_EQ(find(0, "zzz"), BT_ENOTFOUND);
  EXPECT_EQ(find(0, std::string(1, '\x80')), BT_ENOTFOUND) << "below everything";
}

TEST_F(FindTwoLevels, DamagedTreesGiveEreadAndChangeNothing) {
  struct Case {
    const char *what;
    std::string key;
    std::function<void(Find &, FindTwoLevels &)> damage;
  };
  // Unlike node(), takes the count apart from the entries, so a node can claim more than it was
  // given, and writes the page with bt_write_at.
  auto write_node = [](FindTwoLevels &t, uint32_t at, int level, int count, uint32_t link,
                       std::vector<Entry> e) {
    std::vector<uint8_t> n(64, 0);
    bt_node_set_level(n.data(), level);
    bt_node_set_count(n.data(), count);
    bt_node_set_link(n.data(), link);
    for (size_t k = 0; k < e.size(); ++k)
      bt_node_set_entry(n.data(), static_cast<int>(k), e[k].hash, e[k].ptr);
    ASSERT_EQ(bt_write_at(t.f, at, n.data(), 64), BT_OK);
  };
  std::vector<Case> cases = {
      {"child of the wrong level", "abc",
       [&](Find &, FindTwoLevels &t) {
         write_node(t, t.right, 2, 1, 0, {{t.h(0, "abc"), t.abc}});
       }},
      {"root pointing at itself", "abc",
       [&](Find &, FindTwoLevels &t) {
         write_node(t, 192, 2, 1, t.left, {{t.h(0, "abc"), 192}});
       }},
      {"child off the grid", "abc",
       [&](Find &, FindTwoLevels &t) {
         // Node pages start at multiples of 64, so four bytes further on cannot be one.
         write_node(t, 192, 2, 1, t.left, {{t.h(0, "abc"), t.right + 4}});
       }},
      {"link past the end", "\xFF\xFF\xFF",
       [&](Find &, FindTwoLevels &t) {
         // Only a key below the separator follows the link, hence the \xFF key; "abc" would take
         // the intact entry and miss the damage.
         write_node(t, 192, 2, 1, 0x10000, {{t.h(0, "abc"), t.right}});
       }},
      {"count above capacity", "abc",
       [&](Find &, FindTwoLevels &t) {
         // Seven entries would just fill the page, 8 + 7 * 8 = 64 bytes, but a node of this size
         // may hold only six.
         write_node(t, t.right, 1, 7, 0, {{t.h(0, "abc"), t.abc}});
       }},
      {"leaf entry to position 0", "abc",
       [&](Find &, FindTwoLevels &t) {
         write_node(t, t.right, 1, 1, 0, {{t.h(0, "abc"), 0}});
       }},
      {"leaf entry to a node page", "abc",
       [&](Find &, FindTwoLevels &t) {
         write_node(t, t.right, 1, 1, 0, {{t.h(0, "abc"), t.left}});
       }},
      {"record with a bad data offset", "abc",
       [&](Find &, FindTwoLevels &t) {
         // The data offset is a 16-bit number, low byte first, at byte 2 of the record; 99 lies
         // beyond its 64-byte page.
         uint8_t two[2] = {99, 0};
         ASSERT_EQ(bt_write_at(t.f, t.abc + 2, two, 2), BT_OK);
       }},
      {"unknown object kind", "abc",
       [&](Find &, FindTwoLevels &t) {
         uint8_t kind = 7;
         ASSERT_EQ(bt_write_at(t.f, t.abc, &kind, 1), BT_OK);
       }},
      {"collision list leading to a list", "abc",
       [&](Find &, FindTwoLevels &t) {
         uint32_t inner = t.store_list({{t.s(0, "abc"), {t.abc, t.neg}}});
         // The inner list is well formed by itself. The fault is that a group position leads to a
         // list where a record is required.
         uint32_t outer = t.store_list({{t.s(0, "abc"), {inner, t.abc}}});
         bt_flush(t.f);
         write_node(t, t.right, 1, 1, 0, {{t.h(0, "abc"), outer}});
       }},
  };
  for (const Case &c : cases) {
    // Damage stays in the file, so each case rebuilds the whole tree from nothing.
    bt_close(f);
    f = nullptr;
    std::filesystem::remove(host("T.DBE"));
    FindTwoLevels::SetUp();
    c.damage(*this, *this);
    bt_flush(f);
    std::vector<uint8_t> before = bytes();
    EXPECT_EQ(find(0, c.key), BT_EREAD) << c.what;
    // Anything the search had changed in memory would reach the file here, so the comparison
    // covers cached pages as well.
    bt_flush(f);
    EXPECT_EQ(bytes(), before) << c.what;
  }
}

}  // namespace
}  // namespace storage_test
