// The progress line on standard error: shown only after the first second,
// rewritten in place, erased before any other output and at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "dos/dos.h"
#include "support/dos_fixture.h"

namespace {

class DosProgress : public DosShareTest {};

// Standard error into a pipe for the time of a test.
class CapturedStderr {
 public:
  CapturedStderr() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
  }
  ~CapturedStderr() { restore(); }
  std::string take() {
    restore();
    std::string out;
    char buf[512];
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(DosProgress, ShownAfterASecondErasedBeforeOtherOutputAndAtTheEnd) {
  CapturedStderr err;
  fs_progress_enable(1);
  fs_progress_step(1, 0);
  for (int i = 0; i < 63; ++i) fs_progress_step(0, 1);  // short runs show nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  fs_progress_step(1, 1);
  fs_host_warn(FS_PROBLEM_NONE, "a note");
  fs_progress_step(1, 0);  // too soon after the last drawing: not drawn again
  fs_progress_end();
  fs_progress_step(1, 0);  // ended: nothing
  EXPECT_EQ(err.take(),
            "\rdirmend: 2 directories done, 64 entries checked, in C:\\\x1b[K"
            "\r\x1b[K"
            "dirmend: a note\n");
}

}  // namespace
