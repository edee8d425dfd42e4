// End-to-end: one directory's catalog brought into line with its files.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "share.h"

namespace {

// A directory whose catalog was made while every file was in place, then
// changed behind the catalog's back:
//   SAME.TXT   untouched
//   GROW.TXT   grown from 3 to 10 bytes
//   GONE.TXT   deleted; its resource-fork file R-GONE stays
//   KEEP.TXT   its resource-fork file R-KEEP deleted
//   EMPTY.TXT  resource fork R-EMPTY empty, recorded as empty
//   FULL.TXT   resource fork R-FULL recorded as empty, now holds 7 bytes
//   SUB        subdirectory, removed
void build_docs(const Share &share) {
  share.dir("DOCS/SUB");
  share.file("DOCS/SAME.TXT", "same!");
  share.file("DOCS/GROW.TXT", "abc");
  share.file("DOCS/GONE.TXT", "gone");
  share.file("DOCS/R-GONE", "gone fork");
  share.file("DOCS/KEEP.TXT", "keep");
  share.file("DOCS/R-KEEP", "keep fork");
  share.file("DOCS/EMPTY.TXT", "e");
  share.file("DOCS/R-EMPTY", "");
  share.file("DOCS/FULL.TXT", "full");
  share.file("DOCS/R-FULL", "");
  share.catalog("\\DOCS", {"SUB", "SAME.TXT", "GROW.TXT", "GONE.TXT|R-GONE|Gone", "KEEP.TXT|R-KEEP|Keep",
                           "EMPTY.TXT|R-EMPTY|Empty", "FULL.TXT|R-FULL|Full"});
  ASSERT_EQ(share.table(), "3 C:\\DOCS\n4 C:\\DOCS\\SUB\n");

  share.file("DOCS/GROW.TXT", "abcdefghij");
  share.remove("DOCS/GONE.TXT");
  share.remove("DOCS/R-KEEP");
  share.file("DOCS/R-FULL", "7 bytes");
  share.remove("DOCS/SUB");
}

// The catalog afterwards, apart from EMPTY.TXT's line.
std::string expected_dump(const std::string &empty_line) {
  return "\\DOCS: dir 3 parent 2 files 5 folders 0\n" + empty_line +
         "  FULL.TXT file data 4 rsrc 7 in R-FULL lname \"Full\"\n"
         "  GROW.TXT file data 10 lname \"GROW.TXT\"\n"
         "  KEEP.TXT file data 4 lname \"Keep\"\n"
         "  SAME.TXT file data 5 lname \"SAME.TXT\"\n";
}

const std::string kEmptyKept = "  EMPTY.TXT file data 1 rsrc 0 in R-EMPTY lname \"Empty\"\n";
const std::string kEmptyDropped = "  EMPTY.TXT file data 1 lname \"Empty\"\n";
const std::string kEmptyQuestion = "Delete DOS file: R-EMPTY          Resource Fork of 'Empty' ?\r\n(y/n) ";

// The empty resource fork answered N, Y, ESC, not asked with /y, and asked without
// its fixed texts with /q (no banner either); every other change is the same
// in all runs. The resource-fork file of the deleted
// GONE.TXT goes without a question, and R-FULL, which gained data, is never
// offered.
TEST(Verify, BringsCatalogIntoLineWithFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string output;
    std::string empty_line;
    bool empty_fork_stays;
    bool quiet = false;
  };
  const Case cases[] = {
      {{"\\DOCS"}, "YN", updating("\\DOCS") + proceed('Y') + kEmptyQuestion + "N\r\n", kEmptyKept, true},
      {{"\\DOCS"}, "yy", updating("\\DOCS") + proceed('y') + kEmptyQuestion + "y\r\n", kEmptyDropped, false},
      // ESC at the delete question is a plain no: the run goes on.
      {{"\\DOCS"}, "Y\x1b", updating("\\DOCS") + proceed('Y') + kEmptyQuestion + "\r\n", kEmptyKept, true},
      {{"/y", "\\DOCS"}, "", updating("\\DOCS"), kEmptyDropped, false},
      {{"/q", "\\DOCS"}, "Y", updating("\\DOCS") + "Delete DOS file: R-EMPTY          Resource Fork of 'Empty'Y",
       kEmptyDropped, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.input);
    Share share;
    build_docs(share);
    AppRunResult r = share.run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.quiet ? r.out : after_banner(r.out), c.output);
    EXPECT_EQ(share.dump({"\\DOCS"}), expected_dump(c.empty_line));
    EXPECT_EQ(share.table(), "3 C:\\DOCS\n");
    EXPECT_FALSE(share.exists("DOCS/R-GONE"));
    EXPECT_EQ(share.exists("DOCS/R-EMPTY"), c.empty_fork_stays);
    EXPECT_TRUE(share.exists("DOCS/R-FULL"));
    share.expect_clean({"\\DOCS"});
  }
}

// A second run finds nothing to change and asks nothing beyond the directory.
TEST(Verify, SecondRunChangesNothing) {
  Share share;
  build_docs(share);
  AppRunResult first = share.run({"/y", "\\DOCS"});
  ASSERT_EQ(first.status, 0);
  std::string before = share.dump({"\\DOCS"});
  AppRunResult second = share.run({"\\DOCS"}, "Y");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(after_banner(second.out), updating("\\DOCS") + proceed('Y'));
  EXPECT_EQ(share.dump({"\\DOCS"}), before);
}

// Entries whose files or subdirectory carry the hidden, system or read-only
// bit are found like any other: nothing is dropped, forgotten or deleted.
TEST(Verify, FilesWithAnyAttributeAreFound) {
  Share share;
  share.file("V/HIDDEN.TXT", "h");
  share.file("V/SYSTEM.TXT", "s");
  share.file("V/RDONLY.TXT", "r");
  share.file("V/R-HIDDEN", "fork");
  share.dir("V/HIDDIR");
  share.catalog("\\V", {"HIDDEN.TXT|R-HIDDEN|Hidden", "SYSTEM.TXT", "RDONLY.TXT", "HIDDIR"});
  if (!share.set_dos_attr("V/HIDDEN.TXT", 0x02)) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(share.set_dos_attr("V/SYSTEM.TXT", 0x04));
  ASSERT_TRUE(share.set_dos_attr("V/RDONLY.TXT", 0x01));
  ASSERT_TRUE(share.set_dos_attr("V/R-HIDDEN", 0x02));
  ASSERT_TRUE(share.set_dos_attr("V/HIDDIR", 0x12));
  const std::string before = share.dump({"\\V"});
  AppRunResult r = share.run({"/y", "\\V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), updating("\\V"));
  EXPECT_EQ(share.dump({"\\V"}), before);
  for (const char *f : {"V/HIDDEN.TXT", "V/SYSTEM.TXT", "V/RDONLY.TXT", "V/R-HIDDEN", "V/HIDDIR"})
    EXPECT_TRUE(share.exists(f)) << f;
}

// /k walks the catalog by its second index (Macintosh names) instead of the
// first (DOS names): the same questions come, in the other index's order.
TEST(Verify, SecondIndexWithK) {
  auto questions = [](const std::vector<std::string> &args) {
    Share share;
    share.catalog("\\D", {});
    const char *entries[][2] = {{"A", "Zulu"}, {"B", "Alpha"}, {"C", "Mike"}, {"D", "Bravo"}};
    std::vector<std::string> adds;
    for (auto &e : entries) {
      share.file(std::string("D/") + e[0] + ".TXT", e[0]);
      share.file(std::string("D/R-") + e[0], "");
      adds.push_back(std::string(e[0]) + ".TXT|R-" + e[0] + "|" + e[1]);
    }
    share.catalog("\\D", adds);
    AppRunResult r = share.run(args, "Ynnnn");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> asked;
    const std::string key = "Delete DOS file: ";
    for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1))
      asked.push_back(r.out.substr(at + key.size(), 4));
    return asked;
  };
  std::vector<std::string> by_dos = questions({"\\D"});
  std::vector<std::string> by_mac = questions({"/k", "\\D"});
  ASSERT_EQ(by_dos.size(), 4u);
  ASSERT_EQ(by_mac.size(), 4u);
  EXPECT_NE(by_dos, by_mac);
  std::sort(by_dos.begin(), by_dos.end());
  std::sort(by_mac.begin(), by_mac.end());
  EXPECT_EQ(by_dos, by_mac);
  EXPECT_EQ(by_dos, (std::vector<std::string>{"R-A ", "R-B ", "R-C ", "R-D "}));
}

// Trace mode reports the fork files it would delete and deletes none, while
// the catalog changes as if they had gone.
TEST(VerifyTrace, ReportsDeletionsWithoutDeleting) {
  Share share;
  share.file("T/GONE.TXT", "gone");
  share.file("T/R-GONE", "fork");
  share.file("T/LIVE.TXT", "live");
  share.catalog("\\T", {"GONE.TXT|R-GONE", "LIVE.TXT"});
  share.remove("T/GONE.TXT");
  AppRunResult r = share.run({"+", "/y", "\\T"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), updating("\\T") + "Deleting file: R-GONE\n\r");
  EXPECT_TRUE(share.exists("T/R-GONE"));
  EXPECT_EQ(share.dump({"\\T"}),
            "\\T: dir 3 parent 2 files 1 folders 0\n"
            "  LIVE.TXT file data 4 lname \"LIVE.TXT\"\n");
}

// Resource-fork names in a damaged catalog that point outside the directory
// (parent, drive root, subdirectory) are never searched for or deleted, and
// the catalog files are never deleted (nor their attributes touched) either:
// the entry just forgets its resource fork, or is dropped when its data file
// has gone, and every file stays as it was.
TEST(VerifyHostileNames, DeleteNothingOutsideTheDirectory) {
  Share share;
  share.file("X", "root file");
  share.file("H/X", "parent file");
  share.file("H/D/A/B", "");
  share.file("H/D/A/X", "");
  share.file("H/D/GONE1.TXT", "1");
  share.file("H/D/GONE2.TXT", "2");
  share.file("H/D/GONE3.TXT", "3");
  share.file("H/D/GONE4.TXT", "4");
  share.file("GONE5.TXT", "5");
  share.file("H/D/KEEP1.TXT", "1");
  share.file("H/D/KEEP2.TXT", "2");
  share.file("H/D/KEEP3.TXT", "3");
  share.catalog("\\H\\D", {"GONE1.TXT|..\\X", "GONE2.TXT|C:\\X", "GONE3.TXT|A\\X", "GONE4.TXT|FORKDIR.DBE",
                           "KEEP1.TXT|..\\X", "KEEP2.TXT|C:\\X", "KEEP3.TXT|A\\B"});
  share.catalog("\\", {"GONE5.TXT|FORKDIR.DBD"});
  for (const char *f : {"H/D/GONE1.TXT", "H/D/GONE2.TXT", "H/D/GONE3.TXT", "H/D/GONE4.TXT", "GONE5.TXT"})
    share.remove(f);
  const std::string catalog_attr = share.dos_attr("H/D/FORKDIR.DBE");
  const std::string table_attr = share.dos_attr("FORKDIR.DBD");
  AppRunResult r = share.run({"/y", "\\H\\D", "\\"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), updating("\\H\\D") + updating("\\"));
  for (const char *f : {"X", "H/X", "H/D/A/B", "H/D/A/X", "H/D/FORKDIR.DBE", "FORKDIR.DBD"})
    EXPECT_TRUE(share.exists(f)) << f;
  // The catalog files keep their attributes (hidden) too.
  EXPECT_EQ(share.dos_attr("H/D/FORKDIR.DBE"), catalog_attr);
  EXPECT_EQ(share.dos_attr("FORKDIR.DBD"), table_attr);
  EXPECT_EQ(share.dump({"\\H\\D"}),
            "\\H\\D: dir 4 parent 3 files 3 folders 0\n"
            "  KEEP1.TXT file data 1 lname \"KEEP1.TXT\"\n"
            "  KEEP2.TXT file data 1 lname \"KEEP2.TXT\"\n"
            "  KEEP3.TXT file data 1 lname \"KEEP3.TXT\"\n");
  EXPECT_EQ(share.dump({"\\"}), "\\: dir 2 parent 1 files 0 folders 0\n");
  share.expect_clean({"\\H\\D", "\\"});
}

// A resource-fork name that is the data file of an entry the catalog keeps (a
// damaged or hostile record), in the record's own case or another: the file is
// never deleted, with the record's data file gone (without a question, also
// not reported in trace mode) or as an empty fork offered for deletion (not
// offered at all; the record stays as it was). A.TXT and Z.TXT are empty
// data files; each case adds the records named in it.
TEST(VerifyHostileNames, ForkThatIsAnEntrysDataFileStays) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> entries;
    const char *gone;  // data file removed before the run, or null
    std::string dump;  // the entries after the run (A.TXT's line comes first)
  };
  const std::string a_line = "  A.TXT file data 0 lname \"Alpha\"\n";
  const Case cases[] = {
      {"data file gone, trace", {"+", "/y", "\\D"}, {"X.TXT|A.TXT|Ex"}, "D/X.TXT", a_line},
      {"data file gone, fork in lower case", {"/y", "\\D"}, {"X.TXT|a.txt|Ex"}, "D/X.TXT", a_line},
      {"empty fork is another entry's data file",
       {"\\D"},
       {"Y.TXT|A.TXT|Why"},
       nullptr,
       a_line + "  Y.TXT file data 1 rsrc 0 in A.TXT lname \"Why\"\n"},
      {"empty fork in lower case",
       {"/y", "\\D"},
       {"Y.TXT|a.txt|Why"},
       nullptr,
       a_line + "  Y.TXT file data 1 rsrc 0 in a.txt lname \"Why\"\n"},
      {"empty fork is the entry's own data file",
       {"/y", "\\D"},
       {"Z.TXT|Z.TXT|Zed"},
       nullptr,
       a_line + "  Z.TXT file data 0 rsrc 0 in Z.TXT lname \"Zed\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Share share;
    share.file("D/A.TXT", "");
    share.file("D/X.TXT", "x");
    share.file("D/Y.TXT", "y");
    share.file("D/Z.TXT", "");
    std::vector<std::string> entries{"A.TXT||Alpha"};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    share.catalog("\\D", entries);
    if (c.gone != nullptr) share.remove(c.gone);
    AppRunResult r = share.run(c.args, "Y");
    EXPECT_EQ(r.status, 0) << r.err;
    const bool asks = c.args.front() == "\\D";
    EXPECT_EQ(after_banner(r.out), updating("\\D") + (asks ? proceed('Y') : ""));
    EXPECT_TRUE(share.exists("D/A.TXT"));
    EXPECT_TRUE(share.exists("D/Z.TXT"));
    const int files = 1 + (c.gone == nullptr ? 1 : 0);
    EXPECT_EQ(share.dump({"\\D"}),
              "\\D: dir 3 parent 2 files " + std::to_string(files) + " folders 0\n" + c.dump);
    share.expect_clean({"\\D"});
  }
}

// The resource fork of a vanished file, with the disk failing the clearing
// of its attributes or its deletion: the fork and its record both stay, one
// line names the fork and the DOS error, the run ends with 3; the next run
// deletes both.
TEST(VerifyFailingDisk, ForkTheDiskFailsToRemoveKeepsItsRecord) {
  auto make = [](const Share &share) {
    share.file("D/KEEP.TXT", "keep");
    share.file("D/GONE.TXT", "gone");
    share.file("D/R-GONE", "fork");
    share.catalog("\\D", {"KEEP.TXT", "GONE.TXT|R-GONE|Gone"});
    share.remove("D/GONE.TXT");
  };
  auto run = [](const Share &share, const std::string &fail, const std::string &trace) {
    if (!fail.empty()) ::setenv("DIRMEND_FAIL_CHANGE", fail.c_str(), 1);
    if (!trace.empty()) ::setenv("DIRMEND_SEAM_TRACE", trace.c_str(), 1);
    AppRunOptions o;
    o.cwd = share.root();
    o.dry_twin = false;  // the seam acts on the host only
    AppRunResult r = app_run({"--drive", "C=" + share.root(), "--", "/y", "\\D"}, o);
    ::unsetenv("DIRMEND_FAIL_CHANGE");
    ::unsetenv("DIRMEND_SEAM_TRACE");
    return r;
  };
  // The steps that clear the fork's attributes and delete it, from a trace.
  std::map<std::string, std::string> steps;
  {
    Share share;
    make(share);
    const std::string trace = share.host("trace.txt");
    ASSERT_EQ(run(share, "", trace).status, 0);
    std::istringstream in(app_read_file(trace).value_or(""));
    for (std::string n, kind, path; in >> n >> kind >> path;)
      if (path.ends_with("/R-GONE")) steps[kind] = n;
  }
  ASSERT_EQ(steps.size(), 2u);
  const std::string kept = "\\D: dir 3 parent 2 files 2 folders 0\n"
                           "  GONE.TXT file data 4 rsrc 4 in R-GONE lname \"Gone\"\n"
                           "  KEEP.TXT file data 4 lname \"KEEP.TXT\"\n";
  for (const auto &[kind, n] : steps) {
    for (const char *error : {"EIO", "ENOSPC"}) {
      SCOPED_TRACE(kind + " failing with " + error);
      Share share;
      make(share);
      AppRunResult r = run(share, n + ":" + error, "");
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, "dirmend: R-GONE: could not be deleted for good (DOS error 31)\n");
      EXPECT_TRUE(share.exists("D/R-GONE"));
      EXPECT_EQ(share.dump({"\\D"}), kept);
      r = run(share, "", "");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(share.exists("D/R-GONE"));
      EXPECT_EQ(share.dump({"\\D"}), "\\D: dir 3 parent 2 files 1 folders 0\n  KEEP.TXT file data 4 lname \"KEEP.TXT\"\n");
      share.expect_clean({"\\D"});
    }
  }
}

}  // namespace
