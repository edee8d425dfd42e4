#pragma once
// A whole host tree as a value, to prove that a run changed nothing: every
// entry's name, kind, mode, size, modification time (to the nanosecond),
// extended attributes and, for regular files, its bytes. Never follows links.
//
//   TreeSnapshot before = tree_snapshot(root);
//   ... run ...
//   EXPECT_EQ(tree_diff(before, tree_snapshot(root)), "");

#include <map>
#include <string>

// Entry path relative to the root ("" for the root itself) -> its description.
using TreeSnapshot = std::map<std::string, std::string>;

TreeSnapshot tree_snapshot(const std::string &root);
// One line per entry that differs, was added or is gone; "" when the same.
std::string tree_diff(const TreeSnapshot &before, const TreeSnapshot &after);
