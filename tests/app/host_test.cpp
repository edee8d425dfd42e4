// The host side's naming of the working directory as a DOS path.
#include <gtest/gtest.h>

#include <string>

#include "app/host.h"

namespace {

TEST(HostDosDir, NamesTheWorkingDirectoryOfItsRoot) {
  struct Case {
    const char *root;
    std::string dir;
    bool ok;
    std::string dos;
  };
  // A DOS current directory holds at most 63 characters after its backslash.
  std::string deep, deep_dos;
  for (int i = 0; i < 6; i++) {
    deep += "/abcdefgh";
    deep_dos += "\\ABCDEFGH";
  }
  const Case cases[] = {
      {"/srv/share", "/srv/share", true, ""},
      {"/srv/share", "/srv/share/docs/Sub.Txt", true, "\\DOCS\\SUB.TXT"},
      {"/", "/srv", true, "\\SRV"},
      {"/", "/", true, ""},
      {"/srv/share", "/srv/share2/docs", false, ""},  // a sibling that merely begins alike
      {"/srv/share", "/srv", false, ""},
      {"/srv/share", "/srv/share/Long Name", false, ""},
      {"/srv/share", "/srv/share/toolongname", false, ""},
      {"/srv/share", "/srv/share/a.long", false, ""},
      {"/srv/share", "/srv/share/.hidden", false, ""},
      {"/srv/share", "/srv/share/con", false, ""},
      {"/srv/share", "/srv/share/LPT1.TXT", false, ""},
      {"/srv/share", "/srv/share/x.", false, ""},
      {"/srv/share", "/srv/share/a+b", false, ""},
      {"/srv/share", "/srv/share/{~!#}.$%&", true, "\\{~!#}.$%&"},
      {"/srv/share", "/srv/share" + deep + "/abcde.txt", true, deep_dos + "\\ABCDE.TXT"},
      {"/srv/share", "/srv/share" + deep + "/abcdef.txt", false, ""},
  };
  for (const Case &k : cases) {
    std::string dos = "unchanged";
    bool ok = app_host_dos_dir(k.root, k.dir, &dos);
    EXPECT_EQ(ok, k.ok) << k.root << " " << k.dir;
    if (k.ok) {
      EXPECT_EQ(dos, k.dos) << k.dir;
    }
  }
  EXPECT_EQ(deep_dos.size() + 10, 64u);
}

}  // namespace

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
