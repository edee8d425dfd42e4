#pragma once
// Starts the test peer (net_peer, NET_PEER_BINARY) on a Unix socket in a
// fresh temporary folder with a script, and reads back its log of calls.
//
//   NetPeer peer("drive C 0 0 2 0x0102 1\nvolume C \\DOCS DOCS\n");
//   net_set_gate_path(peer.socket_path().c_str());
//   ...
//   EXPECT_EQ(peer.calls(), (std::vector<std::string>{"start", ...}));

#include <string>
#include <vector>

class NetPeer {
 public:
  explicit NetPeer(const std::string &script = "");
  ~NetPeer();
  NetPeer(const NetPeer &) = delete;
  NetPeer &operator=(const NetPeer &) = delete;

  bool started() const { return pid_ > 0; }
  const std::string &socket_path() const { return socket_; }
  // Every line of the log so far.
  std::vector<std::string> log() const;
  // The log without connect, signature and hangup lines: the gate calls.
  std::vector<std::string> calls() const;
  // Waits (up to 10 s) until the log has a line equal to line; true if so.
  bool wait_for(const std::string &line) const;
  // How many log lines equal line.
  int count(const std::string &line) const;

 private:
  std::string dir_;
  std::string socket_;
  std::string log_;
  int pid_ = -1;
};

// A folder under /tmp (short enough for socket paths) removed with its
// contents at the end of scope.
class NetTempDir {
 public:
  NetTempDir();
  ~NetTempDir();
  NetTempDir(const NetTempDir &) = delete;
  NetTempDir &operator=(const NetTempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};
