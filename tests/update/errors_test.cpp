// End-to-end: a catalog that cannot be opened, and the hand-over of a
// directory that still has an XDIR status file.
#include <signal.h>

#include <cstdlib>
#include <sstream>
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

// A run killed in the middle of a catalog's change leaves the drive's
// journal; the next run's first open (the drive table's) plays it forward,
// and when the disk fails that (its first changing step), one line says the
// disk failed and gives the DOS error (not "damaged"); the table is tried
// again where it is needed, the journal is played then, and the run ends as
// one that was never interrupted, with status 3 for the failure.
TEST(UpdateErrors, JournalThatCannotBePlayedBackLeavesTheDirectory) {
  auto make = [](const Share &share) {
    share.file("D/KEEP.TXT", "keep");
    share.file("D/GONE.TXT", "gone");
    share.catalog("\\D", {"KEEP.TXT", "GONE.TXT"});
    share.remove("D/GONE.TXT");
  };
  auto run = [](const Share &share, const char *variable, const std::string &value) {
    if (variable != nullptr) ::setenv(variable, value.c_str(), 1);
    AppRunOptions o;
    o.cwd = share.root();
    o.dry_twin = false;  // the seam acts on the host only
    AppRunResult r = app_run({"--drive", "C=" + share.root(), "--", "/y", "\\D"}, o);
    if (variable != nullptr) ::unsetenv(variable);
    return r;
  };
  const std::string done = "\\D: dir 3 parent 2 files 1 folders 0\n  KEEP.TXT file data 4 lname \"KEEP.TXT\"\n";
  // The first write to the catalog itself, from the trace of a whole run:
  // by then its journal holds the page it overwrites.
  std::string step;
  {
    Share clean;
    make(clean);
    const std::string trace = clean.host("trace.txt");
    ASSERT_EQ(run(clean, "DIRMEND_SEAM_TRACE", trace).status, 0);
    EXPECT_EQ(clean.dump({"\\D"}), done);
    std::istringstream in(app_read_file(trace).value_or(""));
    for (std::string n, kind, path; step.empty() && in >> n >> kind >> path;)
      if (kind == "write" && path.ends_with("/D/FORKDIR.DBE")) step = n;
  }
  ASSERT_FALSE(step.empty());
  Share share;
  make(share);
  EXPECT_EQ(run(share, "DIRMEND_CRASH_AFTER", step).signal, SIGKILL);
  ASSERT_TRUE(share.exists(".FORKDIR.jnl"));

  AppRunResult r = run(share, "DIRMEND_FAIL_CHANGE", "1:EIO");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "dirmend: cannot open the drive table C:\\FORKDIR.DBD: error 11 (a read or write failed, DOS error "
            "31)\n");
  EXPECT_EQ(share.dump({"\\D"}), done);
  r = run(share, nullptr, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(share.exists(".FORKDIR.jnl"));
  EXPECT_EQ(share.dump({"\\D"}), done);
  share.expect_clean({"\\D"});
}

}  // namespace
