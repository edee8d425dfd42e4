// The DOS view of a share with --names samba: long host names are reached
// under their mangled names by every operation, and the plain view is as
// it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "support/dos_fixture.h"

namespace {

class DosSambaNames : public DosShareTest {
 protected:
  void SetUp() override {
    DosShareTest::SetUp();
    ASSERT_EQ(fs_set_names(1, 1), 0);
  }
  void TearDown() override {
    fs_set_dta(nullptr);
    DosShareTest::TearDown();
  }
  std::string list(const char *pattern, int mask = 0x17) {
    FindRecord rec{};
    fs_set_dta(&rec);
    std::string out;
    for (int r = fs_find_first(pattern, mask); r == 0; r = fs_find_next(&rec)) {
      if (!out.empty()) out += ' ';
      out += rec.name;
    }
    fs_set_dta(nullptr);
    return out;
  }
  std::string content(const char *dos) {
    int h = fs_open(dos, FS_OPEN_READ);
    if (h < 0) return "<error " + std::to_string(fs_last_error) + ">";
    char buf[64] = {};
    int n = fs_read(h, buf, sizeof buf - 1);
    fs_close(h);
    return n < 0 ? "<read error>" : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(DosSambaNames, EveryOperationReachesTheLongName) {
  ASSERT_TRUE(make_file("Budget 2024.xls", "budget"));
  ASSERT_TRUE(make_file("R-BUDGET", "fork"));
  ASSERT_TRUE(make_file(".hidden file", "dot"));
  ASSERT_TRUE(make_file("con.txt", "device"));
  ASSERT_TRUE(make_dir("Project Files"));  // PZ8LWD~D
  ASSERT_TRUE(make_file("Project Files/meeting notes.txt", "notes"));
  EXPECT_EQ(list("*.*"), "B2B0DU~E.XLS PZ8LWD~D R-BUDGET");
  EXPECT_EQ(list("B2B0DU~E.XLS"), "B2B0DU~E.XLS");
  EXPECT_EQ(list("b2b0du~e.xls"), "B2B0DU~E.XLS");
  EXPECT_EQ(list("B*.X?S"), "B2B0DU~E.XLS");
  EXPECT_EQ(content("B2B0DU~E.XLS"), "budget");
  EXPECT_GE(fs_get_attr("B2B0DU~E.XLS"), 0);

  ASSERT_EQ(fs_chdir("PZ8LWD~D"), 0);
  char cwd[64];
  ASSERT_EQ(fs_get_cwd(0, cwd), 0);
  EXPECT_STREQ(cwd, "PZ8LWD~D");
  EXPECT_EQ(list("*.*"), ". .. MTI6JD~Z.TXT");
  EXPECT_EQ(content("\\PZ8LWD~D\\MTI6JD~Z.TXT"), "notes");
  // A file written under the mangled name is the long one.
  int h = fs_open("MTI6JD~Z.TXT", FS_OPEN_READ_WRITE);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_write(h, "NOTES", 5), 5);
  ASSERT_EQ(fs_close(h), 0);
  EXPECT_EQ(read_file("Project Files/meeting notes.txt"), "NOTES");
  ASSERT_EQ(fs_delete("MTI6JD~Z.TXT"), 0);
  EXPECT_FALSE(exists("Project Files/meeting notes.txt"));
  ASSERT_EQ(fs_chdir("\\"), 0);

  ASSERT_EQ(fs_delete("B2B0DU~E.XLS"), 0);
  EXPECT_FALSE(exists("Budget 2024.xls"));
  EXPECT_EQ(list("B2B0DU~E.XLS"), "");
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  EXPECT_TRUE(exists(".hidden file"));
  EXPECT_TRUE(exists("con.txt"));
}

TEST_F(DosSambaNames, AShortNameWinsOverTheLongNamesMangledToIt) {
  // As on a Samba server: the entry that has the name itself is the one
  // every operation reaches; the long names that mangle to it are shadowed.
  ASSERT_TRUE(make_file("Long Name.txt", "long"));
  ASSERT_TRUE(make_file("LONG NAME.TXT", "LONG"));
  EXPECT_EQ(list("*.*"), "L21X7S~0.TXT");
  EXPECT_EQ(content("L21X7S~0.TXT"), "LONG");  // of equals, the first by bytes
  ASSERT_TRUE(make_file("l21x7s~0.txt", "short"));
  EXPECT_EQ(list("*.*"), "L21X7S~0.TXT");
  EXPECT_EQ(content("L21X7S~0.TXT"), "short");
  ASSERT_EQ(fs_delete("L21X7S~0.TXT"), 0);
  EXPECT_FALSE(exists("l21x7s~0.txt"));
  EXPECT_TRUE(exists("Long Name.txt"));
  EXPECT_TRUE(exists("LONG NAME.TXT"));
  EXPECT_EQ(content("L21X7S~0.TXT"), "LONG");
}

TEST_F(DosSambaNames, CreatingUnderAMangledNameWritesTheLongFile) {
  ASSERT_TRUE(make_file("Budget 2024.xls", "old"));
  int h = fs_create("B2B0DU~E.XLS", 0);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_write(h, "new", 3), 3);
  ASSERT_EQ(fs_close(h), 0);
  EXPECT_EQ(read_file("Budget 2024.xls"), "new");
  EXPECT_FALSE(exists("B2B0DU~E.XLS"));
  // A new name is created as it is.
  h = fs_create("ABCDEF~1.TXT", 0);
  ASSERT_GE(h, 5);
  fs_close(h);
  EXPECT_TRUE(exists("ABCDEF~1.TXT"));
}

TEST_F(DosSambaNames, PrefixAndPlainViewAndStartDirectory) {
  ASSERT_TRUE(make_file("Budget 2024.xls", "b"));
  ASSERT_TRUE(make_dir("Project Files"));
  EXPECT_EQ(fs_set_names(1, 7), -1);
  EXPECT_EQ(fs_set_names(1, 0), -1);
  ASSERT_EQ(fs_set_names(1, 6), 0);
  EXPECT_EQ(list("*.*"), "BUDGET~E.XLS PROJEC~D");
  char path[80];
  ASSERT_EQ(fs_dos_path_of(2, host("Project Files").c_str(), path, sizeof path), 0);
  EXPECT_STREQ(path, "\\PROJEC~D");
  ASSERT_EQ(fs_set_names(0, 1), 0);
  EXPECT_EQ(list("*.*"), "");
  EXPECT_EQ(fs_get_attr("B2B0DU~E.XLS"), -1);
  EXPECT_EQ(fs_dos_path_of(2, host("Project Files").c_str(), path, sizeof path), -1);
}

}  // namespace

namespace {

class DosLargeListing : public DosShareTest {};

TEST_F(DosLargeListing, EveryNameOfALargeDirectoryIsFoundAndNoOther) {
  // Enough names for the index's hash table, in both views; lower-case host
  // names so that every lookup goes through the index.
  for (int i = 0; i < 700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    ASSERT_TRUE(make_file(name, "x"));
  }
  ASSERT_TRUE(make_file("Long Name.txt", "long"));
  for (int samba = 0; samba < 2; ++samba) {
    ASSERT_EQ(fs_set_names(samba, 1), 0);
    for (int i = 0; i < 700; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "F%04d.TXT", i);
      EXPECT_EQ(fs_get_attr(name), 0) << name;
      std::snprintf(name, sizeof name, "G%04d.TXT", i);
      EXPECT_EQ(fs_get_attr(name), -1) << name;
    }
    EXPECT_EQ(fs_get_attr("L21X7S~0.TXT"), samba ? 0 : -1);
  }
  ASSERT_EQ(::unlink(host("f0123.txt").c_str()), 0);
  EXPECT_EQ(fs_get_attr("F0123.TXT"), -1);
  EXPECT_EQ(fs_get_attr("F0124.TXT"), 0);
}

}  // namespace
