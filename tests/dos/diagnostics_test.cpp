// Host diagnostics: one "dirmend: " line per warning on standard error, the
// worst level kept, the observer told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dos/dos.h"

namespace {

// Runs fn with standard error sent into a pipe; returns what it wrote.
template <typename Fn>
std::string capture_stderr(Fn fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(HostDiagnostics, LinesLevelsAndObserver) {
  fs_host_diagnostics_reset();
  std::vector<std::pair<int, std::string>> seen;
  fs_host_set_warn_observer(
      [](void *context, int level, const char *text) {
        static_cast<std::vector<std::pair<int, std::string>> *>(context)->emplace_back(level, text);
      },
      &seen);
  std::string long_name(700, 'x');
  std::string err = capture_stderr([&] {
    fs_host_warn(FS_PROBLEM_REPORTED, "cannot enter %s", "C:\\NOPE");
    fs_host_warn(FS_PROBLEM_UNSAFE, "write failed: %s", long_name.c_str());
    fs_host_warn(FS_PROBLEM_NONE, "note");
  });
  EXPECT_EQ(err, "dirmend: cannot enter C:\\NOPE\ndirmend: write failed: " + long_name + "\ndirmend: note\n");
  EXPECT_EQ(fs_host_problem_level(), FS_PROBLEM_UNSAFE);  // the worst, not the last
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(int{FS_PROBLEM_REPORTED}, std::string("cannot enter C:\\NOPE")));
  EXPECT_EQ(seen[1].second.size(), long_name.size() + 14);
  fs_host_diagnostics_reset();
  EXPECT_EQ(fs_host_problem_level(), FS_PROBLEM_NONE);
}

}  // namespace
