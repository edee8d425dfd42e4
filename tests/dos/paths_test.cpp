// Drives, current directories and path resolution inside a drive root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dos/dos.h"
#include "support/dos_fixture.h"

namespace {

// Checks drive mapping, current directories and path resolution on a temporary host directory that
// serves as drive C:. Each test builds host files with make_dir or make_file, acts through the fs_
// calls and reads the outcome back through cwd(), dir_path() or the host itself. Drive numbers
// differ by call: fs_get_cwd takes 1 for A: and 0 for the current drive, while mapping, selecting
// and fs_get_dir_path count A: as 0. fs_last_error is shared by all calls and success does not
// clear it, so loops that check it zero it first.
class DosPaths : public DosShareTest {};

// The fill of 'X' means the terminator has to come from fs_get_cwd itself: in the root it must
// store a NUL in the first byte to give "". A failed call comes back as "<error>", which no DOS
// directory can be called.
std::string cwd(int drive = 0) {
  char buf[64];
  std::memset(buf, 'X', sizeof buf);
  if (fs_get_cwd(drive, buf) != 0) return "<error>";
  return buf;
}

// Unlike cwd(), this takes a drive counted from 0 and gets a path with its leading backslash, so
// the root is "\" and not an empty string.
std::string dir_path(int drive) {
  char buf[128];
  if (fs_get_dir_path(drive, buf) != 0) return "<error>";
  return buf;
}

TEST_F(DosPaths, CwdAndDirPathInRootAndBelow) {
  ASSERT_TRUE(make_dir("docs"));
  ASSERT_TRUE(make_dir("docs/Sub"));
  EXPECT_EQ(cwd(), "");
  EXPECT_EQ(cwd(3), "");  // 1 = A, so 3 = C
  EXPECT_EQ(dir_path(2), "\\");

  ASSERT_EQ(fs_chdir("Docs\\sub"), 0);
  EXPECT_EQ(cwd(), "DOCS\\SUB");
  EXPECT_EQ(dir_path(2), "\\DOCS\\SUB");
  ASSERT_EQ(fs_chdir(".."), 0);
  EXPECT_EQ(cwd(), "DOCS");
  // Forward slashes, a "." component and one trailing separator are all accepted, and the stored
  // directory comes out normalized and in upper case.
  ASSERT_EQ(fs_chdir("/docs/./SUB/"), 0);
  EXPECT_EQ(cwd(), "DOCS\\SUB");
  ASSERT_EQ(fs_chdir("C:\\"), 0);
  EXPECT_EQ(cwd(), "");
}

// Starting in D rather than in the root lets every case prove that a failed change keeps the old
// directory. With "..\.." the first step alone would reach the root, so a resolver that stored its
// progress step by step would be caught here.
TEST_F(DosPaths, ChdirFailuresLeaveTheDirectoryAndReportThree) {
  ASSERT_TRUE(make_dir("d"));
  ASSERT_TRUE(make_file("f.txt", "x"));
  // This directory exists on the host, but its 14 characters fit no 8.3 name, so it has to fail
  // exactly like a missing one.
  ASSERT_TRUE(make_dir("long_host_name"));
  ASSERT_EQ(fs_chdir("D"), 0);
  struct Case {
    const char *path;
    int error;
  } cases[] = {
      {"..\\..", 3},            // above the root
      {"\\..", 3},              // ".." in the root
      {"\\NOPE", 3},            // missing
      {"\\F.TXT", 3},           // a file
      {"\\LONG_HOST_NAME", 3},  // not a DOS name
      {"\\D\\\\", 3},           // empty component
      {"Q:\\", 3},              // unmapped drive
      {"", 3},                  // nothing named
      {"C:", 3},
  };
  for (const Case &c : cases) {
    fs_last_error = 0;
    EXPECT_EQ(fs_chdir(c.path), -1) << c.path;
    EXPECT_EQ(fs_last_error, c.error) << c.path;
    EXPECT_EQ(cwd(), "D") << c.path;
  }
  EXPECT_EQ(fs_get_cwd(17, nullptr), -1);  // P: is not mapped; the buffer is not touched
  EXPECT_EQ(fs_last_error, FS_ERR_INVALID_DRIVE);
}

TEST_F(DosPaths, LastErrorSurvivesSuccess) {
  EXPECT_EQ(fs_get_attr("MISSING"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  EXPECT_EQ(fs_chdir("\\"), 0);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  // fs_status turns a call's result into a code: 0 stays 0 even though an old error is still
  // stored, and -1 yields the stored error.
  EXPECT_EQ(fs_status(0), 0);
  EXPECT_EQ(fs_status(-1), FS_ERR_NOT_FOUND);
  EXPECT_EQ(fs_delete_status("MISSING"), FS_ERR_NOT_FOUND);
}

TEST_F(DosPaths, DrivesKeepTheirOwnDirectories) {
  DosTempShare *c = share_;
  std::string d_root = c->root() + "/other";
  ASSERT_TRUE(make_dir("other"));
  ASSERT_TRUE(make_dir("other/x"));
  ASSERT_TRUE(make_dir("y"));
  // Index 3 is D:. Its root is a subdirectory of C:'s own host tree, so the two drives overlap on
  // the host and still keep separate current directories.
  ASSERT_EQ(fs_map_drive(3, d_root.c_str()), 0);
  EXPECT_EQ(fs_drive_mapped(3), 1);
  EXPECT_EQ(fs_drive_mapped(4), 0);
  ASSERT_EQ(fs_chdir("Y"), 0);
  ASSERT_EQ(fs_chdir("D:X"), 0);  // changes D:'s directory, not the current drive
  EXPECT_EQ(fs_get_drive(), 2);
  EXPECT_EQ(cwd(), "Y");
  EXPECT_EQ(cwd(4), "X");
  EXPECT_EQ(dir_path(3), "\\X");

  // Set by hand so that it differs from 3; otherwise fs_set_drive(3) would see nothing to change
  // and select nothing.
  fs_current_drive = 2;
  fs_set_drive(3);
  EXPECT_EQ(fs_get_drive(), 3);
  EXPECT_EQ(fs_current_drive, 3);
  // fs_set_drive trusts fs_current_drive: no selection when they agree.
  fs_select_drive(2);
  // fs_select_drive(2) moved the real selection but left fs_current_drive at 3, so this call finds
  // its argument already there and the drive stays 2.
  fs_set_drive(3);
  EXPECT_EQ(fs_get_drive(), 2);
  EXPECT_EQ(fs_select_drive(25), 26);  // unmapped: nothing selected
  EXPECT_EQ(fs_get_drive(), 2);

  // Valid indexes run from 0 to 25. One past the end is an invalid drive, while a good index with
  // a missing host directory is a path error.
  EXPECT_EQ(fs_map_drive(26, d_root.c_str()), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_INVALID_DRIVE);
  EXPECT_EQ(fs_map_drive(4, (d_root + "/missing").c_str()), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
}

TEST_F(DosPaths, StartAt) {
  ASSERT_TRUE(make_dir("a"));
  ASSERT_TRUE(make_dir("a/b"));
  ASSERT_EQ(fs_start_at(2, "\\A\\B"), 0);
  EXPECT_EQ(cwd(), "A\\B");
  EXPECT_EQ(fs_start_at(2, "A\\NONE"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
  // Drive 7 was never mapped, so even an empty start path fails.
  EXPECT_EQ(fs_start_at(7, ""), -1);
}

TEST_F(DosPaths, SymlinksAreInvisibleAndNeverFollowed) {
  char outside_tmpl[] = "/tmp/dirmend-outside-XXXXXX";
  ASSERT_NE(mkdtemp(outside_tmpl), nullptr);
  std::string outside = outside_tmpl;
  ASSERT_EQ(::mkdir((outside + "/SECRET").c_str(), 0777), 0);
  // The three links cover a directory outside the root, one nested below it, and a file inside the
  // root. The last shows that a link is refused even when its target would be allowed.
  ASSERT_EQ(::symlink(outside.c_str(), host("OUT").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/SECRET").c_str(), host("LINKDIR").c_str()), 0);
  ASSERT_TRUE(make_file("real.txt", "r"));
  ASSERT_EQ(::symlink("real.txt", host("ALIAS.TXT").c_str()), 0);

  EXPECT_EQ(fs_chdir("OUT"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(fs_chdir("OUT\\SECRET"), -1);
  EXPECT_EQ(fs_chdir("LINKDIR"), -1);
  // The error tells where the link stood: as a directory on the way it gives "path not found", as
  // the final name it gives "file not found".
  EXPECT_EQ(fs_get_attr("OUT\\SECRET"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(fs_get_attr("ALIAS.TXT"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  EXPECT_EQ(fs_open("ALIAS.TXT", FS_OPEN_READ), -1);
  EXPECT_EQ(fs_delete("ALIAS.TXT"), -1);
  EXPECT_EQ(fs_set_attr("ALIAS.TXT", FS_ATTR_HIDDEN), -1);
  // A create over the link's name does not write through it.
  EXPECT_EQ(fs_create("ALIAS.TXT", 0), -1);
  // Still "r", so neither the failed create nor the failed delete reached the link's target.
  EXPECT_EQ(read_file("real.txt"), "r");

  FindRecord rec{};
  fs_set_dta(&rec);
  std::string names;
  for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&rec))
    names += std::string(rec.name) + ";";
  EXPECT_EQ(names, "REAL.TXT;");
  fs_set_dta(nullptr);
  // This directory lies outside the share, so the test removes it itself.
  dos_remove_tree(outside);
}

TEST_F(DosPaths, HostilePathsNeverLeaveTheRoot) {
  // C: is INNER; OUTSIDE lies beside it on the host.
  ASSERT_TRUE(make_dir("INNER"));
  ASSERT_TRUE(make_dir("INNER/SUB"));
  ASSERT_TRUE(make_file("OUTSIDE", "secret"));
  ASSERT_TRUE(make_file("INNER/SUB/OUTSIDE", "inside"));
  // Remapping C: one level down puts OUTSIDE just above the drive's root, where a single ".." too
  // many would reach it.
  ASSERT_EQ(fs_map_drive(2, host("INNER").c_str()), 0);
  ASSERT_EQ(fs_start_at(2, "SUB"), 0);
  // From SUB, one ".." is allowed and the second leaves the root. The last path would end inside
  // the drive again, but it is refused because it climbs above the root on its way.
  for (const char *p :
       {"..\\..\\OUTSIDE", "\\..\\OUTSIDE", "C:..\\..\\OUTSIDE", "SUB\\..\\..\\..\\OUTSIDE",
        "./../../OUTSIDE", "...\\OUTSIDE", "\\\\OUTSIDE", "//OUTSIDE", "..\\..\\INNER\\SUB\\X"}) {
    fs_last_error = 0;
    EXPECT_EQ(fs_open(p, FS_OPEN_READ), -1) << p;
    EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND) << p;
    EXPECT_EQ(fs_delete(p), -1) << p;
    EXPECT_EQ(fs_create(p, 0), -1) << p;
  }
  EXPECT_EQ(read_file("OUTSIDE"), "secret");
  // Inside, the same name is reachable.
  int h = fs_open("..\\SUB\\OUTSIDE", FS_OPEN_READ);
  // File handles begin at 5, since DOS keeps 0 to 4 for the standard devices.
  ASSERT_GE(h, 5);
  char buf[8] = {};
  EXPECT_EQ(fs_read(h, buf, 7), 6);
  EXPECT_STREQ(buf, "inside");
  fs_close(h);
  std::string long_path(200, 'A');
  EXPECT_EQ(fs_open(long_path.c_str(), FS_OPEN_READ), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
}

TEST_F(DosPaths, DeepDirectoriesAreListedButNotEntered) {
  // 7 levels of 8 characters: "AAAAAAA1\...\AAAAAAA7" is 62 characters.
  std::string rel, dos;
  for (int i = 1; i <= 7; ++i) {
    std::string part = "AAAAAAA" + std::to_string(i);
    rel += (i > 1 ? "/" : "") + part;
    dos += (i > 1 ? "\\" : "") + part;
    ASSERT_TRUE(make_dir(rel));
  }
  ASSERT_TRUE(make_dir(rel + "/X"));  // 64 characters: too deep
  ASSERT_TRUE(make_file(rel + "/X/IN.TXT", "deep"));
  ASSERT_TRUE(make_file(rel + "/F.TXT", "ok"));
  ASSERT_EQ(dos.size(), 62u);
  ASSERT_EQ(fs_chdir(dos.c_str()), 0);
  EXPECT_EQ(cwd(), dos);
  EXPECT_EQ(fs_get_attr("F.TXT"), 0);
  EXPECT_EQ(fs_get_attr("X"), FS_ATTR_DIRECTORY);  // named, not entered

  FindRecord rec{};
  fs_set_dta(&rec);
  ASSERT_EQ(fs_find_first("*.*", 0x11), 0);
  std::string names;
  do names += std::string(rec.name) + ";";
  while (fs_find_next(&rec) == 0);
  EXPECT_EQ(names, ".;..;F.TXT;X;");
  fs_set_dta(nullptr);

  // Entering X would make a path of 62 + 1 + 1 = 64 characters, which with its terminator no
  // longer fits the 64-byte buffer callers give fs_get_cwd. Refusing the change here keeps that
  // buffer from overflowing.
  EXPECT_EQ(fs_chdir("X"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(cwd(), dos);
  EXPECT_EQ(fs_open("X\\IN.TXT", FS_OPEN_READ), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
  char buf[64];
  ASSERT_EQ(fs_get_cwd(0, buf), 0);
  EXPECT_LT(std::strlen(buf), 64u);
}

}  // namespace

namespace {

// The opposite direction: fs_dos_path_of turns a host directory into the DOS path that reaches it,
// and fails where no DOS name leads there.
class DosHostPaths : public DosShareTest {};

TEST_F(DosHostPaths, HostDirectoriesNamedAsDosPaths) {
  ASSERT_TRUE(make_dir("docs"));
  ASSERT_TRUE(make_dir("docs/Sub"));
  ASSERT_TRUE(make_dir("TWIN"));
  ASSERT_TRUE(make_dir("twin"));  // hidden by TWIN, which sorts first
  ASSERT_TRUE(make_dir("long_name"));
  ASSERT_EQ(::symlink(host("docs").c_str(), host("LINK").c_str()), 0);
  char buf[80];
  struct Case {
    std::string dir;
    const char *dos;  // null: cannot be named
  } cases[] = {
      {root(), "\\"},
      {host("docs"), "\\DOCS"},
      {host("docs/Sub/"), "\\DOCS\\SUB"},
      {host("docs/./Sub/.."), "\\DOCS"},
      {host("TWIN"), "\\TWIN"},
      {host("twin"), nullptr},
      {host("long_name"), nullptr},
      {host("LINK"), "\\DOCS"},  // the host's own path to it does not matter
      {root() + "/..", nullptr},
      {host("missing"), nullptr},
  };
  // The host path is resolved first, so a trailing slash, "." and ".." make no difference, and
  // LINK yields the path of its target. The share's parent lies above the drive and has no DOS
  // path.
  for (const Case &c : cases) {
    fs_last_error = 0;
    int r = fs_dos_path_of(2, c.dir.c_str(), buf, sizeof buf);
    if (c.dos) {
      EXPECT_EQ(r, 0) << c.dir;
      EXPECT_STREQ(buf, c.dos) << c.dir;
    } else {
      EXPECT_EQ(r, -1) << c.dir;
      EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND) << c.dir;
    }
  }
  EXPECT_EQ(fs_dos_path_of(2, host("docs").c_str(), buf, 5), -1);  // "\DOCS" needs 6 bytes
  EXPECT_EQ(fs_dos_path_of(5, root().c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_INVALID_DRIVE);
}

}  // namespace
