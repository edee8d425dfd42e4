// The run with the resident network software present: version check, the
// published-volume list, refused drives and published directories, and the
// exit statuses they lead to. A small in-process server plays the software
// on a Unix socket (the frame layout of the gate: u16 length, u16 function,
// u8 argument count, then W/S/B arguments; the reply u16 length, u16 result,
// then every B argument's bytes).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_run.h"

namespace {

// One published directory as answer() puts it in the list. The path carries no drive: {'C',
// "\\DOCS", "Docs"} goes out as C:\DOCS under the name Docs.
struct Volume {
  char letter;
  std::string path;
  std::string name;
};

// What the fake software answers.
struct GateScript {
  // The tests show that only the high half decides: 0x0002FFFF is accepted, while 0x00010002 and
  // 0x00030002 are refused.
  uint32_t version = 0x00020001;
  uint16_t version_result = 0;  // non-zero: the request fails, the reply stays zero
  // A drive missing from the map is answered with 1, so a test lists only its exceptions; 0 makes
  // the program refuse the drive.
  std::map<char, uint8_t> drive_kind;  // default 1: may be updated
  // Zero means success, and the number of entries written is sent in its place.
  uint32_t list_status = 0;  // high half negative: the list request fails
  std::vector<Volume> volumes;
};

// Plays the software on a thread of its own, one connection at a time; further ones wait in the
// listen backlog. The script is set before the thread starts and only read afterwards, so it needs
// no lock. The log is written by the thread and read by the test, so it goes through mutex_.
class FakeGate {
 public:
  explicit FakeGate(GateScript script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/dmgate-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    socket_ = dir_ + "/g";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      return;
    // Started last, once the socket is listening, so a client can connect as soon as the
    // constructor returns. Starting it in the initializer list would be too early: stop_, mutex_
    // and log_ are declared after thread_ and would not exist yet.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread must be joined before the descriptor it polls is closed, and the
  // socket file must go before rmdir, which needs an empty directory. The join is short because
  // the waits in serve() and read_all() look at stop_ about every 100 ms.
  ~FakeGate() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!socket_.empty()) ::unlink(socket_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string &path() const { return socket_; }
  // Returns a copy made under the lock, so a test can walk it while the thread goes on adding
  // lines.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
  }

 private:
  void note(std::string line) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back(std::move(line));
  }

  // Collects exactly n bytes however the stream splits them. False means end of stream, a read
  // error, or stop_ seen during a quiet 100 ms; the callers then give up the connection.
  bool read_all(int fd, void *to, size_t n) {
    auto *p = static_cast<uint8_t *>(to);
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) == 0) {
        if (stop_) return false;
        continue;
      }
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char sig[4];
      // A connection opens with four bytes, the zero included, and is answered with a single 0xFF
      // before the first frame. Any other opening is closed without a reply.
      if (read_all(fd, sig, 4) && std::memcmp(sig, "RFP\0", 4) == 0) {
        uint8_t ff = 0xFF;
        if (::write(fd, &ff, 1) == 1) serve_calls(fd);
      }
      ::close(fd);
    }
  }

  struct Arg {
    char kind = 0;
    uint16_t word = 0;
    std::string bytes;  // S: the text; B: the buffer to fill
  };

  // Answers frames in order, one reply each, until the peer closes or a frame is too short to hold
  // a function and a count.
  void serve_calls(int fd) {
    for (;;) {
      uint8_t head[2];
      if (!read_all(fd, head, 2)) return;
      // The length is low byte first and leaves out its own two bytes. Closing handle 1 takes
      // function (2), count (1) and 'W' with its word (3), so the frame starts with 06 00.
      std::string frame(static_cast<size_t>(head[0] | head[1] << 8), '\0');
      if (!read_all(fd, frame.data(), frame.size()) || frame.size() < 3) return;
      auto u16 = [&](size_t at) {
        // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
        // signed, which would spoil the high half.
        return static_cast<uint16_t>(static_cast<uint8_t>(frame[at]) | static_cast<uint8_t>(frame[at + 1]) << 8);
      };
      uint16_t function = u16(0);
      size_t count = static_cast<uint8_t>(frame[2]);
      std::vector<Arg> args;
      size_t at = 3;
      for (size_t i = 0; i < count && at < frame.size(); i++) {
        Arg a;
        a.kind = frame[at++];
        if (a.kind == 'W') {
          a.word = u16(at);
          at += 2;
        } else {
          uint16_t n = u16(at);
          at += 2;
          if (a.kind == 'S') {
            a.bytes = frame.substr(at, n);
            at += n;
          } else {
            // A request carries only the size of a B argument, no bytes, so the position stays
            // put. Starting from zeros means that whatever answer() leaves unfilled goes back as
            // zero.
            a.bytes.assign(n, '\0');
          }
        }
        args.push_back(std::move(a));
      }
      // Must come before the reply is built, since answer() fills the B arguments in place.
      uint16_t result = answer(function, args);
      std::string reply(4, '\0');
      for (const auto &a : args)
        if (a.kind == 'B') reply += a.bytes;
      // Counts the result word but not the length itself: with one 4-byte buffer the reply is 8
      // bytes and the length says 6.
      size_t rest = reply.size() - 2;
      reply[0] = static_cast<char>(rest & 0xFF);
      reply[1] = static_cast<char>(rest >> 8);
      reply[2] = static_cast<char>(result & 0xFF);
      reply[3] = static_cast<char>(result >> 8);
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
  }

  // Stores v low byte first, so 0x00020001 becomes 01 00 02 00. A buffer shorter than four bytes
  // gets only the low bytes that fit.
  static void put32(std::string &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + static_cast<size_t>(i) < b.size(); i++)
      b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  }

  // The return value is the result word of the reply; data travels back through the B arguments.
  // 0xFFFF reports an open or a request with too few arguments, and functions or codes not handled
  // here succeed with buffers untouched.
  uint16_t answer(uint16_t function, std::vector<Arg> &args) {
    switch (function) {
      case 0: note("start"); return 0;
      case 7: {  // open: handle buffer, name
        if (args.size() < 2) return 0xFFFF;
        // The handle depends only on how the name begins, so the "close" lines in the log tell
        // which connection was closed; any other name gets 3.
        uint16_t handle = args[1].bytes.rfind("QORNCLNT", 0) == 0 ? 1 : args[1].bytes.rfind("QORNRDR", 0) == 0 ? 2 : 3;
        note("open " + args[1].bytes);
        args[0].bytes[0] = static_cast<char>(handle);
        return 0;
      }
      case 8: note("close " + std::to_string(args.empty() ? 0 : args[0].word)); return 0;
      case 9: {  // request: handle, status, code, signature, arguments
        if (args.size() < 4) return 0xFFFF;
        uint16_t code = args[2].word;
        if (code == 0x35 && args.size() >= 5) {
          note("version");
          if (script_.version_result) return script_.version_result;
          put32(args[4].bytes, 0, script_.version);
          return 0;
        }
        if (code == 0x17 && args.size() >= 7) {
          // Drives count from zero: word 2 is drive C.
          char letter = static_cast<char>('A' + args[4].word);
          note(std::string("drive ") + letter);
          auto it = script_.drive_kind.find(letter);
          args[6].bytes[0] = static_cast<char>(it == script_.drive_kind.end() ? 1 : it->second);
          return 0;
        }
        if (code == 0x6770 && args.size() >= 5) {
          note("list");
          std::string &list = args[4].bytes;
          size_t n = 0;
          for (const auto &v : script_.volumes) {
            // Entries are 138 bytes each: the name at 4 (18 bytes), letter and colon at 22 and 23,
            // the path at 24 (114 bytes, ending at 138). The second entry therefore starts at 138.
            // Both texts are cut to leave room for their terminator.
            size_t base = n * 138;
            if (base + 138 > list.size()) break;
            std::snprintf(list.data() + base + 4, 18, "%s", v.name.c_str());
            list[base + 22] = v.letter;
            list[base + 23] = ':';
            std::snprintf(list.data() + base + 24, 114, "%s", v.path.c_str());
            n++;
          }
          // A failed list shows only in this status; the result word is still 0. The count covers
          // just the entries that fitted in the buffer.
          put32(args[1].bytes, 0, script_.list_status ? script_.list_status : static_cast<uint32_t>(n));
          return 0;
        }
        return 0;
      }
      default: return 0;
    }
  }

  GateScript script_;
  std::string dir_, socket_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> log_;
};

GateScript version(uint32_t v, uint16_t result = 0) {
  GateScript s;
  s.version = v;
  s.version_result = result;
  return s;
}

const std::string BANNER =
    "\r\n"
    "DIRMEND - Extended Directory Synchronizing Utility for QORN/DOS Version 3\r\n"
    "Keeps the Macintosh view of exported DOS directories up to date.\r\n"
    "DIRMEND\tVersion 3.0.A.70.6    1/23/90\r\n"
    "\r\n";

// Ends in \n\r, unlike the \r\n of the banner. Output is compared byte for byte, so the two must
// not be unified.
std::string ann(const std::string &dir) { return "DIRMEND: Updating FORKDIR.DBE file for directory: " + dir + "\n\r"; }
// dir is the directory being updated, which may lie below the published one: C:\DOCS\INNER is
// reported with the volume of C:\DOCS.
std::string published(const std::string &dir, const std::string &volume) {
  return "DIRMEND: The following directory is currently published.\n\r"
         "\n\r       " + dir + "\n\r"
         "\n\r       The volume '" + volume + "' must be unpublished to update this directory.\n\r";
}
const std::string REFUSED = "DIRMEND:  can't update non-local or published drives.\r\n";
const std::string INCOMPATIBLE =
    "DIRMEND:  This version of DIRMEND is incompatible with the installed QORN/DOS.\r\n"
    "        Aborting.\r\n";
const std::string LIST_FAILED = "DIRMEND: Error returned trying to get published volumes.  Aborting\n\r";

// Each test gets its own tree for drives C and D, but several runs within one test share it along
// with whatever earlier runs left there.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *dir : {"c/DOCS/INNER", "c/WORK", "d/X"}) ASSERT_TRUE(app_make_dirs(tmp.sub(dir)));
  }
  AppRunResult run(FakeGate &gate, const std::vector<std::string> &dos_args,
                   std::optional<std::string> input = std::nullopt) {
    // The current directory is the root of C, so a bare DOCS means C:\DOCS. The "--" keeps the DOS
    // arguments apart from the options before it.
    std::vector<std::string> args = {"--drive", "C=" + tmp.sub("c"), "--drive", "D=" + tmp.sub("d"),
                                     "--gate", gate.path(), "--"};
    args.insert(args.end(), dos_args.begin(), dos_args.end());
    AppRunOptions o;
    o.cwd = tmp.sub("c");
    o.input = std::move(input);
    o.timeout_seconds = 30;
    return app_run(args, o);
  }
  // The closes the software saw: every open connection closed once.
  static int closes(const std::vector<std::string> &log) {
    // The log grows over the life of the gate, so after several runs this is their total.
    int n = 0;
    for (const auto &l : log) n += l.rfind("close ", 0) == 0;
    return n;
  }
  AppTempDir tmp;
};

TEST_F(Gate, CompatibleSoftwareAllowsEverything) {
  FakeGate gate(version(0x0002FFFF));
  ASSERT_FALSE(gate.path().empty());
  auto r = run(gate, {"/y", "DOCS", "D:"});
  EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS") + ann("D:\\"));
  EXPECT_EQ(r.status, 0);
  auto log = gate.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "drive C"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "drive D"), 1);
  EXPECT_EQ(closes(log), 3);  // client, reader, volume
}

TEST_F(Gate, IncompatibleVersionEndsWithOne) {
  struct Case {
    GateScript script;
    const char *what;
  };
  // The third case has an acceptable version number, so only the failed request can cause the
  // refusal.
  for (const Case &k : {Case{version(0x00030002), "high half 3"}, Case{version(0x00010002), "high half 1"},
                        Case{version(0x00020001, 5), "request failed"}}) {
    FakeGate gate(k.script);
    auto r = run(gate, {"DOCS"});
    EXPECT_EQ(r.out, BANNER + INCOMPATIBLE) << k.what;
    EXPECT_EQ(r.status, 1) << k.what;
    auto log = gate.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "list"), 0) << k.what;
    EXPECT_EQ(closes(log), 2) << k.what;  // the client and reader connections, the only ones open
  }
}

TEST_F(Gate, FailedVolumeListEndsWith255) {
  GateScript script;
  // The high half 0xFFFF is negative as a signed 16-bit number, which marks the failure.
  script.list_status = 0xFFFF0005;
  FakeGate gate(script);
  auto r = run(gate, {"/q", "DOCS"});
  EXPECT_EQ(r.out, LIST_FAILED);  // shown even with /q
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(closes(gate.log()), 3);
}

TEST_F(Gate, RefusedDriveIsSkippedAndTheRunGoesOn) {
  GateScript script;
  script.drive_kind['C'] = 0;
  FakeGate gate(script);
  // The refused drive comes both before and after the good one, so the run must survive a refusal
  // and still check later arguments.
  auto r = run(gate, {"/y", "DOCS", "D:", "WORK"});
  EXPECT_EQ(r.out, BANNER + REFUSED + ann("D:\\") + REFUSED);
  EXPECT_EQ(r.status, 0);
  // Nothing of the refused drive is touched, not even its drive table.
  EXPECT_FALSE(app_path_exists(tmp.sub("c/FORKDIR.DBD")));
  EXPECT_TRUE(app_path_exists(tmp.sub("d/FORKDIR.DBD")));
  // A fixed text: /q hides it.
  r = run(gate, {"/q", "DOCS"});
  EXPECT_EQ(r.out, "");
}

TEST_F(Gate, PublishedDirectory) {
  GateScript script;
  script.volumes = {{'C', "\\DOCS", "Docs"}};
  FakeGate gate(script);
  // Neither /y nor /s: the run stops after this argument with 202.
  auto r = run(gate, {"DOCS", "WORK"});
  EXPECT_EQ(r.out, BANNER + published("C:\\DOCS", "Docs"));
  EXPECT_EQ(r.status, 202);
  // /y: left alone, the run goes on.
  r = run(gate, {"/y", "DOCS\\INNER", "WORK"});
  EXPECT_EQ(r.out, BANNER + published("C:\\DOCS\\INNER", "Docs") + ann("C:\\WORK"));
  EXPECT_EQ(r.status, 0);
  // /s and the answer n to going on: nothing above or beside it, and no later argument.
  r = run(gate, {"/s", "\\", "WORK"}, std::string("n"));
  // INNER is reported although DOCS itself is published: the walk from the root reaches the deeper
  // directory first, and the answer n stops it there.
  EXPECT_EQ(r.out, BANNER + published("C:\\DOCS\\INNER", "Docs") + "Continue processing other directories? (y/n) n\r\n");
  EXPECT_EQ(r.status, 202);
  // /q hides the question but still waits for its key, whose echo is the system's.
  r = run(gate, {"/q", "/s", "\\", "WORK"}, std::string("n"));
  EXPECT_EQ(r.out, published("C:\\DOCS\\INNER", "Docs") + "n");
  EXPECT_EQ(r.status, 202);
  // Four runs with three connections each, so the two runs that end early with 202 after a
  // question, and the one without, close theirs too.
  EXPECT_EQ(closes(gate.log()), 12);
}

}  // namespace
