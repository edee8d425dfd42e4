// A real Samba server beside DIRMEND: smbd runs in the foreground with the
// smb.conf fragment of the README on a free local port, everything it keeps
// in a temporary folder, and is stopped by its process id at the end. The
// old DOS client is "smbclient -m LANMAN1"; attributes are set and read
// back with a current client. On CI (CI set in the environment) a server
// that cannot be started fails the tests; elsewhere they are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "e2e/e2e.h"

namespace {

constexpr const char *kSmbd = "/usr/sbin/smbd";
constexpr const char *kSmbclient = "/usr/bin/smbclient";

bool on_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

// The smb.conf fragment of the README: the first ini block after the
// heading "Serving the share with Samba".
std::string readme_fragment() {
  std::string readme = app_read_file(std::string(DIRMEND_SOURCE_DIR) + "/README.md").value_or("");
  size_t at = readme.find("## Serving the share with Samba");
  if (at == std::string::npos) return "";
  size_t open = readme.find("```ini\n", at);
  if (open == std::string::npos) return "";
  open += 7;
  size_t close = readme.find("```", open);
  return close == std::string::npos ? "" : readme.substr(open, close - open);
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool port_answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One smbd serving share_dir as [catalogs].
class SambaServer {
 public:
  // prefix: the server's "mangle prefix" (the README's 1 by default).
  explicit SambaServer(const std::string &share_dir, int prefix = 1) : share_(share_dir), prefix_(prefix) {}
  ~SambaServer() { stop(); }

  // Starts the server; false (with why) when it cannot run here.
  bool start(std::string &why) {
    if (::access(kSmbd, X_OK) != 0 || ::access(kSmbclient, X_OK) != 0) {
      why = "smbd or smbclient is not installed (scripts/ensure-tools installs them)";
      return false;
    }
    if (::geteuid() != 0) {
      why = "smbd needs root";
      return false;
    }
    std::string fragment = readme_fragment();
    if (fragment.find("[catalogs]") == std::string::npos) {
      why = "no smb.conf fragment in README.md";
      return false;
    }
    size_t path_at = fragment.find("   path = /srv/share\n");
    if (path_at == std::string::npos) {
      why = "the README fragment has no 'path = /srv/share' line";
      return false;
    }
    fragment.replace(path_at, std::string("   path = /srv/share\n").size(), "   path = " + share_ + "\n");
    for (const char *d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"})
      app_make_dirs(tmp_.sub(d));
    const passwd *pw = ::getpwuid(::geteuid());
    std::string user = pw ? pw->pw_name : "root";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      if (port_ <= 0) continue;
      std::ostringstream conf;
      conf << "[global]\n"
           << "   server role = standalone server\n"
           << "   interfaces = 127.0.0.1\n   bind interfaces only = yes\n"
           << "   smb ports = " << port_ << "\n"
           << "   private dir = " << tmp_.sub("private") << "\n"
           << "   lock directory = " << tmp_.sub("lock") << "\n"
           << "   state directory = " << tmp_.sub("state") << "\n"
           << "   cache directory = " << tmp_.sub("cache") << "\n"
           << "   pid directory = " << tmp_.sub("pid") << "\n"
           << "   ncalrpc dir = " << tmp_.sub("ncalrpc") << "\n"
           << "   log file = " << tmp_.sub("log/log.%m") << "\n"
           << "   passdb backend = tdbsam:" << tmp_.sub("private/passdb.tdb") << "\n"
           << "   usershare path = " << tmp_.sub("state") << "\n"
           << "   server min protocol = LANMAN1\n   client min protocol = LANMAN1\n"
           << "   map to guest = Bad User\n   guest account = " << user << "\n"
           << "   load printers = no\n   printing = bsd\n   printcap name = /dev/null\n"
           << "   disable spoolss = yes\n"
           << fragment << "   guest ok = yes\n   force user = " << user << "\n";
      conf_ = tmp_.sub("smb.conf");
      app_write_file(conf_, conf.str());
      std::string log = tmp_.sub("log/smbd.out");
      pid_ = ::fork();
      if (pid_ == 0) {
        // A group of its own: on its way out the server signals its whole
        // process group, which must not be the tests'.
        ::setpgid(0, 0);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
        if (null >= 0) ::dup2(null, 0);
        std::string prefix = "--option=mangle prefix=" + std::to_string(prefix_);
        ::execl(kSmbd, kSmbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", conf_.c_str(),
                prefix.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
      }
      if (pid_ < 0) {
        why = "fork failed";
        return false;
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // ended: the port may have been taken meanwhile
        }
        if (port_answers(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      stop();
    }
    why = "smbd did not start: " + app_read_file(tmp_.sub("log/smbd.out")).value_or("");
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Runs smbclient on the share with commands (one a line, read from its
  // standard input): as the old DOS client, or as a current one.
  AppRunResult client(const std::vector<std::string> &commands, bool lanman) const {
    std::vector<std::string> args{"-s", conf_, "-p", std::to_string(port_), "-N"};
    if (lanman) {
      args.push_back("-m");
      args.push_back("LANMAN1");
    }
    args.push_back("//127.0.0.1/catalogs");
    std::string input;
    for (const std::string &c : commands) input += c + "\n";
    AppRunOptions o;
    o.input = input;
    o.timeout_seconds = 120;
    return app_run_program(kSmbclient, args, o);
  }

  const std::string &share() const { return share_; }

 private:
  std::string share_;
  AppTempDir tmp_;
  int prefix_;
  std::string conf_;
  int port_ = -1;
  pid_t pid_ = -1;
};

#define START_SAMBA(server)                                             \
  do {                                                                  \
    std::string why_;                                                   \
    if (!(server).start(why_)) {                                        \
      if (on_ci()) FAIL() << "a real Samba is needed on CI: " << why_; \
      GTEST_SKIP() << why_;                                             \
    }                                                                   \
  } while (0)

struct Listed {
  std::string name, attrs;
  uint64_t size = 0;
  std::string hms;  // the time of day as the client shows it
};

// The entries of an "ls" (without "." and "..").
std::vector<Listed> parse_ls(const std::string &out) {
  std::vector<Listed> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
    std::istringstream f(line);
    std::vector<std::string> t;
    for (std::string w; f >> w;) t.push_back(w);
    // NAME [ATTRS] SIZE Www Mmm dd hh:mm:ss yyyy
    if (t.size() < 7) continue;
    Listed e;
    e.name = t[0];
    size_t k = 1;
    if (t.size() == 8) e.attrs = t[k++];
    e.size = std::strtoull(t[k].c_str(), nullptr, 10);
    e.hms = t[k + 4];
    if (e.name != "." && e.name != "..") v.push_back(e);
  }
  return v;
}

bool device_name(const std::string &dos) {
  std::string base = dos.substr(0, dos.find('.'));
  for (const char *d : {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"})
    if (base == d) return true;
  return false;
}

// The DOS layer's own view of a host directory under --names samba.
struct DosView {
  struct Item {
    std::string name;
    uint32_t size;
    uint16_t time;
  };
  std::vector<Item> items;
};

DosView dos_view(const std::string &dir, int prefix = 1) {
  DosView v;
  fs_reset();
  if (fs_map_drive(2, dir.c_str()) != 0 || fs_start_at(2, "") != 0 || fs_set_names(1, prefix) != 0) return v;
  FindRecord rec{};
  fs_set_dta(&rec);
  for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&rec))
    v.items.push_back({rec.name, rec.size, rec.time});
  fs_set_dta(nullptr);
  return v;
}

std::string content_via_dos(const std::string &dos_name) {
  int h = fs_open(dos_name.c_str(), FS_OPEN_READ);
  if (h < 0) return "<error " + std::to_string(fs_last_error) + ">";
  std::string out;
  char buf[512];
  for (int n; (n = fs_read(h, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  fs_close(h);
  return out;
}

// Host names of every shape a user gives files: spaces, several dots, long
// and odd extensions, lower and mixed case, non-ASCII, leading dots, names
// that are 8.3 names in lower case, device names, and groups that mangle
// to one name.
std::vector<std::string> generated_names() {
  std::set<std::string> names = {
      "Budget 2024.xls", "budget 2024.XLS", "BUDGET 2024.xls", "a b.txt", "x+y.txt", "a,b", "semi;colon.doc",
      "eq=1", "br[1].c", "name.tar.gz", "file.html", "file.HTM", "readme.txt", "MiXeD.TxT", "lower", "12345678.1234",
      "trail.", "a..b", "two.dots.", "  lead", "~tilde~ long", "a-b_c.d-e", "name with.many.dots.and.ext",
      "UPPER LONG NAME.TXT", "con.txt", "aux", "nul.html", "lpt1.longer", ".hidden", "..dots", ".profile.bak",
      "abcdefghi.jk", "ABCDEFGH.IJKL", "a#b.c#d", "longer name.x$", "longer name.x!", "!bang long", "$cash long",
      "-dash long.-ab", "\xC3\xA9.txt", "na\xC3\xAFve file.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.doc",
      "\xC3\x9Ctf \xC3\xB8 d\xC3\xA9", "stra\xC3\x9F" "e long.txt", "\xC4\xB1 dotless long", "\xC2\xB5 micro long",
      "caf\xC3\xA9", "R-BUDGET", "FORKDIR.DBE.bak", "Report (final).doc", "report (final).DOC", "x.y.z.w",
      std::string(200, 'z') + ".txt",
  };
  const std::string alpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string odd = " !#$%&'()-@^_`{}~+,;=[].";
  const std::vector<std::string> extensions = {"", ".txt", ".TXT", ".html", ".c", ".Doc", ".tar.gz", ".j2",
                                               ".x y", ".$$$", ".", ".abcd"};
  uint32_t x = 12345;
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  while (names.size() < 260) {
    std::string n;
    size_t len = 1 + rnd(16);
    for (size_t i = 0; i < len; ++i)
      n += rnd(4) == 0 ? odd[rnd(static_cast<uint32_t>(odd.size()))] : alpha[rnd(static_cast<uint32_t>(alpha.size()))];
    if (rnd(6) == 0) n += "\xC3\xA9";
    n += extensions[rnd(static_cast<uint32_t>(extensions.size()))];
    if (n == "." || n == ".." || n.back() == ' ') continue;
    names.insert(n);
  }
  return {names.begin(), names.end()};
}

std::string in_quotes(const std::string &s) {
  return "\"" + s + "\"";
}

// Names of every shape made through the server, compared with what its old
// DOS client lists with the given mangle prefix.
void compare_with_the_servers_listing(int prefix) {
  AppTempDir top;
  const std::string share = top.sub("share");
  const std::string src = top.sub("src");
  ASSERT_TRUE(app_make_dirs(share));
  ASSERT_TRUE(app_make_dirs(src));
  SambaServer smb(share, prefix);
  START_SAMBA(smb);

  // Every file is created through the server; its content is its number.
  std::vector<std::string> names = generated_names();
  // Made on the host instead: names with ';' (the client's end of a
  // command) and letter-case twins (through the server, a twin is the file
  // of the name it twins).
  std::vector<std::string> puts;
  std::set<std::string> folded;
  std::vector<size_t> on_host;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string local = src + "/" + std::to_string(i);
    ASSERT_TRUE(app_write_file(local, "file " + std::to_string(i)));
    std::string upper = names[i];
    for (char &c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (names[i].find(';') != std::string::npos || !folded.insert(upper).second)
      on_host.push_back(i);
    else
      puts.push_back("put " + local + " " + in_quotes(names[i]));
  }
  EXPECT_GE(puts.size(), 200u);
  AppRunResult put = smb.client(puts, false);
  ASSERT_EQ(put.status, 0) << put.err << put.out;
  for (size_t i : on_host) ASSERT_TRUE(app_write_file(share + "/" + names[i], "file " + std::to_string(i)));
  // Sub-second modification times on either side of the rounding point.
  std::map<std::string, size_t> number_of;
  for (size_t i = 0; i < names.size(); ++i) {
    number_of[names[i]] = i;
    struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000 + static_cast<time_t>(i % 7),
                                              static_cast<long>((i * 137) % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share + "/" + names[i]).c_str(), t, 0), 0) << names[i];
  }
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(app_path_exists(share + "/" + names[i])) << "not created through the server: " << names[i];
  // Things only the host has: a name that is not UTF-8 (the server shows
  // none), the drive journal (vetoed).
  ASSERT_TRUE(app_write_file(share + "/bad\xFF name.txt", "x"));
  ASSERT_TRUE(app_write_file(share + "/.FORKDIR.jnl", "journal"));

  AppRunResult ls = smb.client({"ls"}, true);
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::vector<Listed> listed = parse_ls(ls.out);
  ASSERT_GE(listed.size(), 200u) << ls.out;
  // The server's view without what DOS under DIRMEND never shows: dot
  // names (hidden by the server) and device names.
  std::multimap<std::string, Listed> served;
  for (const Listed &e : listed)
    if (e.attrs.find('H') == std::string::npos && !device_name(e.name)) served.emplace(e.name, e);

  DosView view = dos_view(share, prefix);
  std::set<std::string> ours, theirs;
  for (const auto &[n, e] : served) theirs.insert(n);
  for (const auto &i : view.items) ours.insert(i.name);
  EXPECT_EQ(ours, theirs);

  // Every name reaches a host file the server lists under it, with the time
  // of day the server shows (rounded to the second, then the 2-second step).
  std::vector<std::string> gets;
  AppTempDir got;
  size_t checked = 0;
  for (const auto &i : view.items) {
    auto range = served.equal_range(i.name);
    ASSERT_NE(range.first, range.second) << i.name;
    char hms[16];
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", i.time >> 11, (i.time >> 5) & 63, (i.time & 31) * 2);
    bool seen = false;  // among the server's entries of that name, one like this
    for (auto it = range.first; it != range.second; ++it) seen |= it->second.size == i.size && it->second.hms == hms;
    EXPECT_TRUE(seen) << i.name << " " << i.size << " " << hms;
    std::string mine = content_via_dos(i.name);
    EXPECT_EQ(mine.rfind("file ", 0), 0u) << i.name << ": " << mine;
    if (served.count(i.name) == 1) {
      gets.push_back("get " + i.name + " " + got.sub(i.name));
      ++checked;
    }
  }
  EXPECT_GE(checked, 180u);
  AppRunResult get = smb.client(gets, true);
  ASSERT_EQ(get.status, 0) << get.err;
  for (const auto &i : view.items) {
    if (served.count(i.name) != 1) continue;
    EXPECT_EQ(content_via_dos(i.name), app_read_file(got.sub(i.name)).value_or("<not got>")) << i.name;
  }
  // Names that share a mangled name are there once, as the host name that
  // sorts first.
  const std::string budget = prefix == 1 ? "B2B0DU~E.XLS" : "BUD0DU~E.XLS";
  EXPECT_EQ(content_via_dos(budget), "file " + std::to_string(number_of["BUDGET 2024.xls"]));
  EXPECT_GE(served.count(budget), 3u);
  // The drive journal stays out of the clients' sight.
  AppRunResult side = smb.client({"ls .FORKDIR*"}, false);
  EXPECT_EQ(side.out.find(".FORKDIR.jnl"), std::string::npos) << side.out;
  fs_reset();
}

TEST(Samba, MangledNamesAreTheOnesTheServerLists) {
  compare_with_the_servers_listing(1);
}

TEST(Samba, MangledNamesWithALongerPrefix) {
  compare_with_the_servers_listing(3);
}

TEST(Samba, AShortNameBesideALongNameThatMangledToIt) {
  AppTempDir top;
  const std::string share = top.sub("share");
  ASSERT_TRUE(app_make_dirs(share));
  SambaServer smb(share);
  START_SAMBA(smb);
  ASSERT_TRUE(app_write_file(top.sub("long"), "long one"));
  ASSERT_EQ(smb.client({"put " + top.sub("long") + " \"Long Name.txt\""}, false).status, 0);
  std::vector<Listed> before = parse_ls(smb.client({"ls"}, true).out);
  ASSERT_EQ(before.size(), 1u);
  const std::string mangled = before[0].name;
  EXPECT_EQ(mangled, "L21X7S~0.TXT");
  // A short file of exactly that name (made on the host: through the
  // server the name would reach the long file).
  ASSERT_TRUE(app_write_file(share + "/" + mangled, "short one"));

  std::vector<Listed> both = parse_ls(smb.client({"ls"}, true).out);
  EXPECT_EQ(both.size(), 2u);
  AppTempDir got;
  ASSERT_EQ(smb.client({"get " + mangled + " " + got.sub("a")}, true).status, 0);
  EXPECT_EQ(app_read_file(got.sub("a")).value_or(""), "short one");
  DosView view = dos_view(share);
  ASSERT_EQ(view.items.size(), 1u);
  EXPECT_EQ(view.items[0].name, mangled);
  EXPECT_EQ(view.items[0].size, 9u);
  EXPECT_EQ(content_via_dos(mangled), "short one");

  // Once the short file is deleted (here), both reach the long one again.
  ASSERT_EQ(fs_delete(mangled.c_str()), 0);
  EXPECT_TRUE(app_path_exists(share + "/Long Name.txt"));
  EXPECT_EQ(content_via_dos(mangled), "long one");
  ASSERT_EQ(smb.client({"get " + mangled + " " + got.sub("b")}, true).status, 0);
  EXPECT_EQ(app_read_file(got.sub("b")).value_or(""), "long one");
  fs_reset();
}

std::string allinfo_line(const std::string &out, const std::string &key) {
  size_t at = out.find(key);
  if (at == std::string::npos) return "<no " + key + ">";
  size_t end = out.find('\n', at);
  return out.substr(at, end - at);
}

std::string dosattrib(const std::string &path) {
  char v[256];
  ssize_t n = ::getxattr(path.c_str(), "user.DOSATTRIB", v, sizeof v);
  return n < 0 ? "<none>" : std::string(v, static_cast<size_t>(n));
}

TEST(Samba, AttributesGoBothWaysAndTheCreationTimeStays) {
  AppTempDir top;
  const std::string share = top.sub("share");
  ASSERT_TRUE(app_make_dirs(share));
  SambaServer smb(share);
  START_SAMBA(smb);
  ASSERT_TRUE(app_write_file(top.sub("f"), "data"));
  ASSERT_EQ(smb.client({"put " + top.sub("f") + " \"attribute test.txt\"", "put " + top.sub("f") + " plain.txt"}, false)
                .status,
            0);
  const std::string host = share + "/attribute test.txt";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later change shows in the times
  AppRunResult info = smb.client({"allinfo \"attribute test.txt\""}, false);
  const std::string created = allinfo_line(info.out, "create_time:");
  ASSERT_NE(created.find("create_time"), std::string::npos) << info.out;
  const std::string record = dosattrib(host);
  ASSERT_GT(record.size(), 8u) << "the server keeps its binary record";

  // Set by the client, read here.
  ASSERT_EQ(smb.client({"setmode \"attribute test.txt\" +hr"}, false).status, 0);
  fs_reset();
  ASSERT_EQ(fs_map_drive(2, share.c_str()), 0);
  ASSERT_EQ(fs_start_at(2, ""), 0);
  ASSERT_EQ(fs_set_names(1, 1), 0);
  std::vector<Listed> ls = parse_ls(smb.client({"ls"}, true).out);
  std::string mangled;
  for (const Listed &e : ls)
    if (e.name != "PLAIN.TXT") mangled = e.name;
  ASSERT_FALSE(mangled.empty());
  EXPECT_EQ(fs_get_attr(mangled.c_str()), FS_ATTR_READ_ONLY | FS_ATTR_HIDDEN | FS_ATTR_ARCHIVE);
  EXPECT_EQ(fs_delete(mangled.c_str()), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_ACCESS);

  // Changed here, read by the client: the record keeps its creation time.
  ASSERT_EQ(fs_set_attr(mangled.c_str(), FS_ATTR_SYSTEM | FS_ATTR_ARCHIVE), 0);
  info = smb.client({"allinfo \"attribute test.txt\""}, false);
  EXPECT_EQ(allinfo_line(info.out, "attributes:"), "attributes: SA (24)");
  EXPECT_EQ(allinfo_line(info.out, "create_time:"), created);
  std::string after = dosattrib(host);
  ASSERT_EQ(after.size(), record.size());
  for (size_t i = 0; i < record.size(); ++i)
    if (i < 12 || i >= 16) {
      EXPECT_EQ(after[i], record[i]) << "byte " << i << " outside the attribute changed";
    }

  // The client clears read-only; no longer read-only here either, whatever
  // the mode bits say.
  ASSERT_EQ(fs_set_attr(mangled.c_str(), FS_ATTR_READ_ONLY), 0);
  ASSERT_EQ(smb.client({"setmode \"attribute test.txt\" -r"}, false).status, 0);
  EXPECT_EQ(fs_get_attr(mangled.c_str()) & FS_ATTR_READ_ONLY, 0);
  ASSERT_EQ(fs_set_attr(mangled.c_str(), 0), 0);
  EXPECT_EQ(fs_delete(mangled.c_str()), 0);

  // A file made and one written here carry the archive bit for the client.
  int h = fs_create("NEWFILE.DAT", 0);
  ASSERT_GE(h, 5);
  fs_close(h);
  ASSERT_EQ(smb.client({"setmode plain.txt -a"}, false).status, 0);
  h = fs_open("PLAIN.TXT", FS_OPEN_WRITE);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_write(h, "DATA", 4), 4);
  fs_close(h);
  for (const char *name : {"NEWFILE.DAT", "plain.txt"}) {
    info = smb.client({std::string("allinfo ") + name}, false);
    EXPECT_EQ(allinfo_line(info.out, "attributes:"), "attributes: A (20)") << name;
  }
  fs_reset();
}

std::vector<std::string> entries_of(const Share &s, const std::string &dir) {
  return e2e::entry_lines(s.dump({dir}));
}

TEST(Samba, AnEntryUnderAMangledNameIsKeptWithItsFork) {
  e2e::World w;
  const Share &s = w.share;
  s.dir("DOCS");
  SambaServer smb(s.root());
  START_SAMBA(smb);
  ASSERT_TRUE(app_write_file(s.root() + "/../budget.src", "numbers"));
  // The entry as a DOS client of the server records it (the catalog tool
  // needs the file under that name while it writes the entry).
  s.file("DOCS/B2B0DU~E.XLS", "numbers");
  s.file("DOCS/R-BUDGET", "fork");
  s.catalog("\\DOCS", {"B2B0DU~E.XLS|R-BUDGET|Budget 2024"});
  s.remove("DOCS/B2B0DU~E.XLS");
  ASSERT_EQ(smb.client({"cd DOCS", "put " + s.root() + "/../budget.src \"Budget 2024.xls\""}, false).status, 0);
  std::vector<Listed> ls = parse_ls(smb.client({"cd DOCS", "ls"}, true).out);
  std::set<std::string> listed;
  for (const Listed &e : ls) listed.insert(e.name);
  ASSERT_EQ(listed, (std::set<std::string>{"B2B0DU~E.XLS", "FORKDIR.DBE", "R-BUDGET"}));
  const std::string kept = "B2B0DU~E.XLS file data 7 rsrc 4 in R-BUDGET lname \"Budget 2024\"";
  ASSERT_EQ(entries_of(s, "\\DOCS"), std::vector<std::string>{kept});

  auto run = [&](const std::string &names) {
    AppRunOptions o;
    o.cwd = s.root();
    return app_run({"--drive", "C=" + s.root(), "--names", names, "--", "/s", "/y", "C:\\DOCS"}, o);
  };
  AppRunResult r = run("samba");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries_of(s, "\\DOCS"), std::vector<std::string>{kept});
  EXPECT_TRUE(s.exists("DOCS/R-BUDGET"));
  EXPECT_TRUE(s.exists("DOCS/Budget 2024.xls"));

  // The plain view takes the file for gone: the entry goes, and its fork.
  r = run("dos");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries_of(s, "\\DOCS"), std::vector<std::string>{});
  EXPECT_FALSE(s.exists("DOCS/R-BUDGET"));
  EXPECT_TRUE(s.exists("DOCS/Budget 2024.xls"));
  // The server still lists the file.
  ls = parse_ls(smb.client({"cd DOCS", "ls"}, true).out);
  listed.clear();
  for (const Listed &e : ls) listed.insert(e.name);
  EXPECT_EQ(listed.count("B2B0DU~E.XLS"), 1u);
}

// dirmend as a child whose standard input stays open until the test writes
// to it, so that a run can be held at one of its questions.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string> &args, const std::string &cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char *> argv{const_cast<char *>(DIRMEND_BINARY)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(DIRMEND_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~HeldRun() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Reads standard output until it holds text (or 20 s pass).
  bool wait_for(const std::string &text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_text_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      out_text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void answer(const std::string &keys) {
    ssize_t n = ::write(in_, keys.data(), keys.size());
    (void)n;
    ::close(in_);
    in_ = -1;
  }
  int finish() {
    char buf[512];
    while (::read(out_, buf, sizeof buf) > 0) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string out_text_;
};

TEST(Samba, AClientCannotWriteACatalogWhileARunHoldsIt) {
  e2e::World w;
  const Share &s = w.share;
  s.dir("DOCS");
  s.file("DOCS/KEEP.TXT", "kept");
  s.file("DOCS/R-KEEP", "");  // an empty fork: the run asks whether to delete it
  s.catalog("\\DOCS", {"KEEP.TXT|R-KEEP|Kept"});
  SambaServer smb(s.root());
  START_SAMBA(smb);
  const std::string catalog = s.host("DOCS/FORKDIR.DBE");
  const std::string bytes = app_read_file(catalog).value_or("");
  ASSERT_FALSE(bytes.empty());
  const std::string local = s.root() + "/../client.dbe";
  ASSERT_TRUE(app_write_file(local, bytes + "written by a client"));

  // The run stops at its question about the empty fork, with the catalog open.
  HeldRun run({"--drive", "C=" + s.root(), "--names", "samba", "--", "/q", "C:\\DOCS"}, s.root());
  ASSERT_TRUE(run.wait_for("Resource Fork of 'Kept'"));
  AppRunResult write = smb.client({"cd DOCS", "reput " + local + " FORKDIR.DBE"}, true);
  EXPECT_NE((write.out + write.err).find("NT_STATUS_FILE_LOCK_CONFLICT"), std::string::npos)
      << write.out << write.err;
  EXPECT_EQ(app_read_file(catalog).value_or(""), bytes) << "the client wrote into the catalog";
  run.answer("n");
  EXPECT_EQ(run.finish(), 0);

  // Once the run is over the same write goes through.
  write = smb.client({"cd DOCS", "reput " + local + " FORKDIR.DBE"}, true);
  EXPECT_EQ((write.out + write.err).find("NT_STATUS_FILE_LOCK_CONFLICT"), std::string::npos)
      << write.out << write.err;
  EXPECT_NE(app_read_file(catalog).value_or(""), bytes);
}

}  // namespace
