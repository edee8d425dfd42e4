// Date, time and the one-key input with echo.
//
// On a terminal the key is read in raw mode (no line editing, echo, signal
// keys, flow control or CR translation), switched with TCSANOW so that
// type-ahead stays. The previous mode is put back right after the read, and
// by a handler on the signals that would end the program while the mode is
// switched. An escape sequence (ESC followed by more bytes within a few
// milliseconds) is read whole and gives 00h. End of input or an unreadable
// standard input gives 1Ah.
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "dos/internal.h"

namespace {

// --- Standard output -----------------------------------------------------------
struct Console {
  bool newline_lf = false;
  char pending_end = 0;  // the line-end byte last written, whose partner may follow
  int failure = 0;       // errno of the first failed write (not EPIPE)
  std::string since_key;  // standard output since the last key, for the terminal
};
Console &console() {
  static Console c;
  return c;
}
constexpr size_t kQuestionKeep = 1024;

// All of text to fd; false with errno on failure.
bool write_all(int fd, const char *text, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, text + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (w == 0) errno = EIO;
    return false;
  }
  return true;
}

// text with its DOS line ends as single line feeds.
std::string to_lf(const char *text, size_t n) {
  Console &c = console();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char b = text[i];
    if (b == '\n' || b == '\r') {
      if (c.pending_end != 0 && c.pending_end != b) {
        c.pending_end = 0;  // the second byte of a pair
        continue;
      }
      out.push_back('\n');
      c.pending_end = b;
      continue;
    }
    c.pending_end = 0;
    out.push_back(b);
  }
  return out;
}

}  // namespace

namespace dos {

void console_failed(int err) {
  Console &c = console();
  if (err != EPIPE && c.failure == 0) c.failure = err != 0 ? err : EIO;
}

int console_write(int fd, const char *text, unsigned count) {
  progress_clear();
  Console &c = console();
  bool out = fd == 1;
  if (out) {
    c.since_key.append(text, count);
    if (c.since_key.size() > kQuestionKeep) c.since_key.erase(0, c.since_key.size() - kQuestionKeep);
  }
  bool ok;
  if (out && c.newline_lf) {
    std::string lf = to_lf(text, count);
    ok = write_all(fd, lf.data(), lf.size());
  } else {
    ok = write_all(fd, text, count);
  }
  if (!ok) {
    int e = errno;
    console_failed(e);
    errno = e;
    return -1;
  }
  return static_cast<int>(count);
}

// --- Progress ---------------------------------------------------------------------
namespace {
struct Progress {
  bool on = false;
  bool shown = false;
  long dirs = 0;
  long entries = 0;
  long calls = 0;
  struct timespec start {}, last {};
};
Progress &progress() {
  static Progress p;
  return p;
}
int64_t ms_since(const struct timespec &t) {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<int64_t>(now.tv_sec) - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1'000'000;
}
constexpr int64_t kProgressAfterMs = 1000;
constexpr int64_t kProgressEveryMs = 250;
}  // namespace

void progress_clear() {
  Progress &p = progress();
  if (!p.shown) return;
  p.shown = false;
  write_all(2, "\r\x1b[K", 4);
}

}  // namespace dos

void fs_progress_enable(int on) {
  dos::Progress &p = dos::progress();
  p = dos::Progress{};
  p.on = on != 0;
  ::clock_gettime(CLOCK_MONOTONIC, &p.start);
}

void fs_progress_step(int directories_done, int entries_checked) {
  dos::Progress &p = dos::progress();
  if (!p.on) return;
  p.dirs += directories_done;
  p.entries += entries_checked;
  // The clock is read on every directory and every 64th entry only.
  if (directories_done == 0 && (++p.calls & 63) != 0) return;
  if (dos::ms_since(p.start) < dos::kProgressAfterMs) return;
  // At most a few drawings a second, also when output keeps erasing the line.
  if ((p.last.tv_sec != 0 || p.last.tv_nsec != 0) && dos::ms_since(p.last) < dos::kProgressEveryMs) return;
  ::clock_gettime(CLOCK_MONOTONIC, &p.last);
  char dir[128] = {};
  if (fs_get_dir_path(fs_get_drive(), dir) != 0) dir[0] = '\0';
  char line[200];
  int n = std::snprintf(line, sizeof line, "\rdirmend: %ld directories done, %ld entries checked, in %c:%.60s\x1b[K",
                        p.dirs, p.entries, static_cast<char>('A' + fs_get_drive()), dir);
  if (n <= 0) return;
  p.shown = write_all(2, line, static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
}

void fs_progress_end() {
  dos::progress_clear();
  dos::progress().on = false;
}

void fs_console_set_newline_lf(int on) {
  console().newline_lf = on != 0;
  console().pending_end = 0;
}

int fs_console_failure() { return console().failure; }

namespace {

constexpr int kEndOfInput = 0x1A;
constexpr int kEscape = 0x1B;
constexpr int kSequenceWaitMs = 40;

struct termios g_saved_mode;
volatile sig_atomic_t g_mode_switched = 0;

constexpr int kFatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                 SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

struct termios g_raw_mode;

// The raw mode made from the terminal's mode now.
void take_raw_mode() {
  if (::tcgetattr(0, &g_saved_mode) != 0) return;
  struct termios raw = g_saved_mode;
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_raw_mode = raw;
  g_mode_switched = 1;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) g_mode_switched = 0;
}

// A stop at a question (Ctrl-Z, or SIGTSTP from elsewhere): the terminal
// gets its own mode back before the process stops, as the shell expects,
// and the raw mode is taken again (from the mode the terminal has then)
// when it goes on. Only async-signal-safe calls: it also runs as the
// SIGTSTP handler.
void stop_with_terminal_restored() {
  int saved_errno = errno;
  bool was_raw = g_mode_switched != 0;
  if (was_raw) {
    ::tcsetattr(0, TCSANOW, &g_saved_mode);
    g_mode_switched = 0;
  }
  struct sigaction dfl {}, mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &mine);
  sigset_t tstp, old;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, &old);
  ::raise(SIGTSTP);  // stops here until SIGCONT (ignored when nobody could continue us)
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGTSTP, &mine, nullptr);
  if (was_raw) take_raw_mode();
  errno = saved_errno;
}

void on_stop_signal(int) { stop_with_terminal_restored(); }

void restore_and_die(int sig) {
  if (g_mode_switched) {
    ::tcsetattr(0, TCSANOW, &g_saved_mode);
    g_mode_switched = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installs restore_and_die on the signals whose action is the default
// (ending the program) for the time the terminal mode is switched.
class RawMode {
 public:
  RawMode() {
    if (::tcgetattr(0, &g_saved_mode) != 0) return;
    struct sigaction act {};
    act.sa_handler = restore_and_die;
    sigemptyset(&act.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
      struct sigaction old {};
      installed_[i] = false;
      if (::sigaction(kFatalSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
          !(old.sa_flags & SA_SIGINFO)) {
        ::sigaction(kFatalSignals[i], &act, nullptr);
        installed_[i] = true;
      }
    }
    struct sigaction stop {}, old_stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    if (::sigaction(SIGTSTP, nullptr, &old_stop) == 0 && old_stop.sa_handler == SIG_DFL &&
        !(old_stop.sa_flags & SA_SIGINFO)) {
      ::sigaction(SIGTSTP, &stop, nullptr);
      stop_installed_ = true;
    }
    take_raw_mode();
    active_ = true;
  }
  ~RawMode() {
    if (!active_) return;
    if (g_mode_switched) {
      ::tcsetattr(0, TCSANOW, &g_saved_mode);
      g_mode_switched = 0;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int i = 0; i < kSignalCount; ++i)
      if (installed_[i]) ::sigaction(kFatalSignals[i], &dfl, nullptr);
    if (stop_installed_) ::sigaction(SIGTSTP, &dfl, nullptr);
  }
  RawMode(const RawMode &) = delete;
  RawMode &operator=(const RawMode &) = delete;

 private:
  bool active_ = false;
  bool installed_[kSignalCount] = {};
  bool stop_installed_ = false;
};

// The terminal's suspend key (Ctrl-Z), which the raw mode reads as a byte.
bool is_suspend_key(int c) {
  if (!(g_saved_mode.c_lflag & ISIG)) return false;
  cc_t k = g_saved_mode.c_cc[VSUSP];
  return k != _POSIX_VDISABLE && c == k;
}

// One byte from standard input: the byte, or -1 at end of input or on error.
int read_byte() {
  for (;;) {
    unsigned char c;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {0, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
      if (p.revents & (POLLERR | POLLNVAL)) return -1;
      continue;
    }
    return -1;
  }
}

// True when another byte arrives within ms milliseconds.
bool more_within(int ms) {
  struct pollfd p = {0, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

// One key from the terminal in raw mode; question (when not null) is shown
// on tty once the raw mode is on, so that no key typed after it is echoed
// by the terminal itself.
int read_terminal_key(int tty, const std::string *question) {
  RawMode raw;
  if (question != nullptr && tty >= 0) write_all(tty, question->data(), question->size());
  int c = read_byte();
  while (c >= 0 && is_suspend_key(c)) {
    stop_with_terminal_restored();
    c = read_byte();
  }
  if (c != kEscape) return c;
  if (!more_within(kSequenceWaitMs)) return c;
  // An escape sequence: read it whole, and no further, so that keys typed
  // after it stay for the next question. CSI (ESC [) runs to its final byte
  // 40h-7Eh; SS3 (ESC O) has one byte more; ESC and any other byte (a key
  // with Alt) is two bytes.
  int next = read_byte();
  if (next == '[') {
    while (more_within(kSequenceWaitMs)) {
      int b = read_byte();
      if (b < 0 || (b >= 0x40 && b <= 0x7E)) break;
    }
  } else if (next == 'O') {
    if (more_within(kSequenceWaitMs)) read_byte();
  }
  return 0;
}

}  // namespace

int fs_read_key_echo() {
  struct termios probe;
  bool terminal = ::tcgetattr(0, &probe) == 0;
  // Keys from a terminal while standard output goes elsewhere: the question
  // (what was written since the last key) is shown on the terminal too.
  dos::Fd tty;
  Console &con = console();
  if (terminal && !::isatty(1)) tty = dos::Fd(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
  std::string question;
  question.swap(con.since_key);
  int c = terminal ? read_terminal_key(tty.get(), &question) : read_byte();
  if (c < 0) return kEndOfInput;
  if (c >= 0x20) {
    char b = static_cast<char>(c);
    if (dos::console_write(1, &b, 1) < 0) {
    }
    if (tty) write_all(tty.get(), &b, 1);
  }
  if (tty) write_all(tty.get(), "\r\n", 2);
  con.since_key.clear();
  return c;
}

uint32_t fs_get_date() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) year = 1980;
  return static_cast<uint32_t>(year) << 16 | static_cast<uint32_t>(tm.tm_mon + 1) << 8 |
         static_cast<uint32_t>(tm.tm_mday);
}

uint32_t fs_get_time() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm tm {};
  ::localtime_r(&t, &tm);
  int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  return (static_cast<uint32_t>(tm.tm_hour) << 8 | static_cast<uint32_t>(tm.tm_min)) << 16 |
         static_cast<uint32_t>(sec) << 8 | static_cast<uint32_t>(tv.tv_usec / 10000);
}
