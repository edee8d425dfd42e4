// Matching a DOS file with its XDIR entries: when a resource-fork entry is
// looked for, and the has-resource mark brought into line with the disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdir_test_util.h"

namespace {

using xdt::XdirImage;

class Match : public xdt::Share {};

TEST_F(Match, ForkSearchAndMarkRepair) {
  struct Case {
    const char *what;
    std::string
        lname;  // of the data entry ("" none); the fork entry is found by it or the DOS name
    std::string finder;  // of the data entry
    bool marked;         // has-resource mark of the data entry
    bool fork_file;      // the fork's DOS file exists
    int m;
    bool mark_after;
  };
  const std::string plain_text = "TEXTQRNC";
  const Case cases[] = {
      {"plain TEXTQRNC entry: no search", "", plain_text, false, true, 2, false},
      {"Finder byte 8 set", "", plain_text + "\x01", false, true, 6, true},
      {"another type", "", "BINAQRNC", false, true, 6, true},
      {"mark set", "", plain_text, true, true, 6, true},
      {"long name", "Read Me", plain_text, false, true, 6, true},
      {"mark set, fork file gone", "", plain_text, true, false, 6, false},
      {"long name, fork file gone", "Read Me", plain_text, false, false, 6, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write("README.TXT", "data");
    std::remove(host("R-README").c_str());
    if (c.fork_file) write("R-README", "fork");
    XdirImage img;
    img.put(1, 0,
            {.dos_name = "README.TXT",
             .lname = c.lname,
             .attributes = uint8_t(c.marked ? 0x04 : 0),
             .finder = c.finder});
    img.put(
        1, 1,
        {.kind = 4, .dos_name = "R-README", .lname = c.lname.empty() ? "readme.txt" : "READ ME"});
    write("XDIRSTAT.QRN", img.bytes());
    XdirFile *file = xd_open();
    ASSERT_NE(file, nullptr);
    XdirIndex data = 0, rsrc = 0;
    EXPECT_EQ(xd_match_dos_file(file, "README.TXT", &data, &rsrc), c.m);
    EXPECT_EQ(data, 0x0100);
    EXPECT_EQ(rsrc, c.m == 6 ? 0x0101 : 0);
    XdirEntryInfo info{}, fork{};
    xd_get_entry_info(file, 0x0100, &info);
    xd_get_entry_info(file, 0x0101, &fork);
    EXPECT_EQ((info.attributes & XD_ATTR_HAS_RSRC) != 0, c.mark_after);
    // The fork entry is marked as well when its file is there.
    EXPECT_EQ((fork.attributes & XD_ATTR_HAS_RSRC) != 0, c.m == 6 && c.fork_file);
    xd_release(file);
    // The repairs are in the file.
    const std::string b = read("XDIRSTAT.QRN");
    EXPECT_EQ((uint8_t(b[56 + 228 + 1]) & XD_ATTR_HAS_RSRC) != 0, c.mark_after);
  }
}

// A data entry found by long name whose DOS file is gone: both entries
// leave the XDIR and the fork file is deleted; the DOS file is unmatched.
TEST_F(Match, EntryWhoseDataFileIsGone) {
  write("MY-FILE.TXT", "mine");
  write("R-GONE", "fork");
  XdirImage img;
  img.put(1, 0, {.dos_name = "GONE.TXT", .lname = "my-file.txt"});
  img.put(1, 1, {.kind = 4, .dos_name = "R-GONE", .lname = "MY-FILE.TXT"});
  img.put(1, 2, {.dos_name = "OTHER.TXT"});
  write("XDIRSTAT.QRN", img.bytes());
  XdirFile *file = xd_open();
  ASSERT_NE(file, nullptr);
  XdirIndex data = 1, rsrc = 1;
  EXPECT_EQ(xd_match_dos_file(file, "MY-FILE.TXT", &data, &rsrc), 0);
  EXPECT_EQ(data, 0);
  EXPECT_EQ(rsrc, 0);
  EXPECT_FALSE(exists("R-GONE"));
  EXPECT_TRUE(exists("MY-FILE.TXT"));
  EXPECT_EQ(xd_next_entry(file, 0, nullptr, nullptr), 0x0102);
  xd_release(file);
  const std::string b = read("XDIRSTAT.QRN");
  EXPECT_EQ(xdt::get16(b, 4), 1);  // entry_count
  EXPECT_EQ(xdt::get16(b, 8), 1);  // file_count
  EXPECT_EQ(xdt::get16(b, 10), 0);
}

TEST(MatchNames, PlainDosNames) {
  for (const char *plain :
       {"README.TXT", "readme.txt", "A", "ABCDEFGH", "ABCDEFGH.XYZ", "A.B", "A."})
    EXPECT_EQ(xd_is_plain_dos_name(plain), 1) << plain;
  for (const char *other : {"MY-FILE.TXT", "R-NOTES", "A_B", "$X", "~1", "ABCDEFGHI",
                            "ABCDEFGHI.TX", "A.BCDE", "A B", "ABCDEFGH.XYZW", "Letter to Mom"})
    EXPECT_EQ(xd_is_plain_dos_name(other), 0) << other;
}

TEST(MatchNames, RecordFromADosEntry) {
  FindRecord found{};
  found.attr = 0x23;  // read-only, hidden, archive
  found.date = 0x14CF;
  found.time = 0x63D7;
  found.size = 4321;
  std::snprintf(found.name, sizeof found.name, "%s", "NOTES.TXT");
  XdirEntryInfo info;
  std::memset(&info, 0xEE, sizeof info);
  xd_info_from_dos(&found, &info);
  EXPECT_EQ(info.field_mask, 0x06FF);
  EXPECT_EQ(info.kind, 2);
  EXPECT_EQ(info.attributes, 0x03);
  EXPECT_EQ(info.create_date, -301231754);
  EXPECT_EQ(info.modify_date, -301231754);
  EXPECT_EQ(info.node_id, 0u);
  EXPECT_EQ(info.parent_id, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.finder_info), 32),
            "TEXTQRNC" + std::string(24, '\0'));
  EXPECT_EQ(info.data_length, 4321u);
  EXPECT_EQ(info.rsrc_length, 0u);
  EXPECT_EQ(info.folder_count, 0);
  EXPECT_EQ(info.file_count, 0);
  EXPECT_EQ(info.sname_ptr, found.name);
  EXPECT_EQ(info.lname_ptr, found.name);
}

}  // namespace
