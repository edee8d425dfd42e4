#pragma once
// Standard input replaced by a pipe holding keys, for in-process calls that
// ask questions; put back when the guard goes. After the keys the input ends
// (the DOS layer then reads 1Ah).
//
//   KeysOnStdin keys("y\x1b");
//   ASSERT_TRUE(keys.ok());
#include <unistd.h>

#include <string>

class KeysOnStdin {
 public:
  explicit KeysOnStdin(const std::string &keys) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const bool written =
        keys.empty() || ::write(fds[1], keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    ::close(fds[1]);
    if (!written) {
      ::close(fds[0]);
      return;
    }
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~KeysOnStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    }
  }
  KeysOnStdin(const KeysOnStdin &) = delete;
  KeysOnStdin &operator=(const KeysOnStdin &) = delete;
  bool ok() const { return saved_ >= 0; }

 private:
  int saved_ = -1;
};
