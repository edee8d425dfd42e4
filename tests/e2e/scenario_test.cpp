// Runs of the real program on shares the way users make them: nested trees
// changed behind the catalogs' back, repeated runs, table cleanup, XDIR
// directories inside a walk, answers from a pipe, several drives.
#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "xdir/xdir_test_util.h"

namespace {

using e2e::World;

// DOCS with LETTERS (two letters, one with a resource fork), ART (a picture
// with an empty resource fork) and OLD, every catalog made bottom up.
void make_docs(const Share &s) {
  s.dir("DOCS/LETTERS");
  s.dir("DOCS/ART");
  s.dir("DOCS/OLD");
  s.file("DOCS/README.TXT", "hello");
  s.file("DOCS/LETTERS/MOM.TXT", "dear mom");
  s.file("DOCS/LETTERS/DAD.TXT", "dear dad");
  s.file("DOCS/LETTERS/R-DAD", "icon");
  s.file("DOCS/ART/LOGO.PIC", "pixels");
  s.file("DOCS/ART/R-LOGO", "res");
  s.file("DOCS/OLD/ARCH.TXT", "old");
  s.catalog("\\DOCS\\LETTERS", {"MOM.TXT||Letter to Mom", "DAD.TXT|R-DAD|Letter to Dad"});
  s.catalog("\\DOCS\\ART", {"LOGO.PIC|R-LOGO|Company Logo"});
  s.catalog("\\DOCS\\OLD", {"ARCH.TXT||Archive"});
  s.catalog("\\DOCS", {"README.TXT||Read Me First", "LETTERS", "ART", "OLD"});
}

const std::vector<std::string> kDocsDirs = {"\\DOCS", "\\DOCS\\LETTERS", "\\DOCS\\ART"};

TEST(Scenario, ChangedTreeIsMendedAndASecondRunChangesNothing) {
  World w;
  const Share &s = w.share;
  make_docs(s);
  s.remove("DOCS/LETTERS/DAD.TXT");       // its fork R-DAD stays behind
  s.file("DOCS/ART/LOGO.PIC", "pixels and more");
  s.remove("DOCS/OLD");

  AppRunResult r = s.run({"/s", "/y", "C:\\DOCS"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(after_banner(r.out),
            updating("\\DOCS\\ART") + updating("\\DOCS\\LETTERS") + updating("\\DOCS"));
  EXPECT_FALSE(s.exists("DOCS/LETTERS/R-DAD"));
  EXPECT_TRUE(s.exists("DOCS/ART/R-LOGO"));
  EXPECT_EQ(e2e::entry_lines(s.dump({"\\DOCS\\LETTERS"})),
            std::vector<std::string>{"MOM.TXT file data 8 lname \"Letter to Mom\""});
  EXPECT_EQ(e2e::entry_lines(s.dump({"\\DOCS\\ART"})),
            std::vector<std::string>{"LOGO.PIC file data 15 rsrc 3 in R-LOGO lname \"Company Logo\""});
  // OLD is dropped; the counts of the other folders are carried up.
  EXPECT_EQ(e2e::entry_lines(s.dump({"\\DOCS"})),
            (std::vector<std::string>{"ART folder files 1 folders 0", "LETTERS folder files 1 folders 0",
                                      "README.TXT file data 5 lname \"Read Me First\""}));
  s.expect_clean(kDocsDirs);

  // Nothing left to mend: the same announcements, no file and no entry changed.
  const auto before = e2e::files_only(s.root());
  const std::string dumps = s.dump(kDocsDirs);
  AppRunResult again = s.run({"/s", "/y", "C:\\DOCS"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(e2e::files_only(s.root()), before);
  EXPECT_EQ(s.dump(kDocsDirs), dumps);
}

TEST(Scenario, TableCleanupForgetsRemovedDirectoriesOnly) {
  World w;
  const Share &s = w.share;
  make_docs(s);
  const std::string table = s.table();
  ASSERT_NE(table.find("C:\\DOCS\\OLD"), std::string::npos) << table;
  s.remove("DOCS/OLD");
  s.remove("DOCS/ART");

  AppRunResult r = s.run({"/h", "/y", "C:\\"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string after = s.table();
  EXPECT_EQ(after.find("C:\\DOCS\\OLD"), std::string::npos) << after;
  EXPECT_EQ(after.find("C:\\DOCS\\ART"), std::string::npos) << after;
  EXPECT_NE(after.find("C:\\DOCS\\LETTERS"), std::string::npos) << after;
  EXPECT_NE(after.find("C:\\DOCS\n"), std::string::npos) << after;
  // /h leaves the catalogs alone.
  EXPECT_EQ(e2e::entry_lines(s.dump({"\\DOCS"})).size(), 4u);
  s.expect_clean({"\\DOCS", "\\DOCS\\LETTERS"});

  // A second cleanup finds nothing more to do.
  EXPECT_EQ(s.run({"/h", "/y", "C:\\"}).status, 0);
  EXPECT_EQ(s.table(), after);
}

// An XDIR directory met in a /s walk is converted (its long names kept) and
// its counts reach the parent's catalog in the count pass.
TEST(Scenario, XdirDirectoryInsideAWalkIsConvertedAndCounted) {
  World w;
  const Share &s = w.share;
  s.dir("DOCS/P");
  s.file("DOCS/TOP.TXT", "top");
  s.file("DOCS/P/F.TXT", "12345");
  s.file("DOCS/P/G.TXT", "1");
  s.catalog("\\DOCS", {"TOP.TXT||Top", "P"});
  xdt::XdirImage img;
  img.put(1, 0, {.dos_name = "F.TXT", .lname = "Long XDIR name", .data_length = 5});
  s.file("DOCS/P/XDIRSTAT.QRN", img.bytes());

  AppRunResult r = s.run({"/s", "/y", "C:\\DOCS"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(s.exists("DOCS/P/XDIRSTAT.QRN"));
  ASSERT_TRUE(s.exists("DOCS/P/FORKDIR.DBE"));
  const std::string p = s.dump({"\\DOCS\\P"});
  EXPECT_NE(p.find("F.TXT file data 5 lname \"Long XDIR name\""), std::string::npos) << p;
  EXPECT_NE(p.find("G.TXT file data 1"), std::string::npos) << p;
  EXPECT_EQ(e2e::entry_lines(s.dump({"\\DOCS"})),
            (std::vector<std::string>{"P folder files 2 folders 0", "TOP.TXT file data 3 lname \"Top\""}));
  s.expect_clean({"\\DOCS", "\\DOCS\\P"});

  // Converted once: the next run only updates.
  const auto before = e2e::files_only(s.root());
  EXPECT_EQ(s.run({"/s", "/y", "C:\\DOCS"}).status, 0);
  EXPECT_EQ(e2e::files_only(s.root()), before);
  EXPECT_NE(s.dump({"\\DOCS\\P"}).find("Long XDIR name"), std::string::npos);
}

// Answers come from a pipe, one byte per question, across two drives; at the
// end of input every further question counts as "no".
TEST(Scenario, AnswersFromAPipeOverTwoDrivesAndEndOfInput) {
  World w;
  Share d;
  const Share &c = w.share;
  c.dir("D1");
  c.file("D1/A.TXT", "a");
  c.catalog("\\D1", {"A.TXT||Alpha"});
  d.dir("E1");
  d.file("E1/B.TXT", "b");
  d.file("E1/K.TXT", "k");
  d.catalog("\\E1", {"B.TXT||Beta", "K.TXT||Kept"});
  c.remove("D1/A.TXT");
  d.remove("E1/B.TXT");

  auto run = [&](const std::string &input, const std::vector<std::string> &dos) {
    std::vector<std::string> a{"--drive", "C=" + c.root(), "--drive", "D=" + d.root(), "--"};
    a.insert(a.end(), dos.begin(), dos.end());
    AppRunOptions o;
    o.cwd = c.root();
    o.input = input;
    o.timeout_seconds = 10;
    return app_run(a, o);
  };
  const std::string proceed_c = "DIRMEND: Updating FORKDIR.DBE file for directory: C:\\D1\n\r";
  const std::string proceed_d = "DIRMEND: Updating FORKDIR.DBE file for directory: D:\\E1\n\r";

  // "n" for C:, then the input ends: D: is not touched either.
  AppRunResult r = run("n", {"C:\\D1", "D:\\E1"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), proceed_c + proceed('n') + proceed_d + "       Proceed?  (y/n) \r\n");
  EXPECT_EQ(e2e::entry_lines(c.dump({"\\D1"})).size(), 1u);
  EXPECT_EQ(e2e::entry_lines(d.dump({"\\E1"})).size(), 2u);

  // "ny": only D: is mended.
  r = run("ny", {"C:\\D1", "D:\\E1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), proceed_c + proceed('n') + proceed_d + proceed('y'));
  EXPECT_EQ(e2e::entry_lines(c.dump({"\\D1"})).size(), 1u);
  EXPECT_EQ(e2e::entry_lines(d.dump({"\\E1"})), std::vector<std::string>{"K.TXT file data 1 lname \"Kept\""});

  // ESC ends the run at once, before the second drive.
  d.file("E1/K.TXT", "grown");
  r = run("\x1b" "y", {"C:\\D1", "D:\\E1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out).find("D:\\E1"), std::string::npos) << r.out;
  EXPECT_NE(d.dump({"\\E1"}).find("K.TXT file data 1 "), std::string::npos);
  c.expect_clean({"\\D1"});
  d.expect_clean({"\\E1"});
}

}  // namespace
