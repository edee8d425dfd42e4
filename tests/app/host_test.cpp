// The run state of the driver under its own names.

#include <gtest/gtest.h>

#include <cstring>

#include "app/app.h"
#include "dos/dos.h"
#include "support/app_run.h"

namespace {

// app_restore_dir through the run state's own names: on another drive that
// drive's directory is put back before the start drive is selected again; on
// the start drive only the start directory is.
TEST(RestoreDir, PutsBackTheArgumentsDriveThenTheStartDrive) {
  AppTempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (const char *dir : {"c/DOCS", "c/WORK", "d/X", "d/Y"}) ASSERT_TRUE(app_make_dirs(tmp.sub(dir)));
  fs_reset();
  ASSERT_EQ(fs_map_drive(2, tmp.sub("c").c_str()), 0);
  ASSERT_EQ(fs_map_drive(3, tmp.sub("d").c_str()), 0);
  ASSERT_EQ(fs_start_at(2, "\\DOCS"), 0);
  char cwd[64];

  start_drive = 2;
  std::snprintf(start_dir, sizeof start_dir, "\\DOCS");
  target_drive = 3;
  std::snprintf(target_saved_dir, sizeof target_saved_dir, "\\X");
  fs_set_drive(3);
  ASSERT_EQ(fs_chdir("\\Y"), 0);
  app_restore_dir();
  EXPECT_EQ(fs_get_drive(), 2);
  ASSERT_EQ(fs_get_cwd(4, cwd), 0);  // D:
  EXPECT_STREQ(cwd, "X");
  ASSERT_EQ(fs_get_cwd(0, cwd), 0);
  EXPECT_STREQ(cwd, "DOCS");

  target_drive = 2;
  ASSERT_EQ(fs_chdir("\\WORK"), 0);
  app_restore_dir();
  EXPECT_EQ(fs_get_drive(), 2);
  ASSERT_EQ(fs_get_cwd(0, cwd), 0);
  EXPECT_STREQ(cwd, "DOCS");
  ASSERT_EQ(fs_get_cwd(4, cwd), 0);
  EXPECT_STREQ(cwd, "X");
  fs_reset();
}

}  // namespace
