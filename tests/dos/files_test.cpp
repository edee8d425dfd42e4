// File handles, sharing, sizes, and the fault seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dos/dos.h"
#include "support/dos_fixture.h"

namespace {

class DosFiles : public DosShareTest {
 protected:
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

}  // namespace
