// The one rule for names read from files, at each of its levels, and the
// character table and upper-caser every subsystem shares. Each row is one
// name through all three levels; the callers' own wrappers (the update's
// plain names, the drive table's components, the status file's packed names)
// must give what their level gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalog/catalog.h"
#include "dos/names.h"
#include "update/update.h"
#include "xdir/xdir.h"

namespace {

struct NameCase {
  std::string name;
  bool in_directory;  // FS_NAME_IN_DIRECTORY
  bool plain;         // FS_NAME_PLAIN
  bool dos;           // FS_NAME_DOS
};

const NameCase kCases[] = {
    // Ordinary DOS names, either case.
    {"README.TXT", true, true, true},
    {"readme.txt", true, true, true},
    {"A", true, true, true},
    {"12345678.123", true, true, true},
    {"R-DESKT0", true, true, true},
    {"~$#%&'().@^_`", true, false, false},  // 13 bytes
    {"~$#%&'().@^_", true, true, true},
    {"~$#%&'()@.^_", true, true, false},  // 9 before the dot
    {"X{}.`", true, true, true},
    // Never a name of this directory.
    {"", false, false, false},
    {".", false, false, false},
    {"..", false, false, false},
    {"..\\X", false, false, false},
    {"C:\\X", false, false, false},
    {"C:X", false, false, false},
    {"A\\B", false, false, false},
    {"A/B", false, false, false},
    {"\\", false, false, false},
    {"/", false, false, false},
    {":", false, false, false},
    // Inside the directory, but not to be searched for or deleted.
    {"*.*", true, false, false},
    {"?", true, false, false},
    {"A B", true, false, false},
    {" ", true, false, false},
    {"A\tB", true, false, false},
    {std::string("A\x01"), true, false, false},
    {"1234567890123", true, false, false},
    {"Letter to Mom", true, false, false},
    // Plain, but no DOS name: the characters, the shape, the devices.
    {"A+B", true, true, false},
    {"A,B", true, true, false},
    {"A\"B", true, true, false},
    {"A[1]", true, true, false},
    {std::string("A\x7f"), true, true, false},
    {std::string("\xe9t\xe9"), true, true, false},
    {"...", true, true, false},
    {".A", true, true, false},
    {"A.", true, true, false},
    {"A.B.C", true, true, false},
    {"ABCDEFGHI", true, true, false},
    {"A.BCDE", true, true, false},
    {"CON", true, true, false},
    {"con.txt", true, true, false},
    {"Nul", true, true, false},
    {"COM4.A", true, true, false},
    {"LPT3", true, true, false},
    // Near devices are names.
    {"CONS", true, true, true},
    {"COM5", true, true, true},
    {"LPT4", true, true, true},
    {"CO", true, true, true},
    {"XCON", true, true, true},
};

TEST(NameRules, EveryLevelOfTheRule) {
  for (const NameCase &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(fs_name_safe(c.name, FS_NAME_IN_DIRECTORY), c.in_directory);
    EXPECT_EQ(fs_name_safe(c.name, FS_NAME_PLAIN), c.plain);
    EXPECT_EQ(fs_name_safe(c.name, FS_NAME_DOS), c.dos);
    // Each level takes everything of the one above it.
    EXPECT_TRUE(!c.plain || c.in_directory);
    EXPECT_TRUE(!c.dos || c.plain);
    EXPECT_EQ(upd_is_plain_name(c.name.c_str()), c.plain ? 1 : 0);
  }
  EXPECT_EQ(upd_is_plain_name(nullptr), 0);
  // A name read with its length may hold a NUL: only the separators count there.
  EXPECT_TRUE(fs_name_safe(std::string_view("A\0B", 3), FS_NAME_IN_DIRECTORY));
  EXPECT_FALSE(fs_name_safe(std::string_view("A\0B", 3), FS_NAME_PLAIN));
}

// The status file's packed names: valid exactly when the unpacked name is a
// DOS name and the packed form is blank-padded without gaps.
TEST(NameRules, PackedNamesFollowTheDosLevel) {
  for (const NameCase &c : kCases) {
    if (c.name.size() > 12 || c.name.find('\0') != std::string::npos) continue;
    SCOPED_TRACE(testing::PrintToString(c.name));
    char packed[11];
    xd_pack_name(c.name.c_str(), packed);
    char back[XD_SHORT_NAME_SIZE] = {};
    xd_unpack_name(packed, back);
    // Only names that pack without loss say anything about the name itself.
    if (back != c.name) continue;
    EXPECT_EQ(xd_packed_name_valid(packed), c.dos ? 1 : 0);
  }
}

TEST(NameRules, CharacterTableAndUpperCase) {
  int name_chars = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    EXPECT_EQ(fs_char_is(c, FS_CH_LETTER), letter) << b;
    EXPECT_EQ(fs_char_is(c, FS_CH_DIGIT), b >= '0' && b <= '9') << b;
    EXPECT_EQ(fs_char_is(c, FS_CH_CONTROL), b <= 0x20) << b;
    EXPECT_EQ(fs_char_is(c, FS_CH_SEPARATOR), b == '\\' || b == '/' || b == ':') << b;
    EXPECT_EQ(fs_char_is(c, FS_CH_WILDCARD), b == '*' || b == '?') << b;
    if (fs_char_is(c, FS_CH_NAME)) ++name_chars;
    EXPECT_EQ(fs_upper(c), b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c) << b;
    EXPECT_EQ(fs_upper(static_cast<uint8_t>(b)), static_cast<uint8_t>(fs_upper(c))) << b;
  }
  EXPECT_EQ(name_chars, 26 * 2 + 10 + 16);
  char text[] = "abc:Z\xe9z";
  fs_upper_in_place(text, 3);
  EXPECT_STREQ(text, "ABC:Z\xe9z");
  fs_upper_in_place(text, sizeof text);
  EXPECT_STREQ(text, "ABC:Z\xe9Z");
}

}  // namespace
