// Node pages kept as the disk holds them: a tree with far more node pages
// than the four node-cache slots, searched all over so that its nodes are
// kept, must answer as its file says after every kind of change of those
// nodes: splits held by a transaction and rolled back, splits and merges
// committed, and a reopen.
#include <map>

#include "tree_fixture.h"

namespace tree_test {
namespace {

using NodeCopies = TreeTest;

// Kind 4 hashes the first four bytes: every key its own leaf entry, so the
// tree grows by splitting nodes.
std::string key_of(int i) {
  return hkey(i * 7919 + 13, "k" + std::to_string(i));
}

TEST_F(NodeCopies, SearchesAnswerAsTheFileSaysAcrossCommitsAndRollbacks) {
  create(1, 128, {4, 1});
  std::map<int, std::string> model;
  auto put = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string data = "d" + std::to_string(i);
      ASSERT_EQ(insert(data, {key_of(i)}), BT_OK) << i;
      model[i] = data;
    }
  };
  auto find_all = [&](const char *when, int upto) {
    SCOPED_TRACE(when);
    for (int i = 0; i < upto; ++i) {
      const auto it = model.find(i);
      ASSERT_EQ(find(0, key_of(i)), it == model.end() ? "<" + std::to_string(BT_ENOTFOUND) + ">" : it->second)
          << "record " << i;
    }
  };
  put(0, 1500);
  ASSERT_EQ(bt_flush(f), BT_OK);
  ASSERT_GE(root(0).level, 3) << "the tree must have more node pages than the node cache holds";
  find_all("committed", 3000);

  // Splits held by the transaction, then rolled back: the disk's nodes are
  // the ones searched again.
  const std::map<int, std::string> committed = model;
  put(1500, 3000);
  find_all("inside the transaction", 3000);
  ASSERT_EQ(bt_rollback(f), BT_OK);
  model = committed;
  find_all("rolled back", 3000);

  // The same splits committed: the nodes the commit writes replace those kept.
  put(1500, 3000);
  ASSERT_EQ(bt_flush(f), BT_OK);
  find_all("splits committed", 3000);
  for (int i = 0; i < 3000; i += 3) {
    ASSERT_EQ(remove(model[i], {key_of(i)}), BT_OK) << i;
    model.erase(i);
  }
  ASSERT_EQ(bt_flush(f), BT_OK);
  find_all("deletions committed", 3000);
  EXPECT_EQ(check(), "");

  reopen();
  find_all("reopened", 3000);
}

}  // namespace
}  // namespace tree_test
