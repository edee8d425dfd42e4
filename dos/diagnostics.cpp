// Host diagnostics: the warning lines the Linux host writes on standard error
// beside DIRMEND's own output, and the run's worst problem, which decides
// exit status 3 at the end of the run.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "dos/internal.h"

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
    // A result of 0 sets no errno and would repeat this loop forever, so it ends the write as EIO;
    // a short count is no failure and the loop goes on from done.
    if (n <= 0) {
      dos::console_failed(n < 0 ? errno : EIO);
      return false;
    }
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
  // The first vsnprintf uses up args, so a second pass over a long text needs its own copy, taken
  // before that call.
  va_copy(again, args);
  int n = std::vsnprintf(fixed, sizeof fixed, format, args);
  va_end(args);
  std::string text;
  if (n < 0) {
    text = "(unprintable warning)";
  } else if (static_cast<size_t>(n) < sizeof fixed) {
    text.assign(fixed, static_cast<size_t>(n));
  } else {
    // The extra byte is room for the NUL that vsnprintf writes; a text of 600 characters gets 601
    // bytes and is then cut back to 600.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  // Raised before the write, so the problem counts even when standard error cannot be written; a
  // lower level never replaces a higher one.
  if (level > g_problem_level) g_problem_level = level;
  dos::progress_clear();
  write_all_stderr("dirmend: " + text + "\n");
  // The observer is called even after a failed write. The text dies when this function returns, so
  // an observer that keeps it must copy it.
  if (g_observer) g_observer(g_observer_context, level, text.c_str());
}

const char *fs_error_text(int dos_error) {
  switch (dos_error) {
    case FS_ERR_NOT_FOUND: return "file not found";
    case FS_ERR_PATH_NOT_FOUND: return "path not found";
    case FS_ERR_TOO_MANY_OPEN: return "too many open files";
    case FS_ERR_ACCESS: return "access denied";
    case FS_ERR_BAD_HANDLE: return "invalid handle";
    case FS_ERR_INVALID_DRIVE: return "invalid drive";
    case FS_ERR_NO_MORE_FILES: return "no more files";
    case FS_ERR_SHARING: return "sharing violation";
    case FS_ERR_EXISTS: return "file exists";
    // Also the answer for FS_ERR_GENERAL and for numbers not listed, so the result is never null.
    default: return "general failure";
  }
}

namespace {
FsEventObserver g_event_observer = nullptr;
void *g_event_context = nullptr;
}  // namespace

void fs_set_event_observer(FsEventObserver observer, void *context) {
  g_event_observer = observer;
  g_event_context = context;
}

bool fs_events_on() { return g_event_observer != nullptr; }

void fs_event(const FsEvent &event) {
  if (g_event_observer) g_event_observer(g_event_context, event);
}

int fs_host_problem_level() { return g_problem_level; }

void fs_host_set_warn_observer(FsWarnObserver observer, void *context) {
  g_observer = observer;
  g_observer_context = context;
}

void fs_host_diagnostics_reset() {
  // The event observer goes together with the warning observer, so fs_events_on is false until one
  // is set again.
  g_event_observer = nullptr;
  g_event_context = nullptr;
  g_problem_level = FS_PROBLEM_NONE;
  g_observer = nullptr;
  g_observer_context = nullptr;
}
