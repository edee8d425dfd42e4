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

TEST_F(DosAttr, CreateStoresTheGivenAttributes) {
  int h = fs_create("HID.DBE", FS_ATTR_HIDDEN);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("HID.DBE"), FS_ATTR_HIDDEN);
  EXPECT_EQ(get_raw("HID.DBE"), "0x2");
  h = fs_create("PLAIN.DAT", 0);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_EQ(get_raw("PLAIN.DAT"), "<none>");
  EXPECT_EQ(fs_get_attr("PLAIN.DAT"), 0);
  // Re-creating replaces the attributes and empties the file.
  ASSERT_EQ(fs_write(h = fs_open("HID.DBE", FS_OPEN_WRITE), "abc", 3), 3);
  fs_close(h);
  h = fs_create("hid.dbe", 0);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("HID.DBE"), 0);
  EXPECT_EQ(read_file("HID.DBE"), "");
  // A read-only create still gives a writable handle.
  h = fs_create("RO.NEW", FS_ATTR_READ_ONLY);
  ASSERT_GE(h, 5);
  EXPECT_EQ(fs_write(h, "data", 4), 4);
  fs_close(h);
  EXPECT_EQ(fs_get_attr("RO.NEW"), FS_ATTR_READ_ONLY);
  EXPECT_EQ(read_file("RO.NEW"), "data");
}

}  // namespace
