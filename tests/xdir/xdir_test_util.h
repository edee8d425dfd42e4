#pragma once
// Test support for the xdir tests: a temporary share mapped as C:, a builder
// of status-file bytes that does not use the library under test, and host
// helpers for DOS stamps and attributes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/app.h"
#include "dos/dos.h"
#include "support/app_run.h"
#include "xdir/xdir.h"

// Entries are written with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace xdt {

inline std::string le16(uint16_t v) {
  return std::string{char(v & 0xFF), char(v >> 8)};
}
inline std::string le32(uint32_t v) {
  return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}
inline uint16_t get16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
inline uint32_t get32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// 11-byte packed form of a dotted DOS name, written here independently.
inline std::string packed(const std::string &dotted) {
  std::string out(11, ' ');
  const size_t dot = dotted.find('.');
  const std::string base = dotted.substr(0, dot).substr(0, 8);
  const std::string ext = dot == std::string::npos ? "" : dotted.substr(dot + 1).substr(0, 3);
  out.replace(0, base.size(), base);
  out.replace(8, ext.size(), ext);
  return out;
}

// Status-file bytes built by hand, laid out as the format says.
struct XdirImage {
  struct Block {
    uint16_t used_count = 0, names_used = 0;
    std::string shorts = std::string(16 * 14, '\0');
    std::string longs = std::string(16 * 38, '\0');
    std::string names = std::string(512, '\0');
  };
  uint16_t version = 0x1010;
  uint16_t block_count = 1;
  uint16_t entry_count = 0, folder_count = 0, file_count = 0, rsrc_count = 0;
  int32_t create_date = 1000, modify_date = 2000;
  std::vector<Block> blocks = std::vector<Block>(1);

  struct Entry {
    uint8_t kind = 2;
    std::string dos_name;  // dotted; packed here
    std::string lname;     // "" = no long name
    uint8_t attributes = 0;
    std::string finder = "TEXTQRNC";  // up to 16 bytes
    uint32_t data_length = 0, rsrc_length = 0;
    uint32_t file_number = 0;
    int32_t create_date = 111, modify_date = 222;
    bool raw = false;  // dos_name is already the 11 packed bytes
  };

  // Puts an entry into slot `slot` of block `block` (from 1), storing its
  // long name at the end of the block's used name bytes, and counts it.
  void put(int block, int slot, const Entry &e) {
    while (static_cast<int>(blocks.size()) < block) blocks.emplace_back();
    if (block_count < block) block_count = static_cast<uint16_t>(block);
    Block &b = blocks[block - 1];
    std::string s(14, '\0');
    s[0] = char(e.kind);
    s.replace(1, 11, (e.raw ? e.dos_name : packed(e.dos_name)).substr(0, 11));
    if (!e.lname.empty()) {
      const uint16_t offset = static_cast<uint16_t>(b.names_used + 1);
      b.names[b.names_used] = char(e.lname.size() + 1);
      b.names.replace(offset, e.lname.size(), e.lname);
      b.names[offset + e.lname.size()] = 0;
      b.names_used = static_cast<uint16_t>(b.names_used + e.lname.size() + 2);
      s.replace(12, 2, le16(offset));
    }
    b.shorts.replace(14 * slot, 14, s);
    std::string l(38, '\0');
    l[0] = char(e.kind);
    l[1] = char(e.attributes);
    l.replace(2, 4, le32(uint32_t(e.create_date)));
    l.replace(6, 4, le32(uint32_t(e.modify_date)));
    l.replace(10, 4, le32(e.file_number));
    l.replace(14, e.finder.size(), e.finder);
    l.replace(30, 4, le32(e.data_length));
    l.replace(34, 4, le32(e.rsrc_length));
    b.longs.replace(38 * slot, 38, l);
    ++b.used_count;
    ++entry_count;
    if (e.kind == 1) ++folder_count;
    if (e.kind == 2) ++file_count;
    if (e.kind == 4) ++rsrc_count;
  }

  std::string bytes() const {
    std::string out = le16(version) + le16(block_count) + le16(entry_count) + le16(folder_count) +
                      le16(file_count) + le16(rsrc_count) + std::string(8, '\0') +
                      le32(uint32_t(create_date)) + le32(uint32_t(modify_date)) +
                      std::string(28, '\0');
    for (const Block &b : blocks)
      out += le16(b.used_count) + le16(b.names_used) + b.shorts + b.longs + b.names;
    return out;
  }
};

// A DOS packed date and time.
constexpr uint16_t dos_date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t dos_time(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// Gives a host file the modification time of a local DOS stamp.
inline bool set_host_stamp(const std::string &path, uint16_t date, uint16_t time) {
  std::tm tm{};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  const struct timespec ts[2] = {{t, 0}, {t, 0}};
  return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

// Whether the host directory keeps DOS attributes (extended attributes).
inline bool host_keeps_attributes(const std::string &dir) {
  const std::string probe = dir + "/XATTRPRB";
  app_write_file(probe, "");
  const bool ok = setxattr(probe.c_str(), "user.DOSATTRIB", "0x2", 3, 0) == 0;
  std::remove(probe.c_str());
  return ok;
}

// Sets DOS attributes of a host file the way the DOS layer keeps them.
inline bool set_host_attr(const std::string &path, int attributes) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "0x%x", attributes);
  return setxattr(path.c_str(), "user.DOSATTRIB", text, static_cast<size_t>(n), 0) == 0;
}

// A fresh host directory mapped as C:, current at its root, with the xdir
// tables and the run options cleared.
class Share : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    fs_reset();
    ASSERT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
    ASSERT_EQ(fs_start_at(2, ""), 0);
    xd_init_tables();
    g_options = RunOptions{};
  }
  void TearDown() override {
    for (auto &f : xd_files)
      if (f.state) xd_release(&f);
    fs_reset();
  }
  std::string host(const std::string &relative) const { return tmp_.sub(relative); }
  void write(const std::string &relative, const std::string &bytes) const {
    ASSERT_TRUE(app_write_file(host(relative), bytes));
  }
  std::string read(const std::string &relative) const {
    auto r = app_read_file(host(relative));
    return r ? *r : std::string();
  }
  bool exists(const std::string &relative) const { return app_path_exists(host(relative)); }

  AppTempDir tmp_;
};

}  // namespace xdt
