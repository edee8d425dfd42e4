// The program at a real terminal (a pseudo-terminal): questions shown on the
// terminal while standard output goes to a file, and Ctrl-Z at a question,
// which must give the terminal its own mode back before the stop and take
// the raw mode again after it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/app_run.h"

namespace {

// Reads from fd into out until it holds want or timeout_ms passes.
bool read_until(int fd, std::string &out, const std::string &want, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.find(want) == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out.find(want) != std::string::npos;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Waits until the program has the terminal in raw mode (it reads a key).
bool wait_raw(int master) {
  for (int i = 0; i < 1000; ++i) {
    struct termios t {};
    if (::tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON)) return true;
    ::usleep(5000);
  }
  return false;
}

// The terminal's slave side made the controlling terminal of a new session.
void take_terminal(int slave) {
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(share.path().empty());
    ASSERT_TRUE(app_make_dirs(share.sub("DOCS")));
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The terminal passes the program's bytes as they are (no "\n" to "\r\n").
    struct termios t {};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  }
  void TearDown() override {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  std::vector<std::string> args() const {
    return {DIRMEND_BINARY, "--drive", "C=" + share.path(), "--", "C:\\DOCS"};
  }
  [[noreturn]] void exec_dirmend() const {
    std::vector<std::string> a = args();
    std::vector<char *> argv;
    for (std::string &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  AppTempDir share;
  int master = -1, slave = -1;
};

const std::string kQuestion =
    "DIRMEND: Updating FORKDIR.DBE file for directory: C:\\DOCS\n\r       Proceed?  (y/n) ";

TEST_F(Terminal, QuestionShownOnTheTerminalWhenOutputGoesElsewhere) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    take_terminal(slave);
    ::dup2(slave, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    exec_dirmend();
  }
  ::close(out[1]);
  std::string seen;
  EXPECT_TRUE(read_until(master, seen, "(y/n) ")) << seen;
  EXPECT_NE(seen.find(kQuestion), std::string::npos) << seen;
  ASSERT_EQ(::write(master, "y", 1), 1);
  read_until(master, seen, "y\r\n", 5000);
  EXPECT_NE(seen.find(kQuestion + "y\r\n"), std::string::npos) << seen;
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string stdout_bytes = read_all(out[0]);
  ::close(out[0]);
  // Standard output holds the program's bytes as ever, the answer's echo included.
  EXPECT_NE(stdout_bytes.find(kQuestion + "y\r\n"), std::string::npos) << stdout_bytes;
}

// Ctrl-Z at a question: stopped with the terminal in its own (cooked) mode,
// raw again after fg, and the next key is the answer, read at once.
TEST_F(Terminal, CtrlZAtAQuestionRestoresTheTerminalAndTakesRawModeAgain) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    // A session with the terminal, and the program as its foreground job,
    // as a shell runs it.
    take_terminal(slave);
    ::signal(SIGTTOU, SIG_IGN);
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::tcsetpgrp(slave, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      exec_dirmend();
    }
    ::setpgid(job, job);
    int status = 0;
    ::waitpid(job, &status, WUNTRACED);
    struct termios t {};
    ::tcgetattr(slave, &t);
    char r[3] = {WIFSTOPPED(status) ? 'S' : 'x', (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO) ? 'C' : 'r', 0};
    ::tcsetpgrp(slave, job);  // fg
    ::kill(-job, SIGCONT);
    for (int i = 0; i < 200; ++i) {  // raw mode taken again
      ::tcgetattr(slave, &t);
      if (!(t.c_lflag & ICANON)) break;
      ::usleep(10000);
    }
    r[2] = (t.c_lflag & (ICANON | ECHO)) == 0 ? 'R' : 'c';
    if (::write(report[1], r, 3) != 3) ::_exit(98);
    ::waitpid(job, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  ::close(report[1]);
  std::string seen;
  ASSERT_TRUE(read_until(master, seen, "(y/n) ")) << seen;
  ASSERT_TRUE(wait_raw(master));
  ASSERT_EQ(::write(master, "\x1a", 1), 1);  // Ctrl-Z
  char r[3] = {};
  struct pollfd p = {report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(report[0], r, 3), 3);
  ::close(report[0]);
  EXPECT_EQ(std::string(r, 3), "SCR") << "S: stopped, C: cooked while stopped, R: raw again after fg";
  ASSERT_EQ(::write(master, "y", 1), 1);
  EXPECT_TRUE(read_until(master, seen, "y\r\n", 5000)) << seen;
  // The key was taken at once, without Enter, and echoed once.
  EXPECT_EQ(seen.substr(seen.find("(y/n) ")), "(y/n) y\r\n");
  int status = 0;
  ::waitpid(leader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
