// Child-process runner and temporary directories for end-to-end tests.
#include "support/app_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/tree_snapshot.h"

namespace {

// Owns both ends, so the early returns in app_run_program leave no descriptor open. An end of -1
// is closed or was never opened, which lets close_end run twice on the same end.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Feeds and drains the child from one poll loop. Writing all the input first could deadlock, with
// the child blocked on a full output pipe and the parent on a full input pipe.
AppRunResult app_run_program(const std::string &binary, const std::vector<std::string> &args,
                             const AppRunOptions &options) {
  AppRunResult result;
  if (binary.empty()) {
    result.err = "app_run: no program to run\n";
    return result;
  }

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(binary);
  storage.insert(storage.end(), args.begin(), args.end());
  // Built before the fork because the child may not allocate. The pointers lead into storage,
  // which must stay unchanged until exec.
  std::vector<char *> argv;
  for (auto &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  // Without input, the in pipe stays at -1 on both ends and the loop below never polls it.
  if (!out.open() || !err.open() || (options.input && !in.open())) {
    result.err = "app_run: pipe failed\n";
    return result;
  }
  const char *cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    result.err = "app_run: fork failed\n";
    return result;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int stdin_fd = options.input ? in.fd[0] : ::open("/dev/null", O_RDONLY);
    // The copies on 0, 1 and 2 survive exec, while the O_CLOEXEC originals close. Otherwise the
    // child would hold a write end of its own standard input and never see end of file.
    if (stdin_fd < 0 || ::dup2(stdin_fd, 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0)
      ::_exit(127);
    // Comes before exec, so a relative binary path is resolved from cwd. Status 126 marks a failed
    // directory change, 127 a failed redirection or exec.
    if (cwd && ::chdir(cwd) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  // While the parent held a write end, read could not report end of file and the loop would run to
  // the deadline.
  out.close_end(1);
  err.close_end(1);
  in.close_end(0);
  std::string pending = options.input ? *options.input : std::string();
  size_t written = 0;
  if (options.input) {
    set_nonblocking(in.fd[1]);
    // Input that is set but empty has nothing to write, so the child gets its end of file at once.
    if (pending.empty()) in.close_end(1);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true;
  char buffer[4096];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than 1 ms counts as expired. Output
    // gathered so far stays in result.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    // An index of -1 means the stream is not polled this round. Slots are packed: once standard
    // output has closed, standard error takes slot 0.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = n++] = {out.fd[0], POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[in_i = n++] = {in.fd[1], POLLOUT, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Takes at most one buffer per round. POLLHUP counts too, because a drained pipe whose writers
    // are gone can report it without POLLIN; read then returns 0 and clears the flag.
    auto drain = [&](int i, int fd, std::string &to, bool &open_flag) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0)
        to.append(buffer, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        open_flag = false;
    };
    drain(out_i, out.fd[0], result.out, out_open);
    drain(err_i, err.fd[0], result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = (fds[in_i].revents & POLLOUT)
                        ? ::write(in.fd[1], pending.data() + written, pending.size() - written)
                        : -1;
      // A partial write only advances the offset: with 70000 bytes pending and 65536 taken, the
      // next round offers the remaining 4464.
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = pending.size();  // reader gone
      if (written >= pending.size()) in.close_end(1);
    }
  }
  in.close_end(1);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, as after the timeout's SIGKILL, keeps status at -1 and sets signal
  // instead.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

AppTempDir::AppTempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dirmend-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (::mkdtemp(name.data())) {
    std::error_code ec;
    // Resolves symbolic links in the base directory; if that fails, the name as created is kept.
    auto canonical = std::filesystem::canonical(name.data(), ec);
    path_ = ec ? std::string(name.data()) : canonical.string();
  }
}

AppTempDir::~AppTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Entries made read-only by a test must not keep the tree alive.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because chmod follows them and could alter a file outside the tree. A
    // directory gets 0700 before the iterator advances into it, so its contents can be listed.
    if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), it->is_directory(ec) ? 0700 : 0600);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string AppTempDir::sub(const std::string &relative) const { return path_ + "/" + relative; }

bool app_make_dirs(const std::string &path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The return value of create_directories is ignored because it is false for a directory that
  // already exists.
  return !ec && std::filesystem::is_directory(path, ec);
}

bool app_write_file(const std::string &path, const std::string &bytes) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !app_make_dirs(parent.string())) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::optional<std::string> app_read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  // An empty file gives an empty string, which stays distinct from the nullopt of a failed open.
  return s.str();
}

bool app_path_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The host directories a dirmend command line maps as drives; without
// --drive, the directory the program takes as C: (the nearest one at or
// above the working directory that holds a FORKDIR.DBD, else the working
// directory). Empty when the command line asks for no run.
std::vector<std::string> drive_roots(const std::vector<std::string> &args, const std::string &cwd,
                                     bool &twin) {
  std::vector<std::string> roots;
  std::filesystem::path base = cwd.empty() ? std::filesystem::current_path() : std::filesystem::path(cwd);
  // Options end at the first argument without a leading "--". The twin flag is only ever cleared
  // here, so a caller's false stands.
  for (size_t i = 0; i < args.size() && args[i].starts_with("--"); ++i) {
    const std::string &a = args[i];
    if (a == "--") break;
    if (a == "--help" || a == "--version" || a == "--dry-run" || a.starts_with("--help=") ||
        a.starts_with("--version=") || a.starts_with("--dry-run="))
      twin = false;
    // The network software's peers in the tests record every call, which a
    // dry run makes as well: those runs are not repeated.
    if (a == "--gate" || a.starts_with("--gate=")) twin = false;
    std::string value;
    // Options with a separate value step over it, so that value is not taken for an option or for
    // the end of the options.
    if (a == "--drive" && i + 1 < args.size())
      value = args[++i];
    else if (a.starts_with("--drive="))
      value = a.substr(8);
    else if ((a == "--names" || a == "--newline") && i + 1 < args.size())
      ++i;
    else if ((a == "--report" || a == "--quarantine") && i + 1 < args.size())
      ++i;
    // With cwd /t/a, "C=sub" gives /t/a/sub, while "C=/d" gives /d because an absolute path
    // replaces the base.
    if (value.size() > 2 && value[1] == '=') roots.push_back((base / value.substr(2)).lexically_normal().string());
  }
  if (roots.empty()) {
    std::error_code ec;
    // Climbs until a path is its own parent. Names are compared in upper case, so forkdir.dbd
    // matches as well.
    for (auto p = base;; p = p.parent_path()) {
      for (auto it = std::filesystem::directory_iterator(p, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec)) {
        std::string n = it->path().filename().string();
        for (char &c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (n == "FORKDIR.DBD") return {p.string()};
      }
      ec.clear();
      if (p == p.parent_path()) break;
    }
    roots.push_back(base.string());
  }
  return roots;
}

}  // namespace

AppRunResult app_run_dirmend(const std::string &binary, const std::vector<std::string> &args,
                             const AppRunOptions &options) {
  bool twin = options.dry_twin;
  std::vector<std::string> roots = drive_roots(args, options.cwd, twin);
  if (!twin) return app_run_program(binary, args, options);

  std::vector<TreeSnapshot> before;
  for (const std::string &r : roots) before.push_back(tree_snapshot(r));
  std::vector<std::string> dry_args{"--dry-run"};
  // Goes in front so that it precedes any "--" or plain argument that would end the options.
  dry_args.insert(dry_args.end(), args.begin(), args.end());
  // The DOS layer's seam counts every host change it makes (its changing
  // steps) and writes the count at exit: a dry run must make none.
  AppTempDir seam_dir;
  const std::string seam_report = seam_dir.sub("seam");
  const char *had = std::getenv("DIRMEND_SEAM_REPORT");
  // Copied because setenv may invalidate the string getenv returned; afterwards had serves only as
  // a null test.
  const std::string kept = had ? had : "";
  ::setenv("DIRMEND_SEAM_REPORT", seam_report.c_str(), 1);
  // The child inherits the environment at fork, so the variable is set just for this run and
  // restored before the real one.
  AppRunResult dry = app_run_program(binary, dry_args, options);
  if (had)
    ::setenv("DIRMEND_SEAM_REPORT", kept.c_str(), 1);
  else
    ::unsetenv("DIRMEND_SEAM_REPORT");
  if (auto steps = app_read_file(seam_report)) {
    EXPECT_TRUE(steps->starts_with("steps 0\n")) << "the dry run made host changes:\n" << *steps << dry.err;
  } else if (dry.status != 1 && dry.status != 255) {  // refused before the DOS layer started
    ADD_FAILURE() << "the dry run wrote no seam report";
  }
  for (size_t k = 0; k < roots.size(); ++k)
    EXPECT_EQ(tree_diff(before[k], tree_snapshot(roots[k])), "")
        << "the dry run changed the drive at " << roots[k] << "\nstderr: " << dry.err;
  EXPECT_EQ(dry.err.find("dry run: refused"), std::string::npos) << dry.err;

  // The checks above are non-fatal, so the real run happens even after one fails.
  AppRunResult real = app_run_program(binary, args, options);
  EXPECT_EQ(dry.out, real.out) << "the dry run's standard output differs from the real run's";
  EXPECT_EQ(dry.status, real.status) << "the dry run's status differs from the real run's";
  return real;
}
