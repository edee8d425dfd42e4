// The dry run: every change lands on the in-memory overlay, every read sees
// it, and the host tree stays exactly as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/internal.h"
#include "support/dos_fixture.h"
#include "support/tree_snapshot.h"

namespace {

class DosDryRun : public DosShareTest {
 protected:
  // The whole content of a DOS file as the layer reads it, or "<error N>".
  std::string read_dos(const char *path) {
    int h = fs_open(path, FS_OPEN_READ);
    if (h < 0) return "<error " + std::to_string(fs_last_error) + ">";
    std::string out;
    char buf[64];
    for (int n; (n = fs_read(h, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    fs_close(h);
    return out;
  }
  // Names and sizes of a wildcard search of the current directory.
  std::string listing() {
    FindRecord rec{};
    fs_set_dta(&rec);
    std::string out;
    for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&rec))
      out += std::string(rec.name) + ":" + std::to_string(rec.size) + ":" + std::to_string(rec.attr) + " ";
    return out;
  }
  int write_at(int h, int32_t at, const std::string &bytes) {
    fs_seek(h, at, FS_SEEK_SET);
    return fs_write(h, bytes.data(), static_cast<unsigned>(bytes.size()));
  }
};

TEST_F(DosDryRun, ChangesLandOnTheOverlayAndLaterStepsSeeThem) {
  ASSERT_TRUE(make_file("A.TXT", "hello"));
  ASSERT_TRUE(make_file("B.TXT", "bye"));
  ASSERT_TRUE(make_file("RO.TXT", "ro"));
  ASSERT_TRUE(make_dir("SUB"));
  ASSERT_EQ(::setxattr(host("RO.TXT").c_str(), "user.DOSATTRIB", "0x1", 3, 0), 0);
  const TreeSnapshot before = tree_snapshot(root());
  const std::string real_listing = listing();
  fs_set_dry_run(1);
  EXPECT_EQ(listing(), real_listing);

  // A created file is found, read back, listed, with its attributes.
  int h = fs_create("NEW.TXT", FS_ATTR_HIDDEN);
  ASSERT_GE(h, 0);
  EXPECT_EQ(fs_write(h, "abc", 3), 3);
  EXPECT_EQ(fs_commit(h), 0);
  EXPECT_EQ(fs_close(h), 0);
  EXPECT_EQ(read_dos("NEW.TXT"), "abc");
  EXPECT_EQ(fs_get_attr("NEW.TXT"), FS_ATTR_HIDDEN | FS_ATTR_ARCHIVE);  // as on the disk
  FindRecord one{};
  fs_set_dta(&one);
  ASSERT_EQ(fs_find_first("new.txt", 0x17), 0);
  EXPECT_EQ(+one.size, 3u);
  EXPECT_EQ(fs_find_first("NEW.TXT", 0x11), -1) << "a hidden file matches only with the hidden bit";

  // Writes into a host file: its bytes are copied, then changed; a write of
  // 0 bytes sets the size to the file pointer.
  h = fs_open("A.TXT", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(write_at(h, 2, "LP"), 2);
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_END), 5);
  fs_close(h);
  EXPECT_EQ(read_dos("A.TXT"), "heLPo");
  h = fs_open("A.TXT", FS_OPEN_WRITE);
  EXPECT_EQ(write_at(h, 1, ""), 0);
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_END), 1);
  fs_close(h);
  EXPECT_EQ(read_dos("A.TXT"), "h");

  // A deleted file is gone for every call; a read-only one is refused until
  // its attributes are cleared, as on the disk.
  EXPECT_EQ(fs_delete("B.TXT"), 0);
  EXPECT_EQ(fs_get_attr("B.TXT"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  EXPECT_EQ(read_dos("B.TXT"), "<error 2>");
  EXPECT_EQ(fs_delete("B.TXT"), -1);
  EXPECT_EQ(fs_delete("RO.TXT"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  EXPECT_EQ(fs_open("RO.TXT", FS_OPEN_READ_WRITE), -1);
  EXPECT_EQ(fs_set_attr("RO.TXT", 0), 0);
  EXPECT_EQ(fs_get_attr("RO.TXT"), 0);
  EXPECT_EQ(fs_delete("RO.TXT"), 0);
  EXPECT_EQ(fs_delete("SUB"), -1) << "a directory is not deleted";

  // Created and written files have the archive bit, as on the disk.
  EXPECT_EQ(listing(), "A.TXT:1:32 NEW.TXT:3:34 SUB:0:16 ");
  // Made again after its deletion: there, and empty.
  h = fs_create("B.TXT", 0);
  ASSERT_GE(h, 0);
  fs_close(h);
  EXPECT_EQ(listing(), "A.TXT:1:32 B.TXT:0:32 NEW.TXT:3:34 SUB:0:16 ");

  EXPECT_EQ(fs_dry_run_refusals(), 0);
  EXPECT_EQ(fs_host_problem_level(), FS_PROBLEM_NONE);
  EXPECT_EQ(tree_diff(before, tree_snapshot(root())), "");
}

// The overlay holds the bytes of the files changed only: opening a big
// file for writing, or reading it, copies nothing.
TEST_F(DosDryRun, MemoryFollowsTheFilesChanged) {
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(make_file("BIG.DAT", big));
  ASSERT_TRUE(make_file("OTHER.DAT", big));
  fs_set_dry_run(1);
  int a = fs_open("BIG.DAT", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  int b = fs_open("OTHER.DAT", FS_OPEN_READ);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  char buf[16];
  EXPECT_EQ(fs_read(a, buf, sizeof buf), 16);
  EXPECT_EQ(fs_read(b, buf, sizeof buf), 16);
  EXPECT_LT(fs_dry_run_bytes(), 4096u);
  EXPECT_EQ(fs_write(a, "y", 1), 1);
  fs_close(a);
  fs_close(b);
  EXPECT_GE(fs_dry_run_bytes(), big.size());
  EXPECT_LT(fs_dry_run_bytes(), big.size() + 4096);
  EXPECT_EQ(read_file("BIG.DAT"), big);
}

// The guard under every host change: in a dry run it refuses, loudly, and
// counts; outside one it lets the change go.
TEST_F(DosDryRun, GuardRefusesHostChangesInADryRun) {
  EXPECT_EQ(dos::host_change_guard("write a file"), 0);
  fs_set_dry_run(1);
  EXPECT_EQ(dos::host_change_guard("write a file"), FS_ERR_ACCESS);
  EXPECT_EQ(fs_dry_run_refusals(), 1);
  EXPECT_EQ(fs_host_problem_level(), FS_PROBLEM_UNSAFE);
  // The attribute writer sits below the overlay: reaching it in a dry run
  // is refused rather than done.
  ASSERT_TRUE(make_file("F.TXT", "f"));
  struct stat st;
  ASSERT_EQ(::stat(host("F.TXT").c_str(), &st), 0);
  dos::Fd fd(::open(host("F.TXT").c_str(), O_RDONLY));
  EXPECT_EQ(dos::attr_write(fd.get(), st, FS_ATTR_HIDDEN), FS_ERR_ACCESS);
  char v[8];
  EXPECT_LT(::getxattr(host("F.TXT").c_str(), "user.DOSATTRIB", v, sizeof v), 0);
  fs_reset();
  EXPECT_EQ(fs_dry_run(), 0);
}

// Sharing still holds between a dry run's opens and other programs' opens
// of the host file: the locks are taken on the host file, which is never
// written.
TEST_F(DosDryRun, SharingModesHoldOnTheHostFile) {
  ASSERT_TRUE(make_file("S.TXT", "s"));
  int other = ::open(host("S.TXT").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  fs_set_dry_run(1);
  EXPECT_EQ(fs_open("S.TXT", FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  EXPECT_EQ(fs_delete("S.TXT"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_SHARING);
  ::close(other);
  EXPECT_EQ(fs_delete("S.TXT"), 0);
  EXPECT_TRUE(exists("S.TXT"));
}

// In a dry run drive files live in memory as side files do, the drive calls
// reach no disk, and a file opened by its path from the drive's root is the
// file fs_open would give: writes go to the overlay, reads see it.
TEST_F(DosDryRun, DriveFilesAndDrivePathsStayInTheOverlay) {
  ASSERT_TRUE(make_dir("SUB"));
  ASSERT_TRUE(make_file("SUB/F.DAT", "host"));
  ASSERT_TRUE(make_file(".onhost", "kept"));
  const TreeSnapshot before = tree_snapshot(root());
  auto rest_of = [](int h) {
    std::string out;
    char buf[64];
    for (int n; (n = fs_read(h, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  fs_set_dry_run(1);
  int f = fs_open("SUB\\F.DAT", FS_OPEN_READ);
  ASSERT_GE(f, 5);
  // A drive file only the host has opens for reading only.
  EXPECT_EQ(fs_drive_file_open(f, ".onhost", FS_OPEN_READ_WRITE), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);
  int r = fs_drive_file_open(f, ".onhost", FS_OPEN_READ);
  ASSERT_GE(r, 5);
  EXPECT_EQ(rest_of(r), "kept");
  fs_close(r);
  int j = fs_drive_file_make(f, ".journal");
  ASSERT_GE(j, 5);
  EXPECT_EQ(fs_write(j, "redo", 4), 4);
  EXPECT_EQ(fs_commit_data(j), 0);
  fs_close(j);
  j = fs_drive_file_open(f, ".journal", FS_OPEN_READ_WRITE);
  ASSERT_GE(j, 5);
  EXPECT_EQ(rest_of(j), "redo");
  fs_close(j);
  EXPECT_EQ(fs_sync_drive_root(f), 0);
  EXPECT_EQ(fs_sync_drive(f), 0);
  EXPECT_EQ(fs_drive_file_delete(f, ".onhost"), 0);
  EXPECT_EQ(fs_drive_file_open(f, ".onhost", FS_OPEN_READ), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  EXPECT_EQ(fs_drive_file_discard(f, ".journal"), 0);
  EXPECT_EQ(fs_drive_file_open(f, ".journal", FS_OPEN_READ), -1);

  char path[64];
  ASSERT_EQ(fs_drive_path_of(f, path, sizeof path), 0);
  EXPECT_STREQ(path, "SUB/F.DAT");
  int w = fs_open_drive_path(f, path, FS_OPEN_READ_WRITE);
  ASSERT_GE(w, 5);
  EXPECT_EQ(fs_write(w, "dry", 3), 3);
  fs_close(w);
  EXPECT_EQ(read_dos("SUB\\F.DAT"), "dryt");
  r = fs_open_drive_path(f, path, FS_OPEN_READ);
  ASSERT_GE(r, 5);
  EXPECT_EQ(rest_of(r), "dryt");
  fs_close(r);
  // A file only the overlay has is found by its path too, and a deleted one is not.
  int m = fs_create("SUB\\MADE.DAT", 0);
  ASSERT_GE(m, 5);
  EXPECT_EQ(fs_write(m, "made", 4), 4);
  ASSERT_EQ(fs_drive_path_of(m, path, sizeof path), 0);
  EXPECT_STREQ(path, "SUB/MADE.DAT");
  fs_close(m);
  r = fs_open_drive_path(f, "SUB/MADE.DAT", FS_OPEN_READ);
  ASSERT_GE(r, 5);
  EXPECT_EQ(rest_of(r), "made");
  fs_close(r);
  ASSERT_EQ(fs_delete("SUB\\MADE.DAT"), 0);
  EXPECT_EQ(fs_open_drive_path(f, "SUB/MADE.DAT", FS_OPEN_READ), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  fs_close(f);
  EXPECT_EQ(fs_dry_run_refusals(), 0);
  EXPECT_EQ(fs_seam_steps(FS_OP_ANY), 0);
  EXPECT_EQ(tree_diff(before, tree_snapshot(root())), "");
}

}  // namespace
