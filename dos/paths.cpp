// Paths inside a drive: the per-directory name index, name lookup, and
// resolution of DOS paths component by component from the drive's root.
// Current directories and fs_chdir live here too.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dos/internal.h"
#include "dos/mangle.h"
#include "dos/names.h"

namespace dos {

// --- Name index ---------------------------------------------------------------------
//
// One listing per recently used directory, keyed by device and inode. It is
// reused while the directory's modification and change times are what they
// were when it was built, and only when those times lay clearly before the
// scan: a change made in the same clock tick as an earlier scan could leave
// the times unchanged, so a listing built that close to the last change is
// used once and then rebuilt.

namespace {

constexpr size_t kIndexSlots = 16;
constexpr size_t kIndexMaxNames = 200'000;
constexpr int64_t kRacyFineNs = 50'000'000;       // file systems with fine timestamps
constexpr int64_t kRacyCoarseNs = 2'000'000'000;  // whole-second (or coarser) timestamps

struct IndexSlot {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool trusted = false;  // false: built too close to the last change
  uint64_t used = 0;
  std::shared_ptr<const Listing> listing;
};

struct Index {
  IndexSlot slots[kIndexSlots];
  uint64_t clock = 0;
};
Index &index() {
  static Index i;
  return i;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t ns_between(const struct timespec &earlier, const struct timespec &later) {
  return (static_cast<int64_t>(later.tv_sec) - earlier.tv_sec) * 1'000'000'000 +
         (later.tv_nsec - earlier.tv_nsec);
}

bool visible_type(unsigned char d_type) {
  return d_type == DT_REG || d_type == DT_DIR;
}

uint32_t name_hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Large listings get a hash table of entry numbers, so that a lookup
// touches a slot and an entry rather than a binary search's worth of them.
constexpr size_t kHashedListing = 512;

void build_slots(Listing &l) {
  if (l.entries.size() < kHashedListing) return;
  size_t n = 1;
  while (n < l.entries.size() * 2) n <<= 1;
  l.slots.assign(n, 0);
  for (size_t i = 0; i < l.entries.size(); ++i) {
    size_t at = name_hash(l.entries[i].dos) & (n - 1);
    while (l.slots[at] != 0) at = (at + 1) & (n - 1);
    l.slots[at] = static_cast<uint32_t>(i + 1);
  }
}

std::shared_ptr<const Listing> scan(int dir_fd) {
  // The entries are read straight from the kernel (what a directory stream
  // would do, without its checks of the descriptor).
  Fd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return nullptr;
  auto listing = std::make_shared<Listing>();
  std::vector<ListEntry> &v = listing->entries;
  const NameMode &mode = name_mode();
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    ssize_t got = ::getdents64(dir.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return nullptr;
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto *de = reinterpret_cast<const struct dirent64 *>(buf + at);
      if (de->d_reclen == 0) break;
      at += de->d_reclen;
      std::string_view name(de->d_name);
      ListEntry e;
      if (!dos_name_of(name, mode, e.dos, e.mangled)) continue;
      unsigned char type = de->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (!visible_type(type)) continue;
      e.maybe_dir = type == DT_DIR;
      e.host = std::string(name);
      name_to_fcb(e.dos, e.fcb);
      v.push_back(std::move(e));
    }
  }
  // Ascending DOS names. For one DOS name a host name that is that name
  // (in any case) wins over the long names mangled to it, as on a Samba
  // server; among equals the host name that sorts first wins. (Entry
  // numbers are sorted, not the entries: each is moved once, into place.)
  std::vector<uint32_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&v](uint32_t x, uint32_t y) {
    const ListEntry &a = v[x], &b = v[y];
    if (const int c = a.dos.compare(b.dos); c != 0) return c < 0;
    if (a.mangled != b.mangled) return !a.mangled;
    return a.host < b.host;
  });
  std::vector<ListEntry> sorted;
  sorted.reserve(v.size());
  for (uint32_t i : order)
    if (sorted.empty() || sorted.back().dos != v[i].dos) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
  build_slots(*listing);
  return listing;
}

}  // namespace


const ListEntry *Listing::find(std::string_view dos_name) const {
  if (!slots.empty()) {
    size_t mask = slots.size() - 1;
    for (size_t at = name_hash(dos_name) & mask; slots[at] != 0; at = (at + 1) & mask) {
      const ListEntry &e = entries[slots[at] - 1];
      if (e.dos == dos_name) return &e;
    }
    return nullptr;
  }
  auto it = std::lower_bound(entries.begin(), entries.end(), dos_name,
                             [](const ListEntry &e, std::string_view n) { return e.dos < n; });
  return it != entries.end() && it->dos == dos_name ? &*it : nullptr;
}

std::shared_ptr<const Listing> listing_for(int dir_fd, bool force_rescan) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return nullptr;
  Index &ix = index();
  IndexSlot *slot = nullptr;
  for (IndexSlot &s : ix.slots)
    if (s.listing && s.dev == st.st_dev && s.ino == st.st_ino) slot = &s;
  if (slot != nullptr && !force_rescan && slot->trusted && same_time(slot->mtime, st.st_mtim) &&
      same_time(slot->ctime, st.st_ctim)) {
    slot->used = ++ix.clock;
    return slot->listing;
  }
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::shared_ptr<const Listing> listing = scan(dir_fd);
  if (!listing) return nullptr;
  if (slot == nullptr) {
    slot = &ix.slots[0];
    for (IndexSlot &s : ix.slots) {
      if (!s.listing) {
        slot = &s;
        break;
      }
      if (s.used < slot->used) slot = &s;
    }
  }
  slot->dev = st.st_dev;
  slot->ino = st.st_ino;
  slot->mtime = st.st_mtim;
  slot->ctime = st.st_ctim;
  int64_t window =
      (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) ? kRacyCoarseNs : kRacyFineNs;
  slot->trusted = ns_between(st.st_mtim, now) > window && ns_between(st.st_ctim, now) > window;
  slot->used = ++ix.clock;
  slot->listing = listing;
  // Bound the memory the index keeps: drop the least recently used
  // listings (never the one just built) while too many names are held.
  for (;;) {
    size_t held = 0;
    IndexSlot *oldest = nullptr;
    for (IndexSlot &s : ix.slots) {
      if (!s.listing) continue;
      held += s.listing->entries.size();
      if (&s != slot && (oldest == nullptr || s.used < oldest->used)) oldest = &s;
    }
    if (held <= kIndexMaxNames || oldest == nullptr) break;
    *oldest = IndexSlot{};
  }
  return listing;
}

void index_forget(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) {
    index_clear();
    return;
  }
  for (IndexSlot &s : index().slots)
    if (s.listing && s.dev == st.st_dev && s.ino == st.st_ino) s = IndexSlot{};
}

void index_clear() {
  for (IndexSlot &s : index().slots) s = IndexSlot{};
  chains_clear();
  attr_cache_clear();
}

// --- Lookup --------------------------------------------------------------------------------

int lookup(int dir_fd, std::string_view dos_name, Entry &out) {
  // The upper-case host name, when present, sorts before every other letter
  // case of the same name, so it is the one DOS sees: one probe suffices.
  // A name of the mangled form rarely exists as it is: the listing (where
  // such a host name comes before the long names mangled to it) answers
  // without a probe.
  std::string upper = name_upper(dos_name);
  const bool probe = !(name_mode().samba && upper.size() >= 8 && upper[6] == '~');
  struct stat st;
  if (probe) {
    if (::fstatat(dir_fd, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        out.host = upper;
        out.st = st;
        return 1;
      }
    } else if (errno != ENOENT) {
      return -1;
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<const Listing> listing = listing_for(dir_fd, attempt > 0);
    if (!listing) return -1;
    const ListEntry *e = listing->find(upper);
    if (e == nullptr) return 0;               // a valid listing is the truth about the directory
    if (probe && e->host == upper) continue;  // the probe just saw it change: rescan
    if (::fstatat(dir_fd, e->host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      out.host = e->host;
      out.st = st;
      return 1;
    }
  }
  return 0;
}

// --- Resolution -------------------------------------------------------------------------

namespace {

bool is_sep(char c) {
  return c == '\\' || c == '/';
}

size_t joined_length(const std::vector<std::string> &parts, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n += parts[i].size() + (i ? 1 : 0);
  return n;
}

}  // namespace

namespace {

// The directories of the last path resolved on a drive stay open. Each is
// kept with the state (device, inode, modification and change times) of
// the directory that holds it, taken before it was looked up there: any
// entry added, removed or renamed in that directory changes its times, so
// while the state holds, the component still names the directory kept.
// States taken too close to the directory's last change are not trusted
// (the clock tick may not have moved since); such components are looked up
// again on every use until their directory has been quiet long enough.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool trusted = false;
};
struct ChainLink {
  std::string part;               // DOS name of the component
  std::shared_ptr<const Fd> dir;  // the directory it names
  DirStamp parent;                // the directory holding it, at lookup
  uint64_t watched = 0;           // the watch generation it holds for, 0 none
  uint64_t dir_watched = 0;       // the generation in which dir itself got a watch, 0 none
};

// On local file systems the kernel reports every change of a watched
// directory as it happens, so a component whose holding directory was
// watched before the lookup holds while no report has arrived: one read of
// the (empty) report queue checks the whole path. Any report, queue
// overflow included, starts a new generation, which drops every component.
// Network file systems do not report changes made elsewhere; there (and
// when watches cannot be had) the directory states above decide.
struct Watcher {
  int fd = -1;
  bool unusable = false;
  bool disabled = false;  // for tests: the directory states alone
  uint64_t generation = 1;
  size_t watches = 0;
};
Watcher &watcher() {
  static Watcher w;
  return w;
}

constexpr size_t kMaxWatches = 4096;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool local_file_system(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Reads every pending report; true when none had arrived.
bool no_reports() {
  Watcher &w = watcher();
  if (w.fd < 0) return true;
  alignas(struct inotify_event) char buf[4096];
  bool quiet = true;
  for (;;) {
    ssize_t n = ::read(w.fd, buf, sizeof buf);
    if (n > 0) {
      quiet = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // The queue cannot be read: stop watching.
    ::close(w.fd);
    w.fd = -1;
    w.unusable = true;
    quiet = false;
    break;
  }
  if (!quiet) ++w.generation;
  return quiet;
}

// Watches the directory open as fd; returns the generation the watch holds
// for, or 0 when it is not watched.
uint64_t watch(int fd) {
  Watcher &w = watcher();
  if (w.unusable || w.disabled || !local_file_system(fd)) return 0;
  if (w.fd >= 0 && w.watches >= kMaxWatches) {
    ::close(w.fd);
    w.fd = -1;
    w.watches = 0;
    ++w.generation;
  }
  if (w.fd < 0) {
    w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) {
      w.unusable = true;
      return 0;
    }
  }
  if (::inotify_add_watch(w.fd, FdPath(fd).text, kWatchMask) < 0) return 0;
  ++w.watches;
  return w.generation;
}
struct Chain {
  std::shared_ptr<const Fd> root;
  uint64_t root_watched = 0;  // as ChainLink::dir_watched, for the root
  std::vector<ChainLink> links;
};

// The watch generation that a directory of the chain holds a watch for:
// a directory watched once in the current generation is not watched again
// (the kernel keeps the watch; a report about it, or its removal, ends the
// generation). 0 when it is not watched.
uint64_t watch_held(int fd, uint64_t &watched) {
  const Watcher &w = watcher();
  if (watched == 0 || watched != w.generation || w.fd < 0) watched = watch(fd);
  return watched;
}
Chain &chain(int drive) {
  static Chain chains[kDrives];
  return chains[drive];
}

bool take_stamp(int fd, DirStamp &out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mtime = st.st_mtim;
  out.ctime = st.st_ctim;
  int64_t window =
      (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) ? kRacyCoarseNs : kRacyFineNs;
  out.trusted = ns_between(st.st_mtim, now) > window && ns_between(st.st_ctim, now) > window;
  return true;
}

bool stamp_holds(int fd, const DirStamp &s) {
  if (!s.trusted) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == s.dev && st.st_ino == s.ino && same_time(st.st_mtim, s.mtime) &&
         same_time(st.st_ctim, s.ctime);
}

}  // namespace

void chains_clear() {
  for (int d = 0; d < kDrives; ++d) chain(d) = Chain{};
  Watcher &w = watcher();
  if (w.fd >= 0) ::close(w.fd);
  w = Watcher{};
}

void chains_use_watches(bool on) {
  chains_clear();
  watcher().disabled = !on;
}

int open_dir_parts(int drive, const std::vector<std::string> &parts, size_t count, DirFd &out) {
  const Drive *d = drive_at(drive);
  if (d == nullptr) return FS_ERR_PATH_NOT_FOUND;
  Chain &c = chain(drive);
  if (!c.root) {
    Fd root(::openat(d->root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return dos_error_from_errno(errno, true);
    c.root = std::make_shared<const Fd>(std::move(root));
  }
  std::shared_ptr<const Fd> cur = c.root;
  size_t i = 0;
  bool checked_reports = false, quiet = false;
  for (; i < count && i < c.links.size() && c.links[i].part == parts[i]; ++i) {
    const ChainLink &link = c.links[i];
    if (link.watched != 0) {
      if (!checked_reports) {
        quiet = no_reports();
        checked_reports = true;
      }
      if (!quiet || link.watched != watcher().generation) break;
    } else if (!stamp_holds(cur->get(), link.parent)) {
      break;
    }
    cur = link.dir;
  }
  if (i < count) {
    c.links.resize(i);
    for (; i < count; ++i) {
      ChainLink link;
      link.part = parts[i];
      // Watched (or its state taken) before the lookup, so that a change
      // made after it is seen next time.
      link.watched = watch_held(cur->get(), i == 0 ? c.root_watched : c.links[i - 1].dir_watched);
      if (link.watched == 0 && !take_stamp(cur->get(), link.parent))
        return dos_error_from_errno(errno, true);
      Entry e;
      int r = lookup(cur->get(), parts[i], e);
      if (r < 0) return dos_error_from_errno(errno, true);
      if (r == 0 || !S_ISDIR(e.st.st_mode)) return FS_ERR_PATH_NOT_FOUND;
      Fd next(::openat(cur->get(), e.host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return dos_error_from_errno(errno, true);
      link.dir = std::make_shared<const Fd>(std::move(next));
      cur = link.dir;
      c.links.push_back(std::move(link));
    }
  }
  out = DirFd(std::move(cur));
  return 0;
}

int resolve(const char *path, FinalKind kind, Resolved &out, bool open_final) {
  if (path == nullptr) return FS_ERR_PATH_NOT_FOUND;
  std::string_view p(path);
  if (p.size() > kMaxPathArg) return FS_ERR_PATH_NOT_FOUND;
  DosState &s = state();
  int drive = s.current;
  if (p.size() >= 2 && p[1] == ':') {
    char c = p[0];
    c = fs_upper(c);
    if (c < 'A' || c > 'Z') return FS_ERR_PATH_NOT_FOUND;
    drive = c - 'A';
    p.remove_prefix(2);
  }
  const Drive *d = drive_at(drive);
  if (d == nullptr || p.empty()) return FS_ERR_PATH_NOT_FOUND;

  std::vector<std::string> parts;
  if (p.empty() || !is_sep(p[0])) {
    std::string_view cwd(d->cwd);
    while (!cwd.empty()) {
      size_t sep = cwd.find('\\');
      parts.emplace_back(cwd.substr(0, sep));
      cwd = sep == std::string_view::npos ? std::string_view() : cwd.substr(sep + 1);
    }
  } else {
    p.remove_prefix(1);
  }

  // Split the rest; the last component is kept apart as text.
  std::vector<std::string_view> comps;
  while (!p.empty()) {
    size_t sep = 0;
    while (sep < p.size() && !is_sep(p[sep])) ++sep;
    comps.push_back(p.substr(0, sep));
    if (sep == p.size()) break;
    p.remove_prefix(sep + 1);
    if (p.empty()) comps.emplace_back();  // trailing separator: empty final component
  }
  std::string_view final_text;
  bool has_final = false;
  if (!comps.empty()) {
    final_text = comps.back();
    comps.pop_back();
    has_final = true;
  }
  for (std::string_view c : comps) {
    if (c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return FS_ERR_PATH_NOT_FOUND;
      parts.pop_back();
      continue;
    }
    if (!name_valid(c)) return FS_ERR_PATH_NOT_FOUND;
    parts.push_back(name_upper(c));
  }
  if (kind == FinalKind::Name && has_final) {
    if (final_text == ".") {
      has_final = false;
    } else if (final_text == "..") {
      if (parts.empty()) return FS_ERR_PATH_NOT_FOUND;
      parts.pop_back();
      has_final = false;
    } else if (!final_text.empty()) {
      if (!name_valid(final_text)) return FS_ERR_PATH_NOT_FOUND;
    }
  }
  if (kind == FinalKind::Name && has_final && final_text.empty()) {
    // "X\" names the directory X itself.
    has_final = false;
  }
  out.drive = drive;
  out.is_root = false;
  if (kind == FinalKind::Name) {
    if (!has_final) {
      if (parts.empty()) {
        out.is_root = true;
        out.final_text.clear();
      } else {
        out.final_text = parts.back();
        parts.pop_back();
      }
    } else {
      out.final_text = name_upper(final_text);
    }
  } else {
    out.final_text = std::string(final_text);
  }
  if (open_final && kind == FinalKind::Name && !out.is_root) parts.push_back(out.final_text);
  // Every directory that is entered stays within the DOS limit.
  if (joined_length(parts, parts.size()) > kMaxDirLen) return FS_ERR_PATH_NOT_FOUND;
  int r = open_dir_parts(drive, parts, parts.size(), out.dir);
  if (r != 0) return r;
  if (open_final && kind == FinalKind::Name) {
    out.parts = std::move(parts);
    return 0;
  }
  if (!out.is_root && kind == FinalKind::Name) parts.push_back(out.final_text);
  out.parts = std::move(parts);
  return 0;
}

int resolve_entry(const char *path, Resolved &out, Entry &entry) {
  int r = resolve(path, FinalKind::Name, out);
  if (r != 0) return r;
  if (out.is_root) {
    if (::fstat(out.dir.get(), &entry.st) != 0) return dos_error_from_errno(errno);
    entry.host.clear();
    entry.host.push_back('.');
    return 0;
  }
  int found = lookup(out.dir.get(), out.final_text, entry);
  if (found < 0) return dos_error_from_errno(errno);
  return found ? 0 : FS_ERR_NOT_FOUND;
}

}  // namespace dos

using namespace dos;

int fs_chdir(const char *path) {
  if (int e = seam_check(FS_OP_CHDIR)) return fail(e);
  // The new directory is opened as the drive's kept path, which the calls
  // made in it then reuse (3 when it is not there or not a directory).
  Resolved r;
  if (int e = resolve(path, FinalKind::Name, r, true)) return fail(e);
  std::string cwd;
  for (size_t i = 0; i < r.parts.size(); ++i) {
    if (i) cwd += '\\';
    cwd += r.parts[i];
  }
  if (cwd.size() > kMaxDirLen) return fail(FS_ERR_PATH_NOT_FOUND);
  state().drives[r.drive].cwd = std::move(cwd);
  return 0;
}

int fs_set_names(int samba, int prefix) {
  if (prefix < kManglePrefixMin || prefix > kManglePrefixMax) return fail(FS_ERR_GENERAL);
  NameMode mode;
  mode.samba = samba != 0;
  mode.prefix = prefix;
  name_mode_set(mode);
  // Every listing and kept directory was built under the old view.
  index_clear();
  return 0;
}

int fs_dos_path_of(int drive, const char *host_dir, char *buffer, unsigned size) {
  const Drive *d = drive_at(drive);
  if (d == nullptr) return fail(FS_ERR_INVALID_DRIVE);
  if (host_dir == nullptr || buffer == nullptr || size == 0) return fail(FS_ERR_PATH_NOT_FOUND);
  char real[PATH_MAX];
  if (::realpath(host_dir, real) == nullptr) return fail(FS_ERR_PATH_NOT_FOUND);
  std::string_view dir(real), root(d->root_path);
  std::string_view rest;
  if (dir == root) {
    rest = {};
  } else if (root == "/") {
    rest = dir.substr(1);
  } else if (dir.size() > root.size() && dir.substr(0, root.size()) == root &&
             dir[root.size()] == '/') {
    rest = dir.substr(root.size() + 1);
  } else {
    return fail(FS_ERR_PATH_NOT_FOUND);
  }
  Fd cur(::openat(d->root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return fail(dos_error_from_errno(errno, true));
  std::string out;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (host.empty()) continue;
    std::string dos;
    bool mangled;
    if (!dos_name_of(host, name_mode(), dos, mangled)) return fail(FS_ERR_PATH_NOT_FOUND);
    Entry e;
    if (lookup(cur.get(), dos, e) != 1 || e.host != host || !S_ISDIR(e.st.st_mode))
      return fail(FS_ERR_PATH_NOT_FOUND);
    Fd next(::openat(cur.get(), e.host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(dos_error_from_errno(errno, true));
    cur = std::move(next);
    out += '\\';
    out += dos;
  }
  if (out.size() > kMaxDirLen + 1) return fail(FS_ERR_PATH_NOT_FOUND);
  if (out.empty()) out.push_back('\\');
  if (out.size() + 1 > size) return fail(FS_ERR_PATH_NOT_FOUND);
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return 0;
}
