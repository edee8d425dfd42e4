// The run report: one JSON line per change and per problem, as it happens,
// and the tallies at the end; a dry run reports exactly what the real run does.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "e2e/e2e.h"
#include "xdir/xdir_test_util.h"

namespace {

using e2e::World;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One change of each kind the update makes, and one problem.
void make_tree(const Share &s) {
  s.dir("T/LETTERS");
  s.dir("T/ART");
  s.dir("T/OLD");
  s.dir("T/X");
  s.file("T/LETTERS/MOM.TXT", "dear mom");
  s.file("T/LETTERS/DAD.TXT", "dear dad");
  s.file("T/LETTERS/R-DAD", "icon");
  s.file("T/ART/LOGO.PIC", "pix");
  s.file("T/ART/R-LOGO", "r");
  s.file("T/ART/EMPTY.PIC", "e");
  s.file("T/ART/R-EMPTY", "");
  s.file("T/ART/Desktop", "desk");
  s.file("T/OLD/A.TXT", "a");
  s.catalog("\\T\\LETTERS", {"MOM.TXT||Letter to Mom", "DAD.TXT|R-DAD|Letter to \"Dad\""});
  s.catalog("\\T\\ART", {"LOGO.PIC|R-LOGO|Logo", "EMPTY.PIC|R-EMPTY|Empty"});
  s.catalog("\\T\\OLD", {"A.TXT||A"});
  s.catalog("\\T", {"LETTERS", "ART", "OLD", "X"});
  s.file("T/X/F.TXT", "12345");
  xdt::XdirImage img;
  img.put(1, 0, {.dos_name = "F.TXT", .lname = "From XDIR", .data_length = 5});
  s.file("T/X/XDIRSTAT.QRN", img.bytes());
  s.remove("T/LETTERS/DAD.TXT");  // dropped, its fork deleted
  s.remove("T/OLD");              // a folder record dropped
  s.file("T/ART/LOGO.PIC", "pixels");  // data length refreshed
  s.remove("T/ART/R-LOGO");            // fork forgotten
  s.file("GONE/G.TXT", "g");
  s.catalog("\\GONE", {"G.TXT||G"});
  s.remove("GONE");  // its identifier stays in the table until /h
}

const std::vector<std::string> kExpected = {
    R"({"event":"desktop-deleted","path":"C:\\T\\ART","name":"Desktop"})",
    R"({"event":"fork-forgotten","path":"C:\\T\\ART","name":"LOGO.PIC","mac_name":"Logo","fork":"R-LOGO","field":"rsrc_length","old":1,"new":0})",
    R"({"event":"length-refreshed","path":"C:\\T\\ART","name":"LOGO.PIC","mac_name":"Logo","field":"data_length","old":3,"new":6})",
    R"({"event":"file-deleted","path":"C:\\T\\ART","name":"R-EMPTY"})",
    R"({"event":"empty-fork-forgotten","path":"C:\\T\\ART","name":"EMPTY.PIC","mac_name":"Empty","fork":"R-EMPTY"})",
    R"({"event":"file-deleted","path":"C:\\T\\LETTERS","name":"R-DAD"})",
    R"({"event":"entry-dropped","path":"C:\\T\\LETTERS","name":"DAD.TXT","mac_name":"Letter to \"Dad\"","entry":"file"})",
    R"({"event":"status-file-converted","path":"C:\\T\\X","name":"XDIRSTAT.QRN"})",
    R"({"event":"file-deleted","path":"C:\\T\\X","name":"XDIRSTAT.QRN"})",
    R"({"event":"entry-dropped","path":"C:\\T","name":"OLD","mac_name":"OLD","entry":"folder"})",
    R"({"event":"counts-stored","path":"C:\\T","name":"ART","files":2,"folders":0})",
    R"({"event":"counts-stored","path":"C:\\T","name":"LETTERS","files":1,"folders":0})",
    R"({"event":"counts-stored","path":"C:\\T","name":"X","files":1,"folders":0})",
    R"({"event":"problem","level":"reported","path":"C:\\","message":"cannot change to C:NOPE: DOS error 3 (path not found); skipped"})",
};

TEST(Report, EveryChangeAndProblemAsALineThenTheTallies) {
  World w;
  const Share &s = w.share;
  make_tree(s);
  AppTempDir out;
  const std::string dry_file = out.sub("dry.json"), real_file = out.sub("real.json");

  auto run = [&](bool dry, const std::string &file) {
    std::vector<std::string> a{"--drive", "C=" + s.root(), "--report", file};
    if (dry) a.insert(a.begin(), "--dry-run");
    for (const char *d : {"--", "/y", "/d", "/s", "C:\\T", "NOPE"}) a.push_back(d);
    AppRunOptions o;
    o.cwd = s.root();
    o.dry_twin = false;  // the dry run is made here, and its report compared
    return app_run(a, o);
  };
  const auto before = e2e::snapshot(s.root());
  AppRunResult dry = run(true, dry_file);
  EXPECT_EQ(e2e::snapshot(s.root()), before);
  AppRunResult real = run(false, real_file);
  EXPECT_EQ(dry.out, real.out);
  EXPECT_EQ(real.status, 0) << real.err;

  std::vector<std::string> got = lines_of(app_read_file(real_file).value_or(""));
  ASSERT_EQ(got.size(), kExpected.size() + 1) << app_read_file(real_file).value_or("");
  for (size_t i = 0; i < kExpected.size(); ++i) EXPECT_EQ(got[i], kExpected[i]) << "line " << i + 1;

  // The tallies are the counts of the lines above, the problems among them
  // apart; the status is the run's.
  std::map<std::string, int> counted;
  int problems = 0;
  for (size_t i = 0; i < kExpected.size(); ++i) {
    std::string kind = got[i].substr(10, got[i].find('"', 10) - 10);
    if (kind == "problem")
      ++problems;
    else
      ++counted[kind];
  }
  std::string tallies;
  for (const auto &[kind, n] : counted) tallies += (tallies.empty() ? "" : ",") + ("\"" + kind + "\":" + std::to_string(n));
  EXPECT_EQ(got.back(), R"({"event":"end","status":0,"dry_run":false,"problems":)" + std::to_string(problems) +
                            R"(,"tallies":{)" + tallies + "}}");

  // The dry run reported the same changes and problems, and says it was one.
  std::vector<std::string> dry_lines = lines_of(app_read_file(dry_file).value_or(""));
  ASSERT_EQ(dry_lines.size(), got.size());
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(dry_lines[i], got[i]);
  std::string dry_end = got.back();
  dry_end.replace(dry_end.find("\"dry_run\":false"), 15, "\"dry_run\":true");
  EXPECT_EQ(dry_lines.back(), dry_end);

  // The table cleanup reports each identifier it removes, with its path.
  AppRunOptions ho;
  ho.cwd = s.root();
  ho.dry_twin = false;
  AppRunResult h = app_run({"--drive", "C=" + s.root(), "--report", real_file, "--", "/h", "/y"}, ho);
  EXPECT_EQ(h.status, 0);
  got = lines_of(app_read_file(real_file).value_or(""));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"({"event":"identifier-removed","path":"C:\\GONE","id":)")) << got[0];
  EXPECT_EQ(got[1], R"({"event":"end","status":0,"dry_run":false,"problems":0,"tallies":{"identifier-removed":1}})");
}

}  // namespace
