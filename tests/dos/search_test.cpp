// Directory search: visibility, collisions, order, masks, nesting, literals.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "support/dos_fixture.h"

namespace {

// Checks directory searches: which host names show, in what order, with which attributes, times
// and errors. A search writes into the FindRecord last given to fs_set_dta; fs_find_first starts
// it there and fs_find_next goes on from that record. The transfer area is one shared pointer, so
// code that runs a second search has to set its own record and put the old one back before the
// first continues. Most tests go through list(), which does this and collects the names; the
// others drive the records directly to check nesting, snapshots and single lookups.
class DosSearch : public DosShareTest {
 protected:
  // toupper is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  static std::string name_of(std::string host_name) {
    for (char &c : host_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return host_name;
  }
  // The records are locals of the test body and are gone by now, so the pointer to them is dropped
  // before the base class tears down.
  void TearDown() override {
    fs_set_dta(nullptr);
    DosShareTest::TearDown();
  }
  // Every name a search finds, in order, "NAME:attr-hex" joined by spaces.
  std::string list(const char *pattern, int mask, bool with_attr = false) {
    FindRecord rec{};
    // Kept so that a caller's own search can go on after this one; the local record must not stay
    // the transfer area once the function returns.
    FindRecord *saved = fs_get_dta_far();
    fs_set_dta(&rec);
    std::string out;
    for (int r = fs_find_first(pattern, mask); r == 0; r = fs_find_next(&rec)) {
      if (!out.empty()) out += ' ';
      out += rec.name;
      if (with_attr) {
        char a[8];
        std::snprintf(a, sizeof a, ":%02x", rec.attr);
        out += a;
      }
    }
    // Copied at once, before a later call can overwrite fs_last_error. It is the error that ended
    // the listing, or the one that kept it from starting.
    end_error = fs_last_error;
    fs_set_dta_far(saved);
    return out;
  }
  // Writes the attribute as hex text, such as "0x2" for hidden, straight to the host file and past
  // the DOS layer. The host file system must support user extended attributes.
  void set_dosattrib(const std::string &rel, const std::string &value) {
    ASSERT_EQ(::setxattr(host(rel).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0);
  }
  int end_error = 0;
};

TEST_F(DosSearch, OnlyValidEightDotThreeNamesAreVisible) {
  struct Case {
    const char *host;
    bool visible;
  } cases[] = {
      {"plain.txt", true},  {"NOEXT", true},       {"EIGHTCHR.EXT", true},
      {"!#$%&'()", true},   {"-@^_`{}~.A1", true}, {"NINECHARS.TXT", false},
      {"name.LONG", false}, {"two.dots.x", false}, {".hidden", false},
      {"trail.", false},    {"sp ace.txt", false}, {"plus+.txt", false},
      {"semi;.txt", false}, {"CON", false},        {"con.txt", false},
      {"Com3.dat", false},  {"LPT1", false},       {"LPT4", true},
      {"COM5.X", true},     {"NUL.", false},       {"caf\xc3\xa9.txt", false},
      {"CONSOLE", true},
  };
  // Built from the same table as the single lookups, so that a listing and fs_get_attr have to
  // agree on every name.
  std::string expected;
  std::vector<std::string> visible;
  for (const Case &c : cases) {
    ASSERT_TRUE(make_file(c.host, "x")) << c.host;
    if (c.visible) {
      std::string u = c.host;
      for (char &ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      visible.push_back(u);
    }
    fs_last_error = 0;
    int a = fs_get_attr(c.host);
    EXPECT_EQ(a >= 0, c.visible) << c.host;
  }
  // Listings come in byte order of the DOS names, not in the order the files were made.
  std::sort(visible.begin(), visible.end());
  for (const std::string &v : visible) expected += (expected.empty() ? "" : " ") + v;
  EXPECT_EQ(list("*.*", 0x17), expected);
  // Nothing invisible was touched by looking.
  EXPECT_TRUE(exists("NINECHARS.TXT"));
}

// Of host names that differ only in case, the one first in byte order stands for all. Upper case
// sorts before lower case, so "ReadMe.txt" beats "readme.txt" at its first letter, 'R' (0x52)
// against 'r' (0x72).
TEST_F(DosSearch, CaseCollisionsShowTheHostNameThatSortsFirst) {
  ASSERT_TRUE(make_file("readme.txt", "lower"));
  ASSERT_TRUE(make_file("ReadMe.txt", "mixed"));
  ASSERT_TRUE(make_file("notes.txt", "lower-only"));
  ASSERT_TRUE(make_file("Notes.TXT", "mixed-first"));
  ASSERT_TRUE(make_file("FILE.DAT", "upper"));
  ASSERT_TRUE(make_file("file.dat", "lower"));
  EXPECT_EQ(list("*.*", 0x17), "FILE.DAT NOTES.TXT README.TXT");

  struct Case {
    const char *dos;
    const char *content;
  } cases[] = {{"README.TXT", "mixed"},
               {"readme.txt", "mixed"},
               {"notes.txt", "mixed-first"},
               {"File.Dat", "upper"}};
  for (const Case &c : cases) {
    int h = fs_open(c.dos, FS_OPEN_READ);
    ASSERT_GE(h, 5) << c.dos;
    char buf[32] = {};
    ASSERT_GT(fs_read(h, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, c.content) << c.dos;
    fs_close(h);
  }
  // The hidden twin decides nothing: deleting removes only the visible one,
  // after which the next in order appears.
  ASSERT_EQ(fs_delete("README.TXT"), 0);
  // Only the visible twin is deleted. The next open of the same DOS name then reaches the
  // lower-case file, which was there all along.
  EXPECT_FALSE(exists("ReadMe.txt"));
  EXPECT_TRUE(exists("readme.txt"));
  int h = fs_open("README.TXT", FS_OPEN_READ);
  ASSERT_GE(h, 5);
  char buf[16] = {};
  fs_read(h, buf, sizeof buf - 1);
  EXPECT_STREQ(buf, "lower");
  fs_close(h);
  // A new file gets its upper-case name.
  h = fs_create("new.dat", 0);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_TRUE(exists("NEW.DAT"));
}

TEST_F(DosSearch, MasksFindWhatDosWouldFind) {
  ASSERT_TRUE(make_file("PLAIN.TXT"));
  ASSERT_TRUE(make_file("RO.TXT"));
  // The read-only bit comes from the host's write permissions; the other attributes in this test
  // come from the extended attribute.
  ASSERT_EQ(::chmod(host("RO.TXT").c_str(), 0444), 0);
  ASSERT_TRUE(make_file("HID.TXT"));
  set_dosattrib("HID.TXT", "0x2");
  ASSERT_TRUE(make_file("SYS.TXT"));
  set_dosattrib("SYS.TXT", "0x4");
  ASSERT_TRUE(make_file("ARC.TXT"));
  set_dosattrib("ARC.TXT", "0x20");
  ASSERT_TRUE(make_file("HS.TXT"));
  set_dosattrib("HS.TXT", "0x6");
  ASSERT_TRUE(make_dir("SUB"));
  ASSERT_TRUE(make_dir("HIDDIR"));
  set_dosattrib("HIDDIR", "0x12");

  // Hidden (0x02), system (0x04) and directory (0x10) entries each need their own bit in the mask,
  // while read-only and archive files are found with any mask. An entry with two such bits needs
  // both: HS.TXT (0x06) and HIDDIR (0x12) are both missing under 0x14.
  struct Case {
    int mask;
    const char *root;  // listing of the root
  } cases[] = {
      {0x00, "ARC.TXT:20 PLAIN.TXT:00 RO.TXT:01"},
      {0x11, "ARC.TXT:20 PLAIN.TXT:00 RO.TXT:01 SUB:10"},
      {0x14, "ARC.TXT:20 PLAIN.TXT:00 RO.TXT:01 SUB:10 SYS.TXT:04"},
      {0x17, "ARC.TXT:20 HID.TXT:02 HIDDIR:12 HS.TXT:06 PLAIN.TXT:00 RO.TXT:01 SUB:10 SYS.TXT:04"},
      {0x06, "ARC.TXT:20 HID.TXT:02 HS.TXT:06 PLAIN.TXT:00 RO.TXT:01 SYS.TXT:04"},
  };
  for (const Case &c : cases) EXPECT_EQ(list("*.*", c.mask, true), c.root) << std::hex << c.mask;

  // Below the root, "." and ".." come first, as directories.
  ASSERT_TRUE(make_file("SUB/A"));
  ASSERT_EQ(fs_chdir("SUB"), 0);
  EXPECT_EQ(list("*.*", 0x11, true), ".:10 ..:10 A:00");
  // "." and ".." count as directories, so a mask without 0x10 leaves them out.
  EXPECT_EQ(list("*.*", 0x00, true), "A:00");
  EXPECT_EQ(end_error, FS_ERR_NO_MORE_FILES);
}

// A search that leaves attributes unread finds exactly the entries of the
// same search without the flag, attr holding the directory bit alone, as
// long as its mask takes hidden and system entries; with any other mask
// the flag changes nothing. FS_SEARCH_NO_DOTS leaves "." and ".." out.
TEST_F(DosSearch, SearchesThatLeaveAttributesUnread) {
  // The files go below the root because only there does a search return "." and "..", which
  // FS_SEARCH_NO_DOTS is to leave out.
  ASSERT_TRUE(make_dir("SUB"));
  ASSERT_TRUE(make_file("SUB/PLAIN.TXT", "abc"));
  ASSERT_TRUE(make_file("SUB/RO.TXT"));
  ASSERT_EQ(::chmod(host("SUB/RO.TXT").c_str(), 0444), 0);
  ASSERT_TRUE(make_file("SUB/HID.TXT", "12345"));
  set_dosattrib("SUB/HID.TXT", "0x2");
  ASSERT_TRUE(make_file("SUB/SYS.TXT"));
  set_dosattrib("SUB/SYS.TXT", "0x24");
  ASSERT_TRUE(make_dir("SUB/HIDDIR"));
  set_dosattrib("SUB/HIDDIR", "0x12");
  ASSERT_EQ(fs_chdir("SUB"), 0);
  constexpr int kNoAttr = FS_SEARCH_NO_ATTR;
  struct Case {
    int mask;
    const char *found;
  } cases[] = {
      {0x17 | kNoAttr, ".:10 ..:10 HID.TXT:00 HIDDIR:10 PLAIN.TXT:00 RO.TXT:00 SYS.TXT:00"},
      {0x06 | kNoAttr, "HID.TXT:00 PLAIN.TXT:00 RO.TXT:00 SYS.TXT:00"},
      {0x17 | kNoAttr | FS_SEARCH_NO_DOTS, "HID.TXT:00 HIDDIR:10 PLAIN.TXT:00 RO.TXT:00 SYS.TXT:00"},
      {0x17 | FS_SEARCH_NO_DOTS, "HID.TXT:02 HIDDIR:12 PLAIN.TXT:00 RO.TXT:01 SYS.TXT:24"},
      // Hidden or system entries left out by the mask: their bits are read.
      {0x11 | kNoAttr, ".:10 ..:10 PLAIN.TXT:00 RO.TXT:01"},
      {0x15 | kNoAttr, ".:10 ..:10 PLAIN.TXT:00 RO.TXT:01 SYS.TXT:24"},
  };
  // RO.TXT shows the difference: it lists as 00 where its bits are not read, but as 01 under 0x11
  // and 0x15, where the layer must read attributes to tell which entries to drop.
  for (const Case &c : cases) {
    EXPECT_EQ(list("*.*", c.mask, true), c.found) << std::hex << c.mask;
    EXPECT_EQ(end_error, FS_ERR_NO_MORE_FILES);
  }

  // Literal searches: the same answer and record, attributes apart.
  struct Literal {
    const char *name;
    int mask;
    int error;  // 0: found with attr
    int attr;
    uint32_t size;
  } literals[] = {
      {"hid.txt", 0x17 | kNoAttr, 0, 0x00, 5},  {"HID.TXT", 0x17, 0, 0x02, 5},
      {"HIDDIR", 0x17 | kNoAttr, 0, 0x10, 0},   {"PLAIN.TXT", 0x17 | kNoAttr, 0, 0x00, 3},
      {"HID.TXT", 0x11 | kNoAttr, FS_ERR_NOT_FOUND, 0, 0}, {"NONE.TXT", 0x17 | kNoAttr, FS_ERR_NOT_FOUND, 0, 0},
  };
  for (const Literal &l : literals) {
    SCOPED_TRACE(std::string(l.name) + " " + std::to_string(l.mask));
    FindRecord rec{};
    fs_set_dta(&rec);
    int r = fs_find_first(l.name, l.mask);
    if (l.error != 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(fs_last_error, l.error);
      // A failed search has no record worth comparing.
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(rec.attr, l.attr);
    // The unary plus passes a value instead of a reference to the member, which could not be bound
    // if the struct is packed.
    EXPECT_EQ(+rec.size, l.size);
  }
}

TEST_F(DosSearch, PatternsAndTheirErrors) {
  for (const char *n : {"A.TXT", "AB.TXT", "ABC.DAT", "B", "BB", "README", "X.C"})
    ASSERT_TRUE(make_file(n));
  // Matching works on names padded to 8 + 3 with blanks, and '?' also accepts a blank. So "a?.txt"
  // finds A.TXT as well as AB.TXT, and "*.?" finds B, with no extension, as well as X.C. "?" alone
  // asks for an empty extension and finds only B.
  struct Case {
    const char *pattern;
    const char *found;
    int error;  // the error that ends the search (or fails it)
  } cases[] = {
      {"*.*", "A.TXT AB.TXT ABC.DAT B BB README X.C", 18},
      {"*", "A.TXT AB.TXT ABC.DAT B BB README X.C", 18},
      {"*.TXT", "A.TXT AB.TXT", 18},
      {"a?.txt", "A.TXT AB.TXT", 18},  // '?' also matches the padding
      {"?", "B", 18},
      {"B*", "B BB", 18},
      {"*.", "B BB README", 18},
      {"A*.*", "A.TXT AB.TXT ABC.DAT", 18},
      {"*.?", "B BB README X.C", 18},
      {"Z*.*", "", 18},  // a wildcard without a match: 18
      {"AB.TXT", "AB.TXT", 18},
      {"ab.txt", "AB.TXT", 18},
      {"NONE.TXT", "", 2},  // a literal without a match: 2
      {"BAD+NAME", "", 3},
      {"NODIR\\*.*", "", 3},
  };
  for (const Case &c : cases) {
    fs_last_error = 0;
    EXPECT_EQ(list(c.pattern, 0x17), c.found) << c.pattern;
    EXPECT_EQ(end_error, c.error) << c.pattern;
  }
}

TEST_F(DosSearch, PathsInPatterns) {
  ASSERT_TRUE(make_dir("d1"));
  ASSERT_TRUE(make_dir("d1/d2"));
  ASSERT_TRUE(make_file("d1/d2/f.x"));
  EXPECT_EQ(list("D1\\D2\\*.*", 0x10), ". .. F.X");
  EXPECT_EQ(list("c:/d1/d2/F.X", 0), "F.X");
  ASSERT_EQ(fs_chdir("D1\\D2"), 0);
  // From D1\D2 this lists D1, which holds D2 and, being below the root, its own dot entries. The
  // root listing after it has none.
  EXPECT_EQ(list("..\\*.*", 0x10), ". .. D2");
  EXPECT_EQ(list("\\*.*", 0x10), "D1");
}

TEST_F(DosSearch, NestedSearchesStayIndependent) {
  // A walk: the outer record lists the root's directories; for each, an
  // inner record lists its files; the outer search then goes on.
  for (const char *d : {"A", "B", "C"}) {
    ASSERT_TRUE(make_dir(d));
    for (const char *f : {"1", "2", "3"}) ASSERT_TRUE(make_file(std::string(d) + "/" + d + f));
  }
  ASSERT_TRUE(make_dir("B/INNER"));
  ASSERT_TRUE(make_file("B/INNER/DEEP"));
  std::string trace;
  // The lambda returns void because ASSERT_EQ leaves its enclosing function with a plain return; a
  // failure inside therefore ends only that level of the walk.
  std::function<void(int)> walk = [&](int depth) {
    FindRecord rec{};
    // Each level has its own record and restores the caller's on the way out. Without that, the
    // outer fs_find_next would run with the transfer area pointing at a record that no longer
    // exists.
    FindRecord *saved = fs_get_dta_far();
    fs_set_dta(&rec);
    for (int r = fs_find_first("*.*", 0x11); r == 0; r = fs_find_next(&rec)) {
      // Host names that begin with a dot are invisible, so this skips just "." and "..". Entering
      // either would make the walk recurse without end.
      if (rec.name[0] == '.') continue;
      trace += std::string(depth, '>') + rec.name + " ";
      if (rec.attr & FS_ATTR_DIRECTORY) {
        // The pattern "*.*" is relative, so the walk enters the directory first and has to leave
        // it afterwards. The outer search is not disturbed by the change of directory in between.
        ASSERT_EQ(fs_chdir(rec.name), 0);
        walk(depth + 1);
        ASSERT_EQ(fs_chdir(".."), 0);
      }
    }
    fs_set_dta_far(saved);
  };
  walk(0);
  // One '>' for each level: DEEP lies two levels down. C still follows B, so the root's search
  // kept its place through all the inner ones.
  EXPECT_EQ(trace, "A >A1 >A2 >A3 B >B1 >B2 >B3 >INNER >>DEEP C >C1 >C2 >C3 ");

  // Two searches interleaved by switching the transfer area between them.
  FindRecord r1{}, r2{};
  fs_set_dta(&r1);
  ASSERT_EQ(fs_find_first("A\\*.*", 0), 0);
  fs_set_dta(&r2);
  ASSERT_EQ(fs_find_first("C\\*.*", 0), 0);
  std::string both = std::string(r1.name) + r2.name;
  fs_set_dta(&r1);
  ASSERT_EQ(fs_find_next(&r1), 0);
  fs_set_dta(&r2);
  ASSERT_EQ(fs_find_next(&r2), 0);
  both += std::string(r1.name) + r2.name;
  // Each record goes on in its own directory: first names A1 and C1, then second names A2 and C2.
  EXPECT_EQ(both, "A1C1A2C2");
}

TEST_F(DosSearch, LookupsInsideASearchOfTheSameDirectory) {
  // The verification pattern: while listing a directory, test single names
  // in it with a record of their own, and delete some.
  for (const char *n : {"A", "A.RSC", "B", "B.RSC", "C"}) ASSERT_TRUE(make_file(n));
  FindRecord outer{}, probe{};
  fs_set_dta(&outer);
  std::string seen;
  for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&outer)) {
    seen += std::string(outer.name) + " ";
    fs_set_dta(&probe);
    // For A this probes A.RSC, a literal name, so the probe needs no fs_find_next and leaves no
    // search open.
    std::string rsc = std::string(outer.name) + ".RSC";
    if (fs_find_first(rsc.c_str(), 0x17) == 0) {
      EXPECT_EQ(fs_delete(probe.name), 0);
    }
    // The outer record must be the transfer area again before the loop's fs_find_next.
    fs_set_dta(&outer);
  }
  EXPECT_EQ(seen, "A B C ");  // A.RSC and B.RSC went before the search reached them
  EXPECT_FALSE(exists("A.RSC"));
  EXPECT_TRUE(exists("C"));
}

TEST_F(DosSearch, AbandonedSearchesAreReclaimed) {
  ASSERT_TRUE(make_file("ONE"));
  ASSERT_TRUE(make_file("TWO"));
  // More searches than the layer keeps open at once. The vector has its full size from the start,
  // so the records never move while they serve as transfer areas.
  std::vector<FindRecord> recs(200);
  for (FindRecord &r : recs) {
    fs_set_dta(&r);
    ASSERT_EQ(fs_find_first("*.*", 0), 0);  // never finished
  }
  // The oldest gave up their snapshots; they end cleanly.
  fs_set_dta(&recs.front());
  EXPECT_EQ(fs_find_next(&recs.front()), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NO_MORE_FILES);
  fs_set_dta(&recs.back());
  ASSERT_EQ(fs_find_next(&recs.back()), 0);
  // The newest search still has its snapshot and goes on from ONE to TWO.
  EXPECT_STREQ(recs.back().name, "TWO");
}

TEST_F(DosSearch, SnapshotAndDeadRecords) {
  for (const char *n : {"A", "B", "C"}) ASSERT_TRUE(make_file(n));
  FindRecord rec{};
  fs_set_dta(&rec);
  ASSERT_EQ(fs_find_first("*.*", 0), 0);
  EXPECT_STREQ(rec.name, "A");
  ASSERT_TRUE(make_file("AA"));               // not in the snapshot
  ASSERT_EQ(::unlink(host("B").c_str()), 0);  // gone before it was reached
  // Steps straight from A to C: AA came too late for the snapshot, and B was in it but is gone
  // from the host, so it is skipped without an error.
  ASSERT_EQ(fs_find_next(&rec), 0);
  EXPECT_STREQ(rec.name, "C");
  EXPECT_EQ(fs_find_next(&rec), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NO_MORE_FILES);
  EXPECT_EQ(fs_find_next(&rec), -1);  // finished stays finished

  FindRecord fresh{};
  fs_set_dta(&fresh);
  fs_last_error = 0;
  EXPECT_EQ(fs_find_next(&fresh), -1);  // never started
  EXPECT_EQ(fs_last_error, FS_ERR_NO_MORE_FILES);
  // A caller's record may hold anything, so state bytes that belong to no open search must end it
  // like a finished one and never be followed.
  std::memset(fresh.state, 0xD5, sizeof fresh.state);  // garbage state
  EXPECT_EQ(fs_find_next(&fresh), -1);
  // A literal search leaves nothing to continue.
  ASSERT_EQ(fs_find_first("C", 0), 0);
  EXPECT_EQ(fs_find_next(&fresh), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NO_MORE_FILES);
}

// 2021-06-17 13:45:31 local time.
time_t june_17_2021_13_45_31() {
  struct tm tm {};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 17;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 31;
  // -1 lets mktime work out whether daylight saving applies, so the local clock time is the same
  // in any time zone. DOS stamps hold local time, which is what the tests compare.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

TEST_F(DosSearch, LiteralSearchRespectsMaskAndFillsTheRecord) {
  ASSERT_TRUE(make_file("data.bin", std::string(300, 'x')));
  ASSERT_TRUE(make_file("HIDDEN.DAT"));
  set_dosattrib("HIDDEN.DAT", "0x22");
  ASSERT_TRUE(make_dir("DIR"));
  // UTIME_OMIT leaves the access time alone; only the modification time, which the record reports,
  // is set.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  times[1].tv_sec = june_17_2021_13_45_31();
  ASSERT_EQ(::utimensat(AT_FDCWD, host("data.bin").c_str(), times, 0), 0);

  FindRecord rec;
  // Filled with junk so that each field checked below must have been written by the search, down
  // to the last byte of the name.
  std::memset(&rec, 0xEE, sizeof rec);
  fs_set_dta(&rec);
  ASSERT_EQ(fs_find_first("DATA.BIN", 0x17), 0);
  EXPECT_STREQ(rec.name, "DATA.BIN");
  EXPECT_EQ(rec.name[12], 0);
  EXPECT_EQ(+rec.size, 300u);
  EXPECT_EQ(rec.attr, 0);
  // The year counts from 1980 in the top 7 bits, so 2021 is 41, followed by 4 bits of month and 5
  // of day.
  EXPECT_EQ(+rec.date, (41 << 9) | (6 << 5) | 17);
  // Seconds are stored in steps of two: 31 / 2 gives 15, which reads back as 30.
  EXPECT_EQ(+rec.time, (13 << 11) | (45 << 5) | 15);

  // The file exists, but 0x11 has no hidden bit, so a literal search reports it as not found, just
  // as if it were missing.
  EXPECT_EQ(fs_find_first("HIDDEN.DAT", 0x11), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  ASSERT_EQ(fs_find_first("HIDDEN.DAT", 0x17), 0);
  EXPECT_EQ(rec.attr, 0x22);
  EXPECT_EQ(fs_find_first("DIR", 0x00), -1);
  ASSERT_EQ(fs_find_first("dir", 0x10), 0);
  EXPECT_EQ(rec.attr, FS_ATTR_DIRECTORY);
  EXPECT_EQ(+rec.size, 0u);
}

TEST_F(DosSearch, TimesRoundToTheNearestSecondBeforeTheTwoSecondStep) {
  time_t base = june_17_2021_13_45_31();
  // Offsets count from 13:45:31. At 31.5 the time rounds up to 32 and shows 32; at 30.5 it rounds
  // to 31, and the two-second step then drops it to 30. Cutting to even seconds first would give
  // 30 for both.
  struct Case {
    int sec_offset;
    long nsec;
    int dos_seconds;  // as the packed time shows them (even)
  } cases[] = {
      {0, 0, 30},           {0, 499'999'999, 30}, {0, 500'000'000, 32}, {0, 999'999'999, 32},
      {1, 0, 32},           {1, 600'000'000, 32}, {-1, 500'000'000, 30},
      {28, 499'999'999, 58},
  };
  ASSERT_TRUE(make_file("T.DAT"));
  FindRecord rec{};
  fs_set_dta(&rec);
  for (const Case &c : cases) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {base + c.sec_offset, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host("T.DAT").c_str(), times, 0), 0);
    ASSERT_EQ(fs_find_first("T.DAT", 0), 0);
    EXPECT_EQ((rec.time & 0x1F) * 2, c.dos_seconds) << c.sec_offset << "s " << c.nsec << "ns";
  }
  // 13:45:59.5 rounds to 13:46:00.
  struct timespec times[2] = {{0, UTIME_OMIT}, {base + 28, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, host("T.DAT").c_str(), times, 0), 0);
  ASSERT_EQ(fs_find_first("T.DAT", 0), 0);
  // The carry has to run into the minutes, because 59.5 rounds to 60, which is no valid second.
  // The packed field has room for it (30 * 2), so a missing carry would go unnoticed without this
  // check.
  EXPECT_EQ(+rec.time, (13 << 11) | (46 << 5) | 0);
}

TEST_F(DosSearch, DatesAreClampedToTheDosRange) {
  ASSERT_TRUE(make_file("OLD"));
  ASSERT_TRUE(make_file("FUTURE"));
  // 315532800 is 1980-01-01 UTC, the start of the DOS calendar; 400 days earlier falls in 1978.
  struct timespec old_t[2] = {{0, UTIME_OMIT}, {315532800 - 86400 * 400, 0}};  // 1978
  ASSERT_EQ(::utimensat(AT_FDCWD, host("OLD").c_str(), old_t, 0), 0);
  struct timespec fut_t[2] = {{0, UTIME_OMIT}, {4386268800LL + 86400 * 800, 0}};  // 2111
  ASSERT_EQ(::utimensat(AT_FDCWD, host("FUTURE").c_str(), fut_t, 0), 0);
  FindRecord rec{};
  fs_set_dta(&rec);
  ASSERT_EQ(fs_find_first("OLD", 0), 0);
  // Times before the range become its first moment, 1980-01-01 00:00:00.
  EXPECT_EQ(+rec.date, (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(+rec.time, 0);
  ASSERT_EQ(fs_find_first("FUTURE", 0), 0);
  // Times after it become its last one: 1980 + 127 = 2107, December 31, 23:59:58. Without the
  // clamp, the 7-bit year would wrap round to an early date.
  EXPECT_EQ(+rec.date, (127 << 9) | (12 << 5) | 31);
  EXPECT_EQ(+rec.time, (23 << 11) | (59 << 5) | 29);
}

TEST_F(DosSearch, ChangesInTheSameClockTickAsAScanAreSeen) {
  // Timestamps move in clock ticks: a file made right after a scan may leave
  // the directory's times as they were.
  for (int round = 0; round < 20; ++round) {
    std::string a = "a" + std::to_string(round) + ".txt", b = "b" + std::to_string(round) + ".txt";
    ASSERT_TRUE(make_file(a));
    ASSERT_EQ(fs_get_attr(name_of(a).c_str()), 0);
    // This miss comes just before the file is made. If the layer trusted what it had read because
    // the directory's time looks unchanged, the lookup after the creation would miss as well.
    EXPECT_EQ(fs_get_attr(name_of(b).c_str()), -1);
    ASSERT_TRUE(make_file(b));
    EXPECT_EQ(fs_get_attr(name_of(b).c_str()), 0) << round;
    ASSERT_EQ(::unlink(host(a).c_str()), 0);
    // The same trap the other way round: a stale entry would still show the deleted file.
    EXPECT_EQ(fs_get_attr(name_of(a).c_str()), -1) << round;
  }
}

TEST_F(DosSearch, IndexFollowsChangesByOthers) {
  // Lower-case host names need the index; another program renames,
  // creates and deletes behind the layer's back.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(make_file("f" + std::to_string(i) + ".txt"));
  ::usleep(120 * 1000);  // let the directory's change time age, so the index is trusted
  EXPECT_EQ(fs_get_attr("F7.TXT"), 0);
  EXPECT_EQ(fs_get_attr("G.TXT"), -1);
  // Changes made through host calls give the layer no notice, so it has to find out from the
  // directory itself that the old name is gone and the new one is there.
  ASSERT_EQ(::rename(host("f7.txt").c_str(), host("g.txt").c_str()), 0);
  EXPECT_EQ(fs_get_attr("F7.TXT"), -1);
  EXPECT_EQ(fs_get_attr("G.TXT"), 0);
  ASSERT_TRUE(make_file("h.txt"));
  EXPECT_EQ(fs_get_attr("H.TXT"), 0);
  ASSERT_EQ(::unlink(host("h.txt").c_str()), 0);
  EXPECT_EQ(fs_get_attr("H.TXT"), -1);
  // A twin that sorts earlier appears: it wins at once.
  ASSERT_TRUE(make_file("G.txt", "twin"));
  // "G.txt" sorts before "g.txt", so the open must reach the new file although "g.txt" was found
  // under this name a moment ago.
  int h = fs_open("G.TXT", FS_OPEN_READ);
  ASSERT_GE(h, 5);
  char b[8] = {};
  fs_read(h, b, 7);
  EXPECT_STREQ(b, "twin");
  fs_close(h);
}

}  // namespace
