/*
 * Runs the peer program as a child process for as long as an object lives and reads its log file
 * back as lines. The NetPeer constructor writes the script, forks and waits for the ready file;
 * where that fails the pid is -1, so a caller has to check started() first. The log readers open
 * the file anew on each call and so see what the peer has written up to then.
 */
#include "net_peer_harness.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

NetTempDir::NetTempDir() {
  char name[] = "/tmp/dmnet.XXXXXX";
  if (mkdtemp(name)) path_ = name;
}

NetTempDir::~NetTempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

NetPeer::NetPeer(const std::string &script) {
  char name[] = "/tmp/dmpeer.XXXXXX";
  if (!mkdtemp(name)) return;
  dir_ = name;
  socket_ = dir_ + "/gate";
  log_ = dir_ + "/log";
  std::string script_path = dir_ + "/script";
  {
    std::ofstream out(script_path);
    out << script << "\n";
  }
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that was killed
    execl(NET_PEER_BINARY, NET_PEER_BINARY, socket_.c_str(), script_path.c_str(), log_.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The peer creates the ready file after listen(), so a client can connect once it exists.
  // WNOHANG notices and reaps a child that exits early, such as with 127 after a failed exec,
  // instead of waiting out the 10 seconds.
  while (!fs::exists(log_ + ".ready") && std::chrono::steady_clock::now() < until) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!fs::exists(log_ + ".ready")) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

NetPeer::~NetPeer() {
  if (pid_ > 0) {
    // The peer's accept loop never returns, so it has to be killed; waitpid then reaps it before
    // its folder is removed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<std::string> NetPeer::log() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> NetPeer::calls() const {
  std::vector<std::string> out;
  for (auto &l : log())
    if (l != "connect" && l != "signature" && l != "hangup") out.push_back(l);
  return out;
}

bool NetPeer::wait_for(const std::string &line) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (count(line) > 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int NetPeer::count(const std::string &line) const {
  int n = 0;
  for (auto &l : log()) n += l == line;
  return n;
}
