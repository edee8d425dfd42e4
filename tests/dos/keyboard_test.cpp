// One key with echo: on a pseudo-terminal and from pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "dos/dos.h"

namespace {

// Checks the key, the echo and the terminal settings left behind by fs_read_key_echo, with
// descriptors 0 and 1 pointed at a pseudo-terminal or at pipes. For terminal keys a helper thread
// types on the master side while the main thread reads from the slave. Echo goes to a pipe that is
// emptied after the call. Descriptors 0 and 1 belong to the whole process, so they are put back
// before results are checked. The last test covers the packed date and time.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    // If this or an earlier step fails, slave stays -1, which the tests take as the sign to skip.
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    struct termios t;
    ::tcgetattr(slave, &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL | IXON;
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool raw() const {
    struct termios t;
    return ::tcgetattr(slave, &t) == 0 && !(t.c_lflag & ICANON);
  }
};

// Standard input and output swapped for the duration of a call.
struct Swap {
  int saved_in, saved_out;
  // The duplicates come first, since dup2 closes what stood at 0 and 1. A negative in leaves
  // descriptor 0 closed.
  Swap(int in, int out) : saved_in(::dup(0)), saved_out(::dup(1)) {
    if (in >= 0)
      ::dup2(in, 0);
    else
      ::close(0);
    ::dup2(out, 1);
  }
  ~Swap() {
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
  }
};

std::string drain(int fd) {
  std::string s;
  char buf[64];
  struct pollfd p = {fd, POLLIN, 0};
  // The zero timeout takes only what is already waiting, so this returns even while the write end
  // is open.
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Types bytes once the terminal is in raw mode (so that the line
// discipline sees them as the layer will), then reads one key.
int key_on_pty(Pty &pty, const std::string &typed, int out_fd) {
  std::atomic<bool> done{false};
  std::thread typist([&] {
    if (typed.empty()) return;
    // Typed too early, Enter would become a newline through ICRNL and Ctrl-S would be swallowed by
    // IXON. The wait ends after 2000 sleeps of 1 ms, or sooner if the read has returned.
    for (int i = 0; i < 2000 && !pty.raw() && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)!::write(pty.master, typed.data(), typed.size());
  });
  int key;
  {
    Swap swap(pty.slave, out_fd);
    key = fs_read_key_echo();
  }
  done = true;
  typist.join();
  return key;
}

TEST(DosKeyboard, TerminalKeysAreRawAndTheModeIsRestored) {
  Pty pty;
  if (pty.slave < 0) GTEST_SKIP() << "no pseudo-terminals here";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  struct termios before;
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  struct Case {
    const char *what;
    std::string typed;
    int key;
    const char *echo;
  } cases[] = {
      {"y", "y", 'y', "y"},          {"N", "N", 'N', "N"},         {"ESC", "\x1b", 0x1B, ""},
      {"Ctrl-C", "\x03", 0x03, ""},  {"Enter", "\r", 0x0D, ""},    {"Ctrl-S", "\x13", 0x13, ""},
      {"arrow", "\x1b[A", 0x00, ""}, {"F5", "\x1b[15~", 0x00, ""}, {"Alt-x", "\x1bx", 0x00, ""},
  };
  for (const Case &c : cases) {
    int key = key_on_pty(pty, c.typed, out[1]);
    EXPECT_EQ(key, c.key) << c.what;
    EXPECT_EQ(drain(out[0]), c.echo) << c.what;
    struct termios after;
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.what;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << c.what;
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]) << c.what;
    EXPECT_EQ(drain(pty.slave), "") << c.what << ": the sequence was read whole";
  }
  // Type-ahead survives the mode switches and the end of an escape
  // sequence: keys typed at once are answers to the next questions.
  EXPECT_EQ(key_on_pty(pty, "ab", out[1]), 'a');
  EXPECT_EQ(key_on_pty(pty, "", out[1]), 'b');
  // One write holds four keys: ESC [1;5C gives 0x00, then y, ESC O P gives 0x00, then n. The next
  // three calls type nothing and take the rest in order.
  EXPECT_EQ(key_on_pty(pty, "\x1b[1;5Cy\x1bOPn", out[1]), 0x00);  // Ctrl-Right, then y
  EXPECT_EQ(key_on_pty(pty, "", out[1]), 'y');
  EXPECT_EQ(key_on_pty(pty, "", out[1]), 0x00);  // F1 in its SS3 form
  EXPECT_EQ(key_on_pty(pty, "", out[1]), 'n');
  EXPECT_EQ(drain(out[0]), "abyn");
  ::close(out[0]);
  ::close(out[1]);
}

TEST(DosKeyboard, SignalWhileWaitingRestoresTheTerminal) {
  Pty pty;
  if (pty.slave < 0) GTEST_SKIP() << "no pseudo-terminals here";
  struct termios before;
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::dup2(pty.slave, 0);
    ::_exit(fs_read_key_echo() == 0 ? 0 : 1);
  }
  // A signal sent before raw mode would find nothing to restore, and the checks below would prove
  // nothing.
  for (int i = 0; i < 2000 && !pty.raw(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(pty.raw());
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must die of the signal itself, not exit normally after restoring the terminal.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  struct termios after;
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(DosKeyboard, PipedInputGivesEveryByteThenEndOfInput) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::write(in[1], "y\x1b[An", 5), 5);
  ::close(in[1]);
  int keys[8];
  {
    Swap swap(in[0], out[1]);
    for (int &k : keys) k = fs_read_key_echo();
  }
  // From a pipe the arrow sequence is not folded into one 0x00: five bytes give five keys, then
  // each read past the end gives 0x1A. ESC and 0x1A are not echoed.
  const int expected[8] = {'y', 0x1B, '[', 'A', 'n', 0x1A, 0x1A, 0x1A};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(keys[i], expected[i]) << i;
  EXPECT_EQ(drain(out[0]), "y[An");
  ::close(in[0]);

  // Closed or unreadable standard input: a "no" at once.
  int k1, k2;
  {
    Swap swap(-1, out[1]);
    k1 = fs_read_key_echo();
  }
  // Open for writing only, so reading it fails instead of reporting end of input.
  int wronly = ::open("/dev/null", O_WRONLY);
  {
    Swap swap(wronly, out[1]);
    k2 = fs_read_key_echo();
  }
  ::close(wronly);
  EXPECT_EQ(k1, 0x1A);
  EXPECT_EQ(k2, 0x1A);
  EXPECT_EQ(drain(out[0]), "");
  ::close(out[0]);
  ::close(out[1]);
}

TEST(DosKeyboard, DateAndTime) {
  uint32_t d = fs_get_date();
  uint32_t t = fs_get_time();
  // Year in the high 16 bits, then a byte each for month and day: 15 March 2024 is 0x07E8030F.
  EXPECT_GE(d >> 16, 1980u);
  EXPECT_GE((d >> 8) & 0xFF, 1u);
  EXPECT_LE((d >> 8) & 0xFF, 12u);
  EXPECT_GE(d & 0xFF, 1u);
  EXPECT_LE(d & 0xFF, 31u);
  // Hour, minute and second take a byte each from the top: 23:59:59 with 99 in the low byte is
  // 0x173B3B63.
  EXPECT_LE(t >> 24, 23u);
  EXPECT_LE((t >> 16) & 0xFF, 59u);
  EXPECT_LE((t >> 8) & 0xFF, 59u);
  EXPECT_LE(t & 0xFF, 99u);
}

}  // namespace
