// Model-based test: random inserts, replacements, deletions and walks that
// delete and rewrite, on small pages with colliding keys, each followed by
// the structural checker and compared with an in-memory model; the file is
// also closed and reopened. DIRMEND_MODEL_OPS=<n> runs n operations per
// configuration instead of the default; DIRMEND_MODEL_SEED=<s> varies the
// fixed seeds.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "tree_fixture.h"

namespace tree_test {
namespace {

// Index 0: first four bytes (kind 4), grouped by byte sum; tags "ab" and
// "ba" share a group. Index 1: byte sum (kind 1) grouped by kind 2: "AB"
// and "BA" collide in two groups. Index 2: sum ignoring case (kind 5),
// compared without case (kind 3), grouped by the case-sensitive kind 2.
const std::vector<int16_t> kHashes = {4, 1, 1, 2, 5, 2};
// One entry per index, where kHashes holds two; run() passes the first n of these and the first 2
// * n of kHashes.
const std::vector<int16_t> kCompares = {0, 0, 3};

// What the tree should give back for one record. The map key is the folded form, so the exact
// spelling has to be kept here to be compared.
struct Stored {
  std::vector<std::string> keys;  // as stored (index 2 keeps its spelling)
  std::string data;
};
using ModelKey = std::vector<std::string>;  // index 2 folded to upper case

class ModelTest : public TreeTest {
 protected:
  int n = 1;
  // Every random choice draws from this one generator, including those made inside the walk
  // callback, so an added or removed draw changes all later operations of a seed.
  std::mt19937 rng;
  std::map<ModelKey, Stored> model;

  // Gives 0 to bound - 1. The bound must be positive, since it is a divisor; op_delete tests for
  // an empty model first and op_walk adds 1 to the size.
  int pick(int bound) { return static_cast<int>(rng() % static_cast<unsigned>(bound)); }

  // The pools are small on purpose of collisions: 360 values for key 0, 16 for key 1 and, once
  // folded, 5 for key 2. Keys 1 and 2 may be empty, which keeps the record out of that index; key
  // 0 never is.
  std::vector<std::string> random_keys() {
    static const char *tags[] = {"ab", "ba", "ac", "zz"};
    static const char *two[] = {"AB", "BA", "CD", "DC", "AC"};
    static const char *names[] = {"Ab", "aB", "bA", "AB", "Ca", "aC"};
    std::vector<std::string> k;
    // The factor spreads 90 values over nearly the whole int range: -45 gives -2147483610, just
    // above INT_MIN. A wider range or a larger factor would overflow.
    k.push_back(hkey((pick(90) - 45) * 47721858, tags[pick(4)]));
    // Byte sums also meet across different letters: "AB1" and "AC0" both add up to 180.
    if (n > 1) k.push_back(pick(6) == 0 ? std::string() : two[pick(5)] + std::string(1, static_cast<char>('0' + pick(3))));
    // The zero byte is part of the key, so it is appended as a one-character string; a literal
    // would end before it.
    if (n > 2) k.push_back(pick(5) == 0 ? std::string() : std::string(names[pick(6)]) + std::string(1, '\0'));
    return k;
  }
  // Every access to the model by key must go through this, or two spellings of one index 2 name
  // would count as two records.
  static ModelKey fold(const std::vector<std::string> &keys) {
    ModelKey m = keys;
    if (m.size() > 2)
      for (char &c : m[2]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }
  // The operation number in front tells old data from its replacement. A quarter of the records
  // get 60 to 179 filler bytes, the others 0 to 19, so replacements often change the length.
  std::string random_data(int id) {
    std::string d = "#" + std::to_string(id) + ":";
    d.append(static_cast<size_t>(pick(4) == 0 ? 60 + pick(120) : pick(20)), static_cast<char>('a' + pick(26)));
    return d;
  }

  static int32_t primary(BTreeFile *f, int index, const std::string &key) {
    return bt_primary_hash(f, index, key.data(), static_cast<int>(key.size()));
  }

  // Walks index without changes; compares with the model.
  void verify_index(int index) {
    struct Seen {
      std::vector<std::pair<std::vector<std::string>, std::string>> records;
      int index = 0;
      int n = 0;
    };
    // Static because the callback captures nothing and can reach only static state; it therefore
    // has to be reset on each call.
    static Seen seen;
    seen = Seen{};
    seen.index = index;
    seen.n = n;
    int rc = bt_walk(
        f, index,
        [](BTreeFile *, BtRecord *r, int, int *action, int, int) {
          std::vector<std::string> keys;
          // Keys are copied by offset and length, so the zero byte that ends an index 2 key
          // survives.
          for (int i = 0; i < seen.n; ++i)
            keys.emplace_back(reinterpret_cast<const char *>(r) + bt_record_key_offset(r, i),
                              static_cast<size_t>(bt_record_key_len(r, i)));
          seen.records.emplace_back(keys, std::string(reinterpret_cast<const char *>(bt_record_data(r)),
                                                      static_cast<size_t>(r->data_len)));
          *action = BT_WALK_KEEP;
          return 0;
        },
        0, 0);
    ASSERT_EQ(rc, 0);
    // A record with an empty key for this index is expected to be absent from the walk.
    size_t expected = 0;
    for (auto &[k, s] : model)
      if (!s.keys[static_cast<size_t>(index)].empty()) ++expected;
    ASSERT_EQ(seen.records.size(), expected) << "index " << index;
    // Held in 64 bits so that the start value lies below every 32-bit hash, INT32_MIN included.
    int64_t last = INT64_MIN;
    for (auto &[keys, data] : seen.records) {
      auto it = model.find(fold(keys));
      ASSERT_NE(it, model.end()) << "a record the model does not hold, index " << index;
      // The lookup ignored case for index 2; this comparison does not, so a record that kept an
      // outdated spelling fails here.
      EXPECT_EQ(it->second.keys, keys);
      EXPECT_EQ(it->second.data, data);
      int64_t h = primary(f, index, keys[static_cast<size_t>(index)]);
      // Equal neighbours are allowed, because different keys can share a primary hash.
      EXPECT_GE(h, last) << "walk order";
      last = h;
    }
  }
  void verify_all() {
    for (int i = 0; i < n; ++i) verify_index(i);
    // Finding by key 0 gives a record with that key 0.
    int probes = 0;
    for (auto &[k, s] : model) {
      // Only the first twelve records in map order are looked up, which bounds the cost of a check
      // that runs after every operation.
      if (++probes > 12) break;
      BtRecord *r = nullptr;
      ASSERT_EQ(bt_find(f, 0, s.keys[0].data(), static_cast<int>(s.keys[0].size()), &r), BT_OK);
      std::string key0(reinterpret_cast<const char *>(r) + bt_record_key_offset(r, 0),
                       static_cast<size_t>(bt_record_key_len(r, 0)));
      // Only key 0 is compared: several records may share it and differ in their other keys, and
      // the find may return whichever it meets.
      EXPECT_EQ(key0, s.keys[0]);
      bt_release(f, r);
    }
  }

  // If the folded keys are already in the model, the insert must replace that record and still
  // return BT_OK; the assignment then takes over the new spelling as well as the data.
  void op_insert(int id) {
    auto keys = random_keys();
    std::string data = random_data(id);
    ASSERT_EQ(insert(data, keys), BT_OK);
    model[fold(keys)] = Stored{keys, data};
  }
  void op_delete() {
    // The empty test comes first, so pick() is not reached with a size of 0 below. One time in
    // eight the keys are random and mostly absent, which exercises BT_ENOTFOUND.
    if (model.empty() || pick(8) == 0) {
      auto keys = random_keys();
      int rc = remove("x", keys);
      if (model.count(fold(keys))) {
        ASSERT_EQ(rc, BT_OK);
        model.erase(fold(keys));
      } else {
        ASSERT_EQ(rc, BT_ENOTFOUND);
      }
      return;
    }
    auto it = model.begin();
    std::advance(it, pick(static_cast<int>(model.size())));
    std::vector<std::string> keys = it->second.keys;
    if (n > 2 && !keys[2].empty() && pick(2) == 0)  // another spelling of the same name
      for (char &c : keys[2]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The keys alone must decide which record goes: a third of the calls pass data that differs
    // from what is stored, and the delete must still succeed.
    ASSERT_EQ(remove(pick(3) == 0 ? std::string("other length") : it->second.data, keys), BT_OK);
    model.erase(it);
  }
  // Walks one index, deleting, rewriting or keeping records at random, and logs each choice in
  // plan. The model is left untouched until the walk has been checked against it.
  void op_walk() {
    struct Plan {
      std::mt19937 *rng;
      int n = 0;
      int stop_at = -1;
      int calls = 0;
      std::vector<std::vector<std::string>> deleted, seen;
      std::vector<std::pair<std::vector<std::string>, std::string>> rewritten;
    };
    static Plan plan;
    plan = Plan{};
    plan.rng = &rng;
    plan.n = n;
    // One walk in six may stop early. The position can lie past the last record visited, in which
    // case the walk runs to its end; -1 never matches the call count.
    plan.stop_at = pick(6) == 0 ? pick(static_cast<int>(model.size()) + 1) : -1;
    const int index = pick(n);
    int rc = bt_walk(
        f, index,
        [](BTreeFile *, BtRecord *r, int, int *action, int, int) {
          std::vector<std::string> keys;
          for (int i = 0; i < plan.n; ++i)
            keys.emplace_back(reinterpret_cast<const char *>(r) + bt_record_key_offset(r, i),
                              static_cast<size_t>(bt_record_key_len(r, i)));
          plan.seen.push_back(keys);
          // The record that stops the walk is logged as seen but gets no action, so the model
          // keeps it unchanged.
          if (plan.calls++ == plan.stop_at) return 1;
          switch ((*plan.rng)() % 3) {
            case 0:
              *action = BT_WALK_DELETE;
              plan.deleted.push_back(keys);
              break;
            case 1: {
              *action = BT_WALK_REWRITE;
              uint8_t *d = bt_record_data(r);
              // Changes the bytes in place and keeps the length. '#' is 35, so it becomes 'A' + 36
              // % 26, which is 'K'.
              for (int b = 0; b < r->data_len; ++b) d[b] = static_cast<uint8_t>('A' + (d[b] + 1) % 26);
              plan.rewritten.emplace_back(keys, std::string(reinterpret_cast<const char *>(d),
                                                            static_cast<size_t>(r->data_len)));
              break;
            }
            default:
              *action = BT_WALK_KEEP;
          }
          return 0;
        },
        0, 0);
    // The stop was reached only if more than stop_at records were seen. With stop_at 3, four
    // records seen means -1, while an index of three records ends normally with 0.
    ASSERT_EQ(rc, plan.stop_at >= 0 && plan.stop_at < static_cast<int>(plan.seen.size()) ? -1 : 0);
    std::set<ModelKey> visited;
    for (auto &k : plan.seen) EXPECT_TRUE(visited.insert(fold(k)).second) << "a record visited twice";
    // Only a complete walk must have met every record of the index. The count relies on the model
    // still holding the records that the walk deleted.
    if (rc == 0) {
      size_t expected = 0;
      for (auto &[k, s] : model)
        if (!s.keys[static_cast<size_t>(index)].empty()) ++expected;
      EXPECT_EQ(visited.size(), expected);
    }
    for (auto &[keys, data] : plan.rewritten) model[fold(keys)].data = data;
    for (auto &keys : plan.deleted) model.erase(fold(keys));
  }

  // Runs one configuration from an empty file to an emptied one. The structural check comes before
  // the model comparison, so a damaged tree is reported as such before it is walked.
  void run(int page_size, int index_count, unsigned seed, int ops) {
    n = index_count;
    rng.seed(seed);
    model.clear();
    std::vector<int16_t> hashes(kHashes.begin(), kHashes.begin() + 2 * n);
    std::vector<int16_t> compares(kCompares.begin(), kCompares.begin() + n);
    create(n, page_size, hashes, compares);
    for (int op = 0; op < ops; ++op) {
      int what = pick(100);
      // Grow at first, then hover around a steady size.
      int grow = model.size() < 250 ? 60 : 40;
      // Below 250 records the split is 60 inserts, 35 deletes and 5 walks in a hundred; from 250
      // on it is 40, 55 and 5. A draw of 50 thus inserts at 249 records and deletes at 250.
      if (what < grow) op_insert(op);
      else if (what < 95) op_delete();
      else op_walk();
      // A failed ASSERT leaves only the helper it stands in, so the loop has to test for it and
      // stop.
      if (HasFatalFailure()) return;
      std::string report = check();
      ASSERT_EQ(report, "") << "after operation " << op;
      {  // the whole model after every operation
        verify_all();
        if (HasFatalFailure()) return;
      }
      // Reopening halfway makes the second half of the operations work on a tree read back from
      // the file.
      if (op == ops / 2) {
        reopen();
        ASSERT_EQ(check(), "");
      }
    }
    verify_all();
    reopen();
    ASSERT_EQ(check(), "");
    verify_all();
    // Empty it with a deleting walk.
    int rc = bt_walk(
        f, 0,
        [](BTreeFile *, BtRecord *, int, int *action, int, int) {
          *action = BT_WALK_DELETE;
          return 0;
        },
        0, 0);
    ASSERT_EQ(rc, 0);
    model.clear();
    // Walking index 0 is enough to empty all indexes, because key 0 is never empty and so every
    // record is in it.
    for (int i = 0; i < n; ++i) EXPECT_EQ(root(i).count, 0);
    ASSERT_EQ(check(), "");
  }
};

int ops_per_run(int fallback) {
  const char *env = std::getenv("DIRMEND_MODEL_OPS");
  // Text that is not a number reads as 0 and is raised to 1, so at least one operation runs.
  return env ? std::max(1, std::atoi(env)) : fallback;
}

class ModelRun : public ModelTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(ModelRun, MatchesTheModel) {
  auto [page, indexes] = GetParam();
  const char *seed = std::getenv("DIRMEND_MODEL_SEED");
  // The seeds without this term run from 641 to 5123. A step of 7919 is wider than that span, so
  // neighbouring values of the variable do not give two configurations the same seed.
  unsigned extra = seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) * 7919u : 0u;
  run(page, indexes, static_cast<unsigned>(page * 10 + indexes) + extra, ops_per_run(page == 64 ? 2500 : 1500));
}

INSTANTIATE_TEST_SUITE_P(PagesAndIndexes, ModelRun,
                         ::testing::Combine(::testing::Values(64, 128, 512), ::testing::Values(1, 2, 3)),
                         [](const auto &param_info) {
                           return "page" + std::to_string(std::get<0>(param_info.param)) + "_indexes" +
                                  std::to_string(std::get<1>(param_info.param));
                         });

}  // namespace
}  // namespace tree_test

namespace tree_test {
namespace {

// The shape of the tree (levels and hashes of every node, depth first)
// against a plain in-memory rendering of the split and rebalance rules:
// which half keeps which entries, the separators, borrowing versus merging
// and the sibling used. The checker accepts any valid tree; this catches a
// valid tree that is not the one the rules make.
class ShapeModel {
 public:
  // A node holds at most 2 * half entries. The root always stays at nodes_[0], and the tree starts
  // as one empty leaf.
  explicit ShapeModel(int half) : h_(half) { nodes_.push_back({1, 0, {}, {}}); }
  void insert(int32_t h) {
    int32_t s;
    int q;
    if (!ins(0, h, &s, &q)) return;
    nodes_.push_back(nodes_[0]);  // the old root's content moves to a new node
    const int a = static_cast<int>(nodes_.size()) - 1;
    // The root is rebuilt in slot 0 with the old content as link child and the new right half as
    // its only other child.
    nodes_[0] = {nodes_[a].level + 1, a, {s}, {q}};
  }
  // The hash must be present. When a merge takes the root's last separator, its link child is
  // copied over it and the tree loses a level.
  void remove(int32_t h) {
    del(0, h);
    if (nodes_[0].level > 1 && nodes_[0].e.empty()) nodes_[0] = nodes_[nodes_[0].link];
  }
  // "level:h,h,...;" for every node, depth first (link child first).
  std::string shape() const {
    std::string out;
    dump(0, out);
    return out;
  }

 private:
  struct N {
    int level;
    int link;                // leftmost child (internal nodes)
    std::vector<int32_t> e;  // hashes
    // Parallel to e: c[i] covers hashes from e[i] up to but not including e[i + 1], and link
    // covers those below e[0].
    std::vector<int> c;      // children (internal nodes)
  };
  int h_;
  std::vector<N> nodes_;

  // Counts the entries not above h, so the result minus 1 is the child slot. With {10, 20}, 10
  // gives slot 0 and 5 gives -1, the link child.
  static int upper(const std::vector<int32_t> &e, int32_t h) {
    return static_cast<int>(std::upper_bound(e.begin(), e.end(), h) - e.begin());
  }
  // Returns true if node x was split, with the separator in *s and the new right node in *q;
  // otherwise both are left unset. A hash already present changes nothing.
  bool ins(int x, int32_t h, int32_t *s, int *q) {
    int32_t ph = h;
    int pc = -1;
    if (nodes_[x].level > 1) {
      int k = upper(nodes_[x].e, h) - 1;
      int child = k < 0 ? nodes_[x].link : nodes_[x].c[static_cast<size_t>(k)];
      if (!ins(child, h, &ph, &pc)) return false;
    } else if (std::binary_search(nodes_[x].e.begin(), nodes_[x].e.end(), h)) {
      return false;
    }
    // Taken only after the recursion, since a split below appends to nodes_ and may move every
    // node.
    N &n = nodes_[x];
    const int at = upper(n.e, ph);
    if (static_cast<int>(n.e.size()) < 2 * h_) {
      n.e.insert(n.e.begin() + at, ph);
      if (n.level > 1) n.c.insert(n.c.begin() + at, pc);
      return false;
    }
    N r{n.level, 0, {}, {}};
    const size_t H = static_cast<size_t>(h_);
    // A leaf split copies its separator up and keeps it in the right half. With half 2, adding 25
    // to {10, 20, 30, 40} gives {10, 20, 25} and {30, 40}, separator 30.
    if (n.level == 1) {
      r.e.assign(n.e.begin() + h_, n.e.end());
      n.e.resize(H);
      *s = r.e[0];
      auto &into = ph < *s ? n.e : r.e;
      into.insert(into.begin() + upper(into, ph), ph);
    } else if (ph < n.e[H - 1]) {
      *s = n.e[H - 1];
      // In an internal split the separator moves up and its child becomes the right node's link.
      // With half 2 and {10, 20, 30, 40}, adding 15 sends 20 up and leaves {10, 15} and {30, 40}.
      r.link = n.c[H - 1];
      r.e.assign(n.e.begin() + h_, n.e.end());
      r.c.assign(n.c.begin() + h_, n.c.end());
      n.e.resize(H - 1);
      n.c.resize(H - 1);
      int k = upper(n.e, ph);
      n.e.insert(n.e.begin() + k, ph);
      n.c.insert(n.c.begin() + k, pc);
    } else if (ph < n.e[H]) {
      *s = ph;
      // The new entry falls in the middle and goes up itself: 25 leaves {10, 20} and {30, 40},
      // with its child as the right link.
      r.link = pc;
      r.e.assign(n.e.begin() + h_, n.e.end());
      r.c.assign(n.c.begin() + h_, n.c.end());
      n.e.resize(H);
      n.c.resize(H);
    } else {
      *s = n.e[H];
      // Here 35 sends 30 up and leaves {10, 20} and {35, 40}.
      r.link = n.c[H];
      r.e.assign(n.e.begin() + h_ + 1, n.e.end());
      r.c.assign(n.c.begin() + h_ + 1, n.c.end());
      n.e.resize(H);
      n.c.resize(H);
      int k = upper(r.e, ph);
      r.e.insert(r.e.begin() + k, ph);
      r.c.insert(r.c.begin() + k, pc);
    }
    // Must come last, because the append may invalidate the reference n.
    nodes_.push_back(r);
    *q = static_cast<int>(nodes_.size()) - 1;
    return true;
  }
  // Only leaf entries are erased, so a separator may outlive the record it came from. Each level
  // repairs its child on the way back up; the root is left to remove().
  void del(int x, int32_t h) {
    if (nodes_[x].level == 1) {
      auto &e = nodes_[x].e;
      e.erase(std::find(e.begin(), e.end(), h));
      return;
    }
    const int k = upper(nodes_[x].e, h) - 1;
    const int child = k < 0 ? nodes_[x].link : nodes_[x].c[static_cast<size_t>(k)];
    del(child, h);
    if (static_cast<int>(nodes_[child].e.size()) < h_) rebalance(x, k);
  }
  // Child at slot k (-1: the link child) of node x is below half.
  void rebalance(int x, int k) {
    N &p = nodes_[x];
    // s is the slot of the separator between the two nodes. The short child is paired with its
    // left sibling; only the link child, which has none, uses the right one.
    const size_t s = static_cast<size_t>(k < 0 ? 0 : k);
    const int right = p.c[s];
    const int left = s == 0 ? p.link : p.c[s - 1];
    N &l = nodes_[left];
    N &r = nodes_[right];
    const bool internal = l.level > 1;
    // Merging internal nodes also pulls the separator down, so it counts towards the limit. With
    // half 2, sizes 1 and 3 merge as leaves (4) but not as internal nodes (5).
    const size_t t = l.e.size() + r.e.size() + (internal ? 1 : 0);
    if (t <= 2 * static_cast<size_t>(h_)) {
      if (internal) {
        l.e.push_back(p.e[s]);
        l.c.push_back(r.link);
      }
      l.e.insert(l.e.end(), r.e.begin(), r.e.end());
      l.c.insert(l.c.end(), r.c.begin(), r.c.end());
      // The right node loses its only reference here; it stays in nodes_ but is no longer reached.
      p.e.erase(p.e.begin() + static_cast<long>(s));
      p.c.erase(p.c.begin() + static_cast<long>(s));
      return;
    }
    if (l.e.size() < r.e.size()) {
      // Counts what the right node will keep. For internal nodes one is taken off at once for the
      // entry that replaces the separator: sizes 1 and 4 end as 3 and 2.
      size_t rc = r.e.size();
      if (internal) {
        l.e.push_back(p.e[s]);
        l.c.push_back(r.link);
        --rc;
      }
      size_t j = 0;
      while (l.e.size() < rc) {
        l.e.push_back(r.e[j]);
        if (internal) l.c.push_back(r.c[j]);
        ++j;
        --rc;
      }
      if (internal) {
        r.link = r.c[j];
        p.e[s] = r.e[j];
        ++j;
      } else {
        p.e[s] = r.e[j];
      }
      r.e.erase(r.e.begin(), r.e.begin() + static_cast<long>(j));
      if (internal) r.c.erase(r.c.begin(), r.c.begin() + static_cast<long>(j));
    } else {
      // The right node is the short one here and the total did not fit, so the left has at least
      // two entries more. d is then at least 1 and d - 1 cannot wrap.
      const size_t d = (l.e.size() - r.e.size()) / 2;
      if (internal) {
        // d - 1 entries of L, then the separator with R's old link, go to the
        // front of R; L's next last entry goes up.
        std::vector<int32_t> e(l.e.end() - static_cast<long>(d - 1), l.e.end());
        std::vector<int> c(l.c.end() - static_cast<long>(d - 1), l.c.end());
        e.push_back(p.e[s]);
        c.push_back(r.link);
        r.e.insert(r.e.begin(), e.begin(), e.end());
        r.c.insert(r.c.begin(), c.begin(), c.end());
        l.e.resize(l.e.size() - (d - 1));
        l.c.resize(l.c.size() - (d - 1));
        // The old link was already paired with the separator above, so it can be overwritten by
        // the child of the entry that moves up.
        r.link = l.c.back();
        p.e[s] = l.e.back();
        l.e.pop_back();
        l.c.pop_back();
      } else {
        r.e.insert(r.e.begin(), l.e.end() - static_cast<long>(d), l.e.end());
        l.e.resize(l.e.size() - d);
        p.e[s] = r.e[0];
      }
    }
  }
  // Node numbers are left out, so the text depends on structure alone. The test's own dump must
  // produce the same format character for character.
  void dump(int x, std::string &out) const {
    const N &n = nodes_[x];
    out += std::to_string(n.level) + ":";
    for (int32_t h : n.e) out += std::to_string(h) + ",";
    out += ";";
    if (n.level == 1) return;
    dump(n.link, out);
    for (int c : n.c) dump(c, out);
  }
};

using ShapeTest = TreeTest;

TEST_F(ShapeTest, SplitsAndRebalancesAsTheRulesSay) {
  for (int page : {64, 128}) {
    SCOPED_TRACE(page);
    if (f) bt_close(f);
    f = nullptr;
    create(1, page, {4, 1});
    // Taking the half from the file's header makes the model split at the same size as the tree
    // for each page size.
    ShapeModel model(f->header.half_capacity);
    std::mt19937 rng(static_cast<unsigned>(page));
    std::set<int32_t> present;
    std::function<void(uint32_t, std::string &)> dump = [&](uint32_t at, std::string &out) {
      Node n = node(at);
      out += std::to_string(n.level) + ":";
      for (auto &e : n.entries) out += std::to_string(e.first) + ",";
      out += ";";
      if (n.level == 1) return;
      dump(n.link, out);
      for (auto &e : n.entries) dump(e.second, out);
    };
    for (int op = 0; op < 3000; ++op) {
      const int grow = present.size() < 300 ? 65 : 45;
      const bool add = present.empty() || static_cast<int>(rng() % 100) < grow;
      int32_t h;
      if (add) {
        // Only 1000 hashes exist, so inserts often hit one already present; the record is then
        // replaced and the shape must not change.
        h = static_cast<int32_t>(rng() % 1000) - 500;
        ASSERT_EQ(insert("d", {hkey(h)}), BT_OK);
        model.insert(h);
        present.insert(h);
      } else {
        // Picking from present meets the precondition of ShapeModel::remove(), which needs the
        // hash to exist.
        auto it = present.begin();
        std::advance(it, static_cast<long>(rng() % present.size()));
        h = *it;
        ASSERT_EQ(remove("d", {hkey(h)}), BT_OK);
        model.remove(h);
        present.erase(it);
      }
      std::string got;
      dump(f->indexes[0].root, got);
      // Comparing after every operation stops at the first split or rebalance that differs, before
      // later changes blur it.
      ASSERT_EQ(got, model.shape()) << "after " << (add ? "inserting " : "deleting ") << h << ", operation " << op;
    }
    EXPECT_EQ(check(), "");
  }
}

}  // namespace
}  // namespace tree_test
