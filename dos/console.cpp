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

}  // namespace dos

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
    struct termios raw = g_saved_mode;
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_mode_switched = 1;
    if (::tcsetattr(0, TCSANOW, &raw) != 0) g_mode_switched = 0;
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
  }
  RawMode(const RawMode &) = delete;
  RawMode &operator=(const RawMode &) = delete;

 private:
  bool active_ = false;
  bool installed_[kSignalCount] = {};
};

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

int read_terminal_key() {
  RawMode raw;
  int c = read_byte();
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
  if (terminal && !::isatty(1)) {
    tty = dos::Fd(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (tty) write_all(tty.get(), con.since_key.data(), con.since_key.size());
  }
  con.since_key.clear();
  int c = terminal ? read_terminal_key() : read_byte();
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
