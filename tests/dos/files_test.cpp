// File handles, sharing, sizes, and the fault seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "support/dos_fixture.h"

namespace {

class DosFiles : public DosShareTest {
 protected:
  // What is left to read of handle h, or "<error N>".
  static std::string rest_of(int h) {
    std::string out;
    char buf[256];
    int n;
    while ((n = fs_read(h, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return n < 0 ? "<error " + std::to_string(fs_last_error) + ">" : out;
  }
  static std::string drive_path(int h) {
    char buf[256];
    return fs_drive_path_of(h, buf, sizeof buf) == 0 ? buf : "<error " + std::to_string(fs_last_error) + ">";
  }
  off_t size_of(const std::string &rel) {
    struct stat st;
    return ::stat(host(rel).c_str(), &st) == 0 ? st.st_size : -1;
  }
  blkcnt_t blocks_of(const std::string &rel) {
    struct stat st;
    return ::stat(host(rel).c_str(), &st) == 0 ? st.st_blocks : -1;
  }
};

TEST_F(DosFiles, ReadWriteSeekDupCommit) {
  int h = fs_create("DATA.BIN", 0);
  ASSERT_GE(h, 5);
  EXPECT_EQ(fs_write(h, "0123456789", 10), 10);
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_END), 10);
  EXPECT_EQ(fs_seek(h, 2, FS_SEEK_SET), 2);
  char buf[16] = {};
  EXPECT_EQ(fs_read(h, buf, 3), 3);
  EXPECT_STREQ(buf, "234");
  EXPECT_EQ(fs_seek(h, -1, FS_SEEK_CUR), 4);
  EXPECT_EQ(fs_seek(h, -4, FS_SEEK_END), 6);
  // A duplicate shares the file pointer.
  int d = fs_dup(h);
  ASSERT_GE(d, 5);
  EXPECT_NE(d, h);
  EXPECT_EQ(fs_read(d, buf, 2), 2);
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_CUR), 8);
  EXPECT_EQ(fs_close(d), 0);
  EXPECT_EQ(fs_commit(h), 0);
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(fs_read(h, buf, 10), 2);  // fewer at the end
  EXPECT_EQ(fs_read(h, buf, 10), 0);
  EXPECT_EQ(fs_close(h), 0);
  EXPECT_EQ(read_file("DATA.BIN"), "0123456789");

  // Closed and never-open handles are bad handles.
  for (int bad : {h, d, 3, 4, 63, 64, -1, 1000}) {
    fs_last_error = 0;
    EXPECT_EQ(fs_read(bad, buf, 1), -1) << bad;
    EXPECT_EQ(fs_last_error, FS_ERR_BAD_HANDLE) << bad;
    EXPECT_EQ(fs_write(bad, buf, 1), -1) << bad;
    EXPECT_EQ(fs_seek(bad, 0, FS_SEEK_SET), -1) << bad;
    EXPECT_EQ(fs_close(bad), -1) << bad;
    EXPECT_EQ(fs_commit(bad), -1) << bad;
    EXPECT_EQ(fs_dup(bad), -1) << bad;
  }
}

TEST_F(DosFiles, AccessModesAndOpenErrors) {
  ASSERT_TRUE(make_file("F", "abc"));
  ASSERT_TRUE(make_dir("D"));
  int r = fs_open("F", FS_OPEN_READ);
  ASSERT_GE(r, 5);
  EXPECT_EQ(fs_write(r, "x", 1), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  int w = fs_open("F", FS_OPEN_WRITE);
  ASSERT_GE(w, 5);
  char c;
  EXPECT_EQ(fs_read(w, &c, 1), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  fs_close(r);
  fs_close(w);
  struct Case {
    const char *path;
    int mode;
    int error;
  } cases[] = {
      {"MISSING", 0, 2}, {"NODIR\\F", 0, 3}, {"D", 0, 5},
      {"\\", 0, 5},      {"F", 3, 12},       {"bad*name", 0, 3},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(fs_open(k.path, k.mode), -1) << k.path;
    EXPECT_EQ(fs_last_error, k.error) << k.path;
  }
  EXPECT_EQ(fs_create("D", 0), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  EXPECT_EQ(fs_create("NODIR\\NEW", 0), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_PATH_NOT_FOUND);
}

TEST_F(DosFiles, HandlesRunOutWithErrorFour) {
  ASSERT_TRUE(make_file("F", "abc"));
  int first = fs_open("F", FS_OPEN_READ);
  ASSERT_EQ(first, 5);  // file handles start after the five standard ones
  int last = first, count = 1;
  for (;;) {
    int h = fs_open("F", FS_OPEN_READ);
    if (h < 0) break;
    last = h;
    ++count;
    ASSERT_LT(count, 1000);
  }
  EXPECT_EQ(fs_last_error, FS_ERR_TOO_MANY_OPEN);
  EXPECT_EQ(fs_dup(first), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_TOO_MANY_OPEN);
  ASSERT_EQ(fs_close(last), 0);
  EXPECT_EQ(fs_open("F", FS_OPEN_READ), last);  // the freed handle is reused
}

// Runs open in a child process that holds the file until told to end.
class Holder {
 public:
  Holder(const char *path, int mode) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(10);  // never outlive a broken test
      ::close(up[0]);
      ::close(down[1]);
      int h = fs_open(path, mode);
      char ok = h >= 0 ? 'y' : 'n';
      (void)!::write(up[1], &ok, 1);
      char c;
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char ok = 'n';
    (void)!::read(up[0], &ok, 1);
    ::close(up[0]);
    held_ = ok == 'y';
  }
  ~Holder() {
    if (pid_ > 0) {
      ::close(to_child_);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool held_ = false;
};

TEST_F(DosFiles, DenyWriteHoldsOffOtherWritersAcrossProcesses) {
  ASSERT_TRUE(make_file("SHARED.DBE", "x"));
  struct Case {
    int holder_mode;
    int other_mode;
    bool conflict;
  } cases[] = {
      {FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE, FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE, true},
      {FS_OPEN_READ | FS_SHARE_DENY_WRITE, FS_OPEN_READ | FS_SHARE_DENY_ALL, true},
      {FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE, FS_OPEN_READ_WRITE, true},  // a writer is held off
      {FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE, FS_OPEN_READ, false},       // a reader is not
      {FS_OPEN_READ_WRITE, FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE, true},  // cannot deny a writer
      {FS_OPEN_READ_WRITE, FS_OPEN_READ_WRITE, false},
      {FS_OPEN_READ, FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.holder_mode << " then " << c.other_mode);
    {
      Holder holder("SHARED.DBE", c.holder_mode);
      ASSERT_TRUE(holder.held());
      fs_last_error = 0;
      int h = fs_open("SHARED.DBE", c.other_mode);
      if (c.conflict) {
        EXPECT_EQ(h, -1);
        EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
        EXPECT_EQ(fs_delete("SHARED.DBE"), -1);
        EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
      } else {
        EXPECT_GE(h, 5);
        fs_close(h);
      }
    }
    // Once the holder has gone, the file is free.
    int h = fs_open("SHARED.DBE", c.other_mode);
    EXPECT_GE(h, 5);
    fs_close(h);
  }
  // Two deny-write opens in one process conflict too; a duplicate does not.
  int a = fs_open("SHARED.DBE", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  ASSERT_GE(a, 5);
  EXPECT_EQ(fs_open("SHARED.DBE", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  int d = fs_dup(a);
  ASSERT_GE(d, 5);
  fs_close(a);
  // The duplicate still holds the file.
  EXPECT_EQ(fs_open("SHARED.DBE", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE), -1);
  fs_close(d);
  a = fs_open("SHARED.DBE", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  EXPECT_GE(a, 5);
  fs_close(a);
}

TEST_F(DosFiles, SharingIsSeenByProgramsThatLockWithFcntl) {
  ASSERT_TRUE(make_file("LOCKED", "x"));
  std::string path = host("LOCKED");
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Another program: a classic record lock on the whole file.
    ::alarm(10);
    ::close(up[0]);
    ::close(down[1]);
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!::write(up[1], &ok, 1);
    char c;
    (void)!::read(down[0], &c, 1);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char ok = 'n';
  EXPECT_EQ(::read(up[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(fs_open("LOCKED", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  ::close(down[1]);
  ::close(up[0]);
  ::waitpid(pid, nullptr, 0);

  // And the other way: a deny-write open is visible to a record-lock query.
  int h = fs_open("LOCKED", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  ASSERT_GE(h, 5);
  pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs_close(h);
}

TEST_F(DosFiles, ZeroByteWriteSetsTheSizeWithSpaceReserved) {
  int h = fs_create("GROW.DAT", 0);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_write(h, "abcdef", 6), 6);
  ASSERT_EQ(fs_seek(h, 64 * 1024, FS_SEEK_SET), 64 * 1024);
  EXPECT_EQ(fs_write(h, "", 0), 0);
  EXPECT_EQ(size_of("GROW.DAT"), 64 * 1024);
  EXPECT_GE(blocks_of("GROW.DAT") * 512, 64 * 1024);  // allocated, not a hole
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_END), 64 * 1024);
  // A pointer before the end shrinks the file.
  ASSERT_EQ(fs_seek(h, 3, FS_SEEK_SET), 3);
  EXPECT_EQ(fs_write(h, nullptr, 0), 0);
  EXPECT_EQ(size_of("GROW.DAT"), 3);
  fs_close(h);
  EXPECT_EQ(read_file("GROW.DAT"), "abc");
}

TEST_F(DosFiles, FullDiskGivesShortWritesAndKeepsTheSize) {
  int h = fs_create("FULL.DAT", 0);
  ASSERT_GE(h, 5);
  fs_seam_disk_full_after(10);
  EXPECT_EQ(fs_write(h, "12345678", 8), 8);
  EXPECT_EQ(fs_write(h, "abcdefgh", 8), 2);  // the bytes that fit
  EXPECT_EQ(fs_write(h, "z", 1), 0);
  EXPECT_EQ(size_of("FULL.DAT"), 10);
  ASSERT_EQ(fs_seek(h, 4096, FS_SEEK_SET), 4096);
  EXPECT_EQ(fs_write(h, "", 0), 0);    // growing fails quietly...
  EXPECT_EQ(size_of("FULL.DAT"), 10);  // ...and the size stays
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_END), 10);
  // Shrinking still works on a full disk.
  ASSERT_EQ(fs_seek(h, 4, FS_SEEK_SET), 4);
  EXPECT_EQ(fs_write(h, "", 0), 0);
  EXPECT_EQ(size_of("FULL.DAT"), 4);
  fs_seam_disk_full_after(-1);
  EXPECT_EQ(fs_write(h, "more", 4), 4);
  fs_close(h);
  EXPECT_EQ(read_file("FULL.DAT"), "1234more");
}

TEST_F(DosFiles, SeamFailsTheChosenCall) {
  ASSERT_TRUE(make_file("F", "abcdef"));
  int h = fs_open("F", FS_OPEN_READ);
  ASSERT_GE(h, 5);
  char b[2];
  // Transient: only the second read fails.
  fs_seam_fail(FS_OP_READ, 2, FS_ERR_GENERAL, false);
  EXPECT_EQ(fs_read(h, b, 1), 1);
  EXPECT_EQ(fs_read(h, b, 1), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_GENERAL);
  EXPECT_EQ(fs_read(h, b, 1), 1);
  // Persistent: the first and every later call fail, until reset.
  fs_seam_fail(FS_OP_SEEK, 1, FS_ERR_ACCESS, true);
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_SET), -1);
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_SET), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  EXPECT_EQ(fs_read(h, b, 1), 1);  // other operations are untouched
  EXPECT_EQ(fs_seam_calls(FS_OP_READ), 4);
  EXPECT_EQ(fs_seam_calls(FS_OP_SEEK), 2);
  fs_seam_reset();
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_SET), 0);
  EXPECT_EQ(fs_seam_calls(FS_OP_SEEK), 1);
  // FS_OP_ANY counts every operation; a failed delete deletes nothing.
  fs_seam_fail(FS_OP_ANY, 3, FS_ERR_SHARING, false);
  EXPECT_EQ(fs_get_attr("F"), 0);
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_SET), 0);
  EXPECT_EQ(fs_delete("F"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  EXPECT_TRUE(exists("F"));
  fs_close(h);
  // The old commit path: dup failing with 4, as when no handle is free.
  fs_seam_set_version(3, 20);
  EXPECT_EQ(fs_dos_version(), 0x1403);
  fs_seam_fail(FS_OP_DUP, 1, FS_ERR_TOO_MANY_OPEN, false);
  EXPECT_EQ(fs_dup(1), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_TOO_MANY_OPEN);
  fs_seam_reset();
  EXPECT_EQ(fs_dos_version(), 0x0005);
}

TEST_F(DosFiles, SeamOnSearchAndDirectoryCalls) {
  ASSERT_TRUE(make_dir("D"));
  FindRecord rec{};
  fs_set_dta(&rec);
  fs_seam_fail(FS_OP_FIND_NEXT, 1, FS_ERR_GENERAL, false);
  ASSERT_EQ(fs_find_first("*.*", 0x10), 0);
  EXPECT_EQ(fs_find_next(&rec), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_GENERAL);
  fs_seam_fail(FS_OP_CHDIR, 1, FS_ERR_PATH_NOT_FOUND, false);
  EXPECT_EQ(fs_chdir("D"), -1);
  EXPECT_EQ(fs_chdir("D"), 0);
  fs_set_dta(nullptr);
}

TEST_F(DosFiles, StandardHandlesAreTheProcessStreams) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(1);
  ASSERT_EQ(::dup2(p[1], 1), 1);
  EXPECT_EQ(fs_write(1, "\n\rhello\r\n", 9), 9);
  EXPECT_EQ(fs_write(1, "", 0), 0);
  EXPECT_EQ(fs_commit(1), 0);
  EXPECT_EQ(fs_close(1), 0);  // the stream stays open
  EXPECT_EQ(fs_write(1, "!", 1), 1);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  char buf[32] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "\n\rhello\r\n!");
  ::close(p[0]);
}

// Drive files are dot files in the root of the drive the handle's file was
// reached through, from every kind of handle, and no DOS view shows them.
TEST_F(DosFiles, DriveFilesLiveUnseenInTheRootOfTheFilesDrive) {
  ASSERT_TRUE(make_dir("DOCS"));
  ASSERT_TRUE(make_dir("DOCS/Letters"));
  ASSERT_TRUE(make_file("DOCS/Letters/F.DAT", "f"));
  ASSERT_TRUE(make_dir("OTHER"));
  ASSERT_TRUE(make_file("OTHER/G.DAT", "g"));
  ASSERT_EQ(fs_map_drive(3, host("OTHER").c_str()), 0);
  int f = fs_open("\\DOCS\\LETTERS\\F.DAT", FS_OPEN_READ_WRITE);
  ASSERT_GE(f, 5);
  EXPECT_EQ(fs_drive_of(f), 2);
  int j = fs_drive_file_make(f, ".dirmend-journal");
  ASSERT_GE(j, 5);
  EXPECT_EQ(fs_write(j, "journal", 7), 7);
  EXPECT_EQ(fs_close(j), 0);
  EXPECT_EQ(read_file(".dirmend-journal"), "journal");

  // A side file, a duplicate and a drive file lead to the same root.
  int side = fs_side_make(f, ".x");
  ASSERT_GE(side, 5);
  int dup = fs_dup(f);
  j = fs_drive_file_open(dup, ".dirmend-journal", FS_OPEN_READ);
  ASSERT_GE(j, 5);
  for (int via : {side, dup, j}) {
    SCOPED_TRACE(via);
    EXPECT_EQ(fs_drive_of(via), 2);
    int again = fs_drive_file_open(via, ".dirmend-journal", FS_OPEN_READ);
    ASSERT_GE(again, 5);
    EXPECT_EQ(rest_of(again), "journal");
    fs_close(again);
  }
  EXPECT_EQ(drive_path(side), "DOCS/Letters/.F.DAT.x");
  EXPECT_EQ(drive_path(j), ".dirmend-journal");
  EXPECT_EQ(fs_side_open(j, ".x", FS_OPEN_READ), -1);  // a drive file has no side files
  EXPECT_EQ(fs_last_error, FS_ERR_BAD_HANDLE);
  fs_close(j);
  // Made again, it is emptied; while the maker's handle is open it is held
  // against every other open that asks for sharing (another run's), not
  // against one that asks for none.
  j = fs_drive_file_make(side, ".dirmend-journal");
  ASSERT_GE(j, 5);
  EXPECT_EQ(fs_drive_file_open(side, ".dirmend-journal", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  int plain = fs_drive_file_open(side, ".dirmend-journal", FS_OPEN_READ);
  EXPECT_GE(plain, 5);
  fs_close(plain);
  fs_close(j);
  EXPECT_EQ(read_file(".dirmend-journal"), "");
  j = fs_drive_file_open(side, ".dirmend-journal", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  EXPECT_GE(j, 5);
  EXPECT_EQ(fs_drive_file_open(side, ".dirmend-journal", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  fs_close(j);

  // The same host directory reached through D: has D:'s root.
  int g = fs_open("D:\\G.DAT", FS_OPEN_READ);
  ASSERT_GE(g, 5);
  EXPECT_EQ(fs_drive_of(g), 3);
  EXPECT_EQ(fs_drive_file_open(g, ".dirmend-journal", FS_OPEN_READ), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  j = fs_drive_file_make(g, ".dirmend-journal");
  ASSERT_GE(j, 5);
  fs_close(j);
  EXPECT_TRUE(exists("OTHER/.dirmend-journal"));

  // Names: a dot and 1-60 plain characters, never "..".
  const struct {
    const char *name;
    bool ok;
  } names[] = {
      {".j", true},      {".a.b-c_D9", true}, {"...", true},        {"", false},
      {".", false},      {"..", false},       {"journal", false},   {"./x", false},
      {".a/b", false},   {"../x", false},     {".a b", false},      {".caf\xc3\xa9", false},
      {nullptr, false},
  };
  std::string longest = "." + std::string(60, 'n');
  for (const auto &c : names) {
    SCOPED_TRACE(c.name ? c.name : "null");
    int made = fs_drive_file_make(f, c.name);
    EXPECT_EQ(made >= 5, c.ok);
    if (made >= 5) {
      fs_close(made);
      EXPECT_EQ(fs_drive_file_delete(f, c.name), 0);
      EXPECT_EQ(fs_drive_file_delete(f, c.name), -1);
      EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
    } else {
      EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
    }
  }
  j = fs_drive_file_make(f, longest.c_str());
  ASSERT_GE(j, 5);
  fs_close(j);
  EXPECT_EQ(fs_drive_file_discard(f, longest.c_str()), 0);
  EXPECT_EQ(fs_drive_file_make(f, (longest + "n").c_str()), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  // A standard stream has no drive.
  EXPECT_EQ(fs_drive_of(1), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_BAD_HANDLE);
  EXPECT_EQ(fs_drive_file_make(0, ".j"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_BAD_HANDLE);

  // No DOS view of the root shows a drive file.
  for (int samba : {0, 1}) {
    SCOPED_TRACE(samba);
    ASSERT_EQ(fs_set_names(samba, 1), 0);
    FindRecord rec{};
    fs_set_dta(&rec);
    std::string names_seen;
    for (int r = fs_find_first("C:\\*.*", 0x17); r == 0; r = fs_find_next(&rec))
      names_seen += std::string(rec.name) + " ";
    fs_set_dta(nullptr);
    EXPECT_EQ(names_seen, "DOCS OTHER ");
    EXPECT_EQ(fs_get_attr("C:\\.dirmend-journal"), -1);
  }
  fs_close(side);
  fs_close(dup);
  fs_close(f);
  fs_close(g);
}

// The path of a file from its drive's root, in the host's own names, opens
// the same file again; a path that would leave the root, follow a link or
// open anything but a regular file is refused before anything is opened.
TEST_F(DosFiles, DrivePathsRoundTripAndNeverLeaveTheRoot) {
  ASSERT_TRUE(make_dir("DOCS"));
  ASSERT_TRUE(make_dir("DOCS/Letters"));
  ASSERT_TRUE(make_file("DOCS/Letters/FORKDIR.DBE", "catalog"));
  ASSERT_TRUE(make_dir("Project Files"));
  ASSERT_TRUE(make_file("Project Files/Budget 2024.xls", "budget"));
  ASSERT_TRUE(make_file("top.dat", "top"));
  struct Opened {
    int handle;
    const char *path;
    const char *content;
  };
  std::vector<Opened> opened;
  opened.push_back({fs_open("\\DOCS\\LETTERS\\FORKDIR.DBE", FS_OPEN_READ), "DOCS/Letters/FORKDIR.DBE", "catalog"});
  opened.push_back({fs_open("TOP.DAT", FS_OPEN_READ), "top.dat", "top"});
  int made = fs_create("\\DOCS\\NEW.DBE", 0);
  ASSERT_EQ(fs_write(made, "new", 3), 3);
  opened.push_back({made, "DOCS/NEW.DBE", "new"});
  // Built aside: the path it is put in place at.
  int aside = fs_create_aside("\\DOCS\\LETTERS\\FORKDIR.DBE", ".tmp", 0);
  ASSERT_GE(aside, 5);
  EXPECT_EQ(drive_path(aside), "DOCS/Letters/FORKDIR.DBE");
  EXPECT_EQ(fs_abandon_aside(aside), 0);
  ASSERT_EQ(fs_set_names(1, 1), 0);  // long names under their mangled names
  opened.push_back({fs_open("\\PZ8LWD~D\\B2B0DU~E.XLS", FS_OPEN_READ), "Project Files/Budget 2024.xls", "budget"});
  ASSERT_EQ(fs_set_names(0, 1), 0);
  for (const Opened &o : opened) {
    SCOPED_TRACE(o.path);
    ASSERT_GE(o.handle, 5);
    ASSERT_EQ(drive_path(o.handle), o.path);
    int again = fs_open_drive_path(o.handle, o.path, FS_OPEN_READ);
    ASSERT_GE(again, 5);
    EXPECT_EQ(rest_of(again), o.content);
    uint8_t a[16], b[16];
    ASSERT_EQ(fs_file_identity(o.handle, a), 0);
    ASSERT_EQ(fs_file_identity(again, b), 0);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    EXPECT_EQ(drive_path(again), o.path);
    fs_close(again);
  }
  // A buffer too small is left as it was.
  char small[24];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(fs_drive_path_of(opened[0].handle, small, sizeof small), -1);  // needs 25
  EXPECT_EQ(fs_last_error, 8);
  EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '#'));
  EXPECT_EQ(fs_drive_path_of(1, small, sizeof small), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_BAD_HANDLE);

  char outside_tmpl[] = "/tmp/dirmend-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_tmpl), nullptr);
  const std::string outside = outside_tmpl;
  ASSERT_EQ(::mkdir((outside + "/IN").c_str(), 0777), 0);
  {
    int fd = ::open((outside + "/IN/SECRET").c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::symlink(outside.c_str(), host("OUT").c_str()), 0);
  ASSERT_EQ(::symlink("top.dat", host("ALIAS.DAT").c_str()), 0);
  ASSERT_EQ(::symlink("DOCS", host("DOCSLINK").c_str()), 0);
  ASSERT_EQ(::mkfifo(host("PIPE").c_str(), 0666), 0);
  const struct {
    const char *path;
    int error;
  } hostile[] = {
      {"", FS_ERR_ACCESS},
      {"/etc/passwd", FS_ERR_ACCESS},
      {"../x", FS_ERR_ACCESS},
      {"DOCS/../../x", FS_ERR_ACCESS},
      {"DOCS/../top.dat", FS_ERR_ACCESS},
      {"DOCS//NEW.DBE", FS_ERR_ACCESS},
      {"./top.dat", FS_ERR_ACCESS},
      {"DOCS/./NEW.DBE", FS_ERR_ACCESS},
      {"DOCS/", FS_ERR_ACCESS},
      {"OUT/IN/SECRET", FS_ERR_ACCESS},         // a link on the way, pointing outside
      {"DOCSLINK/NEW.DBE", FS_ERR_ACCESS},      // a link on the way, pointing inside
      {"ALIAS.DAT", FS_ERR_ACCESS},             // a link as the final name
      {"PIPE", FS_ERR_ACCESS},                  // a FIFO: never opened, never waited on
      {"DOCS", FS_ERR_ACCESS},                  // a directory
      {"top.dat/x", FS_ERR_ACCESS},             // a file on the way
      {"TOP.DAT", FS_ERR_NOT_FOUND},            // host names are exact
      {"DOCS/NONE.DBE", FS_ERR_NOT_FOUND},
      {"NODIR/NONE.DBE", FS_ERR_PATH_NOT_FOUND},
  };
  const int base = opened[1].handle;
  for (int mode : {FS_OPEN_READ, FS_OPEN_READ_WRITE}) {
    for (const auto &c : hostile) {
      SCOPED_TRACE(std::string(c.path) + " mode " + std::to_string(mode));
      EXPECT_EQ(fs_open_drive_path(base, c.path, mode), -1);
      EXPECT_EQ(fs_last_error, c.error);
    }
  }
  EXPECT_EQ(fs_open_drive_path(base, nullptr, FS_OPEN_READ), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  EXPECT_EQ(fs_open_drive_path(2, "top.dat", FS_OPEN_READ), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_BAD_HANDLE);
  dos_remove_tree(outside);

  // A writable open shares as a deny-write open does, and respects the
  // read-only bit.
  int rw = fs_open_drive_path(base, "DOCS/Letters/FORKDIR.DBE", FS_OPEN_READ_WRITE);
  ASSERT_GE(rw, 5);
  EXPECT_EQ(fs_write(rw, "CAT", 3), 3);
  EXPECT_EQ(fs_open("\\DOCS\\LETTERS\\FORKDIR.DBE", FS_OPEN_READ_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  fs_close(rw);
  EXPECT_EQ(read_file("DOCS/Letters/FORKDIR.DBE"), "CATalog");
  int holder = fs_open("\\DOCS\\LETTERS\\FORKDIR.DBE", FS_OPEN_READ | FS_SHARE_DENY_WRITE);
  ASSERT_GE(holder, 5);
  EXPECT_EQ(fs_open_drive_path(base, "DOCS/Letters/FORKDIR.DBE", FS_OPEN_READ_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  int reader = fs_open_drive_path(base, "DOCS/Letters/FORKDIR.DBE", FS_OPEN_READ);
  EXPECT_GE(reader, 5);
  fs_close(reader);
  fs_close(holder);
  ASSERT_EQ(::setxattr(host("top.dat").c_str(), "user.DOSATTRIB", "0x1", 3, 0), 0);
  EXPECT_EQ(fs_open_drive_path(base, "top.dat", FS_OPEN_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  for (const Opened &o : opened) fs_close(o.handle);
}

}  // namespace
