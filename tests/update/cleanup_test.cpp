// End-to-end: /h removes the identifiers of vanished directories from the
// drive directory table.
#include <string>

#include <gtest/gtest.h>

#include "share.h"

namespace {

// C:\A\B\C, C:\K and C:\X are registered; A goes with everything below it and
// X becomes a plain file. A's identifier comes first in the walk and goes;
// B and C can then no longer be resolved and stay. X goes, K stays.
TEST(Cleanup, RemovesVanishedDirectories) {
  Share share;
  share.dir("A/B/C");
  share.dir("K");
  share.dir("X");
  share.catalog("\\A\\B\\C", {});
  share.catalog("\\K", {});
  share.catalog("\\X", {});
  ASSERT_EQ(share.table(), "3 C:\\A\n4 C:\\A\\B\n5 C:\\A\\B\\C\n6 C:\\K\n7 C:\\X\n");
  share.remove("A");
  share.remove("X");
  share.file("X", "now a file");

  AppRunResult r = share.run({"/h"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_banner(r.out), "");
  EXPECT_EQ(share.table(), "4 ?\n5 ?\n6 C:\\K\n");
  share.expect_clean({"\\K"});

  // Nothing more to remove: a second cleanup, from another directory of the
  // drive, leaves the table as it is.
  AppRunResult again = share.run({"/h", "\\K"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(share.table(), "4 ?\n5 ?\n6 C:\\K\n");
}

// A table larger than a fixed list would hold: in_process_test.cpp
// (UpdateInProcess.CleanupHandlesLargeTables).

}  // namespace
