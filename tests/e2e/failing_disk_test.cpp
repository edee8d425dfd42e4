// The update of a share's directory, as the driver's directory step runs it,
// in this process with the DOS layer's seam making the disk fail: a search
// that fails for a reason other than "no such file" says nothing about the
// file, so no record is dropped and no fork file deleted because of it.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/driver.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "e2e/e2e.h"
#include "xdir/xdir.h"

namespace {

using e2e::World;

// /q /y on C:\D of the share with the seam set from the directory step on
// (the drive table's open included); returns the status the run would end
// with (0, or 3 when a change could not be made safely).
int run_with_seam(const Share &s, FsOp op, int countdown, int error) {
  app_reset();
  fs_reset();
  fs_host_diagnostics_reset();
  EXPECT_EQ(fs_map_drive(2, s.root().c_str()), 0);
  EXPECT_EQ(fs_start_at(2, "\\D"), 0);
  xd_init_tables();
  cat_init();
  g_options.quiet = 1;
  g_options.no_confirm = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fs_seam_fail(op, countdown, error, true);
  app_directory_step(2);
  fs_seam_reset();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  const int status = fs_host_problem_level() >= FS_PROBLEM_UNSAFE ? 3 : 0;
  cat_close();
  ddt_close();
  app_reset();
  fs_reset();
  fs_host_diagnostics_reset();
  return status;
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
    EXPECT_EQ(run_with_seam(s, FS_OP_FIND_FIRST, countdown, FS_ERR_GENERAL), 0);
    EXPECT_EQ(e2e::files_only(s.root()), before);
    EXPECT_EQ(s.dump({"\\D"}), dump);
  }
}

}  // namespace

namespace {

// A disk that fails at some read, write, seek or open while a vanished
// file's record is dropped: the run ends (with status 3 when a change could
// not be made safely), the records of the files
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
      // A catalog that cannot be read whole is left alone and the run ends with 3.
      const int status = run_with_seam(s, op.op, countdown, FS_ERR_GENERAL);
      EXPECT_TRUE(status == 0 || status == 3) << status;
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
