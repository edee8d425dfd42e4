// The check of catalog entries answers from the directory the walk holds:
// every name must get the answer the literal search of the same moment
// gives (found or not, the error, and the record), whatever attributes the
// entry has, and a name a deletion touched is looked at again.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/run.h"
#include "dos/dos.h"
#include "support/dos_fixture.h"
#include "update/update.h"

namespace {

class HeldDirectory : public DosShareTest {
 protected:
  void SetUp() override {
    DosShareTest::SetUp();
    g_options = RunOptions{};
  }
  void TearDown() override {
    upd_release_directory();
    g_options = RunOptions{};
    DosShareTest::TearDown();
  }
  bool set_dosattrib(const std::string &rel, const char *value) {
    return ::setxattr(host(rel).c_str(), "user.DOSATTRIB", value, std::strlen(value), 0) == 0;
  }
  // upd_find_file's answer: "error N", or the record's fields.
  static std::string answer(const char *name) {
    FindRecord rec;
    std::memset(&rec, 0xEE, sizeof rec);
    fs_last_error = 0;
    if (upd_find_file(name, &rec) != 0) return "error " + std::to_string(fs_last_error);
    char text[96];
    std::snprintf(text, sizeof text, "%s attr %02x size %u date %04x time %04x", rec.name, rec.attr,
                  static_cast<unsigned>(rec.size), static_cast<unsigned>(rec.date), static_cast<unsigned>(rec.time));
    return text;
  }
};

TEST_F(HeldDirectory, AnswersAsTheLiteralSearchDoes) {
  ASSERT_TRUE(make_dir("D"));
  ASSERT_TRUE(make_file("D/PLAIN.TXT", "abc"));
  ASSERT_TRUE(make_file("D/HID.TXT", "hidden"));
  ASSERT_TRUE(make_file("D/SYS.TXT", "s"));
  ASSERT_TRUE(make_file("D/RO.TXT", "read only"));
  ASSERT_EQ(::chmod(host("D/RO.TXT").c_str(), 0444), 0);
  ASSERT_TRUE(make_file("D/twin.txt", "lower"));
  ASSERT_TRUE(make_file("D/TWIN.TXT", "upper!"));
  ASSERT_TRUE(make_dir("D/SUB"));
  ASSERT_TRUE(make_dir("D/HIDDIR"));
  const bool xattrs = set_dosattrib("D/HID.TXT", "0x2");
  if (xattrs) {
    ASSERT_TRUE(set_dosattrib("D/SYS.TXT", "0x24"));
    ASSERT_TRUE(set_dosattrib("D/HIDDIR", "0x12"));
  }
  ASSERT_EQ(fs_chdir("D"), 0);
  const char *names[] = {"PLAIN.TXT", "plain.txt", "HID.TXT", "SYS.TXT", "RO.TXT",  "TWIN.TXT", "twin.txt",
                         "SUB",       "hiddir",    "NONE.TXT", "NONE",   "BAD+NAME", "FORKDIR.DBE"};
  std::string literal[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) literal[i] = answer(names[i]);
  EXPECT_EQ(literal[2].substr(0, 19), xattrs ? "HID.TXT attr 02 siz" : "HID.TXT attr 00 siz");
  EXPECT_EQ(literal[11], "error 3");

  upd_hold_directory();
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(answer(names[i]), literal[i]) << names[i];

  // A deletion made while the directory is held: the name is gone, and a
  // twin that the deleted file hid shows, as a literal search finds them.
  ASSERT_EQ(upd_delete_file("PLAIN.TXT"), 0);
  EXPECT_EQ(answer("PLAIN.TXT"), "error 2");
  ASSERT_EQ(upd_delete_file("TWIN.TXT"), 0);
  EXPECT_EQ(answer("TWIN.TXT").substr(0, 24), "TWIN.TXT attr 00 size 5 ");
  upd_release_directory();
  EXPECT_EQ(answer("TWIN.TXT").substr(0, 24), "TWIN.TXT attr 00 size 5 ");
}

}  // namespace
