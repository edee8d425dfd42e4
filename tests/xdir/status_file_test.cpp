// The status file library: building from a listing, the byte layout, blocks
// and indexes, opening rules, search, changes, and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "xdir_test_util.h"

namespace {

using xdt::get16;
using xdt::get32;
using xdt::XdirImage;

class StatusFile : public xdt::Share {};

// Every used entry's (index, packed name) in iteration order.
std::vector<std::pair<XdirIndex, std::string>> list_entries(XdirFile *file) {
  std::vector<std::pair<XdirIndex, std::string>> out;
  XdirShortEntry *se = nullptr;
  XdirLongEntry *le = nullptr;
  for (XdirIndex i = xd_next_entry(file, 0, &se, &le); i != 0; i = xd_next_entry(file, i, &se, &le))
    out.emplace_back(i, std::string(se->packed_name, 11));
  return out;
}

TEST_F(StatusFile, BuiltFromAListingHoldingReadmeTxt) {
  write("README.TXT", std::string(100, 'x'));
  ASSERT_TRUE(xdt::set_host_stamp(host("README.TXT"), 0x14CF, 0x63D7));
  const MacTime before = xd_mac_time_now();
  XdirFile *file = xd_open();  // no status file: one is built from the listing
  const MacTime after = xd_mac_time_now();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(xd_release(file), 0);
  EXPECT_EQ(xd_files[0].state, 0);

  const std::string b = read("XDIRSTAT.QRN");
  ASSERT_EQ(b.size(), 1404u);
  std::string expected(1404, '\0');
  expected.replace(0, 10, std::string("\x10\x10\x01\x00\x01\x00\x00\x00\x01\x00", 10));
  expected.replace(20, 8, b.substr(20, 8));  // the status file's own dates
  expected.replace(56, 4, std::string("\x01\x00\x00\x00", 4));
  expected.replace(56 + 4, 14, std::string("\x02README  TXT\x00\x00", 14));
  const std::string date = "\x76\x91\x0B\xEE";
  expected.replace(56 + 228, 38,
                   std::string("\x02\x00", 2) + date + date + std::string("\x00\x01\x00\x00", 4) +
                       "TEXTQRNC" + std::string(8, '\0') + std::string("\x64\x00\x00\x00", 4) +
                       std::string(4, '\0'));
  EXPECT_EQ(b, expected);
  const MacTime created = static_cast<MacTime>(get32(b, 20));
  EXPECT_EQ(get32(b, 20), get32(b, 24));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
}

TEST_F(StatusFile, EmptyDirectoryGivesOneZeroBlock) {
  XdirFile *file = xd_open();
  ASSERT_NE(file, nullptr);
  xd_release(file);
  const std::string b = read("XDIRSTAT.QRN");
  ASSERT_EQ(b.size(), 1404u);
  EXPECT_EQ(get16(b, 0), 0x1010);
  EXPECT_EQ(get16(b, 2), 1);
  for (size_t at = 4; at < 12; at += 2) EXPECT_EQ(get16(b, at), 0) << at;
  EXPECT_EQ(b.substr(56), std::string(1348, '\0'));
}

// 16 entries fill block 1 exactly; the 17th opens block 2 at 0x0200.
TEST_F(StatusFile, BlocksHoldSixteenEntries) {
  for (int count : {16, 17}) {
    SCOPED_TRACE(count);
    const std::string dir = "D" + std::to_string(count);
    ASSERT_TRUE(app_make_dirs(host(dir)));
    for (int i = 0; i < count; ++i) write(dir + "/F" + std::to_string(100 + i) + ".DAT", "d");
    ASSERT_EQ(fs_chdir(("\\" + dir).c_str()), 0);
    XdirFile *file = xd_open();
    ASSERT_NE(file, nullptr);
    const auto entries = list_entries(file);
    ASSERT_EQ(entries.size(), static_cast<size_t>(count));
    EXPECT_EQ(entries[15].first, 0x010F);
    if (count == 17) {
      EXPECT_EQ(entries[16].first, 0x0200);
      XdirEntryInfo info{};
      xd_get_entry_info(file, 0x0200, &info);
      EXPECT_EQ(info.node_id, 0x0200u);
      EXPECT_EQ(std::memcmp(info.finder_info, "TEXTQRNC", 8), 0);
    }
    xd_release(file);
    const std::string b = read(dir + "/XDIRSTAT.QRN");
    const int blocks = count == 16 ? 1 : 2;
    ASSERT_EQ(b.size(), static_cast<size_t>(56 + 1348 * blocks));
    EXPECT_EQ(get16(b, 2), blocks);
    EXPECT_EQ(get16(b, 4), count);
    EXPECT_EQ(get16(b, 8), count);
    EXPECT_EQ(get16(b, 56), 16);
    if (count == 17) {
      EXPECT_EQ(get16(b, 1404), 1);
    }
  }
}

// Hidden files, "." and "..", and the status file itself get no entries;
// system files and subdirectories do.
TEST_F(StatusFile, ListingLeavesOutHiddenFilesAndDotEntries) {
  const bool attrs = xdt::host_keeps_attributes(host(""));
  ASSERT_TRUE(app_make_dirs(host("WORK/SUB")));
  write("WORK/PLAIN.TXT", "p");
  write("WORK/SYS.BIN", "s");
  write("WORK/HID.DAT", "h");
  if (attrs) {
    ASSERT_TRUE(xdt::set_host_attr(host("WORK/SYS.BIN"), 0x04));
    ASSERT_TRUE(xdt::set_host_attr(host("WORK/HID.DAT"), 0x02));
  }
  ASSERT_EQ(fs_chdir("\\WORK"), 0);
  XdirFile *file = xd_open();
  ASSERT_NE(file, nullptr);
  std::set<std::string> names;
  for (const auto &[index, name] : list_entries(file)) names.insert(name);
  std::set<std::string> expected = {"PLAIN   TXT", "SYS     BIN", "SUB        "};
  if (!attrs) expected.insert("HID     DAT");
  EXPECT_EQ(names, expected);

  XdirEntryInfo q{};
  q.sname_ptr = "SUB";
  char buf[XD_NAME_BUFFER_SIZE];
  ASSERT_NE(xd_find_entry(file, &q, buf, 1), 0);
  EXPECT_EQ(q.kind, XD_KIND_FOLDER);
  EXPECT_EQ(std::memcmp(q.finder_info, std::string(16, '\0').data(), 16), 0);
  if (attrs) {
    XdirEntryInfo s{};
    s.sname_ptr = "SYS.BIN";
    ASSERT_NE(xd_find_entry(file, &s, buf, 1), 0);
    EXPECT_EQ(s.attributes, MAC_ATTR_INVISIBLE);
    EXPECT_EQ(fs_get_attr("XDIRSTAT.QRN") & FS_ATTR_HIDDEN, FS_ATTR_HIDDEN);
  }
  xd_release(file);
}

TEST_F(StatusFile, VersionZeroIsFixedUpAndOthersRefused) {
  XdirImage img;
  img.version = 0;
  img.put(1, 0, {.dos_name = "A.TXT"});
  write("XDIRSTAT.QRN", img.bytes());
  XdirFile *file = xd_open();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->header.version, XD_VERSION);
  EXPECT_EQ(file->create_date, 1000);
  EXPECT_EQ(file->modify_date, 2000);
  xd_release(file);
  std::string b = read("XDIRSTAT.QRN");
  EXPECT_EQ(get16(b, 0), 0x1010);
  EXPECT_EQ(get32(b, 24), 2000u);  // a version fix is no change of the file
  img.version = 0;
  EXPECT_EQ(b.substr(2), img.bytes().substr(2));

  img.version = 0x1011;
  write("XDIRSTAT.QRN", img.bytes());
  EXPECT_EQ(xd_open(), nullptr);
  EXPECT_EQ(xd_last_error, XD_ERR_VERSION);
  EXPECT_EQ(xd_files[0].state, 0);
  EXPECT_EQ(read("XDIRSTAT.QRN"), img.bytes());
  // The reason stays until the next failure.
  img.version = 0x1010;
  write("XDIRSTAT.QRN", img.bytes());
  XdirFile *again = xd_open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(xd_last_error, XD_ERR_VERSION);
  xd_release(again);
}

TEST_F(StatusFile, TooShortFileIsRebuiltFromTheListing) {
  write("XDIRSTAT.QRN", "0123456789");
  write("KEEP.ME", "k");
  XdirFile *file = xd_open();
  ASSERT_NE(file, nullptr);
  const auto entries = list_entries(file);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, "KEEP    ME ");
  xd_release(file);
  EXPECT_EQ(read("XDIRSTAT.QRN").size(), 1404u);
}

TEST_F(StatusFile, OpenFailures) {
  // Both handles taken.
  XdirFile *a = xd_open();
  XdirFile *b = xd_open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(xd_open(), nullptr);
  EXPECT_EQ(xd_last_error, XD_ERR_NO_HANDLE);
  xd_release(a);
  xd_release(b);
  // The file is there but cannot be opened: nothing changes.
  const std::string before = read("XDIRSTAT.QRN");
  fs_seam_fail(FS_OP_OPEN, 1, FS_ERR_ACCESS, false);
  EXPECT_EQ(xd_open(), nullptr);
  EXPECT_EQ(xd_last_error, XD_ERR_IO);
  fs_seam_reset();
  EXPECT_EQ(read("XDIRSTAT.QRN"), before);
  EXPECT_EQ(xd_files[0].state, 0);
}

TEST(StatusFileNames, PackUnpackAndCompare) {
  struct Case {
    const char *name, *packed, *unpacked;
  };
  const Case cases[] = {
      {"READ.ME", "READ    ME ", "READ.ME"},
      {"FOLDER", "FOLDER     ", "FOLDER"},
      {"..", "..         ", ".."},
      {".", ".          ", "."},
      {"README.TXT", "README  TXT", "README.TXT"},
      {"abcdefgh.xyz", "abcdefghxyz", "abcdefgh.xyz"},
      {"A.B", "A       B  ", "A.B"},
  };
  for (const auto &c : cases) {
    char p[11];
    EXPECT_EQ(std::string(xd_pack_name(c.name, p), 11), c.packed) << c.name;
    char u[XD_SHORT_NAME_SIZE];
    EXPECT_EQ(xd_unpack_name(c.packed, u), static_cast<int>(std::strlen(c.unpacked))) << c.name;
    EXPECT_STREQ(u, c.unpacked);
  }
  EXPECT_EQ(xd_names_equal("readme  txt", "README  TXT", 1), 0);
  EXPECT_EQ(xd_names_equal("README  TXTxyz", "README  TXTabc", 1), 0);  // 11 characters
  EXPECT_NE(xd_names_equal("README  TXTxyz", "README  TXTabc", 0), 0);
  EXPECT_NE(xd_names_equal("My File", "My Filer", 0), 0);
  EXPECT_EQ(xd_names_equal("My File", "mY fILE", 0), 0);
}

// A file with a long-named entry, a plain one and a resource entry.
class StatusFileSearch : public StatusFile {
 protected:
  void SetUp() override {
    StatusFile::SetUp();
    img_.put(1, 0, {.dos_name = "README.TXT", .data_length = 5});
    img_.put(1, 3,
             {.dos_name = "LETTER.DOC",
              .lname = "Letter to Mom",
              .attributes = 0x05,
              .finder = "WDBNMSWD",
              .data_length = 9,
              .rsrc_length = 7,
              .file_number = 77});
    img_.put(2, 1,
             {.kind = 4, .dos_name = "R-LETTER.DOC", .lname = "Letter to Mom", .data_length = 7});
    write("XDIRSTAT.QRN", img_.bytes());
    file_ = xd_open();
    ASSERT_NE(file_, nullptr);
  }
  XdirImage img_;
  XdirFile *file_ = nullptr;
  char buf_[XD_NAME_BUFFER_SIZE] = {};
};

TEST_F(StatusFileSearch, IterationSkipsFreeSlotsAcrossBlocks) {
  const auto entries = list_entries(file_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, 0x0100);
  EXPECT_EQ(entries[1].first, 0x0103);
  EXPECT_EQ(entries[2].first, 0x0201);
  EXPECT_EQ(xd_next_entry(file_, 0x0201, nullptr, nullptr), 0);
  EXPECT_EQ(xd_next_entry(file_, 0x020F, nullptr, nullptr), 0);
}

TEST_F(StatusFileSearch, QueriesByShortNameLongNameOrKind) {
  // Short name in another letter case; fill brings the information and the
  // long name, which the query lacked.
  XdirEntryInfo q{};
  q.sname_ptr = "letter.doc";
  EXPECT_EQ(xd_find_entry(file_, &q, buf_, 1), 0x0103);
  EXPECT_EQ(q.kind, 2);
  EXPECT_EQ(q.attributes, 0x05);
  EXPECT_EQ(q.create_date, 111);
  EXPECT_EQ(q.modify_date, 222);
  EXPECT_EQ(q.node_id, 77u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(q.finder_info), 8), "WDBNMSWD");
  EXPECT_EQ(q.data_length, 9u);
  EXPECT_EQ(q.rsrc_length, 7u);
  ASSERT_NE(q.lname_ptr, nullptr);
  EXPECT_STREQ(q.lname_ptr, "Letter to Mom");
  EXPECT_EQ(q.field_mask, XD_FIELD_LNAME_SUPPLIED);

  // Long name, any case, restricted by kind; the DOS name is supplied.
  XdirEntryInfo r{};
  r.kind = XD_KIND_RSRC;
  r.lname_ptr = "LETTER TO MOM";
  EXPECT_EQ(xd_find_entry(file_, &r, buf_, 0), 0x0201);
  EXPECT_STREQ(r.sname_ptr, "R-LETTER.DOC");
  EXPECT_EQ(r.field_mask, XD_FIELD_SNAME_SUPPLIED);
  EXPECT_EQ(r.data_length, 0u);  // no fill

  // A long-name query never matches an entry without a long name, nor a
  // prefix of a stored one.
  for (const char *lname : {"README.TXT", "Letter to", "Letter to Mom!"}) {
    XdirEntryInfo n{};
    n.lname_ptr = lname;
    EXPECT_EQ(xd_find_entry(file_, &n, buf_, 1), 0) << lname;
    EXPECT_EQ(n.data_length, 0u);
  }
  // Neither name: the first entry of the wanted kind.
  XdirEntryInfo k{};
  k.kind = XD_KIND_RSRC;
  EXPECT_EQ(xd_find_entry(file_, &k, buf_, 0), 0x0201);
  EXPECT_EQ(xd_lookup(file_, &q), 0x0103);

  char sname[XD_SHORT_NAME_SIZE], lname[XD_LONG_NAME_SIZE];
  xd_get_entry_names(file_, 0x0100, sname, lname);
  EXPECT_STREQ(sname, "README.TXT");
  EXPECT_STREQ(lname, "");
}

TEST_F(StatusFileSearch, UpdateWritesOnlyTheChosenFields) {
  XdirEntryInfo info{};
  info.attributes = 0x01;
  info.data_length = 12345;
  ASSERT_EQ(xd_update_entry(file_, &info, 0x0103, XD_FIELD_ATTRIBUTES), 0);
  XdirEntryInfo missing{};
  missing.sname_ptr = "NOPE.TXT";
  EXPECT_EQ(xd_update_entry(file_, &missing, 0, XD_FIELD_ATTRIBUTES), -1);
  xd_release(file_);
  const std::string b = read("XDIRSTAT.QRN");
  const size_t le = 56 + 228 + 3 * 38;
  EXPECT_EQ(uint8_t(b[le + 1]), 0x01);
  EXPECT_EQ(get32(b, le + 30), 9u);
  // An update leaves the handle's modification date as it was read.
  EXPECT_EQ(get32(b, 24), 2000u);
  std::string rest_now = b, rest_then = img_.bytes();
  rest_now[le + 1] = rest_then[le + 1] = 0;
  rest_now.replace(24, 4, 4, '\0');
  rest_then.replace(24, 4, 4, '\0');
  EXPECT_EQ(rest_now, rest_then);
}

TEST_F(StatusFileSearch, DeleteFreesTheSlotAndLowersTheCounts) {
  XdirEntryInfo q{};
  q.kind = XD_KIND_RSRC;
  q.lname_ptr = "letter to mom";
  ASSERT_EQ(xd_delete_entry(file_, &q, 0), 0);
  EXPECT_EQ(xd_delete_entry(file_, &q, 0), -1);
  EXPECT_EQ(xd_delete_entry(file_, &q, 0x0201), -1);  // a free slot counts nothing down
  xd_release(file_);
  const std::string b = read("XDIRSTAT.QRN");
  const size_t block2 = 1404;
  EXPECT_EQ(get16(b, block2), 0);       // used_count
  EXPECT_EQ(get16(b, block2 + 2), 15);  // names_used unchanged
  EXPECT_EQ(b.substr(block2 + 4 + 14, 14), std::string(14, '\0'));
  EXPECT_EQ(b.substr(block2 + 228 + 38, 38), std::string(38, '\0'));
  EXPECT_EQ(b.substr(block2 + 836, 15), img_.bytes().substr(block2 + 836, 15));
  EXPECT_EQ(get16(b, 4), 2);   // entry_count
  EXPECT_EQ(get16(b, 8), 2);   // file_count
  EXPECT_EQ(get16(b, 10), 0);  // rsrc_count
  EXPECT_NE(get32(b, 24), 2000u);
}

TEST_F(StatusFileSearch, DumpNamesEveryEntryOfABlock) {
  char out[2048];
  ASSERT_GT(xd_dump_block(file_, 1, out, sizeof out), 0);
  const std::string dump = out;
  EXPECT_NE(dump.find("used_count 2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("0103"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Letter to Mom"), std::string::npos) << dump;
  char tiny[16];
  EXPECT_LT(xd_dump_block(file_, 1, tiny, sizeof tiny), 16);
}

// Damaged files: nothing is read or written outside the buffers (the ASan
// build watches), long names stay within 31 characters, and counts from the
// file never steer a copy.
TEST_F(StatusFile, DamagedCountsAndNameReferencesStayInBounds) {
  XdirImage img;
  img.put(1, 0, {.dos_name = "GOOD.TXT", .lname = "Good name"});
  img.put(1, 1, {.dos_name = "LONG.TXT"});
  img.put(1, 2, {.dos_name = "OFF.TXT"});
  img.put(1, 15, {.dos_name = "EDGE.TXT"});
  XdirImage::Block &b = img.blocks[0];
  b.used_count = 200;
  b.names_used = 9999;
  // LONG.TXT: a length byte of 255 with no NUL, running to the area's end.
  b.names.replace(100, 412, std::string(412, 'n'));
  b.names[99] = char(255);
  b.shorts.replace(14 * 1 + 12, 2, xdt::le16(100));
  // OFF.TXT: an offset past the name area.
  b.shorts.replace(14 * 2 + 12, 2, xdt::le16(600));
  // EDGE.TXT: the offset of the last byte of the area.
  b.names[510] = char(40);
  b.names[511] = 'e';
  b.shorts.replace(14 * 15 + 12, 2, xdt::le16(511));
  img.block_count = 300;  // the file holds one block
  img.entry_count = 0;    // disagrees with the block
  write("XDIRSTAT.QRN", img.bytes());

  XdirFile *file = xd_open();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(list_entries(file).size(), 4u);
  struct Case {
    XdirIndex index;
    std::string lname;
  };
  const Case cases[] = {
      {0x0100, "Good name"}, {0x0101, std::string(31, 'n')}, {0x0102, ""}, {0x010F, "e"}};
  for (const auto &c : cases) {
    char sname[XD_SHORT_NAME_SIZE], lname[XD_LONG_NAME_SIZE];
    ASSERT_EQ(xd_get_entry_names(file, c.index, sname, lname), 0);
    EXPECT_EQ(std::string(lname), c.lname) << std::hex << c.index;
    XdirEntryInfo q{};
    q.sname_ptr = sname;
    char buf[XD_NAME_BUFFER_SIZE];
    EXPECT_EQ(xd_find_entry(file, &q, buf, 1), c.index);
    EXPECT_LE(q.lname_ptr ? std::strlen(q.lname_ptr) : 0, 31u);
  }
  // A long-name query cannot match a name cut at 31 characters.
  XdirEntryInfo q{};
  q.lname_ptr =
      "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";
  char buf[XD_NAME_BUFFER_SIZE];
  EXPECT_EQ(xd_find_entry(file, &q, buf, 0), 0);
  // Delete with a used_count that disagrees: set to the slots left.
  ASSERT_EQ(xd_delete_entry(file, &q, 0x0102), 0);
  xd_release(file);
  const std::string after = read("XDIRSTAT.QRN");
  EXPECT_EQ(after.size(), img.bytes().size());
  EXPECT_EQ(get16(after, 56), 3);
  EXPECT_EQ(get16(after, 4), 0);  // entry_count does not wrap below 0
}

// Blocks the header claims but the file lacks, a block_count of 0, and a
// file cut inside the long entries: they read as empty or zero.
TEST_F(StatusFile, MissingAndCutBlocksReadAsEmpty) {
  struct Case {
    uint16_t block_count;
    size_t cut;  // bytes kept, 0 = all
    size_t listed;
  };
  const Case cases[] = {{0, 0, 1}, {3, 0, 2}, {2, 1404 + 100, 2}, {2, 56 + 240, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.block_count << " " << c.cut);
    XdirImage img;
    img.put(1, 0, {.dos_name = "ONE.TXT", .data_length = 1});
    img.put(2, 0, {.dos_name = "TWO.TXT", .data_length = 2});
    img.block_count = c.block_count;
    std::string bytes = img.bytes();
    if (c.cut) bytes.resize(c.cut);
    write("XDIRSTAT.QRN", bytes);
    XdirFile *file = xd_open();
    ASSERT_NE(file, nullptr);
    const auto entries = list_entries(file);
    EXPECT_EQ(entries.size(), c.listed);
    if (c.cut == 56 + 240) {
      XdirEntryInfo info{};
      xd_get_entry_info(file, 0x0100, &info);
      EXPECT_EQ(info.data_length, 0u);
      EXPECT_EQ(xd_entry_readable(file, 0x0100), 0);
    } else {
      EXPECT_EQ(xd_entry_readable(file, 0x0100), 1);
    }
    xd_release(file);
  }
}

TEST(StatusFileNames, PackedNameValidity) {
  for (const char *good :
       {"README  TXT", "A          ", "R-LETTERDOC", "~$#%&'()@^_", "X       `{}"})
    EXPECT_EQ(xd_packed_name_valid(good), 1) << good;
  for (const char *bad :
       {"..         ", ".          ", "           ", "AB CD   TXT", "A\\B     TXT", "A:B        ",
        "A*      TXT", "CON        ", "nul     TXT", "A    \0  TXT", "A       T X",
        "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"})
    EXPECT_EQ(xd_packed_name_valid(bad), 0) << bad;
}

}  // namespace
