// Test peer: plays the resident network software on a Unix socket.
//
//   net_peer SOCKET SCRIPT LOG
//
// Listens on SOCKET, answers the signature and every call as SCRIPT says, and
// appends one line per event to LOG (written before the reply goes out, so a
// client that has its reply has its call logged). When listening it creates
// LOG.ready. Connections are served one after the other until killed.
//
// SCRIPT, one directive a line (later lines override earlier ones; numbers
// decimal, or hex with 0x; "#" starts a comment line):
//   signature ff|silent|close|XX      answer to "RFP\0" (XX: a hex byte)
//   start RESULT                      result of function 0
//   open client|reader|volume RESULT [HANDLE]
//   info RESULT
//   version RESULT STATUS NUMBER [TEXT...]   request 35h
//   drive LETTER|* RESULT STATUS KIND [VALUE [FLAG]]   request 17h
//   second RESULT STATUS                request 2Eh
//   list RESULT STATUS|auto             request 6770h (auto: the number of volumes)
//   volume LETTER PATH [NAME...]        one entry of the list, in order; texts
//                                       that fill their field get no NUL
//   misbehave CALL silent|short|long|hangup
//       CALL: start open-client open-reader open-volume info close version
//             drive second list. silent: no reply, and none again on this
//             connection; short/long: a reply one byte shorter/longer than
//             the request asks for; hangup: close the connection unanswered.
//
// LOG lines:
//   connect | signature | signature-bad HEX... | hangup
//   start | info | close HANDLE | open NAME
//   version HANDLE | drive HANDLE LETTER PATH | second HANDLE VALUE | list HANDLE SIZE
//   bad WHAT   (the client broke the frame layout)

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Reply {
  int result = 0;
  uint32_t status = 0;
};

struct DriveReply {
  int result = 0;
  uint32_t status = 0;
  int kind = 1;
  int value = 0;
  int flag = 0;
};

struct Volume {
  char letter = 'C';
  std::string path;
  std::string name;
};

struct Script {
  std::string signature = "ff";
  int start = 0;
  std::map<std::string, std::pair<int, int>> open = {
      {"client", {0, 1}}, {"reader", {0, 2}}, {"volume", {0, 3}}};
  int info = 0;
  Reply version;
  uint32_t version_number = 0x00020000;
  std::string version_text = "QORN/DOS 2.00";
  std::map<char, DriveReply> drives;  // '*' for every other drive
  Reply second;
  Reply list;
  bool list_auto = true;
  std::vector<Volume> volumes;
  std::map<std::string, std::string> misbehave;
};

Script g_script;
FILE *g_log = nullptr;

long number(const std::string &s) { return std::strtol(s.c_str(), nullptr, 0); }
uint32_t unumber(const std::string &s) {
  if (!s.empty() && s[0] == '-') return static_cast<uint32_t>(std::strtol(s.c_str(), nullptr, 0));
  return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

std::string rest_of(std::istringstream &in) {
  std::string rest;
  std::getline(in, rest);
  size_t at = rest.find_first_not_of(' ');
  return at == std::string::npos ? "" : rest.substr(at);
}

void load_script(const char *path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#') continue;
    std::vector<std::string> w;
    if (key == "version") {
      std::string a, b, c;
      words >> a >> b >> c;
      g_script.version = {static_cast<int>(number(a)), unumber(b)};
      g_script.version_number = unumber(c);
      g_script.version_text = rest_of(words);
      continue;
    }
    if (key == "volume") {
      std::string letter, vpath;
      words >> letter >> vpath;
      g_script.volumes.push_back({letter.empty() ? 'C' : letter[0], vpath, rest_of(words)});
      continue;
    }
    for (std::string t; words >> t;) w.push_back(t);
    auto at = [&](size_t i, const char *dflt) { return i < w.size() ? w[i] : std::string(dflt); };
    if (key == "signature") {
      g_script.signature = at(0, "ff");
    } else if (key == "start") {
      g_script.start = static_cast<int>(number(at(0, "0")));
    } else if (key == "open") {
      auto &o = g_script.open[at(0, "client")];
      o.first = static_cast<int>(number(at(1, "0")));
      if (w.size() > 2) o.second = static_cast<int>(number(w[2]));
    } else if (key == "info") {
      g_script.info = static_cast<int>(number(at(0, "0")));
    } else if (key == "drive") {
      DriveReply d;
      d.result = static_cast<int>(number(at(1, "0")));
      d.status = unumber(at(2, "0"));
      d.kind = static_cast<int>(number(at(3, "1")));
      d.value = static_cast<int>(number(at(4, "0")));
      d.flag = static_cast<int>(number(at(5, "0")));
      g_script.drives[at(0, "*")[0]] = d;
    } else if (key == "second") {
      g_script.second = {static_cast<int>(number(at(0, "0"))), unumber(at(1, "0"))};
    } else if (key == "list") {
      g_script.list.result = static_cast<int>(number(at(0, "0")));
      g_script.list_auto = at(1, "auto") == "auto";
      if (!g_script.list_auto) g_script.list.status = unumber(w[1]);
    } else if (key == "misbehave") {
      g_script.misbehave[at(0, "")] = at(1, "silent");
    }
  }
}

void log_line(const std::string &line) {
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

bool read_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void put16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// One decoded argument of a request frame.
struct Arg {
  char kind = 0;
  uint16_t word = 0;
  std::string text;
};

// Parses a frame body; false with a reason when it breaks the layout.
bool parse(const std::vector<uint8_t> &body, uint16_t &fn, std::vector<Arg> &args, std::string &why) {
  if (body.size() < 3) return why = "frame too short", false;
  fn = static_cast<uint16_t>(body[0] | (body[1] << 8));
  size_t count = body[2], at = 3;
  for (size_t i = 0; i < count; ++i) {
    if (at + 3 > body.size()) return why = "argument beyond the frame", false;
    Arg a;
    a.kind = static_cast<char>(body[at]);
    a.word = static_cast<uint16_t>(body[at + 1] | (body[at + 2] << 8));
    at += 3;
    if (a.kind == 'S') {
      if (at + a.word > body.size()) return why = "text beyond the frame", false;
      a.text.assign(reinterpret_cast<const char *>(body.data() + at), a.word);
      if (a.text.find('\0') != std::string::npos) return why = "NUL inside a text", false;
      at += a.word;
    } else if (a.kind != 'W' && a.kind != 'B') {
      return why = "unknown argument kind", false;
    }
    args.push_back(a);
  }
  if (at != body.size()) return why = "bytes after the arguments", false;
  return true;
}

// Checks the kinds of args against a pattern such as "WBWS".
bool shape(const std::vector<Arg> &args, const char *kinds) {
  size_t n = std::strlen(kinds);
  if (args.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (args[i].kind != kinds[i]) return false;
  return true;
}

std::string open_role(const std::string &name) {
  if (name == "QORNCLNT:LocServer@*") return "client";
  if (name == "QORNRDR:LocServer@*") return "reader";
  if (name == ":VOLHOST@*") return "volume";
  return "";
}

void put_text(std::vector<uint8_t> &buf, size_t at, size_t field, const std::string &text) {
  size_t n = text.size() < field ? text.size() : field;
  std::memcpy(buf.data() + at, text.data(), n);
}

// Handles one request frame: logs it and builds the reply (empty: the frame
// was not understood). call is the misbehave key of the frame.
std::vector<uint8_t> handle(const std::vector<uint8_t> &body, std::string &call) {
  uint16_t fn = 0;
  std::vector<Arg> args;
  std::string why;
  std::vector<uint8_t> out;
  auto bad = [&](const std::string &what) {
    log_line("bad " + what);
    return std::vector<uint8_t>{};
  };
  if (!parse(body, fn, args, why)) return bad(why);
  std::vector<std::vector<uint8_t>> buffers;  // the B arguments' contents, in order
  int result = 0;
  switch (fn) {
    case 0:
      if (!args.empty()) return bad("start with arguments");
      log_line("start");
      call = "start";
      result = g_script.start;
      break;
    case 7: {
      if (!shape(args, "BSWWW") || args[0].word != 2 || args[2].word != 0 || args[3].word != 0 ||
          args[4].word != 0xFFFF)
        return bad("open frame");
      std::string role = open_role(args[1].text);
      log_line("open " + args[1].text);
      if (role.empty()) return bad("unknown connection name");
      call = "open-" + role;
      auto o = g_script.open[role];
      result = o.first;
      // A refused open still fills the handle, with a value that is no connection.
      int h = o.first < 0 ? 0x77 : o.second;
      buffers.push_back({static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
      break;
    }
    case 8:
      if (!shape(args, "W")) return bad("close frame");
      log_line("close " + std::to_string(args[0].word));
      call = "close";
      break;
    case 0x23:
      if (!shape(args, "B") || args[0].word != 6) return bad("info frame");
      log_line("info");
      call = "info";
      result = g_script.info;
      buffers.push_back(std::vector<uint8_t>(6, 0x5A));
      break;
    case 9: {
      if (args.size() < 4 || !shape(std::vector<Arg>(args.begin(), args.begin() + 4), "WBWS") ||
          args[1].word != 4)
        return bad("request frame");
      uint16_t h = args[0].word, code = args[2].word;
      const std::string &sig = args[3].text;
      std::vector<Arg> extra(args.begin() + 4, args.end());
      Reply rep;
      std::vector<uint8_t> reply;
      if (code == 0x35) {
        if (sig != "R" || !shape(extra, "BW") || extra[0].word != 36 || extra[1].word != 36)
          return bad("version request");
        log_line("version " + std::to_string(h));
        call = "version";
        rep = g_script.version;
        reply.assign(36, 0);
        reply[0] = static_cast<uint8_t>(g_script.version_number);
        reply[1] = static_cast<uint8_t>(g_script.version_number >> 8);
        reply[2] = static_cast<uint8_t>(g_script.version_number >> 16);
        reply[3] = static_cast<uint8_t>(g_script.version_number >> 24);
        put_text(reply, 4, 32, g_script.version_text);
      } else if (code == 0x17) {
        if (sig != "2CR" || !shape(extra, "WSBW") || extra[2].word != 86 || extra[3].word != 86)
          return bad("drive request");
        char letter = static_cast<char>('A' + extra[0].word);
        log_line("drive " + std::to_string(h) + " " + std::string(1, letter) + " " + extra[1].text);
        call = "drive";
        auto it = g_script.drives.find(letter);
        if (it == g_script.drives.end()) it = g_script.drives.find('*');
        DriveReply d = it == g_script.drives.end() ? DriveReply{} : it->second;
        rep = {d.result, d.status};
        reply.assign(86, 0xA5);
        reply[0] = static_cast<uint8_t>(d.kind);
        reply[3] = static_cast<uint8_t>(d.value);
        reply[4] = static_cast<uint8_t>(d.value >> 8);
        reply[5] = static_cast<uint8_t>(d.flag);
      } else if (code == 0x2E) {
        if (sig != "2R" || !shape(extra, "WBW") || extra[1].word != 216 || extra[2].word != 216)
          return bad("second drive request");
        log_line("second " + std::to_string(h) + " " + std::to_string(extra[0].word));
        call = "second";
        rep = g_script.second;
        reply.assign(216, 0xC3);
        reply[0] = 1;  // the client must put its own kind here
      } else if (code == 0x6770) {
        if (sig != "IR" || !shape(extra, "BW") || extra[0].word != extra[1].word)
          return bad("list request");
        log_line("list " + std::to_string(h) + " " + std::to_string(extra[0].word));
        call = "list";
        rep = g_script.list;
        if (g_script.list_auto) rep.status = static_cast<uint32_t>(g_script.volumes.size());
        reply.assign(extra[0].word, 0);
        size_t at = 0;
        for (const Volume &v : g_script.volumes) {
          if (at + 138 > reply.size()) break;
          std::memset(reply.data() + at, 0xEE, 4);
          put_text(reply, at + 4, 18, v.name);
          reply[at + 22] = static_cast<uint8_t>(v.letter);
          reply[at + 23] = ':';
          put_text(reply, at + 24, 114, v.path);
          at += 138;
        }
      } else {
        return bad("unknown request code " + std::to_string(code));
      }
      result = rep.result;
      std::vector<uint8_t> status;
      put32(status, rep.status);
      buffers.push_back(status);
      buffers.push_back(reply);
      break;
    }
    default:
      return bad("unknown function " + std::to_string(fn));
  }
  std::vector<uint8_t> rest;
  put16(rest, static_cast<uint16_t>(result));
  for (auto &b : buffers) rest.insert(rest.end(), b.begin(), b.end());
  put16(out, static_cast<uint32_t>(rest.size()));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

void serve(int fd) {
  log_line("connect");
  uint8_t sig[4];
  if (!read_all(fd, sig, 4)) {
    log_line("hangup");
    return;
  }
  if (std::memcmp(sig, "RFP\0", 4) != 0) log_line("signature-bad " + hex(sig, 4));
  else log_line("signature");
  bool mute = false;
  const std::string &answer = g_script.signature;
  if (answer == "close") {
    log_line("hangup");
    return;
  }
  if (answer == "silent") {
    mute = true;
  } else {
    uint8_t b = static_cast<uint8_t>(std::strtoul(answer.c_str(), nullptr, 16));
    if (!write_all(fd, &b, 1)) return;
  }
  for (;;) {
    uint8_t head[2];
    if (!read_all(fd, head, 2)) break;
    std::vector<uint8_t> body(static_cast<size_t>(head[0] | (head[1] << 8)));
    if (!read_all(fd, body.data(), body.size())) break;
    std::string call;
    std::vector<uint8_t> reply = handle(body, call);
    if (mute || reply.empty()) continue;
    auto how = g_script.misbehave.find(call);
    if (how != g_script.misbehave.end()) {
      if (how->second == "silent") {
        mute = true;
        continue;
      }
      if (how->second == "hangup") break;
      uint16_t len = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
      if (how->second == "short") {
        --len;
        reply.pop_back();
      } else if (how->second == "long") {
        ++len;
        reply.push_back(0);
      }
      reply[0] = static_cast<uint8_t>(len);
      reply[1] = static_cast<uint8_t>(len >> 8);
    }
    if (!write_all(fd, reply.data(), reply.size())) break;
  }
  log_line("hangup");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: net_peer SOCKET SCRIPT LOG\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(300);  // a peer left behind ends by itself
  load_script(argv[2]);
  g_log = std::fopen(argv[3], "a");
  if (!g_log) return 2;
  int ls = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (ls < 0 || std::strlen(argv[1]) >= sizeof(addr.sun_path)) return 2;
  std::memcpy(addr.sun_path, argv[1], std::strlen(argv[1]));
  unlink(argv[1]);
  if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(ls, 8) != 0) return 2;
  std::string ready = std::string(argv[3]) + ".ready";
  if (FILE *f = std::fopen(ready.c_str(), "w")) std::fclose(f);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    serve(fd);
    close(fd);
  }
}
