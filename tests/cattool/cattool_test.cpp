// dirmend-cat's commands run in this process on a small share: ls, check,
// table and xdir compared line by line with what they must show, --json
// read back field by field, and reading that changes no byte of the share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "cattool/cattool.h"
#include "dos/dos.h"
#include "support/catalog_fixture.h"
#include "xdir/xdir.h"

namespace {

namespace fsys = std::filesystem;

// What one command left behind: the status that ct_run returned and the text it wrote to each of
// its two streams, kept apart so that a test can tell output from complaints.
struct Ran {
  int status;
  std::string out, err;
};

// The CtOutput is new for each call, so text never carries over from one command to the next. The
// current DOS directory does carry over, because the command runs in this process; tests that
// change it set it back to the root.
Ran run(const std::vector<std::string> &args) {
  CtOutput o;
  const int status = ct_run(args, o);
  return {status, o.out, o.err};
}

// The newline ends a line and is not kept, so "a\n\nb\n" gives "a", "" and "b", with no empty line
// for the final newline. A last line without a newline still counts. Empty text gives an empty
// vector, so a caller must check for that before it uses back().
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    v.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return v;
}

// Dates made from the clock become T.
std::string no_clock(const std::string &line) {
  // Only the 19 characters of the stamp become the single T. The spaces around it stay, so the
  // expected rows still check the gaps between columns.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  return std::regex_replace(line, stamp, "T");
}

// A flat JSON object (strings, numbers, true, false, null) as text values;
// strings decoded (\u00NN to the byte), others as written.
std::map<std::string, std::string> parse_object(const std::string &j, bool *ok) {
  // Each early return leaves *ok false and hands back the members read so far. *ok becomes true
  // only when the closing brace is the last character of j, so text after the object also counts
  // as a failure.
  std::map<std::string, std::string> m;
  size_t i = 0;
  *ok = false;
  // Reads a quoted string at i and leaves i just past the closing quote. It shares i with the loop
  // below by reference, so the caller goes on from there. False means no opening quote, or text
  // that ends inside the string.
  auto string_at = [&](std::string *out) {
    if (i >= j.size() || j[i] != '"') return false;
    ++i;
    out->clear();
    while (i < j.size() && j[i] != '"') {
      if (j[i] == '\\') {
        if (++i >= j.size()) return false;
        if (j[i] == 'u') {
          if (i + 4 >= j.size()) return false;
          *out += static_cast<char>(std::stoi(j.substr(i + 1, 4), nullptr, 16));
          i += 5;
          continue;
        }
        *out += j[i++];
        continue;
      }
      *out += j[i++];
    }
    if (i >= j.size()) return false;
    ++i;
    return true;
  };
  if (j.empty() || j[i++] != '{') return m;
  while (i < j.size() && j[i] != '}') {
    std::string key, value;
    // The order of the tests matters: string_at moves i past the key, and only then is the
    // character at i the colon.
    if (!string_at(&key) || i >= j.size() || j[i++] != ':') return m;
    if (i < j.size() && j[i] == '"') {
      if (!string_at(&value)) return m;
    } else {
      while (i < j.size() && j[i] != ',' && j[i] != '}') value += j[i++];
    }
    m[key] = value;
    if (i < j.size() && j[i] == ',') ++i;
  }
  *ok = i + 1 == j.size();
  return m;
}

// Every file of the share with its bytes and mode, to see that reading changes nothing.
std::map<std::string, std::string> snapshot(const std::string &root) {
  // Keyed by path, so the order in which the directory is walked does not matter, and a file that
  // appears or vanishes makes two snapshots differ as much as a changed one does.
  std::map<std::string, std::string> m;
  for (auto &e : fsys::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " ";
    // Directories contribute only their mode and modification time, in whole seconds. Only regular
    // files have bytes to compare.
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      v += std::string(std::istreambuf_iterator<char>(in), {});
    }
    m[e.path().string()] = v;
  }
  return m;
}

// Takes a host path with forward slashes, relative to the share's root. Missing parent directories
// are made, and a file that already exists is replaced.
void put(const CatalogShare &share, const std::string &rel, const std::string &bytes) {
  fsys::create_directories(fsys::path(share.host(rel)).parent_path());
  std::ofstream(share.host(rel), std::ios::binary) << bytes;
}

// C:\DOCS (README.TXT with its fork R-READ, LETTERS) and C:\DOCS\LETTERS (A.TXT).
void build_share(const CatalogShare &share) {
  // The byte counts here agree with the lengths given to the records below: 6 for "hello\n", 5 for
  // "fork\n" and 3 for "abc". Tests also rely on the identifiers that this order of building
  // gives: 3 for C:\DOCS, 5 for LETTERS, 6 for A.TXT, and 7 as the next one.
  put(share, "DOCS/README.TXT", "hello\n");
  put(share, "DOCS/R-READ", "fork\n");
  put(share, "DOCS/LETTERS/A.TXT", "abc");
  ASSERT_EQ(catalog_build("\\DOCS", {{CAT_KIND_FILE | CAT_KIND_RSRC_FILE, "README.TXT", "Read Me", 6, 5, "R-READ"},
                                    {CAT_KIND_FOLDER, "LETTERS", nullptr, 0, 0, nullptr}}),
            0);
  ASSERT_EQ(catalog_build("\\DOCS\\LETTERS", {{CAT_KIND_FILE, "A.TXT", "Letter A", 3, 0, nullptr}}), 0);
}

// Each test gets its own share, built before its body runs, so a test may damage it freely. If
// build_share fails an ASSERT, googletest skips the body.
class CatTool : public ::testing::Test {
 protected:
  CatalogShare share;
  void SetUp() override { build_share(share); }
  // This member hides the free function of the same name inside the class, which is why the call
  // has to be written ::put.
  void put(const std::string &rel, const std::string &bytes) { ::put(share, rel, bytes); }
  // Has the status file of dos_dir (e.g. "\\OLD") written from what it holds.
  void make_status_file(const char *dos_dir) {
    // xd_open takes no path and works on the current directory, so that has to be changed first.
    // It is put back to the root afterwards because commands without a path start from it. A
    // failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    share.chdir(dos_dir);
    xd_init_tables();
    XdirFile *x = xd_open();
    ASSERT_NE(x, nullptr);
    xd_release(x);
    share.chdir("\\");
  }
};

TEST_F(CatTool, LsShowsEveryRecordAsPeopleReadIt) {
  Ran r = run({"ls", "C:\\DOCS"});
  EXPECT_EQ(r.status, CT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  // LETTERS comes before README.TXT although it was added second: the rows follow the order of the
  // names, not that of insertion. A folder row leaves the type, creator and fork columns blank.
  std::vector<std::string> want = {
      "C:\\DOCS\\FORKDIR.DBE: directory 3, parent 2, 1 file, 1 folder, created T",
      "DOS NAME      KIND    TYPE CRTR        DATA        RSRC  FORK FILE     CREATED              MODIFIED             "
      "LONG NAME",
      "LETTERS       folder                      0           0                T  T  LETTERS",
      "README.TXT    file    TEXT QRNC           6           5  R-READ        T  T  Read Me",
  };
  std::vector<std::string> got;
  for (const auto &l : lines(r.out)) got.push_back(no_clock(l));
  EXPECT_EQ(got, want);
  // The same from inside the directory, by a relative path and by none.
  share.chdir("\\DOCS");
  // Compared with the dates left in, since they come from the stored catalog and do not move
  // between runs. The heading must show the full path however the directory was named.
  EXPECT_EQ(run({"ls"}).out, r.out);
  share.chdir("\\");
  EXPECT_EQ(run({"ls", "DOCS"}).out, r.out);
  // Drive 2 is C:. Listing by a relative path must leave the current directory where it was.
  char cwd[80] = "";
  fs_get_dir_path(2, cwd);
  EXPECT_STREQ(cwd, "\\");
}

TEST_F(CatTool, JsonGivesEveryFieldOfEveryRecord) {
  Ran r = run({"ls", "--json", "C:\\DOCS\\LETTERS"});
  ASSERT_EQ(r.status, CT_OK) << r.err;
  auto l = lines(r.out);
  // With --json each record is one object on a line of its own, and there is no heading line, so a
  // catalog with one record gives exactly one line.
  ASSERT_EQ(l.size(), 1u) << r.out;
  bool ok = false;
  auto m = parse_object(l[0], &ok);
  ASSERT_TRUE(ok) << l[0];
  // The whole map is compared, so a field added to the output fails here too. finder_info is 32
  // bytes in hex: 54455854 is TEXT, 51524e43 is QRNC, and 48 zero digits stand for the other 24
  // bytes. A stored date of 0 shows as the start of 2000, so no clock has to be masked.
  const std::map<std::string, std::string> want = {
      {"catalog", "C:\\DOCS\\LETTERS\\FORKDIR.DBE"},
      {"dos_name", "A.TXT"},
      {"long_name", "Letter A"},
      {"kind", "2"},
      {"kind_name", "file"},
      {"field_mask", "0"},
      {"attributes", "0"},
      {"invisible", "false"},
      {"read_only", "false"},
      {"create_date", "0"},
      {"create_time", "2000-01-01 00:00:00"},
      {"modify_date", "0"},
      {"modify_time", "2000-01-01 00:00:00"},
      {"node_id", "6"},
      {"parent_id", "5"},
      {"type", "TEXT"},
      {"creator", "QRNC"},
      {"finder_info", "5445585451524e43" + std::string(48, '0')},
      {"data_length", "3"},
      {"rsrc_length", "0"},
      {"rsrc_name", "null"},
      {"folder_count", "null"},
      {"file_count", "null"},
  };
  EXPECT_EQ(m, want);
  // A folder has counts and no lengths; 8-bit names survive the round trip.
  r = run({"ls", "--json", "C:\\DOCS"});
  l = lines(r.out);
  ASSERT_EQ(l.size(), 2u);
  m = parse_object(l[0], &ok);
  ASSERT_TRUE(ok);
  // Looking up a key that is absent gives an empty string, so a missing field fails the comparison
  // instead of passing unseen.
  EXPECT_EQ(m["dos_name"], "LETTERS");
  EXPECT_EQ(m["kind_name"], "folder");
  EXPECT_EQ(m["node_id"], "5");
  EXPECT_EQ(m["file_count"], "0");
  EXPECT_EQ(m["data_length"], "null");
  m = parse_object(l[1], &ok);
  EXPECT_EQ(m["rsrc_name"], "R-READ");
  EXPECT_EQ(m["rsrc_length"], "5");
  // 6 is the file kind, 2, with the resource-file bit, 4, set because the record names a fork
  // file.
  EXPECT_EQ(m["kind"], "6");
}

TEST_F(CatTool, CheckOfASoundShareIsClean) {
  // With -r a starting directory without a catalog is no error: the walk goes on to DOCS and
  // LETTERS, the two catalogs counted. Without -r, as below, the same root cannot be checked.
  Ran r = run({"check", "-r", "C:\\"});
  EXPECT_EQ(r.status, CT_OK) << r.out << r.err;
  EXPECT_EQ(r.out, "2 catalogs and 1 drive table checked: no problems\n");
  r = run({"check", "C:\\DOCS", "C:\\DOCS\\LETTERS"});
  EXPECT_EQ(r.status, CT_OK) << r.out;
  r = run({"check", "C:\\"});  // the root has no catalog
  EXPECT_EQ(r.status, CT_CANNOT);
  EXPECT_EQ(r.err, "dirmend-cat: C:\\: no FORKDIR.DBE\n");
  r = run({"check", "C:\\NOWHERE"});
  EXPECT_EQ(r.status, CT_CANNOT);
}

// Changes the header of a directory's catalog through the catalog store.
void edit_header(const char *dir, void (*edit)(CatalogHeader &)) {
  // The drive table is opened before the catalog and closed after it. The edit must be a plain
  // function or a lambda without captures, as nothing else converts to this pointer type.
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open(dir), 0);
  edit(g_catalog.header);
  // Marks the header as changed so that cat_close writes it; otherwise the edit would stay in
  // memory and the check would find nothing.
  g_catalog.header_dirty = 1;
  cat_close();
  ddt_close();
}

// Each kind of problem the check knows, on a share of its own: one located
// line each.
TEST(CatToolCheck, NamesEachProblemWhereItIs) {
  struct Case {
    const char *name;
    std::function<void(const CatalogShare &)> damage;
    // Listed in byte order, because the output is sorted before the comparison. Capitals sort
    // before small letters, so B.TXT comes ahead of readme.txt.
    std::vector<std::string> want;  // the problem lines, sorted
  } cases[] = {
      {"data file missing", [](const CatalogShare &s) { fsys::remove(s.host("DOCS/README.TXT")); },
       {"C:\\DOCS\\FORKDIR.DBE: record README.TXT: the data file is missing"}},
      {"fork file missing", [](const CatalogShare &s) { fsys::remove(s.host("DOCS/R-READ")); },
       {"C:\\DOCS\\FORKDIR.DBE: record README.TXT: the resource-fork file R-READ is missing"}},
      {"subdirectory gone", [](const CatalogShare &s) { fsys::remove_all(s.host("DOCS/LETTERS")); },
       {"C:\\DOCS\\FORKDIR.DBE: record LETTERS: the subdirectory is missing"}},
      {"a file where the folder was",
       [](const CatalogShare &s) {
         // The directory has to go first, since a file cannot be created under a name that a
         // directory holds. The catalog of LETTERS goes with it, so only the parent's record is
         // left to complain about.
         fsys::remove_all(s.host("DOCS/LETTERS"));
         put(s, "DOCS/LETTERS", "x");
       },
       {"C:\\DOCS\\FORKDIR.DBE: record LETTERS: is a folder, but LETTERS is a file"}},
      {"header count", [](const CatalogShare &) { edit_header("\\DOCS", [](CatalogHeader &h) { h.file_count = 7; }); },
       {"C:\\DOCS\\FORKDIR.DBE: header: file count 7, the catalog holds 1"}},
      {"header identifier",
       [](const CatalogShare &) { edit_header("\\DOCS\\LETTERS", [](CatalogHeader &h) { h.dir_id = 99; }); },
       {"C:\\DOCS\\LETTERS\\FORKDIR.DBE: header: directory identifier 99, C:\\FORKDIR.DBD gives 5"}},
      {"names",
       [](const CatalogShare &s) {
         // Both records join the README.TXT that build_share put there. readme.txt alone gives
         // four lines: its small letters, the DOS name, the Macintosh name and the fork file.
         // B.TXT gets a real file so that its only problem is the fork. The lengths given do not
         // match the files, and no line is expected for that.
         put(s, "DOCS/B.TXT", "b");
         ASSERT_EQ(catalog_build("\\DOCS", {{CAT_KIND_FILE | CAT_KIND_RSRC_FILE, "readme.txt", "READ ME", 1, 5, "R-READ"},
                                           {CAT_KIND_FILE | CAT_KIND_RSRC_FILE, "B.TXT", "B", 1, 3, "README.TXT"}}),
                   0);
       },
       {"C:\\DOCS\\FORKDIR.DBE: record B.TXT: its resource-fork file is the data file of record README.TXT",
        "C:\\DOCS\\FORKDIR.DBE: record readme.txt: DOS name 'readme.txt' is a name no DOS file can have",
        "C:\\DOCS\\FORKDIR.DBE: record readme.txt: has the DOS name of record README.TXT (in any letter case)",
        "C:\\DOCS\\FORKDIR.DBE: record readme.txt: has the Macintosh name 'READ ME' of record README.TXT (in any "
        "letter case)",
        "C:\\DOCS\\FORKDIR.DBE: record readme.txt: names the resource-fork file R-READ that record README.TXT names "
        "too"}},
      {"table without the directory",
       [](const CatalogShare &) {
         // Identifier 5 is LETTERS. Its loss is seen from two sides, the folder record in the
         // parent and the header of its own catalog, hence two lines for one deletion.
         ASSERT_EQ(ddt_open(2), 0);
         ASSERT_EQ(ddt_delete_id(5), 0);
         ddt_close();
       },
       {"C:\\DOCS\\FORKDIR.DBE: record LETTERS: the subdirectory is not registered in the drive table",
        "C:\\DOCS\\LETTERS\\FORKDIR.DBE: header: the directory is not registered in C:\\FORKDIR.DBD"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    CatalogShare share;
    build_share(share);
    c.damage(share);
    Ran r = run({"check", "-r", "C:\\DOCS"});
    auto got = lines(r.out);
    ASSERT_FALSE(got.empty());
    // The last line is the summary, which is taken off so that only problem lines are compared.
    const std::string summary = got.back();
    got.pop_back();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << r.out;
    // The colon and space before the number keep a count of 5 from matching 15, and leaving the
    // word open lets it match both "problem" and "problems".
    EXPECT_NE(summary.find(": " + std::to_string(c.want.size()) + " problem"), std::string::npos) << summary;
    EXPECT_EQ(r.status, CT_PROBLEMS);
  }
}

TEST_F(CatTool, CheckFindsDamagedBytesAndSaysWhere) {
  auto b = share.read("DOCS/FORKDIR.DBE");
  // The first record's chain length (page 128, trailer at 126) made 0.
  const size_t first_chain = 128 * 5;
  // Pages are 128 bytes and the chain starts on page 5, at 640, which is the offset the messages
  // name. Its two length bytes are at 766 and 767.
  b[first_chain + 126] = 0;
  b[first_chain + 127] = 0;
  share.write("DOCS/FORKDIR.DBE", b);
  Ran r = run({"check", "C:\\DOCS"});
  EXPECT_EQ(r.status, CT_PROBLEMS);
  EXPECT_NE(r.out.find("C:\\DOCS\\FORKDIR.DBE: index 0, node at 384, entry "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("chain at 640 has length 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the walk of index 0 stops: index 0, node at 384, entry"), std::string::npos) << r.out;
  r = run({"ls", "C:\\DOCS"});
  EXPECT_EQ(r.status, CT_PROBLEMS);
  EXPECT_NE(r.err.find("chain at 640 has length 0"), std::string::npos) << r.err;
  // A file too short for its header.
  b.resize(20);
  share.write("DOCS/FORKDIR.DBE", b);
  r = run({"check", "C:\\DOCS"});
  EXPECT_EQ(r.status, CT_PROBLEMS);
  EXPECT_NE(r.out.find("C:\\DOCS\\FORKDIR.DBE: header: the file holds 20 bytes, not a header's 24"),
            std::string::npos)
      << r.out;
}

TEST_F(CatTool, TableListsIdentifiersAndMarksTheGone) {
  // Only the host directory goes; the table keeps its entry. A directory that is gone is marked in
  // the list but is not a failure, so the status stays CT_OK.
  fsys::remove_all(share.host("DOCS/LETTERS"));
  Ran r = run({"table"});
  EXPECT_EQ(r.status, CT_OK) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"C:\\FORKDIR.DBD: next identifier 7, 2 directories",
                                                    "         3  C:\\DOCS",
                                                    "         5  C:\\DOCS\\LETTERS  (gone)"}));
}

TEST_F(CatTool, XdirListsTheEntriesOfAStatusFile) {
  put("OLD/NOTES.TXT", "some notes");
  fsys::create_directories(share.host("OLD/SUB"));
  // 1990-06-15 12:30:46 local time for both, so that the dates are known.
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so 90 and 5 mean June 1990. tm_isdst = -1 lets
  // mktime work out summer time itself. The seconds are even because DOS file times hold steps of
  // two seconds.
  t.tm_year = 90, t.tm_mon = 5, t.tm_mday = 15, t.tm_hour = 12, t.tm_min = 30, t.tm_sec = 46, t.tm_isdst = -1;
  const time_t when = mktime(&t);
  struct utimbuf u {when, when};
  ::utime(share.host("OLD/NOTES.TXT").c_str(), &u);
  ::utime(share.host("OLD/SUB").c_str(), &u);
  // The times must be set before this call, because the status file takes its entry dates from the
  // files as they are when it is written.
  ASSERT_NO_FATAL_FAILURE(make_status_file("\\OLD"));
  Ran r = run({"xdir", "C:\\OLD"});
  EXPECT_EQ(r.status, CT_OK) << r.err;
  std::vector<std::string> got;
  for (const auto &l : lines(r.out)) got.push_back(no_clock(l));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "C:\\OLD\\XDIRSTAT.QRN: version 1010, 1 block, 2 entries (1 folders, 1 files, 0 resource forks), "
                     "created T, modified T",
                     "INDEX   KIND    DOS NAME      ATTR  TYPE CRTR        DATA        RSRC  MODIFIED             "
                     "LONG NAME",
                     "0x0100  file    NOTES.TXT     ---   TEXT QRNC          10           0  T  ",
                     "0x0101  folder  SUB           ---   .... ....           0           0  T  ",
                 }));
  // The entry dates are the files' own.
  EXPECT_NE(r.out.find("1990-06-15 12:30:46"), std::string::npos) << r.out;
  // C:\DOCS has a catalog but was never given a status file, and xdir does not make one.
  EXPECT_EQ(run({"xdir", "C:\\DOCS"}).status, CT_CANNOT);
}

TEST_F(CatTool, ReadingChangesNothing) {
  // A catalog without the hidden attribute stays without it.
  ASSERT_EQ(fs_set_attr("C:\\DOCS\\LETTERS\\FORKDIR.DBE", 0), 0);
  put("OLD/X.TXT", "x");
  ASSERT_NO_FATAL_FAILURE(make_status_file("\\OLD"));
  // Taken after all the setup, so that only what the commands do can make a difference.
  const auto before = snapshot(share.host(""));
  // C:\OLD has a status file but no catalog, so the last two commands show that failing to find a
  // catalog does not create one. The statuses are not looked at here.
  for (const auto &args : std::vector<std::vector<std::string>>{{"ls", "C:\\DOCS"},
                                                                {"ls", "--json", "C:\\DOCS\\LETTERS"},
                                                                {"check", "-r", "C:\\"},
                                                                {"table"},
                                                                {"xdir", "C:\\OLD"},
                                                                {"ls", "C:\\OLD"},
                                                                {"check", "C:\\OLD"}})
    run(args);
  EXPECT_EQ(snapshot(share.host("")), before);
}

// Salvage of a catalog whose index 0 lost a record: the record is found on
// its page, the new catalog is sound and in place, the damaged one is kept
// under a hidden name (a new one each time), and --dry-run changes nothing.
TEST_F(CatTool, SalvageBuildsASoundCatalogAndKeepsTheDamagedOne) {
  // b is kept for the whole test: after the damage it holds the exact bytes that the file set
  // aside must have.
  auto b = share.read("DOCS/FORKDIR.DBE");
  // Index 0's root leaf: its first entry points off the page grid.
  b[384 + 12] ^= 0xFF;
  share.write("DOCS/FORKDIR.DBE", b);
  ASSERT_EQ(run({"check", "C:\\DOCS"}).status, CT_PROBLEMS);
  const auto before = snapshot(share.host(""));
  Ran r = run({"salvage", "--dry-run", "C:\\DOCS"});
  EXPECT_EQ(snapshot(share.host("")), before);
  auto l = lines(r.out);
  ASSERT_GE(l.size(), 3u) << r.out;
  // Both records are still reached through another index, so none has to be searched for on the
  // pages. The broken entry of index 0 is what counts as the 1 lost.
  EXPECT_EQ(l[0], "C:\\DOCS\\FORKDIR.DBE: 2 records recovered (2 reached from an index, 0 found on pages no index "
                  "reaches), 1 lost or unreadable");
  r = run({"salvage", "C:\\DOCS"});
  // The status tells of the loss, not of a failed salvage: the new catalog is in place all the
  // same. The second salvage below starts from a sound catalog and gives CT_OK.
  EXPECT_EQ(r.status, CT_PROBLEMS) << r.err;
  EXPECT_NE(r.out.find("the new catalog is in place; the damaged file is kept as .FORKDIR.DBE.damaged-1"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(share.read("DOCS/.FORKDIR.DBE.damaged-1"), b);
  Ran c = run({"check", "-r", "C:\\DOCS"});
  EXPECT_EQ(c.status, CT_OK) << c.out;
  Ran ls = run({"ls", "C:\\DOCS"});
  EXPECT_NE(ls.out.find("README.TXT    file    TEXT QRNC           6           5  R-READ"), std::string::npos)
      << ls.out;
  EXPECT_NE(ls.out.find("LETTERS       folder"), std::string::npos) << ls.out;
  // The hidden copy is no DOS file, and a second salvage keeps its own.
  EXPECT_LT(fs_get_attr("C:\\DOCS\\.FORKDIR.DBE.damaged-1"), 0);
  r = run({"salvage", "C:\\DOCS"});
  EXPECT_EQ(r.status, CT_OK) << r.out << r.err;
  EXPECT_TRUE(share.exists("DOCS/.FORKDIR.DBE.damaged-2"));
  // The first copy must still hold the damaged bytes, which shows that the second salvage took the
  // next number and did not overwrite it.
  EXPECT_EQ(share.read("DOCS/.FORKDIR.DBE.damaged-1"), b);
  EXPECT_EQ(run({"salvage", "C:\\DOCS\\LETTERS\\A.TXT"}).status, CT_CANNOT);
  EXPECT_EQ(run({"salvage"}).status, CT_USAGE);
}

TEST_F(CatTool, BadCommandLines) {
  EXPECT_EQ(run({}).status, CT_USAGE);
  EXPECT_EQ(run({"frob"}).status, CT_USAGE);
  EXPECT_EQ(run({"ls", "--bogus"}).status, CT_USAGE);
  EXPECT_EQ(run({"ls", "A", "B"}).status, CT_USAGE);
  EXPECT_EQ(run({"table", "X"}).status, CT_USAGE);
  // Unlike the lines above, this command is well formed and fails only when it is carried out, as
  // there is no drive Q:, so it is CT_CANNOT and not CT_USAGE.
  EXPECT_EQ(run({"ls", "Q:\\"}).status, CT_CANNOT);
}

}  // namespace
