// The gathering walk against the plain one: random files laid out like a
// directory catalog (names whose byte sums collide, so that collision lists
// are long), random decisions to keep, rewrite or delete, and lookups from
// the callback. Both walks must show the callback the same records, answer
// its lookups alike, and leave files of the same meaning: every record
// through every index in walk order, every key found alike, the checker
// clean. A write that fails part way through a gathering walk rolls the
// whole walk back at the commit.
#include <map>
#include <random>
#include <set>

#include "tree_fixture.h"

namespace tree_test {
namespace {

struct Layout {
  const char *name;
  int page_size;
  std::vector<int16_t> hashes;
  std::vector<int16_t> compares;
};

// The catalog's own kinds (sum of the name, sum ignoring case; grouped by
// the shift-xor hash; compared as strings and without case), on its page
// size and on the smallest one (deeper trees, more rebalancing); and a
// layout in which every key of one length collides in one list.
const Layout kLayouts[] = {
    {"catalog kinds, page 128", 128, {1, 2, 5, 2}, {2, 3}},
    {"catalog kinds, page 64", 64, {1, 2, 5, 2}, {2, 3}},
    {"one list per key length", 512, {3, 2, 5, 2}, {2, 3}},
};

struct Entry {
  std::string sname, lname, data;
};

// What a walk showed and answered, and what the file means afterwards.
struct Outcome {
  int rc = 0;
  std::vector<std::string> shown;    // data of every record handed to the callback
  std::vector<std::string> answers;  // the callback's lookups
  std::vector<std::string> meaning;  // every record per index in walk order, every key's find
  std::string check;

  bool operator==(const Outcome &o) const {
    return rc == o.rc && shown == o.shown && answers == o.answers && meaning == o.meaning && check == o.check;
  }
};

// Everything the callback needs, one walk at a time.
struct WalkPlan {
  BTreeFile *file = nullptr;
  uint32_t seed = 0;
  int delete_percent = 0;
  std::vector<std::string> probes;  // keys (index 0 and 1) looked up on every call
  Outcome *out = nullptr;
  size_t stop_at = 0;  // the callback ends the walk on this call (1 = the first), 0 never
};
WalkPlan g_plan;

std::string data_of(const BtRecord *r) {
  return std::string(reinterpret_cast<const char *>(bt_record_data(const_cast<BtRecord *>(r))),
                     static_cast<size_t>(r->data_len));
}

std::string lookup(BTreeFile *f, int index, const std::string &key) {
  BtRecord *r = nullptr;
  int rc = bt_find(f, index, key.data(), static_cast<int>(key.size()), &r);
  if (rc != BT_OK) return "<" + std::to_string(rc) + ">";
  std::string d = data_of(r);
  bt_release(f, r);
  return d;
}

// The decision for a record follows from its data and the seed alone, so
// both walks decide alike.
int decide(const std::string &data) {
  uint32_t h = g_plan.seed;
  for (char c : data) h = h * 16777619u ^ static_cast<uint8_t>(c);
  h ^= h >> 13;
  const int roll = static_cast<int>(h % 100);
  if (roll < g_plan.delete_percent) return BT_WALK_DELETE;
  return roll % 7 == 0 ? BT_WALK_REWRITE : BT_WALK_KEEP;
}

int visitor(BTreeFile *f, BtRecord *r, int, int *action, int, int) {
  const std::string data = data_of(r);
  g_plan.out->shown.push_back(data);
  if (g_plan.out->shown.size() == g_plan.stop_at) return 1;
  // A few lookups of both indexes on every call, as the update's check of a
  // vanished file's fork does.
  const size_t n = g_plan.probes.size();
  const size_t from = std::hash<std::string>{}(data) % n;
  for (size_t k = 0; k < 4; ++k) {
    const std::string &probe = g_plan.probes[(from + k * 7) % n];
    g_plan.out->answers.push_back(lookup(f, static_cast<int>(k % 2), probe));
  }
  *action = decide(data);
  if (*action > 0 && r->data_len > 0) bt_record_data(r)[0] = static_cast<uint8_t>('R');
  return 0;
}

class GatheredWalkTest : public TreeTest {
 protected:
  std::mt19937 rng;
  std::vector<Entry> entries;

  int pick(int bound) { return static_cast<int>(rng() % static_cast<unsigned>(bound)); }

  // Names of 3 to 5 letters from a small alphabet: their sums collide often.
  std::string random_name() {
    std::string s;
    const int n = 3 + pick(3);
    for (int i = 0; i < n; ++i) s += static_cast<char>("ABCDEFab"[pick(8)]);
    return s;
  }

  void build(const Layout &layout, int records, int big_every) {
    create(2, layout.page_size, layout.hashes, layout.compares);
    entries.clear();
    std::set<std::string> snames;
    for (int i = 0; i < records; ++i) {
      Entry e;
      do e.sname = random_name();
      while (!snames.insert(e.sname).second);
      // The long name is the short one (as most catalog entries have it), in
      // another letter case, or another name.
      const int how = pick(4);
      e.lname = how == 0 ? random_name() : e.sname;
      if (how == 1)
        for (char &c : e.lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      e.data = "#" + std::to_string(i) + ":";
      e.data.append(static_cast<size_t>(big_every > 0 && i % big_every == 0 ? 300 + pick(400) : pick(40)), 'd');
      entries.push_back(e);
      ASSERT_EQ(insert(e.data, {e.sname + '\0', e.lname + '\0'}), BT_OK) << e.sname;
    }
    ASSERT_EQ(bt_flush(f), BT_OK);
    ASSERT_EQ(check(), "");
  }

  std::vector<std::string> probes() {
    std::vector<std::string> p;
    for (const Entry &e : entries) {
      p.push_back(e.sname + '\0');
      p.push_back(e.lname + '\0');
    }
    p.push_back(std::string("ZZZ") + '\0');
    return p;
  }

  std::vector<std::string> meaning() {
    std::vector<std::string> m;
    for (int index = 0; index < 2; ++index) {
      static std::vector<std::string> *seen;
      std::vector<std::string> records;
      seen = &records;
      int rc = bt_walk(
          f, index,
          [](BTreeFile *, BtRecord *r, int, int *action, int, int) {
            int n0 = 0, n1 = 0;
            const char *k0 = reinterpret_cast<const char *>(r) + bt_record_key_offset(r, 0);
            const char *k1 = reinterpret_cast<const char *>(r) + bt_record_key_offset(r, 1);
            n0 = bt_record_key_len(r, 0);
            n1 = bt_record_key_len(r, 1);
            seen->push_back(std::string(k0, static_cast<size_t>(n0)) + "|" + std::string(k1, static_cast<size_t>(n1)) +
                            "|" + data_of(r));
            *action = BT_WALK_KEEP;
            return 0;
          },
          0, 0);
      m.push_back("walk " + std::to_string(index) + " rc " + std::to_string(rc));
      m.insert(m.end(), records.begin(), records.end());
    }
    for (const Entry &e : entries) {
      m.push_back(lookup(f, 0, e.sname + '\0'));
      m.push_back(lookup(f, 1, e.lname + '\0'));
      std::string upper = e.lname;
      for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      m.push_back(lookup(f, 1, upper + '\0'));
    }
    return m;
  }

  Outcome walk(bool gathering, int index, uint32_t seed, int percent, size_t stop_at = 0) {
    Outcome out;
    g_plan = WalkPlan{f, seed, percent, probes(), &out, stop_at};
    out.rc = gathering ? bt_walk_gathering(f, index, visitor, 0, 0) : bt_walk(f, index, visitor, 0, 0);
    EXPECT_EQ(bt_flush(f), BT_OK);
    out.meaning = meaning();
    out.check = check();
    return out;
  }

  // The file's bytes at the last commit, to start both walks from.
  void restore(const std::vector<uint8_t> &b) {
    bt_close(f);
    f = nullptr;
    write_bytes(b);
    int32_t uv = 0;
    ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 1, &kTreeHooks), BT_OK);
  }
};

TEST_F(GatheredWalkTest, SameRecordsAnswersAndMeaningAsTheOneByOneWalk) {
  for (const Layout &layout : kLayouts) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
      for (int percent : {10, 50, 100}) {
        SCOPED_TRACE(std::string(layout.name) + ", seed " + std::to_string(seed) + ", " + std::to_string(percent) +
                     "% deleted");
        if (f) bt_close(f);
        f = nullptr;
        rng.seed(seed);
        ASSERT_NO_FATAL_FAILURE(build(layout, 150 + 40 * static_cast<int>(seed), 9));
        const int index = static_cast<int>(seed % 2);
        const std::vector<uint8_t> before = bytes();
        const Outcome one_by_one = walk(false, index, seed, percent);
        ASSERT_NO_FATAL_FAILURE(restore(before));
        const Outcome gathered = walk(true, index, seed, percent);
        EXPECT_EQ(one_by_one.check, "");
        EXPECT_EQ(gathered.check, "");
        EXPECT_EQ(gathered.rc, BT_OK);
        EXPECT_EQ(gathered.shown, one_by_one.shown);
        EXPECT_EQ(gathered.answers, one_by_one.answers);
        EXPECT_EQ(gathered.meaning, one_by_one.meaning);
        // Fewer pages written: the file grew no more than the plain walk's.
        restore(before);
        uint32_t plain_len = 0, gathered_len = 0;
        walk(false, index, seed, percent);
        plain_len = f->file_length;
        restore(before);
        walk(true, index, seed, percent);
        gathered_len = f->file_length;
        EXPECT_LE(gathered_len, plain_len);
      }
    }
  }
}

// A callback that ends the walk: the records it asked to delete before are
// deleted, as one by one, and the walk ends with -1 either way.
TEST_F(GatheredWalkTest, AWalkEndedByItsCallbackKeepsTheDeletionsAskedForBefore) {
  rng.seed(21);
  ASSERT_NO_FATAL_FAILURE(build(kLayouts[0], 200, 0));
  const std::vector<uint8_t> before = bytes();
  for (size_t stop_at : {1, 2, 9, 60, 150, 199, 200}) {
    SCOPED_TRACE("ended on call " + std::to_string(stop_at));
    restore(before);
    const Outcome one_by_one = walk(false, 0, 9, 50, stop_at);
    restore(before);
    const Outcome gathered = walk(true, 0, 9, 50, stop_at);
    EXPECT_EQ(gathered.rc, -1);
    EXPECT_EQ(gathered.rc, one_by_one.rc);
    EXPECT_EQ(gathered.shown.size(), stop_at);
    EXPECT_EQ(gathered.shown, one_by_one.shown);
    EXPECT_EQ(gathered.answers, one_by_one.answers);
    EXPECT_EQ(gathered.meaning, one_by_one.meaning);
    EXPECT_EQ(gathered.check, "");
  }
}

// Records large enough that a batch fills up part way through the walk:
// in the middle of a list (every key of one length collides), or at a
// record alone under its hash (index 0 hashes the first four bytes, all
// different), or either (the catalog's kinds). The walk carries the batch
// out and comes back to the record after the last one it gathered.
TEST_F(GatheredWalkTest, AFullBatchGoesPartWayAndTheWalkGoesOnFromThere) {
  const Layout distinct = {"first four bytes", 512, {4, 2, 5, 2}, {2, 3}};
  for (const Layout &layout : {kLayouts[2], distinct, kLayouts[0]}) {
    SCOPED_TRACE(layout.name);
    if (f) bt_close(f);
    f = nullptr;
    create(2, 512, layout.hashes, layout.compares);
    entries.clear();
    for (int i = 0; i < 260; ++i) {
      // Five letters: one list in the first layout, groups of many records.
      std::string name = "N";
      name += static_cast<char>('A' + i % 4);
      name += static_cast<char>('A' + (i / 4) % 26);
      name += static_cast<char>('A' + i / 104);
      name += layout.hashes[0] == 3 ? 'X' : static_cast<char>('A' + i % 7);
      entries.push_back({name, name, "#" + std::to_string(i) + ":" + std::string(6000, 'd')});
      ASSERT_EQ(insert(entries.back().data, {name + '\0', name + '\0'}), BT_OK);
    }
    ASSERT_EQ(bt_flush(f), BT_OK);
    const std::vector<uint8_t> before = bytes();
    for (int percent : {60, 100}) {
      SCOPED_TRACE(percent);
      restore(before);
      const Outcome one_by_one = walk(false, 0, 7, percent);
      restore(before);
      const Outcome gathered = walk(true, 0, 7, percent);
      EXPECT_EQ(gathered.check, "");
      EXPECT_EQ(gathered.shown.size(), entries.size());
      EXPECT_EQ(gathered.shown, one_by_one.shown);
      EXPECT_EQ(gathered.answers, one_by_one.answers);
      EXPECT_EQ(gathered.meaning, one_by_one.meaning);
    }
  }
}

// A write that fails at any point of a gathering walk and its commit: the
// walk or the commit ends with the error, and the file means what it meant
// at its last commit (the failure came before the commit point: the
// journal's write, the first) or what the walk made of it (a write of the
// file after the commit point, made once more and still reported).
TEST_F(GatheredWalkTest, AFailingWriteRollsTheWholeWalkBack) {
  rng.seed(11);
  ASSERT_NO_FATAL_FAILURE(build(kLayouts[0], 160, 9));
  const std::vector<uint8_t> before = bytes();
  const std::vector<std::string> committed = meaning();
  fs_seam_reset();
  walk(true, 0, 5, 50);
  const long writes = fs_seam_calls(FS_OP_WRITE);
  const std::vector<std::string> walked = meaning();
  ASSERT_NE(walked, committed);
  ASSERT_GT(writes, 20);
  for (long n = 1; n <= writes; n += 1 + writes / 40) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
    restore(before);
    Outcome out;
    g_plan = WalkPlan{f, 5, 50, probes(), &out, 0};
    fs_seam_reset();
    fs_seam_fail(FS_OP_WRITE, static_cast<int>(n), 29, false);
    const int rc = bt_walk_gathering(f, 0, visitor, 0, 0);
    const int flushed = bt_flush(f);
    fs_seam_reset();
    if (rc == BT_OK && flushed == BT_OK) continue;  // the failure fell after the walk's writes
    EXPECT_NE(flushed, BT_OK);
    bt_close(f);
    f = nullptr;
    int32_t uv = 0;
    ASSERT_EQ(bt_open(&f, "T.DBE", &uv, 1, &kTreeHooks), BT_OK);
    EXPECT_EQ(meaning(), n == 1 ? committed : walked);
    EXPECT_EQ(check(), "");
  }
}

}  // namespace
}  // namespace tree_test
