// XDIR status files whose entries name files they should not: a converted
// directory keeps every DOS file that is still there, and nothing outside it
// is touched.
#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "xdir/xdir_test_util.h"

namespace {

using e2e::World;
using xdt::XdirImage;

// A DOS file whose name is not plain is matched by long name; when the data
// entry found that way names a vanished file, its resource-fork entry's file
// goes with it. That file may be a file of its own, with its own entry.
TEST(XdirHostile, ForkEntryNamingAnotherFileKeepsThatFile) {
  World w;
  const Share &s = w.share;
  s.file("D/A$B.TXT", "dollar");
  s.file("D/KEEP.TXT", "precious");
  XdirImage img;
  img.put(1, 0, {.dos_name = "KEEP.TXT", .lname = "Keep me", .data_length = 8});
  img.put(1, 1, {.dos_name = "GONE.TXT", .lname = "A$B.TXT", .attributes = XD_ATTR_HAS_RSRC});
  img.put(1, 2, {.kind = 4, .dos_name = "KEEP.TXT", .lname = "A$B.TXT", .data_length = 8});
  s.file("D/XDIRSTAT.QRN", img.bytes());
  AppRunResult r = s.run({"/q", "/y", "C:\\D"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.exists("D/KEEP.TXT"));
}

// Resource-fork entries whose DOS names point outside the directory.
TEST(XdirHostile, ForkEntriesPointingOutsideTouchNothing) {
  const char *raw_names[] = {"..\\ROOT.TXT", "C:\\ROOT.TXT", "\\ROOT   TXT", "..      TXT", "*       *  "};
  for (const char *raw : raw_names) {
    SCOPED_TRACE(raw);
    World w;
    const Share &s = w.share;
    s.file("ROOT.TXT", "root");
    s.file("D/A$B.TXT", "dollar");
    s.file("D/PLAIN.TXT", "plain");
    XdirImage img;
    img.put(1, 0, {.dos_name = "GONE.TXT", .lname = "A$B.TXT", .attributes = XD_ATTR_HAS_RSRC});
    img.put(1, 1, {.kind = 4, .dos_name = raw, .lname = "A$B.TXT", .data_length = 4, .raw = true});
    img.put(1, 2, {.dos_name = "PLAIN.TXT", .lname = "Plain long", .attributes = XD_ATTR_HAS_RSRC, .data_length = 5});
    img.put(1, 3, {.kind = 4, .dos_name = raw, .lname = "Plain long", .data_length = 4, .raw = true});
    s.file("D/XDIRSTAT.QRN", img.bytes());
    const auto before = e2e::files_only(s.root());
    AppRunResult r = s.run({"/q", "/y", "C:\\D"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto after = e2e::files_only(s.root());
    auto expected = before;
    expected.erase("/D/XDIRSTAT.QRN");
    EXPECT_EQ(after, expected);
    const std::string dump = s.dump({"\\D"});
    EXPECT_NE(dump.find("PLAIN.TXT file data 5 lname \"Plain long\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("A$B.TXT file data 6"), std::string::npos) << dump;
    s.expect_clean({"\\D"});
  }
}

}  // namespace
