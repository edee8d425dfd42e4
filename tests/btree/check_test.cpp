// The structural checker: clean on healthy files, and each kind of damage
// reported with its location, without changing the file.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "tree_fixture.h"

namespace tree_test {
namespace {

class CheckTest : public TreeTest {
 protected:
  // Page 64, one index hashed by the first four key bytes: hashes 10..100
  // make a root over three leaves; key "LIST" holds a two-record list.
  uint32_t root_pos = 0, leaf0 = 0, leaf1 = 0, record = 0, list = 0;
  void build() {
    create(2, 64, {4, 1, 2, 1});
    for (int h = 10; h <= 100; h += 10) ASSERT_EQ(insert("d", {hkey(h), "k" + std::to_string(h)}), BT_OK);
    ASSERT_EQ(insert("l1", {hkey(55, "ab"), "l1"}), BT_OK);
    ASSERT_EQ(insert("l2", {hkey(55, "ba"), "l2"}), BT_OK);
    root_pos = f->indexes[0].root;
    Node r = root(0);
    ASSERT_EQ(r.level, 2);
    leaf0 = r.link;
    leaf1 = r.entries[0].second;
    record = direct(1, "k20");
    object_at_hash(0, 55, &list);
    ASSERT_EQ(check(), "");
    bt_flush(f);
    bt_close(f);
    f = nullptr;
  }
  std::string check_after(const std::function<void(std::vector<uint8_t> &)> &damage) {
    auto b = bytes();
    damage(b);
    write_bytes(b);
    int32_t uv = 0;
    EXPECT_EQ(bt_open(&f, "T.DBE", &uv, 0, &kTreeHooks), BT_OK);
    std::string report = check();
    bt_close(f);
    f = nullptr;
    return report;
  }
};

void put16(std::vector<uint8_t> &b, size_t at, int v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
         static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}

TEST_F(CheckTest, EachDamageIsReportedWithItsLocation) {
  build();
  const uint32_t head = 64;  // page 64, two indexes
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    std::string expected;  // a line of the report contains this
  } cases[] = {
      {"entries out of order",
       [&](auto &b) {
         uint32_t h1 = get32(b, leaf0 + 8 + 8), h2 = get32(b, leaf0 + 16 + 8);
         put32(b, leaf0 + 8 + 8, h2);
         put32(b, leaf0 + 16 + 8, h1);
       },
       "index 0, node at " + std::to_string(leaf0) + ", entry 2: hash 20 not above the previous entry's 30"},
      {"leaf below half capacity", [&](auto &b) { put16(b, leaf1 + 2, 2); },
       "index 0, node at " + std::to_string(leaf1) + ": holds 2 entries, fewer than 3"},
      {"broken leaf chain", [&](auto &b) { put32(b, leaf0 + 4, 0); },
       "index 0, node at " + std::to_string(leaf0) + ": leaf links to 0, the next leaf is " + std::to_string(leaf1)},
      {"separator above a child's hashes", [&](auto &b) { put32(b, root_pos + 8, 1000); },
       "outside the range"},
      {"child of the wrong level", [&](auto &b) { put16(b, leaf1, 2); },
       "index 0, node at " + std::to_string(leaf1) + ": level 2, expected 1"},
      {"record key no longer hashing to its leaf", [&](auto &b) { b[record + 6 + 8 + 1 + 1] ^= 0x40; },
       "record at " + std::to_string(record) + ": key hashes to"},
      {"list of one record",
       [&](auto &b) {
         put16(b, list + 10, 1);  // the group keeps one of its two positions
       },
       "list at " + std::to_string(list)},
      {"free page also in use",
       [&](auto &b) {
         put32(b, head + 8, leaf0);  // replace the lowest free entry
       },
       "free list, page at 64, entry 0: page at " + std::to_string(leaf0) +
           " used as free page is already in use as node"},
      {"page lost", [&](auto &b) { put16(b, head + 4, static_cast<int16_t>(b[head + 4] - 1)); },
       "not accounted for"},
      {"free list out of order",
       [&](auto &b) {
         uint32_t a = get32(b, head + 8), c = get32(b, head + 12);
         put32(b, head + 8, c);
         put32(b, head + 12, a);
       },
       "free list, page at 64, entry 1"},
      {"header area not zero", [&](auto &b) { b[60] = 1; }, "header: byte 60 after the descriptors is not zero"},
      {"user area tail not zero", [&](auto &b) { b[128 + 40] = 1; }, "user area: byte 40"},
  };
  const auto healthy = bytes();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(healthy);
    std::string report = check_after(c.damage);
    EXPECT_NE(report.find(c.expected), std::string::npos) << report;
  }
}

TEST_F(CheckTest, CleanFileAndChangingNothing) {
  create(2, 64);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(insert("d" + std::to_string(i), {"a" + std::to_string(i), "b"}), BT_OK);
  // Dirty pages sit in the caches: the checker sees them and leaves them.
  bt_flush(f);
  ASSERT_EQ(insert("x", {"X0", "X1"}), BT_OK);
  const auto before = bytes();
  int dirty_before = 0;
  for (auto &s : f->node_cache) dirty_before += s.dirty;
  for (auto &s : f->free_list_cache) dirty_before += s.dirty;
  ASSERT_GT(dirty_before, 0);
  char report[64] = "junk";
  EXPECT_EQ(bt_check(f, report, sizeof report), 0);
  EXPECT_STREQ(report, "");
  EXPECT_EQ(bytes(), before);
  int dirty_after = 0;
  for (auto &s : f->node_cache) dirty_after += s.dirty;
  for (auto &s : f->free_list_cache) dirty_after += s.dirty;
  EXPECT_EQ(dirty_after, dirty_before);
  EXPECT_EQ(bt_check(nullptr, report, sizeof report), -1);
  EXPECT_EQ(bt_check(f, nullptr, 0), 0);
}

// Every problem is counted; the report stays within its buffer.
TEST_F(CheckTest, ReportIsBoundedAndCallbackSeesEachProblem) {
  build();
  auto b = bytes();
  // Scramble every free-list entry: many problems.
  for (int k = 0; k < b[64 + 4]; ++k) put32(b, 64 + 8 + 4 * k, 7);
  write_bytes(b);
  int32_t uv = 0;
  ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 0, &kTreeHooks), BT_OK);
  char small[40];
  int n = bt_check(f, small, sizeof small);
  EXPECT_GT(n, 3);
  EXPECT_LT(std::strlen(small), sizeof small);
  static std::vector<std::string> lines;
  lines.clear();
  EXPECT_EQ(bt_check_each(f, [](const char *p, void *) { lines.emplace_back(p); }, nullptr), n);
  EXPECT_EQ(static_cast<int>(lines.size()), std::min(n, BT_CHECK_MAX_PROBLEMS));
  for (auto &l : lines) EXPECT_EQ(l.find('\n'), std::string::npos);
}


// Two records of one list whose keys are all the same (as their compare
// kinds see them) are reported; records that differ in any key are not.
TEST_F(CheckTest, RecordsOfAListWithAllTheSameKeysAreReported) {
  struct Case {
    const char *name;
    std::vector<int16_t> compares;
    std::string tag1, tag2;     // index 0: hkey(kHash, tag), one list
    std::string from, to;       // bytes of the second record's page replaced
    bool same;
  } cases[] = {
      {"every byte the same", {}, "ab", "ba", "ba", "ab", true},
      {"keys equal without letter case", {BT_CMP_NOCASE, BT_CMP_BYTES}, "ab", "AB", "", "", true},
      {"one key still differs", {BT_CMP_NOCASE, BT_CMP_BYTES}, "ab", "BA", "", "", false},
      {"letter case counts", {}, "ab", "AB", "", "", false},
  };
  // A hash whose four key bytes hold no NUL, which would end a compared string.
  constexpr int32_t kHash = 0x41424344;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (f) bt_close(f);
    f = nullptr;
    std::filesystem::remove(dir / "T.DBE");
    // Index 0 hashed by its first four bytes, grouped by the sum of the
    // upper-cased key; index 1 keys "r1" and "r2" (made equal below).
    create(2, 64, {4, 5, 2, 1}, c.compares);
    ASSERT_EQ(insert("d1", {hkey(kHash, c.tag1), "r1"}), BT_OK);
    ASSERT_EQ(insert("d2", {hkey(kHash, c.tag2), "r2"}), BT_OK);
    const uint32_t second = direct(1, "r2");
    ASSERT_EQ(groups(object_at_hash(0, kHash)).size(), 1u);
    ASSERT_EQ(check(), "");
    bt_flush(f);
    bt_close(f);
    f = nullptr;
    const std::string expected = "have all the same keys";
    std::string report = check_after([&](std::vector<uint8_t> &b) {
      auto page = b.begin() + second;
      auto end = page + 64 - BT_CHAIN_TRAILER_SIZE;
      const std::string r2 = "r2";
      auto at = std::search(page, end, r2.begin(), r2.end());
      ASSERT_NE(at, end);
      at[1] = '1';
      if (!c.from.empty()) {
        auto k = std::search(page, end, c.from.begin(), c.from.end());
        ASSERT_NE(k, end);
        std::copy(c.to.begin(), c.to.end(), k);
      }
    });
    EXPECT_EQ(report.find(expected) != std::string::npos, c.same) << report;
  }
}

int keep_all(BTreeFile *, BtRecord *, int, int *action, int, int) {
  *action = BT_WALK_KEEP;
  return 0;
}

std::string damage_text(const BTreeFile *file) {
  char text[200];
  bt_damage_text(bt_last_damage(file), text, sizeof text);
  return text;
}

// An operation refused by damaged bytes still gives BT_EREAD, and the handle
// then says what was found where; the checker names the same place.
TEST_F(CheckTest, RefusedDamageIsRecordedWithItsPlace) {
  build();
  const auto healthy = bytes();
  const std::string rec = std::to_string(record), l1 = std::to_string(leaf1), r = std::to_string(root_pos);
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    std::string walk_damage;  // bt_damage_text after a walk of index 0 contains this
    std::string check_line;   // and a line of the check report this
  } cases[] = {
      {"record chain of length 0", [&](auto &b) { put16(b, record + 64 - 2, 0); },
       "index 0, node at " + std::to_string(leaf0) + ", entry 1: chain at " + rec + " has length 0",
       "chain at " + rec + " has length 0"},
      {"leaf count above capacity", [&](auto &b) { put16(b, leaf1 + 2, 99); },
       "index 0, node at " + r + ", entry 0: node at " + l1 + " has count 99 outside 0 .. 6",
       "index 0, node at " + l1 + ": count 99 outside 0 .. 6"},
      {"record framing", [&](auto &b) { put16(b, record + 2, 9); },
       ": record at " + rec + ": data offset 9, expected 14", "record at " + rec + ": data offset 9, expected 14"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto b = healthy;
    c.damage(b);
    write_bytes(b);
    int32_t uv = 0;
    ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 0, &kTreeHooks), BT_OK);
    EXPECT_EQ(bt_last_damage(f), nullptr);
    EXPECT_EQ(bt_walk(f, 0, keep_all, 0, 0), BT_EREAD);
    ASSERT_NE(bt_last_damage(f), nullptr);
    EXPECT_NE(damage_text(f).find(c.walk_damage), std::string::npos) << damage_text(f);
    EXPECT_NE(check().find(c.check_line), std::string::npos);
    bt_damage_clear(f);
    EXPECT_EQ(bt_last_damage(f), nullptr);
    bt_close(f);
    f = nullptr;
  }
  // A file cut inside a leaf: the short read is the damage.
  auto b = healthy;
  b.resize(leaf1 + 10);
  write_bytes(b);
  int32_t uv = 0;
  ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 0, &kTreeHooks), BT_OK);
  EXPECT_EQ(bt_walk(f, 0, keep_all, 0, 0), BT_EREAD);
  EXPECT_EQ(damage_text(f).rfind("index 0, node at " + r, 0), 0u) << damage_text(f);
  EXPECT_NE(damage_text(f).find("is not a node page of the file"), std::string::npos) << damage_text(f);
  bt_close(f);
  f = nullptr;
  // A header too short to open: the damage of the failed open.
  b.resize(10);
  write_bytes(b);
  EXPECT_EQ(bt_open(&f, "T.DBE", &uv, 0, &kTreeHooks), BT_EREAD);
  EXPECT_EQ(damage_text(nullptr), "header: the file holds 10 bytes, not a header's 24");
  write_bytes(healthy);
  ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 0, &kTreeHooks), BT_OK);
  EXPECT_EQ(bt_last_damage(nullptr), nullptr);
}

}  // namespace
}  // namespace tree_test
