// Host diagnostics: the warning lines the Linux host writes on standard error
// beside DIRMEND's own output, and the run's worst problem, which decides
// exit status 3 at the end of the run.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "dos/dos.h"

namespace {

int g_problem_level = FS_PROBLEM_NONE;
FsWarnObserver g_observer = nullptr;
void *g_observer_context = nullptr;

// Writes all of text to standard error; false when the write failed (a closed
// pipe included).
bool write_all_stderr(const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void fs_host_warn(int level, const char *format, ...) {
  char fixed[512];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(fixed, sizeof fixed, format, args);
  va_end(args);
  std::string text;
  if (n < 0) {
    text = "(unprintable warning)";
  } else if (static_cast<size_t>(n) < sizeof fixed) {
    text.assign(fixed, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  if (level > g_problem_level) g_problem_level = level;
  write_all_stderr("dirmend: " + text + "\n");
  if (g_observer) g_observer(g_observer_context, level, text.c_str());
}

int fs_host_problem_level() { return g_problem_level; }

void fs_host_set_warn_observer(FsWarnObserver observer, void *context) {
  g_observer = observer;
  g_observer_context = context;
}

void fs_host_diagnostics_reset() {
  g_problem_level = FS_PROBLEM_NONE;
  g_observer = nullptr;
  g_observer_context = nullptr;
}
