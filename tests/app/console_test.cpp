// Console output and the delete question, in-process with standard input
// and output swapped for pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/app.h"
#include "app/driver.h"

namespace {

// Puts pipes in place of handles 0 and 1 for the life of the object; input
// is written up front and its end closed, so that a read past it is end of input.
class SwappedStdio {
 public:
  explicit SwappedStdio(const std::string &input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    saved_in_ = ::dup(0);
    saved_out_ = ::dup(1);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~SwappedStdio() {
    restore();
    ::close(out_);
  }
  // Everything written to handle 1 so far.
  std::string output() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
    return text_;
  }
  void restore() {
    if (saved_in_ < 0) return;
    ::dup2(saved_in_, 0);
    ::dup2(saved_out_, 1);
    ::close(saved_in_);
    ::close(saved_out_);
    saved_in_ = saved_out_ = -1;
  }

 private:
  int saved_in_ = -1, saved_out_ = -1, out_ = -1;
  std::string text_;
};

TEST(Console, DeleteQuestionOnlyYesIsYesAndNothingEndsTheRun) {
  app_reset();
  SwappedStdio io("yY\x1b\x03nZ\r");
  int answers[8];
  for (int &a : answers) a = app_ask_delete();  // the last one at end of input
  std::string out = io.output();
  io.restore();
  EXPECT_EQ(std::vector<int>(answers, answers + 8), (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0}));
  // Control keys (ESC, Ctrl-C, Enter) and end of input are not echoed.
  EXPECT_EQ(out, "(y/n) y\r\n(y/n) Y\r\n(y/n) \r\n(y/n) \r\n(y/n) n\r\n(y/n) Z\r\n(y/n) \r\n(y/n) \r\n");
}

TEST(Console, QuietHidesFixedTextsButNotMessagesOrEchoes) {
  app_reset();
  g_options.quiet = 1;
  SwappedStdio io("y");
  app_print_line("hidden");
  app_printf("shown %d\n\r", 7);
  int yes = app_ask_delete();
  std::string out = io.output();
  io.restore();
  app_reset();
  EXPECT_EQ(yes, 1);
  EXPECT_EQ(out, "shown 7\n\ry");
}

TEST(Console, FormattedMessagesAreNeverCut) {
  app_reset();
  SwappedStdio io("");
  std::string long_text(2 * APP_MSG_SIZE, 'x');
  app_write("a");
  app_printf("<%s>", long_text.c_str());
  app_newline();
  std::string out = io.output();
  io.restore();
  EXPECT_EQ(out, "a<" + long_text + ">\r\n");
  // The shared buffer holds the part that fits, terminated within its size.
  EXPECT_EQ(std::string(app_msg), "<" + long_text.substr(0, APP_MSG_SIZE - 2));
}

}  // namespace
