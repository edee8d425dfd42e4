// The whole program in a child process of the test, with the DOS layer's
// seam making the disk fail: a search that fails for a reason other than "no
// such file" says nothing about the file, so no record is dropped and no fork
// file deleted because of it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "dos/dos.h"
#include "e2e/e2e.h"

namespace {

using e2e::World;

// Runs the program on the share in a forked child after the seam is set;
// returns the exit status.
int run_with_seam(const Share &s, const std::vector<std::string> &dos_args, FsOp op, int countdown, int error) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(s.root().c_str()) != 0) ::_exit(99);
    std::vector<std::string> args{"dirmend", "--drive", "C=" + s.root(), "--"};
    args.insert(args.end(), dos_args.begin(), dos_args.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs_seam_fail(op, countdown, error, true);
    ::_exit(app_host_main(static_cast<int>(args.size()), argv.data()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FailingDisk, SearchesThatFailKeepRecordsAndForks) {
  for (int countdown = 1; countdown <= 12; ++countdown) {
    SCOPED_TRACE("failing from search " + std::to_string(countdown));
    World w;
    const Share &s = w.share;
    for (const char *n : {"A", "B", "C"}) {
      s.file(std::string("D/") + n + ".TXT", n);
      s.file(std::string("D/R-") + n, "fork");
    }
    s.catalog("\\D", {"A.TXT|R-A|Alpha", "B.TXT|R-B|Beta", "C.TXT|R-C|Gamma"});
    const auto before = e2e::files_only(s.root());
    const std::string dump = s.dump({"\\D"});
    EXPECT_EQ(run_with_seam(s, {"/q", "/y", "C:\\D"}, FS_OP_FIND_FIRST, countdown, FS_ERR_GENERAL), 0);
    EXPECT_EQ(e2e::files_only(s.root()), before);
    EXPECT_EQ(s.dump({"\\D"}), dump);
  }
}

}  // namespace

namespace {

// A disk that fails at some read, write, seek or open while a vanished
// file's record is dropped: the run ends normally, the records of the files
// that are still there keep their long names, and neither the catalog nor
// the drive table is replaced by a new empty one because an open failed.
TEST(FailingDisk, FailuresWhileDroppingARecordKeepTheOthers) {
  const struct {
    FsOp op;
    const char *what;
  } ops[] = {{FS_OP_READ, "read"}, {FS_OP_WRITE, "write"}, {FS_OP_SEEK, "seek"},
             {FS_OP_OPEN, "open"}, {FS_OP_FIND_NEXT, "find next"}, {FS_OP_GET_ATTR, "get attr"}};
  for (const auto &op : ops) {
    for (int countdown = 1; countdown <= 8; ++countdown) {
      SCOPED_TRACE(std::string(op.what) + " failing from call " + std::to_string(countdown));
      World w;
      const Share &s = w.share;
      for (const char *n : {"A", "B", "C"}) s.file(std::string("D/") + n + ".TXT", n);
      s.file("D/R-A", "fork");
      s.catalog("\\D", {"A.TXT|R-A|Alpha", "B.TXT||Beta", "C.TXT||Gamma"});
      s.remove("D/B.TXT");
      EXPECT_EQ(run_with_seam(s, {"/q", "/y", "C:\\D"}, op.op, countdown, FS_ERR_GENERAL), 0);
      EXPECT_TRUE(s.exists("D/R-A"));
      const std::string dump = s.dump({"\\D"});
      EXPECT_NE(dump.find("A.TXT file data 1 rsrc 4 in R-A lname \"Alpha\""), std::string::npos) << dump;
      EXPECT_NE(dump.find("C.TXT file data 1 lname \"Gamma\""), std::string::npos) << dump;
      const std::string table = s.table();
      EXPECT_NE(table.find("C:\\D\n"), std::string::npos) << table;
    }
  }
}

}  // namespace
