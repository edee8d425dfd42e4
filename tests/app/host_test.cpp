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
