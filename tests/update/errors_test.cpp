// End-to-end: a catalog that cannot be opened, and the hand-over of a
// directory that still has an XDIR status file.
#include <string>

#include <gtest/gtest.h>

#include "share.h"

namespace {

// A FORKDIR.DBE of another B-tree version is reported with the engine's code
// and left byte for byte as it was; the walk goes on with the other
// directories.
TEST(UpdateErrors, CatalogThatCannotBeOpenedIsReportedAndKept) {
  Share share;
  share.file("A/B/B1.TXT", "b1");
  share.file("A/C/C1.TXT", "c1");
  share.file("A/C/C2.TXT", "c2");
  share.catalog("\\A\\C", {"*"});
  std::string foreign(640, '\0');
  foreign[0] = 3;       // version 3
  foreign[2] = '\x80';  // page size 128
  share.file("A/B/FORKDIR.DBE", foreign);
  share.remove("A/C/C2.TXT");

  AppRunResult r = share.run({"/s", "/y", "\\A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_banner(r.out), updating("\\A\\B") + "DIRMEND: Error (15) opening FORKDIR.DBE.\n\r" +
                                     updating("\\A\\C") + updating("\\A"));
  EXPECT_EQ(app_read_file(share.host("A/B/FORKDIR.DBE")), foreign);
  EXPECT_EQ(share.dump({"\\A\\C"}),
            "\\A\\C: dir 4 parent 3 files 1 folders 0\n"
            "  C1.TXT file data 2 lname \"C1.TXT\"\n");
}

// A directory with XDIRSTAT.QRN goes to the conversion instead of the update,
// and the folder-count pass runs even though the conversion was declined and
// nothing was dropped: the parent's entry gets the subdirectory's counts.
TEST(UpdateErrors, XdirDirectoryIsHandedToTheConversion) {
  Share share;
  share.file("A/B/B1.TXT", "b1");
  share.file("A/B/B2.TXT", "b2");
  share.catalog("\\A\\B", {"*"});
  share.catalog("\\A", {"*"});
  share.file("A/B/XDIRSTAT.QRN", "status");

  AppRunResult r = share.run({"/s", "\\A"}, "NY");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_banner(r.out), "DIRMEND: Converting XDIR file for directory: C:\\A\\B\n\r" + proceed('N') +
                                     updating("\\A") + proceed('Y'));
  EXPECT_TRUE(share.exists("A/B/XDIRSTAT.QRN"));
  EXPECT_EQ(share.dump({"\\A"}),
            "\\A: dir 3 parent 2 files 0 folders 1\n"
            "  B folder files 2 folders 0\n");
}

}  // namespace
