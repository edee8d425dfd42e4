// The crash half of the test seam: numbering of changing steps, failing one
// of them, ending the process right after one of them, and the book-keeping
// of what a power cut would take back.
//
// Power-cut book-keeping (only while that mode is armed):
// - per file (device and inode), from its first content change after its last
//   flush: a second open of the file and its bytes as of that flush;
// - per directory, from its first entry change after its last flush: the
//   changes in order, with a hard link keeping each entry that was unlinked or
//   renamed over.
// A power cut puts the chosen files' bytes back through their second opens
// (so it works wherever their names went), then undoes the chosen entry
// changes newest first.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dos/internal.h"

namespace dos {

namespace {

constexpr size_t kBlock = 4096;

struct Key {
  dev_t dev;
  ino_t ino;
  bool operator<(const Key &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

bool key_of(int fd, Key &out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out = Key{st.st_dev, st.st_ino};
  return true;
}

// A file whose content changed since its last flush.
struct FileShadow {
  uint64_t order = 0;
  Fd fd;              // a second open, read-write, of the same file (invalid: cannot be put back)
  std::string bytes;  // the content as of the last flush
};

enum class EntryChange { Created, Removed, Renamed };
struct EntryOp {
  EntryChange kind;
  std::string name;  // the entry created or removed, or the rename's target
  std::string from;  // the rename's source
  std::string kept;  // link keeping the removed or replaced entry, "" when none
};
// A directory whose entries changed since its last flush.
struct DirLog {
  uint64_t order = 0;
  Fd dir;  // O_PATH descriptor of the directory
  std::vector<EntryOp> ops;
};

struct Crash {
  long steps = 0;
  long step_counts[FS_OP_COUNT] = {};
  long fail_at = 0;
  int fail_errno = 0;
  long crash_at = 0;
  FsCrashMode mode = FS_CRASH_OFF;
  uint64_t seed = 0;
  long current = 0;  // the step between seam_step_begin and seam_step_end
  bool tracking = false;
  uint64_t next_order = 0;
  long kept_serial = 0;
  std::map<Key, FileShadow> files;
  std::map<Key, DirLog> dirs;
  std::string report;  // file for the step counts at exit, "" for none
  std::string trace;   // file that gets a line per step, "" for none
};
Crash &crash() {
  static Crash c;
  return c;
}

// splitmix64: a small generator whose sequence depends on the seed alone.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

bool read_all(int fd, std::string &out) {
  out.clear();
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

void write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
  }
}

// The content a torn file is left with: each block of the longer of the two
// versions from one of them (bytes the chosen one lacks from the other, else
// zeros), and the size of one of them.
std::string torn(const std::string &old_bytes, const std::string &new_bytes, Rng &rng) {
  size_t length = std::max(old_bytes.size(), new_bytes.size());
  std::string out(length, '\0');
  for (size_t at = 0; at < length; at += kBlock) {
    const std::string &first = rng.below(2) ? old_bytes : new_bytes;
    const std::string &second = &first == &old_bytes ? new_bytes : old_bytes;
    for (size_t i = at; i < length && i < at + kBlock; ++i)
      out[i] = i < first.size() ? first[i] : i < second.size() ? second[i] : '\0';
  }
  out.resize(rng.below(2) ? old_bytes.size() : new_bytes.size());
  return out;
}

void unlink_kept(DirLog &log) {
  for (EntryOp &op : log.ops) {
    if (!op.kept.empty()) ::unlinkat(log.dir.get(), op.kept.c_str(), 0);
    op.kept.clear();
  }
}

void undo(int dir, const EntryOp &op) {
  switch (op.kind) {
    case EntryChange::Created:
      ::unlinkat(dir, op.name.c_str(), 0);
      break;
    case EntryChange::Removed:
      if (!op.kept.empty()) ::renameat(dir, op.kept.c_str(), dir, op.name.c_str());
      break;
    case EntryChange::Renamed:
      ::renameat(dir, op.name.c_str(), dir, op.from.c_str());
      if (!op.kept.empty()) ::renameat(dir, op.kept.c_str(), dir, op.name.c_str());
      break;
  }
}

template <typename Map>
std::vector<typename Map::mapped_type *> in_order(Map &m) {
  std::vector<typename Map::mapped_type *> v;
  for (auto &kv : m) v.push_back(&kv.second);
  std::sort(v.begin(), v.end(), [](auto *a, auto *b) { return a->order < b->order; });
  return v;
}

void power_cut(uint64_t seed) {
  Crash &c = crash();
  Rng rng{seed};
  const bool all = seed == 0;
  for (FileShadow *f : in_order(c.files)) {
    size_t choice = all ? 1 : rng.below(3);  // 0 kept, 1 forgotten, 2 torn
    if (choice == 0 || !f->fd) continue;
    if (choice == 1) {
      write_all(f->fd.get(), f->bytes);
      continue;
    }
    std::string now;
    if (read_all(f->fd.get(), now)) write_all(f->fd.get(), torn(f->bytes, now, rng));
  }
  c.files.clear();
  for (DirLog *d : in_order(c.dirs)) {
    size_t undone = all ? d->ops.size() : rng.below(d->ops.size() + 1);
    for (size_t i = 0; i < undone; ++i) {
      EntryOp &op = d->ops[d->ops.size() - 1 - i];
      undo(d->dir.get(), op);
      op.kept.clear();
    }
    unlink_kept(*d);
  }
  c.dirs.clear();
}

const char *step_name(int op) {
  switch (op) {
    case FS_OP_CREATE:
      return "create";
    case FS_OP_WRITE:
      return "write";
    case FS_OP_DELETE:
      return "delete";
    case FS_OP_SET_ATTR:
      return "set_attr";
    case FS_OP_COMMIT:
      return "commit";
    case FS_OP_RENAME:
      return "rename";
    default:
      return nullptr;
  }
}

void write_report() {
  const Crash &c = crash();
  if (c.report.empty()) return;
  std::string text = "steps " + std::to_string(c.steps) + "\n";
  for (int op = FS_OP_ANY + 1; op < FS_OP_COUNT; ++op)
    if (const char *name = step_name(op)) text += std::string(name) + " " + std::to_string(c.step_counts[op]) + "\n";
  int fd = ::open(c.report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

// One line "N KIND PATH" per step into the trace file.
void trace_step(FsOp op, int at, const char *name) {
  const Crash &c = crash();
  char path[4096] = "?";
  if (at >= 0) {
    ssize_t n = ::readlink(FdPath(at).text, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
  }
  std::string line = std::to_string(c.steps) + " " + (step_name(op) ? step_name(op) : "?") + " " + path;
  if (name) line += std::string("/") + name;
  line += "\n";
  int fd = ::open(c.trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  ::close(fd);
}

void at_exit() {
  write_report();
  Crash &c = crash();
  for (auto &kv : c.dirs) unlink_kept(kv.second);  // the changes stand: the process ended normally
}

void register_exit() {
  static bool done = false;
  if (!done) std::atexit(at_exit);
  done = true;
}

[[noreturn]] void crash_now() {
  Crash &c = crash();
  if (c.mode == FS_CRASH_POWER_CUT) power_cut(c.seed);
  write_report();
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

DirLog *dir_log(int dir_fd) {
  Crash &c = crash();
  Key k;
  if (!key_of(dir_fd, k)) return nullptr;
  auto it = c.dirs.find(k);
  if (it != c.dirs.end()) return &it->second;
  Fd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return nullptr;
  DirLog &log = c.dirs[k];
  log.order = c.next_order++;
  log.dir = std::move(dup);
  return &log;
}

}  // namespace

int seam_step_begin(FsOp op, int at, const char *name) {
  Crash &c = crash();
  c.current = ++c.steps;
  if (op > FS_OP_ANY && op < FS_OP_COUNT) c.step_counts[op]++;
  if (!c.trace.empty()) trace_step(op, at, name);
  return c.fail_at == c.steps ? c.fail_errno : 0;
}

void seam_step_end() {
  Crash &c = crash();
  if (c.crash_at != 0 && c.current == c.crash_at) crash_now();
}

void seam_before_content(int fd) {
  Crash &c = crash();
  if (!c.tracking) return;
  Key k;
  if (!key_of(fd, k) || c.files.count(k)) return;
  FileShadow &f = c.files[k];
  f.order = c.next_order++;
  Fd again(::open(FdPath(fd).text, O_RDWR | O_CLOEXEC));
  if (!again || !read_all(again.get(), f.bytes)) return;  // cannot be put back: counts as durable
  f.fd = std::move(again);
}

void seam_file_synced(int fd) {
  Crash &c = crash();
  Key k;
  if (c.tracking && key_of(fd, k)) c.files.erase(k);
}

void seam_dir_synced(int dir_fd) {
  Crash &c = crash();
  Key k;
  if (!c.tracking || !key_of(dir_fd, k)) return;
  auto it = c.dirs.find(k);
  if (it == c.dirs.end()) return;
  unlink_kept(it->second);
  c.dirs.erase(it);
}

namespace {

// True when the files open as a and b lie on one file system (the same
// device, or the same file-system identity where devices differ, as on an
// overlay); true also when it cannot be told, as a sync of it all would.
struct FsId {
  dev_t dev = 0;
  decltype(statfs::f_fsid) fsid{};
  bool known = false;
};
FsId fs_id(int fd) {
  FsId id;
  struct stat st;
  struct statfs sf;
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &sf) != 0) return id;
  id.dev = st.st_dev;
  id.fsid = sf.f_fsid;
  id.known = true;
  return id;
}
bool same_fs(const FsId &a, int fd) {
  FsId b = fs_id(fd);
  if (!a.known || !b.known || a.dev == b.dev) return true;
  const decltype(a.fsid) none{};
  return std::memcmp(&a.fsid, &none, sizeof none) != 0 &&
         std::memcmp(&a.fsid, &b.fsid, sizeof a.fsid) == 0;
}

}  // namespace

void seam_fs_synced(int fd) {
  Crash &c = crash();
  if (!c.tracking) return;
  const FsId id = fs_id(fd);
  for (auto it = c.files.begin(); it != c.files.end();) {
    // A shadow without its second open counts as durable already.
    if (!it->second.fd || same_fs(id, it->second.fd.get()))
      it = c.files.erase(it);
    else
      ++it;
  }
  for (auto it = c.dirs.begin(); it != c.dirs.end();) {
    if (same_fs(id, it->second.dir.get())) {
      unlink_kept(it->second);
      it = c.dirs.erase(it);
    } else {
      ++it;
    }
  }
}

void seam_created(int dir_fd, const char *host_name) {
  if (!crash().tracking) return;
  if (DirLog *log = dir_log(dir_fd)) log->ops.push_back({EntryChange::Created, host_name, "", ""});
}

std::string seam_keep(int dir_fd, const char *host_name) {
  Crash &c = crash();
  if (!c.tracking) return "";
  char name[64];
  std::snprintf(name, sizeof name, ".dirmend-crash.%ld.%ld", static_cast<long>(::getpid()), ++c.kept_serial);
  if (::linkat(dir_fd, host_name, dir_fd, name, 0) != 0) return "";  // cannot be put back
  return name;
}

void seam_removed(int dir_fd, const char *host_name, const std::string &kept, bool ok) {
  DirLog *log = crash().tracking && ok ? dir_log(dir_fd) : nullptr;
  if (log == nullptr) {
    if (!kept.empty()) ::unlinkat(dir_fd, kept.c_str(), 0);
    return;
  }
  log->ops.push_back({EntryChange::Removed, host_name, "", kept});
}

void seam_renamed(int dir_fd, const char *from, const char *to, const std::string &kept, bool ok) {
  DirLog *log = crash().tracking && ok ? dir_log(dir_fd) : nullptr;
  if (log == nullptr) {
    if (!kept.empty()) ::unlinkat(dir_fd, kept.c_str(), 0);
    return;
  }
  log->ops.push_back({EntryChange::Renamed, to, from, kept});
}

void crash_reset() {
  Crash &c = crash();
  for (auto &kv : c.dirs) unlink_kept(kv.second);
  std::string report = std::move(c.report), trace = std::move(c.trace);
  c = Crash{};
  // Set once from the environment for the whole process.
  c.report = std::move(report);
  c.trace = std::move(trace);
}

}  // namespace dos

using namespace dos;

long fs_seam_steps(FsOp op) {
  const Crash &c = crash();
  if (op == FS_OP_ANY) return c.steps;
  return op > FS_OP_ANY && op < FS_OP_COUNT ? c.step_counts[op] : 0;
}

void fs_seam_fail_change(long n, int host_errno) {
  Crash &c = crash();
  c.fail_at = n > 0 && host_errno != 0 ? n : 0;
  c.fail_errno = host_errno;
}

void fs_seam_crash_after(long n, FsCrashMode mode, uint64_t seed) {
  Crash &c = crash();
  c.crash_at = mode == FS_CRASH_OFF || n < 0 ? 0 : n;
  c.mode = mode;
  c.seed = seed;
  bool track = mode == FS_CRASH_POWER_CUT;
  if (!track && c.tracking) {
    for (auto &kv : c.dirs) unlink_kept(kv.second);
    c.dirs.clear();
    c.files.clear();
  }
  c.tracking = track;
  if (track) register_exit();
}

void fs_seam_power_cut(uint64_t seed) {
  if (crash().tracking) power_cut(seed);
}

namespace {

bool parse_long(const char *text, long &out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

int bad(const char *name, const char *value) {
  fs_host_warn(FS_PROBLEM_NONE, "%s: cannot use \"%s\"", name, value);
  return -1;
}

}  // namespace

int fs_seam_from_environment() {
  if (const char *report = std::getenv("DIRMEND_SEAM_REPORT"); report && *report) {
    crash().report = report;
    register_exit();
  }
  if (const char *trace = std::getenv("DIRMEND_SEAM_TRACE"); trace && *trace) crash().trace = trace;
  if (const char *fail = std::getenv("DIRMEND_FAIL_CHANGE"); fail && *fail) {
    std::string text = fail;
    size_t colon = text.find(':');
    long n = 0;
    std::string what = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (colon == std::string::npos || !parse_long(text.substr(0, colon).c_str(), n) || n < 1 ||
        (what != "EIO" && what != "ENOSPC"))
      return bad("DIRMEND_FAIL_CHANGE", fail);
    fs_seam_fail_change(n, what == "EIO" ? EIO : ENOSPC);
  }
  const char *after = std::getenv("DIRMEND_CRASH_AFTER");
  const char *mode = std::getenv("DIRMEND_CRASH_MODE");
  if ((after == nullptr || *after == '\0') && (mode == nullptr || *mode == '\0')) return 0;
  long n = 0;
  if (after && *after && (!parse_long(after, n) || n < 0)) return bad("DIRMEND_CRASH_AFTER", after);
  FsCrashMode m = FS_CRASH_KILL;
  uint64_t seed = 0;
  if (mode && *mode) {
    std::string text = mode;
    if (text == "kill") {
      m = FS_CRASH_KILL;
    } else if (text == "powercut" || text.starts_with("powercut:")) {
      m = FS_CRASH_POWER_CUT;
      long s = 0;
      if (text.size() > 8 && !parse_long(text.c_str() + 9, s)) return bad("DIRMEND_CRASH_MODE", mode);
      seed = static_cast<uint64_t>(s);
    } else {
      return bad("DIRMEND_CRASH_MODE", mode);
    }
  }
  fs_seam_crash_after(n, m, seed);
  return 0;
}
