// The end-to-end runner itself: exact bytes both ways, statuses, timeouts.
#include <gtest/gtest.h>

#include "support/app_run.h"

namespace {

// Runs small /bin/sh scripts through app_run to check the bytes, status, time-out and working
// directory it reports, and checks that AppTempDir cleans up after itself.
AppRunOptions shell(std::optional<std::string> input = std::nullopt) {
  AppRunOptions o;
  o.binary = "/bin/sh";
  o.input = std::move(input);
  return o;
}

TEST(AppRun, PassesStdinAndKeepsOutputBytesAndStatus) {
  // The explicit length keeps the embedded NUL, where a plain literal would stop.
  std::string input("a\r\n\x1b\x00z", 6);
  auto r = app_run({"-c", "cat; printf 'e\\n' >&2; exit 7"}, shell(input));
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, "e\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_FALSE(r.timed_out);
}

TEST(AppRun, LargeInputAndOutputDoNotDeadlock) {
  // More than a Linux pipe holds by default, so cat stalls unless its output is read while input
  // is still being written.
  std::string input(300000, 'x');
  auto r = app_run({"-c", "cat"}, shell(input));
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_EQ(r.status, 0);
}

TEST(AppRun, NoInputIsDevNullAndCwdIsApplied) {
  AppTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto o = shell();
  o.cwd = dir.path();
  auto r = app_run({"-c", "wc -c; pwd -P"}, o);
  EXPECT_EQ(r.out, "0\n" + dir.path() + "\n");
}

TEST(AppRun, TimeoutKillsTheChild) {
  auto o = shell(std::string());
  o.timeout_seconds = 1;
  // With exec, sleep replaces the shell, leaving a single process to kill.
  auto r = app_run({"-c", "exec sleep 20"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
}

TEST(AppRun, TempDirIsRemovedWithReadOnlyContents) {
  std::string kept;
  {
    AppTempDir dir;
    kept = dir.path();
    ASSERT_TRUE(app_write_file(dir.sub("A/B/F.TXT"), "data"));
    EXPECT_EQ(app_read_file(dir.sub("A/B/F.TXT")), "data");
    // Entries cannot normally be deleted from a directory without write permission, so cleanup
    // must cope with that.
    ASSERT_EQ(::system(("chmod -R a-w " + dir.sub("A")).c_str()), 0);
  }
  EXPECT_FALSE(app_path_exists(kept));
}

}  // namespace
