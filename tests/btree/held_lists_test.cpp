// Collision lists held in memory, at their limits: more lists than can be
// held at once (the least recently used go), and record pages that more
// lists than the page table names count as theirs (three indexes whose lists
// all print the same records). Every search must answer as the file says,
// before and after deletions change the lists.
#include <map>
#include <random>

#include "tree_fixture.h"

namespace tree_test {
namespace {

using HeldLists = TreeTest;

struct Case {
  const char *name;
  int indexes;
  int hashes;  // collision lists per index
  int per_list;
};

TEST_F(HeldLists, SearchesAnswerAsTheFileSaysAtTheLimits) {
  const Case cases[] = {
      {"more lists than are held", 1, 700, 3},
      {"three indexes print the same records", 3, 40, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (f) bt_close(f);
    f = nullptr;
    // Kind 4 hashes the first four bytes: each hkey(h, tag) with one h
    // lands in one list, grouped by the byte sum of the whole key.
    std::vector<int16_t> hashes;
    for (int i = 0; i < c.indexes; ++i) hashes.insert(hashes.end(), {4, 1});
    create(c.indexes, 128, hashes);
    std::map<std::string, std::string> model;  // index-0 key -> data
    auto keys_of = [&](int h, int t) {
      std::vector<std::string> k;
      for (int i = 0; i < c.indexes; ++i) k.push_back(hkey(h * 31 + i, std::string(1, static_cast<char>('a' + t)) + std::to_string(i)));
      return k;
    };
    for (int h = 0; h < c.hashes; ++h)
      for (int t = 0; t < c.per_list; ++t) {
        const std::string data = "d" + std::to_string(h) + "." + std::to_string(t);
        ASSERT_EQ(insert(data, keys_of(h, t)), BT_OK);
        model[keys_of(h, t)[0]] = data;
      }
    std::mt19937 rng(3);
    auto find_all = [&](const char *when) {
      SCOPED_TRACE(when);
      for (int round = 0; round < 2; ++round)
        for (int n = 0; n < c.hashes * c.per_list; ++n) {
          const int h = static_cast<int>(rng() % static_cast<unsigned>(c.hashes));
          const int t = static_cast<int>(rng() % static_cast<unsigned>(c.per_list));
          const std::vector<std::string> k = keys_of(h, t);
          const auto it = model.find(k[0]);
          const std::string want = it == model.end() ? "<" + std::to_string(BT_ENOTFOUND) + ">" : it->second;
          for (int i = 0; i < c.indexes; ++i) ASSERT_EQ(find(i, k[static_cast<size_t>(i)]), want) << "index " << i;
        }
    };
    find_all("as built");
    for (int h = 0; h < c.hashes; ++h)
      for (int t = 0; t < c.per_list; t += 2) {
        ASSERT_EQ(remove(model[keys_of(h, t)[0]], keys_of(h, t)), BT_OK);
        model.erase(keys_of(h, t)[0]);
      }
    find_all("after deletions");
    EXPECT_EQ(check(), "");
  }
}

}  // namespace
}  // namespace tree_test
