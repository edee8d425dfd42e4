// The published-volume rule, on the list that run control fills.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "update/update.h"

namespace {

// The published list is global, so it is emptied before and after each test to keep entries from
// reaching the next one.
class Published : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_published, 0, sizeof g_published);
    g_published_count = 0;
  }
  void TearDown() override { SetUp(); }
  static void add(const char *name, char letter, const char *path) {
    PublishedVolume &v = g_published[g_published_count++];
    // strncpy pads a short name with NULs but adds none when the name fills the field, so readers
    // must stop at the field's width.
    std::strncpy(v.volume_name, name, sizeof v.volume_name);
    v.drive_letter = letter;
    v.colon = ':';
    std::strncpy(v.volume_path, path, sizeof v.volume_path);
  }
  // The volume name, or "" when the directory is not published.
  static std::string check(int drive, const char *path) {
    char p[128];
    std::snprintf(p, sizeof p, "%s", path);
    char volume[UPD_VOLUME_NAME_SIZE];
    // The buffer starts without any NUL, so a name that upd_is_published left unterminated would
    // show up as extra characters.
    std::memset(volume, 'x', sizeof volume);
    return upd_is_published(drive, p, volume) ? std::string(volume) : std::string();
  }
};

// Drives count from 0 for A, so 2 is C and 3 is D. Letter and path match in either case, a closing
// backslash in the list changes nothing, and a match must end at a whole component: \DOCS covers
// \docs\letters but not \DOCS2.
TEST_F(Published, VolumeCoversItsDirectoryAndEverythingBelow) {
  add("Docs", 'c', "\\docs");
  add("Whole D", 'D', "\\");
  add("Art", 'C', "\\ART\\");
  struct Case {
    int drive;
    const char *path;
    const char *volume;
  } cases[] = {
      {2, "\\DOCS", "Docs"},        {2, "\\docs\\letters", "Docs"}, {2, "\\DOCS2", ""},
      {2, "\\DOC", ""},             {2, "\\", ""},                  {3, "\\", "Whole D"},
      {3, "\\ANY\\WHERE", "Whole D"}, {0, "\\DOCS", ""},            {2, "\\ART", "Art"},
      {2, "\\ART\\X", "Art"},       {2, "\\ARTS", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(check(c.drive, c.path), c.volume) << c.drive << c.path;
}

TEST_F(Published, EmptyListPublishesNothing) { EXPECT_EQ(check(2, "\\"), ""); }

// Fields that fill their whole width (no NUL) and a count above the list's
// size are read within the list.
TEST_F(Published, UnterminatedFieldsAndLargeCountStayInBounds) {
  PublishedVolume &v = g_published[0];
  std::memset(v.volume_name, 'N', sizeof v.volume_name);
  v.drive_letter = 'C';
  v.colon = ':';
  std::memset(v.volume_path, 'P', sizeof v.volume_path);
  v.volume_path[0] = '\\';
  g_published_count = 30000;
  // One backslash and size - 1 letters equal the unterminated path field exactly, so this
  // directory is the published one itself.
  std::string deep = "\\" + std::string(sizeof v.volume_path - 1, 'P');
  EXPECT_EQ(check(2, deep.c_str()), std::string(sizeof v.volume_name, 'N'));
  // A directory whose name is only the beginning of the published path is not covered.
  EXPECT_EQ(check(2, "\\P"), "");
}

// The longest accepted name here is 12345678.123 with 12 characters; 13 digits are refused, as are
// wildcards, blanks, dot entries and anything with a drive or separator.
TEST(PlainName, OnlyNamesOfTheCurrentDirectory) {
  struct Case {
    const char *name;
    int plain;
  } cases[] = {
      {"README.TXT", 1}, {"R-DESKT0", 1}, {"A", 1},       {"12345678.123", 1}, {"", 0},
      {".", 0},          {"..", 0},       {"..\\X", 0},   {"C:\\X", 0},        {"C:X", 0},
      {"A\\B", 0},       {"A/B", 0},      {"*.*", 0},     {"?", 0},            {"1234567890123", 0},
      {"A B", 0},        {"\\", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(upd_is_plain_name(c.name), c.plain) << c.name;
  EXPECT_EQ(upd_is_plain_name(nullptr), 0);
}

}  // namespace
