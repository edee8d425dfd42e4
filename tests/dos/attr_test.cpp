// Attributes through user.DOSATTRIB and the owner-write bit.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/internal.h"
#include "support/dos_fixture.h"

namespace {

class DosAttr : public DosShareTest {
 protected:
  void set_raw(const std::string &rel, const std::vector<uint8_t> &v) {
    ASSERT_EQ(::setxattr(host(rel).c_str(), "user.DOSATTRIB", v.data(), v.size(), 0), 0);
  }
  std::string get_raw(const std::string &rel) {
    char buf[256];
    ssize_t n = ::getxattr(host(rel).c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
  mode_t mode(const std::string &rel) {
    struct stat st;
    return ::stat(host(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

std::vector<uint8_t> bytes(const std::string &s) {
  return {s.begin(), s.end()};
}

void put16(std::vector<uint8_t> &v, unsigned x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put64(std::vector<uint8_t> &v, uint64_t x) {
  put32(v, static_cast<uint32_t>(x));
  put32(v, static_cast<uint32_t>(x >> 32));
}

// The binary record as a file server writes it: hex text with NUL, padded
// to an even length, version twice, padded to 4, then the version's fields.
std::vector<uint8_t> binary_record(unsigned version, uint32_t attrib, const std::string &hex) {
  std::vector<uint8_t> v(hex.begin(), hex.end());
  v.push_back(0);
  if (v.size() % 2) v.push_back(0);
  put16(v, version);
  put16(v, version);
  while (v.size() % 4) v.push_back(0);
  if (version == 3) {
    put32(v, 0x1);  // valid flags: attribute
    put32(v, attrib);
    put32(v, 0);                      // ea size
    put64(v, 1234);                   // size
    put64(v, 4096);                   // allocation size
    put64(v, 0x01D0000000000000ULL);  // create time
    put64(v, 0x01D0000000000001ULL);  // change time
  } else if (version == 5) {
    put32(v, 0x11);
    put32(v, attrib);
    put64(v, 0x01D0000000000000ULL);
  } else if (version == 1) {
    put32(v, attrib);
    put32(v, 0);
    put64(v, 0);
  }
  return v;
}

TEST_F(DosAttr, ReadsEveryFormOthersWrite) {
  struct Case {
    const char *name;
    std::vector<uint8_t> value;
    int expected;
  } cases[] = {
      {"TEXT", bytes("0x22"), 0x22},
      {"TEXTNUL", bytes(std::string("0x2", 4)), 0x02},
      {"UPPERX", bytes("0X4"), 0x04},
      {"V3", binary_record(3, 0x26, "0x26"), 0x26},
      {"V3ODD", binary_record(3, 0x2, "0x2"), 0x02},  // text of odd length: different padding
      {"V5", binary_record(5, 0x06, ""), 0x06},
      {"V3NOTEXT", binary_record(3, 0x24, ""), 0x24},  // no text: the record's field
      {"V1", binary_record(1, 0x20, "0x20"), 0x20},
      {"V5DIRBIT", binary_record(5, 0x10 | 0x2, ""), 0x02},  // 0x10 on a file is not trusted
      {"V9", binary_record(9, 0x06, ""), 0x00},              // unknown version, no text
      {"V9TEXT", binary_record(9, 0x06, "0x2"), 0x02},       // unknown version: its text
      {"JUNK", bytes("hello"), 0x00},
      {"SHORT", {0x00, 0x05}, 0x00},
      {"EMPTYHEX", bytes("0x"), 0x00},
      {"VOLBIT", bytes("0x8"), 0x00},  // volume label: not a file attribute
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(make_file(c.name));
    set_raw(c.name, c.value);
    EXPECT_EQ(fs_get_attr(c.name), c.expected) << c.name;
  }
  // Directories: 0x10 from the host type, other bits from the attribute.
  ASSERT_TRUE(make_dir("HDIR"));
  set_raw("HDIR", binary_record(3, 0x12, "0x12"));
  EXPECT_EQ(fs_get_attr("HDIR"), 0x12);
  ASSERT_TRUE(make_dir("PLAIN"));
  EXPECT_EQ(fs_get_attr("PLAIN"), 0x10);
  ASSERT_TRUE(make_file("PLAINF"));
  EXPECT_EQ(fs_get_attr("PLAINF"), 0x00);
  EXPECT_EQ(fs_get_attr("\\"), 0x10);
}

TEST(DosAttrParse, CutOrDamagedRecordsNeverReadPastTheValue) {
  // Every prefix of each record form, copied to a buffer of exactly that
  // size, so that a read past the end shows under the address sanitizer.
  std::vector<std::vector<uint8_t>> forms = {binary_record(3, 0x26, "0x26"),
                                             binary_record(5, 0x6, ""),
                                             binary_record(1, 0x20, "0x20"), bytes("0x27")};
  for (const auto &form : forms) {
    for (size_t n = 0; n <= form.size(); ++n) {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
      std::memcpy(copy.get(), form.data(), n);
      int v = dos::attr_parse(copy.get(), n);
      EXPECT_GE(v, -1) << n;
      EXPECT_LE(v, 0xFFFF) << n;
    }
  }
  // Long hex text does not overflow.
  std::vector<uint8_t> long_hex = bytes("0x" + std::string(40, 'f'));
  EXPECT_EQ(dos::attr_parse(long_hex.data(), long_hex.size()), -1);
}

TEST_F(DosAttr, WritesTheTextFormAndKeepsModeInStep) {
  ASSERT_TRUE(make_file("F.TXT", "x"));
  ASSERT_TRUE(make_dir("D"));
  struct Step {
    const char *path;
    int set;
    const char *stored;
    int read_back;
  } steps[] =
      {
          {"F.TXT", 0x22, "0x22", 0x22}, {"F.TXT", 0x21, "0x21", 0x21},
          {"F.TXT", 0x00, "0x0", 0x00},  {"F.TXT", 0x07, "0x7", 0x07},
          {"F.TXT", 0x10, "0x0", 0x00},  // a file does not become a directory
          {"D", 0x02, "0x12", 0x12},     // 0x10 is stored for directories
          {"D", 0x00, "0x10", 0x10},
      };
  for (const Step &s : steps) {
    ASSERT_EQ(fs_set_attr(s.path, s.set), 0) << s.path << " " << s.set;
    EXPECT_EQ(get_raw(s.path == std::string("D") ? "D" : "F.TXT"), s.stored) << s.set;
    EXPECT_EQ(fs_get_attr(s.path), s.read_back) << s.set;
  }
  // Read-only clears every write bit; clearing it gives the owner write back.
  ASSERT_EQ(::chmod(host("F.TXT").c_str(), 0664), 0);
  ASSERT_EQ(fs_set_attr("F.TXT", FS_ATTR_READ_ONLY), 0);
  EXPECT_EQ(mode("F.TXT"), 0444u);
  ASSERT_EQ(fs_set_attr("F.TXT", 0), 0);
  EXPECT_EQ(mode("F.TXT") & S_IWUSR, static_cast<mode_t>(S_IWUSR));
  // The owner-write bit alone makes a file read-only.
  ASSERT_EQ(::removexattr(host("F.TXT").c_str(), "user.DOSATTRIB"), 0);
  ASSERT_EQ(::chmod(host("F.TXT").c_str(), 0444), 0);
  EXPECT_EQ(fs_get_attr("F.TXT"), FS_ATTR_READ_ONLY);

  EXPECT_EQ(fs_set_attr("NONE", 0), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  EXPECT_EQ(fs_get_attr("NODIR\\X"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
}

TEST_F(DosAttr, ReadOnlyFileIsNotDeletedUntilCleared) {
  for (const char *how : {"mode", "xattr"}) {
    ASSERT_TRUE(make_file("RO.DAT", "keep"));
    if (how == std::string("mode")) {
      ASSERT_EQ(::chmod(host("RO.DAT").c_str(), 0444), 0);
    } else {
      set_raw("RO.DAT", bytes("0x21"));
    }
    EXPECT_EQ(fs_delete("RO.DAT"), -1) << how;
    EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
    EXPECT_EQ(fs_open("RO.DAT", FS_OPEN_READ_WRITE), -1) << how;
    EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
    EXPECT_EQ(fs_create("RO.DAT", 0), -1) << how;
    EXPECT_EQ(read_file("RO.DAT"), "keep");
    int h = fs_open("RO.DAT", FS_OPEN_READ);
    EXPECT_GE(h, 5);
    fs_close(h);
    ASSERT_EQ(fs_set_attr("RO.DAT", 0), 0);
    EXPECT_EQ(fs_delete("RO.DAT"), 0) << how;
    EXPECT_FALSE(exists("RO.DAT"));
  }
  ASSERT_TRUE(make_dir("D"));
  EXPECT_EQ(fs_delete("D"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  EXPECT_TRUE(exists("D"));
}

std::vector<uint8_t> raw_bytes(const std::string &s) {
  return {s.begin(), s.end()};
}

TEST_F(DosAttr, ChangesKeepEveryFieldOfABinaryRecord) {
  // What a real Samba 4.17 wrote for a file created by a client (version 5:
  // attribute and creation time valid), and older forms with their text.
  const std::vector<uint8_t> samba_v5 = {0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00,
                                         0x11, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                                         0xd3, 0xa0, 0x46, 0xa4, 0x24, 0x94, 0xdd, 0x01};
  std::vector<uint8_t> v5_ro = samba_v5;
  v5_ro[12] = 0x21;  // the same record after "setmode +r": only the attribute changed
  struct Case {
    const char *name;
    std::vector<uint8_t> before;
    int set;
    std::vector<uint8_t> after;
  } cases[] = {
      {"V5", samba_v5, 0x21, v5_ro},
      {"V5BACK", v5_ro, 0x20, samba_v5},
      // Version 3: its text holds the attribute too; a shorter text moves
      // the record's padding, every field after it stays.
      {"V3", binary_record(3, 0x20, "0x20"), 0x23, binary_record(3, 0x23, "0x23")},
      {"V3SHORT", binary_record(3, 0x20, "0x20"), 0x01, binary_record(3, 0x01, "0x1")},
      {"V1", binary_record(1, 0x20, "0x20"), 0x22, binary_record(1, 0x22, "0x22")},
      {"TEXT", raw_bytes("0x20"), 0x21, raw_bytes("0x21")},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(make_file(c.name));
    set_raw(c.name, c.before);
    ASSERT_EQ(fs_set_attr(c.name, c.set), 0) << c.name;
    EXPECT_EQ(raw_bytes(get_raw(c.name)), c.after) << c.name;
    EXPECT_EQ(fs_get_attr(c.name), c.set) << c.name;
  }
  // A record whose attribute was not marked valid gets the mark.
  ASSERT_TRUE(make_file("V5NOATTR"));
  std::vector<uint8_t> v5_time_only = samba_v5;
  v5_time_only[8] = 0x10;
  set_raw("V5NOATTR", v5_time_only);
  ASSERT_EQ(fs_set_attr("V5NOATTR", 0x02), 0);
  std::vector<uint8_t> got = raw_bytes(get_raw("V5NOATTR"));
  ASSERT_EQ(got.size(), samba_v5.size());
  EXPECT_EQ(got[8], 0x11);
  EXPECT_EQ(got[12], 0x02);
  EXPECT_TRUE(std::equal(got.begin() + 16, got.end(), samba_v5.begin() + 16));  // creation time
  // No record at all: the text form.
  ASSERT_TRUE(make_file("NONE"));
  ASSERT_EQ(fs_set_attr("NONE", 0x04), 0);
  EXPECT_EQ(get_raw("NONE"), "0x4");
}

TEST_F(DosAttr, ReadOnlyFromTheRecordWhenThereIsOne) {
  // As Samba reads it by default: the record decides, the mode only where
  // there is no record.
  ASSERT_TRUE(make_file("MODEONLY"));
  ASSERT_EQ(::chmod(host("MODEONLY").c_str(), 0444), 0);
  EXPECT_EQ(fs_get_attr("MODEONLY"), FS_ATTR_READ_ONLY);
  ASSERT_TRUE(make_file("ARCHONLY"));
  set_raw("ARCHONLY", bytes("0x20"));
  ASSERT_EQ(::chmod(host("ARCHONLY").c_str(), 0444), 0);
  EXPECT_EQ(fs_get_attr("ARCHONLY"), FS_ATTR_ARCHIVE);
  ASSERT_TRUE(make_file("RECRO"));
  set_raw("RECRO", binary_record(5, 0x21, ""));
  EXPECT_EQ(fs_get_attr("RECRO"), 0x21);
  EXPECT_EQ(fs_delete("RECRO"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  // Made read-only here (both kept), then cleared by a client in the record
  // alone: writable again for DOS.
  ASSERT_TRUE(make_file("CLEARED"));
  ASSERT_EQ(fs_set_attr("CLEARED", FS_ATTR_READ_ONLY), 0);
  EXPECT_EQ(mode("CLEARED") & 0222, 0u);
  EXPECT_EQ(get_raw("CLEARED"), "0x1");
  set_raw("CLEARED", bytes("0x0"));
  EXPECT_EQ(fs_get_attr("CLEARED"), 0);
  ASSERT_EQ(fs_set_attr("CLEARED", 0), 0);
  EXPECT_NE(mode("CLEARED") & S_IWUSR, 0u);
}

TEST_F(DosAttr, WritingGivesTheArchiveBit) {
  ASSERT_TRUE(make_file("PLAIN.TXT", "abc"));
  ASSERT_TRUE(make_file("REC.TXT", "abc"));
  std::vector<uint8_t> rec = binary_record(5, 0x02, "");
  set_raw("REC.TXT", rec);
  ASSERT_TRUE(make_file("READ.TXT", "abc"));
  int h = fs_open("READ.TXT", FS_OPEN_READ_WRITE);  // opened for writing, never written
  ASSERT_GE(h, 5);
  char buf[4];
  EXPECT_EQ(fs_read(h, buf, 3), 3);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("READ.TXT"), 0);
  for (const char *name : {"PLAIN.TXT", "REC.TXT"}) {
    h = fs_open(name, FS_OPEN_WRITE);
    ASSERT_GE(h, 5);
    EXPECT_EQ(fs_write(h, "x", 1), 1);
    EXPECT_EQ(fs_write(h, "y", 1), 1);
    fs_close(h);
  }
  EXPECT_EQ(get_raw("PLAIN.TXT"), "0x20");
  EXPECT_EQ(fs_get_attr("PLAIN.TXT"), FS_ATTR_ARCHIVE);
  EXPECT_EQ(fs_get_attr("REC.TXT"), FS_ATTR_HIDDEN | FS_ATTR_ARCHIVE);
  std::vector<uint8_t> got = raw_bytes(get_raw("REC.TXT"));
  ASSERT_EQ(got.size(), rec.size());
  EXPECT_TRUE(std::equal(got.begin() + 16, got.end(), rec.begin() + 16));  // creation time kept
  // A size set by a write of 0 bytes is a change too.
  ASSERT_TRUE(make_file("CUT.TXT", "abcdef"));
  h = fs_open("CUT.TXT", FS_OPEN_WRITE);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_seek(h, 2, FS_SEEK_SET), 2);
  EXPECT_EQ(fs_write(h, "", 0), 0);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("CUT.TXT"), FS_ATTR_ARCHIVE);
}

TEST_F(DosAttr, CreateStoresTheGivenAttributes) {
  // As on DOS, every file created gets the archive bit beside the given ones.
  int h = fs_create("HID.DBE", FS_ATTR_HIDDEN);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("HID.DBE"), FS_ATTR_HIDDEN | FS_ATTR_ARCHIVE);
  EXPECT_EQ(get_raw("HID.DBE"), "0x22");
  h = fs_create("PLAIN.DAT", 0);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_EQ(get_raw("PLAIN.DAT"), "0x20");
  EXPECT_EQ(fs_get_attr("PLAIN.DAT"), FS_ATTR_ARCHIVE);
  // Re-creating replaces the attributes and empties the file.
  ASSERT_EQ(fs_write(h = fs_open("HID.DBE", FS_OPEN_WRITE), "abc", 3), 3);
  fs_close(h);
  h = fs_create("hid.dbe", 0);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("HID.DBE"), FS_ATTR_ARCHIVE);
  EXPECT_EQ(read_file("HID.DBE"), "");
  // A read-only create still gives a writable handle.
  h = fs_create("RO.NEW", FS_ATTR_READ_ONLY);
  ASSERT_GE(h, 5);
  EXPECT_EQ(fs_write(h, "data", 4), 4);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("RO.NEW"), FS_ATTR_READ_ONLY | FS_ATTR_ARCHIVE);
  EXPECT_EQ(read_file("RO.NEW"), "data");
}

}  // namespace
