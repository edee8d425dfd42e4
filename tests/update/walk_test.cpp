// End-to-end: the update of whole trees with /s, the folder-count pass, and
// the directory-level steps (/d, directories without a catalog).
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "share.h"

namespace {

// A holds B and C, B holds D; E beside them carries the archive bit. One file
// of D is deleted, so D's update drops an entry and the folder-count pass runs.
TEST(Walk, UpdatesBottomUpAndCarriesCountsUp) {
  Share share;
  share.file("A/B/D/D1.TXT", "d1");
  share.file("A/B/D/D2.TXT", "d2");
  share.file("A/B/B1.TXT", "b1");
  share.file("A/C/C1.TXT", "c1");
  share.file("A/C/C2.TXT", "c2");
  share.file("A/C/C3.TXT", "c3");
  share.file("A/E/E1.TXT", "e1");
  share.file("A/E/E2.TXT", "e2");
  share.file("A/A1.TXT", "a1");
  share.catalog("\\A\\B\\D", {"*"});
  share.catalog("\\A\\B", {"*"});
  share.catalog("\\A\\C", {"*"});
  share.catalog("\\A\\E", {"*"});
  share.catalog("\\A", {"*"});
  if (!share.set_dos_attr("A/E", 0x30)) GTEST_SKIP() << "no extended attributes here";
  share.remove("A/B/D/D2.TXT");
  share.remove("A/E/E2.TXT");

  AppRunResult r = share.run({"/s", "/y", "\\A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_banner(r.out), updating("\\A\\B\\D") + updating("\\A\\B") + updating("\\A\\C") + updating("\\A"));

  const std::string dump = share.dump({"\\A", "\\A\\B", "\\A\\E"});
  // B's entry holds B's counts (one file, one folder), C's three files; E,
  // never entered, keeps the counts it was created with, and its own catalog
  // still lists the file that was deleted.
  EXPECT_NE(dump.find("  B folder files 1 folders 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  C folder files 3 folders 0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  E folder files 0 folders 0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  D folder files 1 folders 0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  E2.TXT file data 2"), std::string::npos) << dump;
  share.expect_clean({"\\A", "\\A\\B", "\\A\\B\\D", "\\A\\C", "\\A\\E"});
}

// A folder entry whose counts are not those its subdirectory's catalog
// holds (left so by a run that ended after the subdirectory's change and
// before the counts were carried): the next /s run carries them though
// nothing vanishes; later runs carry nothing more (a second run may still
// rewrite a folder entry's uninterpreted bytes once; a third writes nothing).
TEST(Walk, CountsLeftUncarriedAreCarriedByTheNextRun) {
  Share share;
  share.file("A/B/B1.TXT", "b1");
  share.file("A/B/B2.TXT", "b2");
  share.file("A/B/C/C1.TXT", "c1");
  share.file("A/A1.TXT", "a1");
  share.catalog("\\A\\B\\C", {"*"});
  share.catalog("\\A\\B", {"*"});
  share.catalog("\\A", {"*"});
  ASSERT_NE(share.dump({"\\A"}).find("  B folder files 0 folders 0\n"), std::string::npos);

  AppRunResult r = share.run({"/s", "/y", "\\A"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string dump = share.dump({"\\A", "\\A\\B"});
  EXPECT_NE(dump.find("  B folder files 2 folders 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  C folder files 1 folders 0\n"), std::string::npos) << dump;
  share.expect_clean({"\\A", "\\A\\B", "\\A\\B\\C"});

  r = share.run({"/s", "/y", "\\A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(share.dump({"\\A", "\\A\\B"}), dump);
  const auto before = app_read_file(share.host("A/FORKDIR.DBE"));
  const auto before_b = app_read_file(share.host("A/B/FORKDIR.DBE"));
  r = share.run({"/s", "/y", "\\A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(app_read_file(share.host("A/FORKDIR.DBE")) == before);
  EXPECT_TRUE(app_read_file(share.host("A/B/FORKDIR.DBE")) == before_b);
}

// Without /s only the named directory is updated; nothing below is entered and
// no count is carried.
TEST(Walk, WithoutRecurseOnlyTheDirectory) {
  Share share;
  share.file("A/B/B1.TXT", "b1");
  share.file("A/A1.TXT", "a1");
  share.file("A/A2.TXT", "a2");
  share.catalog("\\A\\B", {"*"});
  share.catalog("\\A", {"*"});
  share.remove("A/B/B1.TXT");
  share.remove("A/A2.TXT");
  AppRunResult r = share.run({"/y", "\\A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), updating("\\A"));
  EXPECT_EQ(share.dump({"\\A", "\\A\\B"}),
            "\\A: dir 3 parent 2 files 1 folders 1\n"
            "  A1.TXT file data 2 lname \"A1.TXT\"\n"
            "  B folder files 0 folders 0\n"
            "\\A\\B: dir 4 parent 3 files 1 folders 0\n"
            "  B1.TXT file data 2 lname \"B1.TXT\"\n");
}

// In a drive's root the search starts with the subdirectories themselves (no
// "." and ".."): both of the first two entries get their counts stored.
TEST(Walk, CountPassInRootStartingWithSubdirectories) {
  Share share;
  share.file("AA/F1.TXT", "1");
  share.file("AA/F2.TXT", "2");
  share.file("AB/G1.TXT", "1");
  share.file("AB/G2.TXT", "2");
  share.file("AB/G3.TXT", "3");
  share.file("ZZ.TXT", "z");
  share.catalog("\\AA", {"*"});
  share.catalog("\\AB", {"*"});
  share.catalog("\\", {"*"});
  share.remove("ZZ.TXT");
  AppRunResult r = share.run({"/s", "/y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), updating("\\AA") + updating("\\AB") + updating("\\"));
  EXPECT_EQ(share.dump({"\\"}),
            "\\: dir 2 parent 1 files 0 folders 2\n"
            "  AA folder files 2 folders 0\n"
            "  AB folder files 3 folders 0\n");
  share.expect_clean({"\\", "\\AA", "\\AB"});
}

// The folder-count pass does not ask whether a directory has a catalog: a
// subdirectory B whose FORKDIR.DBE has gone reports 0 and 0 to its parent, and
// because B holds a subdirectory of its own, storing that one's counts gives B
// a new, empty catalog.
TEST(Walk, CountPassOverSubdirectoryWithoutCatalog) {
  Share share;
  share.file("A/F1.TXT", "1");
  share.file("A/F2.TXT", "2");
  share.file("A/F3.TXT", "3");
  share.file("A/B/B1.TXT", "b");
  share.file("A/B/C/C1.TXT", "c");
  share.catalog("\\A\\B\\C", {"*"});
  share.catalog("\\A\\B", {"*"});
  share.catalog("\\A", {"*"});
  share.remove("A/F3.TXT");
  ASSERT_EQ(share.run({"/s", "/y", "\\A"}).status, 0);
  ASSERT_NE(share.dump({"\\A"}).find("  B folder files 1 folders 1\n"), std::string::npos);

  share.remove("A/B/FORKDIR.DBE");
  share.remove("A/F2.TXT");
  AppRunResult r = share.run({"/s", "/y", "\\A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), updating("\\A\\B\\C") + updating("\\A\\B") + updating("\\A"));
  EXPECT_EQ(share.dump({"\\A", "\\A\\B", "\\A\\B\\C"}),
            "\\A: dir 3 parent 2 files 1 folders 1\n"
            "  B folder files 0 folders 0\n"
            "  F1.TXT file data 1 lname \"F1.TXT\"\n"
            "\\A\\B: dir 4 parent 3 files 0 folders 0\n"
            "\\A\\B\\C: dir 5 parent 4 files 1 folders 0\n"
            "  C1.TXT file data 1 lname \"C1.TXT\"\n");
  share.expect_clean({"\\A", "\\A\\B", "\\A\\B\\C"});
}

// A subdirectory that cannot be entered (here: deeper than a DOS path allows)
// is skipped, and the walk stays where it was: every directory above it is
// still updated under its own name.
TEST(Walk, SubdirectoryThatCannotBeEnteredIsSkipped) {
  Share share;
  const std::string deep = "AAAAAAA1/AAAAAAA2/AAAAAAA3/AAAAAAA4/AAAAAAA5/AAAAAAA6/AAAAAAA7";
  share.dir(deep + "/TOODEEP1");
  share.file("AAAAAAA1/Z.TXT", "z");
  share.catalog("\\AAAAAAA1", {"*"});
  AppRunResult r = share.run({"/s", "/y", "\\AAAAAAA1"});
  EXPECT_EQ(r.status, 0);
  std::string expected;
  std::string dos;
  std::vector<std::string> levels;
  for (size_t i = 0; i < deep.size(); i += 9) {
    dos += "\\" + deep.substr(i, 8);
    levels.push_back(dos);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) expected += updating(*it);
  EXPECT_EQ(after_banner(r.out), expected);
}

// A directory without FORKDIR.DBE is announced (and asked about) and left
// without one; /d deletes the Desktop files, read-only ones too, before the
// question and whatever its answer, and before a directory with XDIRSTAT.QRN
// is handed to the conversion (here declined).
TEST(Directory, DesktopFilesAndDirectoryWithoutCatalog) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string output;
    bool desktop_stays;
    bool xdir = false;
  };
  const Case cases[] = {
      {{"/d", "/y", "\\P"}, "", updating("\\P"), false},
      {{"/d", "\\P"}, "N", updating("\\P") + proceed('N'), false},
      {{"\\P"}, "Y", updating("\\P") + proceed('Y'), true},
      {{"/d", "\\P"}, "N", "DIRMEND: Converting XDIR file for directory: C:\\P\n\r" + proceed('N'), false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.input + (c.xdir ? " xdir" : ""));
    Share share;
    share.file("P/PLAIN.TXT", "plain");
    if (c.xdir) share.file("P/XDIRSTAT.QRN", "status");
    for (const char *name : {"P/Desktop", "P/R-DESKT0", "P/R-Deskt1"}) {
      share.file(name, "desk");
      ASSERT_EQ(::chmod(share.host(name).c_str(), 0444), 0);
    }
    AppRunResult r = share.run(c.args, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), c.output);
    for (const char *name : {"P/Desktop", "P/R-DESKT0", "P/R-Deskt1"})
      EXPECT_EQ(share.exists(name), c.desktop_stays) << name;
    EXPECT_TRUE(share.exists("P/PLAIN.TXT"));
    EXPECT_FALSE(share.exists("P/FORKDIR.DBE"));
  }
}

// A declined directory is left exactly as it was; with /q the question is not
// asked and the directory is updated, the announcement still shown.
TEST(Directory, DeclinedAndQuiet) {
  Share share;
  share.file("Q/ONE.TXT", "1");
  share.file("Q/TWO.TXT", "2");
  share.catalog("\\Q", {"*"});
  share.remove("Q/TWO.TXT");
  const std::string before = share.dump({"\\Q"});
  AppRunResult declined = share.run({"\\Q"}, "n");
  EXPECT_EQ(declined.status, 0);
  EXPECT_EQ(after_banner(declined.out), updating("\\Q") + proceed('n'));
  EXPECT_EQ(share.dump({"\\Q"}), before);

  AppRunResult quiet = share.run({"/q", "\\Q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, updating("\\Q"));
  EXPECT_EQ(share.dump({"\\Q"}),
            "\\Q: dir 3 parent 2 files 1 folders 0\n"
            "  ONE.TXT file data 1 lname \"ONE.TXT\"\n");
}

}  // namespace
