// DOS file handles: create, open with sharing modes, read, write, seek,
// duplicate, commit, close and delete.
//
// Handles 0, 1 and 2 are the process's standard streams; 3 and 4 (DOS's
// auxiliary and printer devices) are not connected. Files get handles from
// 5 upwards. Sharing: an open that denies writing to others takes an
// exclusive flock on its own open file description, an open for writing
// that denies nothing a shared one, both without waiting (see lock_for); a
// conflict is DOS error 32. Duplicates share the description and so the
// lock, which goes when the last of them is closed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "dos/internal.h"
#include "dos/mangle.h"

namespace dos {

namespace {

// A window of a file read once, for an open that holds the file with
// deny-write or deny-all sharing: every other writer's open takes a lock
// that conflicts, so nobody else changes the file while the window is kept,
// and small reads (a B-tree reads one page at a time) are served from it.
// Writes through the open are copied into it; size changes drop it. Shared
// by duplicates, which share the open and its lock.
//
// A large read (a check that reads a whole catalog before anything else
// does) leaves its bytes as the window, up to kKeptReadMax, so that the
// reads that follow it cost no second read of the file. Such a window that
// runs to the end of the file grows with writes that extend the file, and
// stays while the reads fall inside it.
constexpr size_t kWindowBytes = 32768;
constexpr int64_t kWindowAlign = 4096;
constexpr size_t kKeptReadMax = 8u << 20;
// The smallest window of reads scattered over a large file: a few pages of
// a B-tree (a record's chain), as copying a window costs more than the
// read itself once the bytes are not in a cache.
constexpr size_t kScatteredWindow = 512;
// A file whose reads miss their first window (a table looked up here and
// there, a large catalog searched record by record) is read whole at the
// second fill when it is at most this large: one read instead of one per
// record found.
constexpr int64_t kSmallFileWhole = 32 << 20;
// Bytes that a read fills: a window's buffer grows without being cleared first.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <typename U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

struct ReadWindow {
  bool valid = false;
  bool to_end = false;  // data runs to the end of the file
  int64_t start = 0;
  std::vector<char, UninitAllocator<char>> data;
  // Reads scattered over a large file use little of each window: the next
  // window is smaller when the last one served few reads, larger again when
  // it served many.
  size_t size = kWindowBytes;
  unsigned served = 0;
  unsigned fills = 0;
};

// The directory and names of an open disk file. A file built aside (by
// fs_create_aside) is the host entry aside until fs_put_in_place renames it
// to host; aside is empty otherwise.
struct Origin {
  int drive = -1;
  DirFd dir;
  std::string dos;   // the DOS name, upper case: side files are named after it; "" for none
  std::string host;  // the host name the file has (or gets when put in place)
  std::string aside;
};

struct Handle {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  // The DOS file pointer of a file handle, shared by its duplicates as the
  // open file is; reads and writes go to it with one positioned call. The
  // standard handles (null here) use their host descriptor's own offset.
  std::shared_ptr<int64_t> pos;
  std::shared_ptr<ReadWindow> window;  // null unless the open holds the file exclusively
  // True while the open has changed the file since it was made or last
  // committed; a commit with nothing of its own to flush does nothing.
  // Shared by duplicates; null for the standard handles.
  std::shared_ptr<bool> unsynced;
  // In a dry run, the overlay file the handle reads and writes; fd is then
  // a read-only descriptor of the host file (for its bytes until they are
  // copied, and for sharing), or -1 for a file the overlay created.
  std::shared_ptr<OverlayFile> ov;
  // True until the open's first change has given the file the archive bit.
  bool archive_due = false;
  // Where the open file lives, for its side files: shared by duplicates.
  std::shared_ptr<Origin> origin;
};

struct Files {
  Handle h[kMaxHandles];
  Files() { init(); }
  void init() {
    for (Handle &x : h) x = Handle{};
    h[0] = {0, true, false, nullptr, nullptr, nullptr, nullptr, false, nullptr};
    h[1] = {1, false, true, nullptr, nullptr, nullptr, nullptr, false, nullptr};
    h[2] = {2, false, true, nullptr, nullptr, nullptr, nullptr, false, nullptr};
  }
};
Files &files() {
  static Files f;
  return f;
}

Handle *handle_at(int handle) {
  if (handle < 0 || handle >= kMaxHandles) return nullptr;
  Handle &x = files().h[handle];
  return x.fd >= 0 || x.ov ? &x : nullptr;
}

// Stores fd in a free handle; closes it and returns -1 with error 4 when none.
int install(int fd, bool readable, bool writable,
            std::shared_ptr<int64_t> pos = std::make_shared<int64_t>(0),
            std::shared_ptr<ReadWindow> window = nullptr,
            std::shared_ptr<bool> unsynced = std::make_shared<bool>(false),
            std::shared_ptr<OverlayFile> ov = nullptr) {
  Files &f = files();
  for (int i = kFirstFileHandle; i < kMaxHandles; ++i) {
    if (f.h[i].fd < 0 && !f.h[i].ov) {
      f.h[i] = {fd,
                readable,
                writable,
                std::move(pos),
                std::move(window),
                std::move(unsynced),
                std::move(ov),
                false,
                nullptr};
      return i;
    }
  }
  if (fd >= 0) ::close(fd);
  overlay_settle(ov);
  return fail(FS_ERR_TOO_MANY_OPEN);
}

void set_origin(int handle, const Resolved &r, std::string host) {
  auto o = std::make_shared<Origin>();
  o->drive = r.drive;
  o->dir = r.dir;
  o->dos = name_upper(r.final_text);
  o->host = std::move(host);
  files().h[handle].origin = std::move(o);
}

// Read-only as DOS sees it: the attribute bit from either source.
bool is_read_only(int dir_fd, const Entry &e) {
  if (S_ISDIR(e.st.st_mode)) return false;
  int bits = attr_of(dir_fd, e.host.c_str(), e.st);
  if (bits < 0) return (e.st.st_mode & S_IWUSR) == 0;
  return (bits & FS_ATTR_READ_ONLY) != 0;
}

bool lock_unsupported(int err) {
  return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL;
}

// A whole-file open-file-description lock of type, without waiting.
// Returns 0 (also where the file system has no such locks), 32 on a
// conflict, or another DOS error.
int ofd_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return FS_ERR_SHARING;
    if (lock_unsupported(errno)) return 0;
    return dos_error_from_errno(errno);
  }
  return 0;
}

// Sharing for an open of fd: deny-write and deny-all take an exclusive flock,
// a writer that denies nothing a shared one. The same holds are also taken
// as open-file-description locks (a write lock where the file is open for
// writing, a read lock otherwise), so that programs that lock with fcntl
// see them and are seen.
// exclusive tells whether the exclusive flock is really held.
int lock_for(int fd, int share, bool reading, bool writing, bool *exclusive = nullptr) {
  if (exclusive) *exclusive = false;
  bool deny_write = share == FS_SHARE_DENY_ALL || share == FS_SHARE_DENY_WRITE;
  if (!deny_write && !writing) return 0;
  int op = deny_write ? LOCK_EX : LOCK_SH;
  bool held = true;
  while (::flock(fd, op | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FS_ERR_SHARING;
    if (lock_unsupported(errno)) {  // shares nothing: let the open go on
      held = false;
      break;
    }
    return dos_error_from_errno(errno);
  }
  if (exclusive) *exclusive = held && deny_write;
  if (deny_write && writing) return ofd_lock(fd, F_WRLCK);
  return reading ? ofd_lock(fd, F_RDLCK) : 0;  // a read lock needs a readable file
}

int open_flags(int access) {
  switch (access) {
    case FS_OPEN_WRITE:
      return O_WRONLY;
    case FS_OPEN_READ_WRITE:
      return O_RDWR;
    default:
      return O_RDONLY;
  }
}

// Sets the size of fd to size: a shrink truncates, growth reserves the space.
// injected is a host error the seam makes the change fail with (0: none).
int set_size(int fd, off_t size, int injected) {
  if (int e = host_change_guard("change the size of a file")) return e;
  struct stat st;
  if (::fstat(fd, &st) != 0) return dos_error_from_errno(errno);
  if (size == st.st_size) return 0;
  seam_before_content(fd);
  if (size < st.st_size) {
    if (injected) return dos_error_from_errno(injected);
    if (::ftruncate(fd, size) != 0) return dos_error_from_errno(errno);
    return 0;
  }
  uint64_t growth = static_cast<uint64_t>(size - st.st_size);
  if (seam_growth_refused(growth)) return 0;  // full disk: the size stays
  int e = injected ? injected : ::posix_fallocate(fd, st.st_size, size - st.st_size);
  if (e != 0) {
    // Nothing half-done stays behind: the file keeps its old size.
    if (::ftruncate(fd, st.st_size) != 0) {
    }
    if (e == ENOSPC || e == EDQUOT || e == EFBIG) return 0;
    return dos_error_from_errno(e);
  }
  seam_consume(growth);
  return 0;
}

// Keeps a window true after n bytes were written at pos through its open:
// the bytes it holds are replaced, and a window that ran to the end of the
// file no longer does when the file grew past it.
void window_written(ReadWindow &w, int64_t pos, const char *bytes, size_t n) {
  if (!w.valid || n == 0) return;
  const int64_t end = w.start + static_cast<int64_t>(w.data.size());
  const int64_t written_end = pos + static_cast<int64_t>(n);
  const int64_t from = pos > w.start ? pos : w.start;
  const int64_t to = written_end < end ? written_end : end;
  if (from < to)
    std::memcpy(w.data.data() + (from - w.start), bytes + (from - pos), static_cast<size_t>(to - from));
  if (written_end <= end) return;
  // A kept large read that runs to the end of the file takes what extends
  // the file from within or at its end, as long as it stays bounded.
  if (w.to_end && w.data.size() > kWindowBytes && pos <= end &&
      static_cast<size_t>(written_end - w.start) <= kKeptReadMax) {
    w.data.insert(w.data.end(), bytes + (end - pos), bytes + n);
    return;
  }
  w.to_end = false;
}

// Fills the window with the bytes from start, size of them (short at the
// end of the file). Returns false when the file cannot be read so.
bool fill_window(Handle &h, ReadWindow &w, int64_t start, size_t size) {
  w.valid = false;
  w.served = 0;
  w.data.clear();  // nothing of the old bytes is kept: a larger buffer need not take them along
  w.data.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(h.fd, w.data.data() + got, size - got, static_cast<off_t>(start + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  w.data.resize(got);
  // Memory of an earlier large window goes back once a small one replaces it.
  if (w.data.capacity() > 2 * kWindowBytes && got <= kWindowBytes) w.data.shrink_to_fit();
  w.start = start;
  w.to_end = got < size;
  w.valid = true;
  ++w.fills;
  return true;
}

// At the second fill of a window, the size of a small file to read whole;
// 0 when it is not to be read so.
size_t whole_file_size(const Handle &h, const ReadWindow &w) {
  if (w.fills != 1) return 0;
  struct stat st;
  if (::fstat(h.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSmallFileWhole ||
      st.st_size <= static_cast<int64_t>(kWindowBytes))
    return 0;
  return static_cast<size_t>(st.st_size);
}

// Serves a read of count bytes at the handle's pointer from its window,
// refilling the window when the bytes lie outside it. Returns the bytes
// read, or -1 when the file cannot be read so (the caller reads directly).
int read_windowed(Handle &h, char *out, unsigned count) {
  ReadWindow &w = *h.window;
  int64_t pos = *h.pos;
  int64_t end = w.start + static_cast<int64_t>(w.data.size());
  bool inside = w.valid && pos >= w.start &&
                (pos + static_cast<int64_t>(count) <= end || (w.to_end && pos <= end));
  if (!inside && pos >= end && w.valid && w.to_end) inside = true;  // at or past the end
  if (!inside && count > kWindowBytes) {
    // A large read becomes the window; one slightly longer than asked for
    // learns whether it reaches the end of the file.
    if (!fill_window(h, w, pos, count + static_cast<size_t>(kWindowAlign))) return -1;
    end = w.start + static_cast<int64_t>(w.data.size());
  } else if (size_t whole = inside ? 0 : whole_file_size(h, w)) {
    if (!fill_window(h, w, 0, whole + static_cast<size_t>(kWindowAlign))) return -1;
    end = w.start + static_cast<int64_t>(w.data.size());
  } else if (!inside) {
    if (w.valid) {
      const size_t smallest = kScatteredWindow;
      if (w.served < 4 && w.size > smallest) w.size /= 2;
      if (w.served >= 16 && w.size < kWindowBytes) w.size *= 2;
    }
    const size_t size = count > w.size ? kWindowBytes : w.size;
    int64_t start = pos - pos % kWindowAlign;
    if (pos - start + static_cast<int64_t>(count) > static_cast<int64_t>(size)) start = pos;
    if (!fill_window(h, w, start, size)) return -1;
    end = w.start + static_cast<int64_t>(w.data.size());
  }
  int64_t avail = pos >= end ? 0 : end - pos;
  size_t n = static_cast<size_t>(avail < static_cast<int64_t>(count) ? avail : count);
  if (n) std::memcpy(out, w.data.data() + (pos - w.start), n);
  ++w.served;
  *h.pos += static_cast<int64_t>(n);
  return static_cast<int>(n);
}


// --- Dry run -----------------------------------------------------------------
// The same checks as the host calls make, then the change on the overlay.

// The host's permission for a change: mode W_OK on the entry name of dir
// (or "." for the directory itself), as the effective user.
int host_permits(int dir, const char *name, int mode) {
  int flags = AT_EACCESS | (std::strcmp(name, ".") == 0 ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::faccessat(dir, name, mode, flags) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return 0;  // cannot tell: as a real run would try
  return dos_error_from_errno(errno);
}

// Sharing on the host file of an overlay open: a writer or a deny-write
// open takes the flock a real open would, on the read-only descriptor.
int overlay_share(int fd, int share, bool writing) {
  if (fd < 0) return 0;
  bool deny_write = share == FS_SHARE_DENY_ALL || share == FS_SHARE_DENY_WRITE;
  if (!deny_write && !writing) return 0;
  while (::flock(fd, (deny_write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FS_ERR_SHARING;
    return 0;
  }
  return 0;
}

// A read-only descriptor of the host file of ov in dir, or -1.
int overlay_host_fd(int dir, const OverlayFile &ov) {
  if (!ov.on_host) return -1;
  return ::openat(dir, ov.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int dry_create(Resolved &r, int attributes) {
  Entry entry;
  std::shared_ptr<OverlayFile> ov;
  int found = view_lookup(r.dir.get(), r.final_text, entry, ov);
  if (found < 0) return fail(dos_error_from_errno(errno));
  if (found) {
    bool dir = ov ? ov->is_dir : S_ISDIR(entry.st.st_mode);
    bool ro = ov ? (ov->attr & FS_ATTR_READ_ONLY) != 0 : is_read_only(r.dir.get(), entry);
    if (dir || ro) return fail(FS_ERR_ACCESS);
    if (!ov) ov = overlay_of_host(r.dir.get(), r.final_text, entry);
    if (!ov) return fail(dos_error_from_errno(errno));
    if (ov->on_host)
      if (int e = host_permits(r.dir.get(), ov->host.c_str(), W_OK)) return fail(e);
  } else {
    if (!ov) {
      // An existing host entry of that exact name that DOS cannot see (a link).
      struct stat st;
      if (::fstatat(r.dir.get(), r.final_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(FS_ERR_ACCESS);
    }
    if (int e = host_permits(r.dir.get(), ".", W_OK | X_OK)) return fail(e);
    if (!ov) ov = overlay_new(r.dir.get(), r.final_text);
    if (!ov) return fail(dos_error_from_errno(errno));
  }
  Fd fd(overlay_host_fd(r.dir.get(), *ov));
  if (int e = overlay_share(fd.get(), FS_SHARE_COMPAT, true)) return fail(e);
  ov->exists = true;
  ov->loaded = true;
  ov->data.clear();
  ov->changed = true;
  ov->mtime = ::time(nullptr);
  ov->attr = (attributes & (FS_ATTR_READ_ONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM)) | FS_ATTR_ARCHIVE;
  return install(fd.release(), true, true, std::make_shared<int64_t>(0), nullptr,
                 std::make_shared<bool>(true), std::move(ov));
}

// An open in a dry run. Returns a handle, -1 (failed), or -2 when the open
// reads a file the overlay does not hold (the host open serves it).
int dry_open(Resolved &r, int access, int share) {
  Entry entry;
  std::shared_ptr<OverlayFile> ov;
  int found = view_lookup(r.dir.get(), r.final_text, entry, ov);
  if (found < 0) return fail(dos_error_from_errno(errno));
  if (!found) return fail(FS_ERR_NOT_FOUND);
  if (ov ? ov->is_dir : S_ISDIR(entry.st.st_mode)) return fail(FS_ERR_ACCESS);
  bool writing = access != FS_OPEN_READ;
  if (!ov && !writing) return -2;
  if (writing) {
    bool ro = ov ? (ov->attr & FS_ATTR_READ_ONLY) != 0 : is_read_only(r.dir.get(), entry);
    if (ro) return fail(FS_ERR_ACCESS);
  }
  if (!ov) ov = overlay_of_host(r.dir.get(), r.final_text, entry);
  if (!ov) return fail(dos_error_from_errno(errno));
  if (writing && ov->on_host) {
    if (int e = host_permits(r.dir.get(), ov->host.c_str(), W_OK)) {
      overlay_settle(ov);
      return fail(e);
    }
  }
  Fd fd(overlay_host_fd(r.dir.get(), *ov));
  if (!fd && !ov->loaded) {
    int e = dos_error_from_errno(errno);
    overlay_settle(ov);
    return fail(e);
  }
  if (int e = overlay_share(fd.get(), share, writing)) {
    overlay_settle(ov);
    return fail(e);
  }
  return install(fd.release(), access != FS_OPEN_WRITE, writing, std::make_shared<int64_t>(0), nullptr,
                 std::make_shared<bool>(false), std::move(ov));
}

int dry_delete(Resolved &r) {
  Entry entry;
  std::shared_ptr<OverlayFile> ov;
  int found = view_lookup(r.dir.get(), r.final_text, entry, ov);
  if (found < 0) return fail(dos_error_from_errno(errno));
  if (!found) return fail(FS_ERR_NOT_FOUND);
  if (ov ? ov->is_dir : S_ISDIR(entry.st.st_mode)) return fail(FS_ERR_ACCESS);
  bool ro = ov ? (ov->attr & FS_ATTR_READ_ONLY) != 0 : is_read_only(r.dir.get(), entry);
  if (ro) return fail(FS_ERR_ACCESS);
  if (!ov) ov = overlay_of_host(r.dir.get(), r.final_text, entry);
  if (!ov) return fail(dos_error_from_errno(errno));
  if (ov->on_host) {
    if (int e = host_permits(r.dir.get(), ".", W_OK | X_OK)) {
      overlay_settle(ov);
      return fail(e);
    }
    // A file that another open holds with a sharing mode is not deleted.
    Fd probe(overlay_host_fd(r.dir.get(), *ov));
    if (probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      overlay_settle(ov);
      return fail(FS_ERR_SHARING);
    }
  }
  ov->exists = false;
  ov->loaded = false;
  ov->data = {};
  ov->changed = true;
  overlay_settle(ov);
  return 0;
}

int overlay_read(Handle &h, void *buffer, unsigned count) {
  OverlayFile &ov = *h.ov;
  if (!ov.loaded) {
    ssize_t n;
    do {
      n = ::pread(h.fd, buffer, count, static_cast<off_t>(*h.pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(dos_error_from_errno(errno));
    *h.pos += n;
    return static_cast<int>(n);
  }
  int64_t size = static_cast<int64_t>(ov.data.size());
  int64_t n = *h.pos >= size ? 0 : std::min<int64_t>(count, size - *h.pos);
  if (n > 0) std::memcpy(buffer, ov.data.data() + *h.pos, static_cast<size_t>(n));
  *h.pos += n;
  return static_cast<int>(n);
}

int overlay_write(Handle &h, const void *buffer, unsigned count) {
  OverlayFile &ov = *h.ov;
  if (int e = overlay_load(ov, h.fd)) return fail(e);
  ov.changed = true;
  ov.mtime = ::time(nullptr);
  if (!ov.is_dir) ov.attr |= FS_ATTR_ARCHIVE;  // as a write on the disk gives it
  uint64_t pos = static_cast<uint64_t>(*h.pos);
  if (count == 0) {
    // As on the disk: growth needs the space, a full disk leaves the size.
    if (pos > ov.data.size()) {
      uint64_t growth = pos - ov.data.size();
      if (seam_growth_refused(growth)) return 0;
      seam_consume(growth);
    }
    ov.data.resize(static_cast<size_t>(pos));
    return 0;
  }
  unsigned allowed = seam_write_allowance(count);
  if (allowed > 0) {
    if (pos + allowed > ov.data.size()) ov.data.resize(static_cast<size_t>(pos + allowed));
    std::memcpy(ov.data.data() + pos, buffer, allowed);
  }
  seam_consume(allowed);
  *h.pos += allowed;
  return static_cast<int>(allowed);
}

using SideKey = std::tuple<dev_t, ino_t, std::string>;
std::map<SideKey, std::shared_ptr<OverlayFile>> &dry_sides();

}  // namespace

void files_reset() {
  Files &f = files();
  for (int i = kFirstFileHandle; i < kMaxHandles; ++i)
    if (f.h[i].fd >= 0) ::close(f.h[i].fd);
  f.init();
  overlay_reset();
  dry_sides().clear();
}

}  // namespace dos

using namespace dos;

namespace {

// What every creation does before it makes anything on the host: the path
// resolved to a name that may be made; in a dry run the file made in the
// overlay at that name at once (nothing reaches the disk, so nothing can be
// seen half made); otherwise the host entry of that name looked up, a
// directory or read-only file refused. Returns true when the caller goes on
// on the host with r, entry and found set; false with the result to return
// in *result (a dry run's handle, or -1 with fs_last_error).
bool create_start(const char *path, int attributes, Resolved &r, Entry &entry, int &found,
                  int *result) {
  *result = -1;
  auto refuse = [](int dos_error) {
    fail(dos_error);
    return false;
  };
  if (int e = resolve(path, FinalKind::Name, r)) return refuse(e);
  if (r.is_root) return refuse(FS_ERR_ACCESS);
  if (dry_run()) {
    *result = dry_create(r, attributes);
    if (*result >= 0) set_origin(*result, r, r.final_text);
    return false;
  }
  if (int e = host_change_guard("create a file")) return refuse(e);
  found = lookup(r.dir.get(), r.final_text, entry);
  if (found < 0) return refuse(dos_error_from_errno(errno));
  if (found && (S_ISDIR(entry.st.st_mode) || is_read_only(r.dir.get(), entry)))
    return refuse(FS_ERR_ACCESS);
  return true;
}

}  // namespace

int fs_create(const char *path, int attributes) {
  if (int e = seam_check(FS_OP_CREATE)) return fail(e);
  Resolved r;
  Entry entry;
  int found = 0;
  int result;
  if (!create_start(path, attributes, r, entry, found, &result)) return result;
  int fd;
  // One changing step: the creation or truncation, with the attribute write.
  struct StepEnd {
    ~StepEnd() { seam_step_end(); }
  } step_end;
  if (int injected = seam_step_begin(FS_OP_CREATE, r.dir.get(), found ? entry.host.c_str() : r.final_text.c_str()))
    return fail(dos_error_from_errno(injected));
  if (found) {
    fd = ::openat(r.dir.get(), entry.host.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(dos_error_from_errno(errno));
  } else {
    fd = ::openat(r.dir.get(), r.final_text.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // An existing host entry of that exact name that DOS cannot see (a link).
    if (fd < 0) return fail(errno == EEXIST ? FS_ERR_ACCESS : dos_error_from_errno(errno));
    seam_created(r.dir.get(), r.final_text.c_str());
    index_forget(r.dir.get());
  }
  if (int e = lock_for(fd, FS_SHARE_COMPAT, true, true)) {
    ::close(fd);
    return fail(e);
  }
  struct stat st;
  if (found) seam_before_content(fd);
  if (found && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return fail(dos_error_from_errno(e));
  }
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(dos_error_from_errno(e));
  }
  // As on DOS, a file created (or truncated) gets the archive bit.
  int bits = (attributes & (FS_ATTR_READ_ONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM)) | FS_ATTR_ARCHIVE;
  if (int e = attr_write(fd, st, bits)) {
    ::close(fd);
    return fail(e);
  }
  // The creation (or truncation) itself is the open's change.
  std::string host = found ? entry.host : r.final_text;
  int h = install(fd, true, true, std::make_shared<int64_t>(0), nullptr,
                  std::make_shared<bool>(true));
  if (h >= 0) set_origin(h, r, std::move(host));
  return h;
}

int fs_open(const char *path, int mode) {
  if (int e = seam_check(FS_OP_OPEN)) return fail(e);
  int access = mode & 0x07;
  int share = mode & 0x70;
  if (access > FS_OPEN_READ_WRITE || share > FS_SHARE_DENY_NONE)
    return fail(12);  // invalid access code
  Resolved r;
  Entry entry;
  if (dry_run()) {
    if (int e = resolve(path, FinalKind::Name, r)) return fail(e);
    if (r.is_root) return fail(FS_ERR_ACCESS);
    int h = dry_open(r, access, share);
    if (h >= 0) set_origin(h, r, files().h[h].ov->host);
    if (h != -2) return h;
  }
  if (int e = resolve_entry(path, r, entry)) return fail(e);
  if (r.is_root || S_ISDIR(entry.st.st_mode)) return fail(FS_ERR_ACCESS);
  bool writing = access != FS_OPEN_READ;
  if (writing && is_read_only(r.dir.get(), entry)) return fail(FS_ERR_ACCESS);
  if (writing)
    if (int e = host_change_guard("open a file for writing")) return fail(e);
  int fd = ::openat(r.dir.get(), entry.host.c_str(), open_flags(access) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(dos_error_from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(FS_ERR_ACCESS);
  }
  bool exclusive = false;
  if (int e = lock_for(fd, share, access != FS_OPEN_WRITE, writing, &exclusive)) {
    ::close(fd);
    return fail(e);
  }
  bool readable = access != FS_OPEN_WRITE;
  int handle = install(fd, readable, writing, std::make_shared<int64_t>(0),
                       exclusive && readable ? std::make_shared<ReadWindow>() : nullptr);
  if (handle >= 0) {
    files().h[handle].archive_due = writing;
    if (!r.is_root) set_origin(handle, r, entry.host);
  }
  return handle;
}

int fs_close(int handle) {
  if (int e = seam_check(FS_OP_CLOSE)) return fail(e);
  Handle *h = handle_at(handle);
  if (h == nullptr) return fail(FS_ERR_BAD_HANDLE);
  if (handle < kFirstFileHandle) return 0;  // the standard streams stay open
  int fd = h->fd;
  std::shared_ptr<OverlayFile> ov = std::move(h->ov);
  *h = Handle{};
  overlay_settle(ov);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(dos_error_from_errno(errno));
  return 0;
}

int fs_read(int handle, void *buffer, unsigned count) {
  if (int e = seam_check(FS_OP_READ)) return fail(e);
  Handle *h = handle_at(handle);
  if (h == nullptr) return fail(FS_ERR_BAD_HANDLE);
  if (!h->readable) return fail(FS_ERR_ACCESS);
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  if (h->ov) return overlay_read(*h, buffer, count);
  if (h->window && count <= kKeptReadMax) {
    int n = read_windowed(*h, static_cast<char *>(buffer), count);
    if (n >= 0) return n;
  }
  size_t done = 0;
  auto *p = static_cast<char *>(buffer);
  while (done < count) {
    ssize_t n = h->pos ? ::pread(h->fd, p + done, count - done, *h->pos + static_cast<off_t>(done))
                       : ::read(h->fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done) break;
      return fail(dos_error_from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (handle < kFirstFileHandle) break;  // a console read returns what is there
  }
  if (h->pos) *h->pos += static_cast<int64_t>(done);
  return static_cast<int>(done);
}

int fs_write(int handle, const void *buffer, unsigned count) {
  if (int e = seam_check(FS_OP_WRITE)) return fail(e);
  Handle *h = handle_at(handle);
  if (h == nullptr) return fail(FS_ERR_BAD_HANDLE);
  if (!h->writable) return fail(FS_ERR_ACCESS);
  bool disk = handle >= kFirstFileHandle;
  if (h->ov) return overlay_write(*h, buffer, count > 0x7FFFFFFF ? 0x7FFFFFFF : count);
  if (!h->pos) {
    // The standard streams (and duplicates of them).
    if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
    int n = console_write(h->fd, static_cast<const char *>(buffer), count);
    return n < 0 ? fail(dos_error_from_errno(errno)) : n;
  }
  if (int e = host_change_guard("write a file")) return fail(e);
  // A change of size drops the window; written bytes are copied into it below.
  if (h->window && count == 0) h->window->valid = false;
  if (h->unsynced) *h->unsynced = true;
  if (count == 0 && !disk) return 0;
  // A write to a disk file is one changing step; the console's are none.
  struct StepEnd {
    bool on;
    ~StepEnd() {
      if (on) seam_step_end();
    }
  } step_end{disk};
  int injected = disk ? seam_step_begin(FS_OP_WRITE, h->fd) : 0;
  if (h->archive_due && !injected) {
    // A file written gets the archive bit, as on DOS; where it cannot be
    // kept the write goes on without it.
    h->archive_due = false;
    attr_mark_archive(h->fd);
  }
  if (count == 0) {
    off_t pos = h->pos ? static_cast<off_t>(*h->pos) : ::lseek(h->fd, 0, SEEK_CUR);
    if (pos < 0) return fail(dos_error_from_errno(errno));
    if (int e = set_size(h->fd, pos, injected)) return fail(e);
    return 0;
  }
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  unsigned allowed = disk ? seam_write_allowance(count) : count;
  size_t done = 0;
  const auto *p = static_cast<const char *>(buffer);
  if (disk && allowed > 0) seam_before_content(h->fd);
  while (done < allowed) {
    ssize_t n;
    if (injected) {
      n = -1;
      errno = injected;
    } else {
      n = h->pos ? ::pwrite(h->fd, p + done, allowed - done, *h->pos + static_cast<off_t>(done))
                 : ::write(h->fd, p + done, allowed - done);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // full: a short count
      if (done) break;
      return fail(dos_error_from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (disk) seam_consume(done);
  if (h->window) window_written(*h->window, *h->pos, p, done);
  if (h->pos) *h->pos += static_cast<int64_t>(done);
  return static_cast<int>(done);
}

int32_t fs_seek(int handle, int32_t offset, int whence) {
  if (int e = seam_check(FS_OP_SEEK)) return fail(e);
  Handle *h = handle_at(handle);
  if (h == nullptr) return fail(FS_ERR_BAD_HANDLE);
  int64_t base;
  switch (whence) {
    case FS_SEEK_SET:
      base = 0;
      break;
    case FS_SEEK_CUR:
      base = h->pos ? *h->pos : ::lseek(h->fd, 0, SEEK_CUR);
      break;
    case FS_SEEK_END: {
      // A window that runs to the end of the file knows its size: the open
      // holds the file exclusively and every change through it keeps the
      // window true.
      const ReadWindow *w = h->window.get();
      struct stat st;
      if (h->ov)
        base = overlay_size(*h->ov);
      else if (w != nullptr && w->valid && w->to_end)
        base = w->start + static_cast<int64_t>(w->data.size());
      else
        base = ::fstat(h->fd, &st) == 0 ? st.st_size : -1;
      break;
    }
    default:
      return fail(1);  // invalid function
  }
  if (base < 0) return fail(dos_error_from_errno(errno));
  // DOS keeps a 32-bit pointer: an offset from the start is unsigned, and a
  // position before the start wraps around.
  int64_t target =
      whence == FS_SEEK_SET ? static_cast<int64_t>(static_cast<uint32_t>(offset)) : base + offset;
  target &= 0xFFFFFFFF;
  if (h->pos) {
    // Any position is valid for a file: reads past the end find nothing,
    // writes there extend the file.
    *h->pos = target;
    return static_cast<int32_t>(static_cast<uint32_t>(target));
  }
  off_t pos = ::lseek(h->fd, static_cast<off_t>(target), SEEK_SET);
  if (pos < 0) return fail(dos_error_from_errno(errno));
  return static_cast<int32_t>(static_cast<uint32_t>(pos));
}

int fs_dup(int handle) {
  if (int e = seam_check(FS_OP_DUP)) return fail(e);
  Handle *h = handle_at(handle);
  if (h == nullptr) return fail(FS_ERR_BAD_HANDLE);
  Handle copy = *h;
  int fd = copy.fd < 0 ? -1 : ::fcntl(copy.fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0 && copy.fd >= 0) return fail(dos_error_from_errno(errno));
  // A duplicate shares the file pointer; one of a standard stream keeps
  // using the host offset, which the duplicate descriptor shares.
  int d = install(fd, copy.readable, copy.writable, copy.pos, copy.window, copy.unsynced, copy.ov);
  if (d >= 0) files().h[d].origin = copy.origin;
  return d;
}

namespace {

// fs_commit and fs_commit_data: one changing step when the open has changes
// of its own to flush.
int flush_handle(int handle, bool data_only) {
  if (int e = seam_check(FS_OP_COMMIT)) return fail(e);
  Handle *h = handle_at(handle);
  if (h == nullptr) return fail(FS_ERR_BAD_HANDLE);
  if (h->ov) return 0;                          // the overlay has no disk to flush to
  if (h->unsynced && !*h->unsynced) return 0;  // nothing written through this open
  bool disk = handle >= kFirstFileHandle;
  struct StepEnd {
    bool on;
    ~StepEnd() {
      if (on) seam_step_end();
    }
  } step_end{disk};
  int injected = disk ? seam_step_begin(FS_OP_COMMIT, h->fd) : 0;
  if (injected) return fail(dos_error_from_errno(injected));
  if ((data_only ? ::fdatasync(h->fd) : ::fsync(h->fd)) != 0) {
    if (errno == EINVAL || errno == EROFS) return 0;  // a pipe or terminal: nothing to flush
    return fail(dos_error_from_errno(errno));
  }
  if (disk) seam_file_synced(h->fd);
  if (h->unsynced) *h->unsynced = false;
  return 0;
}

}  // namespace

int fs_commit(int handle) { return flush_handle(handle, false); }

int fs_commit_data(int handle) { return flush_handle(handle, true); }

int fs_delete(const char *path) {
  if (int e = seam_check(FS_OP_DELETE)) return fail(e);
  Resolved r;
  Entry entry;
  if (dry_run()) {
    if (int e = resolve(path, FinalKind::Name, r)) return fail(e);
    if (r.is_root) return fail(FS_ERR_ACCESS);
    return dry_delete(r);
  }
  if (int e = resolve_entry(path, r, entry)) return fail(e);
  if (r.is_root || S_ISDIR(entry.st.st_mode)) return fail(FS_ERR_ACCESS);
  if (is_read_only(r.dir.get(), entry)) return fail(FS_ERR_ACCESS);
  if (int e = host_change_guard("delete a file")) return fail(e);
  // A file that another open holds with a sharing mode is not deleted.
  Fd probe(
      ::openat(r.dir.get(), entry.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (probe) {
    if (::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return fail(FS_ERR_SHARING);
  }
  struct StepEnd {
    ~StepEnd() { seam_step_end(); }
  } step_end;
  if (int injected = seam_step_begin(FS_OP_DELETE, r.dir.get(), entry.host.c_str()))
    return fail(dos_error_from_errno(injected));
  std::string kept = seam_keep(r.dir.get(), entry.host.c_str());
  bool ok = ::unlinkat(r.dir.get(), entry.host.c_str(), 0) == 0;
  int err = errno;
  seam_removed(r.dir.get(), entry.host.c_str(), kept, ok);
  if (!ok) return fail(dos_error_from_errno(err));
  index_forget(r.dir.get());
  return 0;
}

// --- Side files and files built aside ---------------------------------------------

namespace dos {
namespace {

// True when text holds only letters, digits, '.', '_' and '-'.
bool plain_chars(const char *text) {
  for (const char *c = text; *c; ++c) {
    bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                 *c == '.' || *c == '_' || *c == '-';
    if (!plain) return false;
  }
  return true;
}

// A suffix names a side file, never a path: a few plain characters.
bool suffix_ok(const char *suffix) {
  if (suffix == nullptr || suffix[0] == '\0' || std::strlen(suffix) > 16) return false;
  return plain_chars(suffix);
}

std::string side_name(const std::string &dos_name, const char *suffix) {
  return "." + dos_name + suffix;
}

// The origin of a handle that names a disk file, or null (error stored).
// With dos_named, only a file with a DOS name (not a side or drive file)
// has one.
Origin *origin_of(int handle, bool dos_named = true) {
  Handle *h = handle_at(handle);
  if (h == nullptr || handle < kFirstFileHandle || !h->origin ||
      (dos_named && h->origin->dos.empty())) {
    fail(FS_ERR_BAD_HANDLE);
    return nullptr;
  }
  return h->origin.get();
}

// Gives the handle of a side or drive file (host name name in dir) its origin.
int companion_origin(int handle, const DirFd &dir, int drive, const std::string &name) {
  if (handle < 0) return handle;
  auto o = std::make_shared<Origin>();
  o->drive = drive;
  o->dir = dir;
  o->host = name;
  files().h[handle].origin = std::move(o);
  return handle;
}

// The start every call on a side file shares: the seam's check for op, the
// suffix, the origin of handle and the side file's host name. Null with the
// error stored when one of them fails.
Origin *side_of(int handle, const char *suffix, FsOp op, std::string &name) {
  if (int e = seam_check(op)) {
    fail(e);
    return nullptr;
  }
  if (!suffix_ok(suffix)) {
    fail(FS_ERR_ACCESS);
    return nullptr;
  }
  Origin *o = origin_of(handle);
  if (o != nullptr) name = side_name(o->dos, suffix);
  return o;
}

// In a dry run, side files live here only: never on the host, never in a
// listing. Keyed by the directory's device and inode and the side name; a
// file that does not exist stands for one deleted in the dry run.
std::map<SideKey, std::shared_ptr<OverlayFile>> &dry_sides() {
  static std::map<SideKey, std::shared_ptr<OverlayFile>> m;
  return m;
}
bool side_key(const DirFd &dir, const std::string &name, SideKey &key) {
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return false;
  key = SideKey{st.st_dev, st.st_ino, name};
  return true;
}
int install_overlay(std::shared_ptr<OverlayFile> ov, bool writable) {
  return install(-1, true, writable, std::make_shared<int64_t>(0), nullptr,
                 std::make_shared<bool>(false), std::move(ov));
}

// One changing step around a host call of the side- and drive-file calls:
// injected is the host error the seam makes it fail with (0: none), and
// the seam's crash point follows the call. at and name: the entry changed,
// for the seam's trace (see seam_step_begin).
struct SideStep {
  int injected;
  explicit SideStep(FsOp op, int at = -1, const char *name = nullptr)
      : injected(seam_step_begin(op, at, name)) {}
  ~SideStep() { seam_step_end(); }
  SideStep(const SideStep &) = delete;
  SideStep &operator=(const SideStep &) = delete;
};

// Makes the entries of the directory open (O_PATH) as dir durable: one
// changing step. 0 or a DOS error.
int sync_dir(const DirFd &dir) {
  if (int e = seam_check(FS_OP_COMMIT)) return e;
  Fd d(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return dos_error_from_errno(errno);
  SideStep step(FS_OP_COMMIT, d.get());
  if (step.injected) return dos_error_from_errno(step.injected);
  if (::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS)
    return dos_error_from_errno(errno);
  seam_dir_synced(dir.get());
  return 0;
}

// Creates the host file name in dir, or empties the one there, read-write:
// one changing step. The descriptor, or -1 with errno.
int create_side(const DirFd &dir, const std::string &name) {
  SideStep step(FS_OP_CREATE, dir.get(), name.c_str());
  if (step.injected) {
    errno = step.injected;
    return -1;
  }
  int fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
  if (fd >= 0) {
    seam_created(dir.get(), name.c_str());
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  seam_before_content(fd);
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Removes the host file name of dir: one changing step. 0, or -1 with errno.
int remove_side(const DirFd &dir, const std::string &name) {
  SideStep step(FS_OP_DELETE, dir.get(), name.c_str());
  if (step.injected) {
    errno = step.injected;
    return -1;
  }
  std::string kept = seam_keep(dir.get(), name.c_str());
  bool ok = ::unlinkat(dir.get(), name.c_str(), 0) == 0;
  int err = errno;
  seam_removed(dir.get(), name.c_str(), kept, ok);
  errno = err;
  return ok ? 0 : -1;
}

}  // namespace
}  // namespace dos

namespace dos {
namespace {

// Opens the side or drive file name of dir with access. In a dry run the
// one the dry run made or deleted decides; one only the host has opens
// read-only (the host's stays as it is).
// share -1 takes no lock; another value the lock an open with that sharing
// mode takes (see lock_for).
int open_companion(const DirFd &dir, int drive, const std::string &name, int access, int share = -1) {
  if (access > FS_OPEN_READ_WRITE) return fail(12);
  if (dry_run()) {
    SideKey key;
    if (!side_key(dir, name, key)) return fail(dos_error_from_errno(errno));
    auto it = dry_sides().find(key);
    if (it != dry_sides().end()) {
      if (!it->second->exists) return fail(FS_ERR_NOT_FOUND);
      return companion_origin(install_overlay(it->second, access != FS_OPEN_READ), dir, drive, name);
    }
    if (access != FS_OPEN_READ) return fail(FS_ERR_ACCESS);
  }
  int fd = ::openat(dir.get(), name.c_str(), open_flags(access) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(dos_error_from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(FS_ERR_ACCESS);
  }
  if (share >= 0) {
    if (int e = lock_for(fd, share, access != FS_OPEN_WRITE, access != FS_OPEN_READ)) {
      ::close(fd);
      return fail(e);
    }
  }
  return companion_origin(install(fd, access != FS_OPEN_WRITE, access != FS_OPEN_READ), dir, drive,
                          name);
}

// Creates (or empties) the side or drive file name of dir, and with
// durable flushes dir after it.
// share as for open_companion.
int make_companion(const DirFd &dir, int drive, const std::string &name, bool durable, int share = -1) {
  if (dry_run()) {
    SideKey key;
    if (!side_key(dir, name, key)) return fail(dos_error_from_errno(errno));
    auto ov = std::make_shared<OverlayFile>();
    ov->on_host = false;
    ov->loaded = true;
    ov->changed = true;
    ov->host = name;
    dry_sides()[key] = ov;
    return companion_origin(install_overlay(std::move(ov), true), dir, drive, name);
  }
  if (int e = host_change_guard("create a side file")) return fail(e);
  int fd = create_side(dir, name);
  if (fd < 0) return fail(dos_error_from_errno(errno));
  if (share >= 0) {
    if (int e = lock_for(fd, share, true, true)) {
      ::close(fd);
      return fail(e);
    }
  }
  if (durable) {
    if (int e = sync_dir(dir)) {
      ::close(fd);
      remove_side(dir, name);
      return fail(e);
    }
  }
  return companion_origin(install(fd, true, true, std::make_shared<int64_t>(0), nullptr,
                                  std::make_shared<bool>(true)),
                          dir, drive, name);
}

// Removes the side or drive file name of dir, and with durable flushes dir
// after it.
int delete_companion(const DirFd &dir, const std::string &name, bool durable) {
  if (dry_run()) {
    SideKey key;
    if (!side_key(dir, name, key)) return fail(dos_error_from_errno(errno));
    auto it = dry_sides().find(key);
    bool there = it != dry_sides().end() ? it->second->exists
                                         : ::faccessat(dir.get(), name.c_str(), F_OK,
                                                       AT_SYMLINK_NOFOLLOW) == 0;
    if (!there) return fail(FS_ERR_NOT_FOUND);
    auto gone = std::make_shared<OverlayFile>();
    gone->exists = false;
    gone->on_host = false;
    gone->loaded = true;
    dry_sides()[key] = gone;
    return 0;
  }
  if (int e = host_change_guard("delete a side file")) return fail(e);
  if (remove_side(dir, name) != 0) return fail(dos_error_from_errno(errno));
  if (durable) {
    if (int e = sync_dir(dir)) return fail(e);
  }
  return 0;
}

}  // namespace
}  // namespace dos

int fs_side_open(int handle, const char *suffix, int mode) {
  std::string name;
  Origin *o = side_of(handle, suffix, FS_OP_OPEN, name);
  if (o == nullptr) return -1;
  return open_companion(o->dir, o->drive, name, mode & 0x07);
}

int fs_side_create(int handle, const char *suffix) {
  std::string name;
  Origin *o = side_of(handle, suffix, FS_OP_CREATE, name);
  return o == nullptr ? -1 : make_companion(o->dir, o->drive, name, true);
}

int fs_side_make(int handle, const char *suffix) {
  std::string name;
  Origin *o = side_of(handle, suffix, FS_OP_CREATE, name);
  return o == nullptr ? -1 : make_companion(o->dir, o->drive, name, false);
}

int fs_sync_dir_of_file(int handle) {
  Origin *o = origin_of(handle);
  if (o == nullptr) return -1;
  if (dry_run()) return 0;  // nothing of a dry run reaches the disk
  if (int e = sync_dir(o->dir)) return fail(e);
  return 0;
}

int fs_side_delete(int handle, const char *suffix) {
  std::string name;
  Origin *o = side_of(handle, suffix, FS_OP_DELETE, name);
  return o == nullptr ? -1 : delete_companion(o->dir, name, true);
}

int fs_side_discard(int handle, const char *suffix) {
  std::string name;
  Origin *o = side_of(handle, suffix, FS_OP_DELETE, name);
  return o == nullptr ? -1 : delete_companion(o->dir, name, false);
}

int fs_sync_dir_of(const char *path) {
  Resolved r;
  if (int e = resolve(path, FinalKind::Name, r)) return fail(e);
  if (dry_run()) return 0;  // nothing of a dry run reaches the disk
  if (int e = sync_dir(r.dir)) return fail(e);
  return 0;
}

int fs_file_identity(int handle, uint8_t out[16]) {
  Handle *h = handle_at(handle);
  if (h == nullptr || handle < kFirstFileHandle) return fail(FS_ERR_BAD_HANDLE);
  uint64_t dev = 0, ino = 0;
  if (h->fd >= 0) {
    struct stat st;
    if (::fstat(h->fd, &st) != 0) return fail(dos_error_from_errno(errno));
    dev = static_cast<uint64_t>(st.st_dev);
    ino = static_cast<uint64_t>(st.st_ino);
  } else {
    // A file only the dry run's overlay has: its entry is its identity.
    ino = reinterpret_cast<uintptr_t>(h->ov.get());
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(dev >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(ino >> (8 * i));
  }
  return 0;
}

int fs_file_birth(int handle, uint8_t out[16]) {
  Handle *h = handle_at(handle);
  if (h == nullptr || handle < kFirstFileHandle) return fail(FS_ERR_BAD_HANDLE);
  std::memset(out, 0, 16);
  if (h->fd < 0) return 0;  // a file only the dry run's overlay has
  struct statx st {};
  if (::statx(h->fd, "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0) {
    if (errno == ENOSYS || errno == EINVAL) return 0;
    return fail(dos_error_from_errno(errno));
  }
  if (!(st.stx_mask & STATX_BTIME)) return 0;
  const auto sec = static_cast<uint64_t>(st.stx_btime.tv_sec);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(sec >> (8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(st.stx_btime.tv_nsec >> (8 * i));
  return 0;
}

int fs_create_aside(const char *path, const char *suffix, int attributes) {
  if (int e = seam_check(FS_OP_CREATE)) return fail(e);
  if (!suffix_ok(suffix)) return fail(FS_ERR_ACCESS);
  Resolved r;
  Entry entry;
  int found = 0;
  int result;
  if (!create_start(path, attributes, r, entry, found, &result)) return result;
  std::string aside = side_name(r.final_text, suffix);
  int fd = create_side(r.dir, aside);
  if (fd < 0) return fail(dos_error_from_errno(errno));
  struct stat st;
  int e = lock_for(fd, FS_SHARE_DENY_WRITE, true, true);
  if (e == 0 && ::fstat(fd, &st) != 0) e = dos_error_from_errno(errno);
  int bits = attributes & (FS_ATTR_READ_ONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM | FS_ATTR_ARCHIVE);
  if (e == 0 && bits != 0) e = attr_write(fd, st, bits);
  if (e != 0) {
    ::close(fd);
    remove_side(r.dir, aside);
    return fail(e);
  }
  int h = install(fd, true, true, std::make_shared<int64_t>(0), std::make_shared<ReadWindow>(),
                  std::make_shared<bool>(true));
  if (h < 0) {
    remove_side(r.dir, aside);
    return h;
  }
  set_origin(h, r, found ? entry.host : r.final_text);
  files().h[h].origin->aside = std::move(aside);
  return h;
}

int fs_put_in_place(int handle) {
  if (int e = seam_check(FS_OP_RENAME)) return fail(e);
  Origin *o = origin_of(handle);
  if (o == nullptr) return -1;
  if (files().h[handle].ov) return 0;  // a dry run's file is in its place already
  if (o->aside.empty()) return fail(FS_ERR_BAD_HANDLE);
  if (int e = host_change_guard("rename a file")) return fail(e);
  if (fs_commit(handle) != 0) return -1;
  DirFd dir = o->dir;
  Entry entry;
  int found = lookup(dir.get(), o->dos, entry);
  if (found < 0) return fail(dos_error_from_errno(errno));
  if (found) {
    if (S_ISDIR(entry.st.st_mode) || is_read_only(dir.get(), entry)) return fail(FS_ERR_ACCESS);
    Fd probe(
        ::openat(dir.get(), entry.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return fail(FS_ERR_SHARING);
    o->host = entry.host;
  }
  {
    SideStep step(FS_OP_RENAME, dir.get(), o->host.c_str());
    if (step.injected) return fail(dos_error_from_errno(step.injected));
    std::string kept = found ? seam_keep(dir.get(), o->host.c_str()) : std::string();
    bool ok = ::renameat(dir.get(), o->aside.c_str(), dir.get(), o->host.c_str()) == 0;
    int err = errno;
    seam_renamed(dir.get(), o->aside.c_str(), o->host.c_str(), kept, ok);
    if (!ok) return fail(dos_error_from_errno(err));
  }
  o->aside.clear();
  index_forget(dir.get());
  if (int e = sync_dir(dir)) return fail(e);
  return 0;
}

int fs_abandon_aside(int handle) {
  Origin *o = origin_of(handle);
  if (o == nullptr) return -1;
  if (std::shared_ptr<OverlayFile> ov = files().h[handle].ov) {
    if (!ov->on_host) ov->exists = false;  // made at its name in the dry run: it goes again
    fs_close(handle);
    return 0;
  }
  std::string aside = std::move(o->aside);
  o->aside.clear();
  DirFd dir = o->dir;
  fs_close(handle);
  if (aside.empty()) return 0;  // already put in place (its last step failed): it stays
  if (remove_side(dir, aside) != 0) return fail(dos_error_from_errno(errno));
  return 0;
}

// --- Drive files and paths from a drive's root ---------------------------------------

namespace dos {
namespace {

// A drive file's name: a dot and a few plain characters, never "..".
bool drive_name_ok(const char *name) {
  if (name == nullptr || name[0] != '.') return false;
  size_t n = std::strlen(name);
  return n >= 2 && n <= 61 && std::strcmp(name, "..") != 0 && plain_chars(name + 1);
}

// The drive of handle's file and its root directory, opened. Null with the
// error stored when the handle has no origin or the drive is gone.
Origin *drive_root(int handle, DirFd &root) {
  Origin *o = origin_of(handle, false);
  if (o == nullptr) return nullptr;
  if (o->drive < 0) {
    fail(FS_ERR_BAD_HANDLE);
    return nullptr;
  }
  if (int e = open_dir_parts(o->drive, {}, 0, root)) {
    fail(e);
    return nullptr;
  }
  return o;
}

// The start of every call on a drive file: the seam's check for op, the
// name and the root of handle's drive. Null with the error stored.
Origin *drive_file_start(int handle, const char *name, FsOp op, DirFd &root) {
  if (int e = seam_check(op)) {
    fail(e);
    return nullptr;
  }
  if (!drive_name_ok(name)) {
    fail(FS_ERR_ACCESS);
    return nullptr;
  }
  return drive_root(handle, root);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The host path of the directory open as dir from the root open as root
// ("" for the root itself), '/'-separated. The kernel's name for the
// directory is taken only when walking it down from the root, link by link
// refused, arrives at the same directory. Returns 0 or a DOS error (3).
int dir_path_below(int root, int dir, std::string &out) {
  struct stat want, at;
  if (::fstat(dir, &want) != 0 || ::fstat(root, &at) != 0) return dos_error_from_errno(errno, true);
  out.clear();
  if (same_file(want, at)) return 0;
  char dir_text[PATH_MAX], root_text[PATH_MAX];
  ssize_t n = ::readlink(FdPath(dir).text, dir_text, sizeof dir_text - 1);
  ssize_t m = ::readlink(FdPath(root).text, root_text, sizeof root_text - 1);
  if (n <= 0 || m <= 0) return FS_ERR_PATH_NOT_FOUND;
  std::string_view d(dir_text, static_cast<size_t>(n)), r(root_text, static_cast<size_t>(m));
  if (r == "/") r = {};
  if (d.size() <= r.size() + 1 || d.substr(0, r.size()) != r || d[r.size()] != '/')
    return FS_ERR_PATH_NOT_FOUND;
  std::string_view rest = d.substr(r.size() + 1);
  Fd cur(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (cur && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == "." || part == "..") return FS_ERR_PATH_NOT_FOUND;
    cur = Fd(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!cur || ::fstat(cur.get(), &at) != 0 || !same_file(at, want)) return FS_ERR_PATH_NOT_FOUND;
  out.assign(d.substr(r.size() + 1));
  return 0;
}

// The DOS name under which the host entry host_name is reached in the
// directory open as dir, "" when DOS sees it under none (or sees another
// entry under that name).
std::string dos_name_in(int dir, const std::string &host_name) {
  std::string dos;
  bool mangled = false;
  if (!dos_name_of(host_name, name_mode(), dos, mangled)) return "";
  Entry e;
  if (lookup(dir, dos, e) == 1 && e.host != host_name) return "";
  return dos;
}

// fs_open_drive_path in a dry run, for a final name DOS sees as dos: what
// fs_open of it would do. -2 when the host's file is to be read directly.
int dry_open_drive_path(const DirFd &dir, int drive, const std::string &dos, int access, int share) {
  Resolved r;
  r.drive = drive;
  r.dir = dir;
  r.final_text = dos;
  int h = dry_open(r, access, share);
  if (h >= 0) set_origin(h, r, files().h[h].ov->host);
  return h;
}

}  // namespace
}  // namespace dos

int fs_drive_of(int handle) {
  Origin *o = origin_of(handle, false);
  if (o == nullptr) return -1;
  if (o->drive < 0) return fail(FS_ERR_BAD_HANDLE);
  return o->drive;
}

int fs_drive_file_open(int handle, const char *name, int mode) {
  DirFd root;
  Origin *o = drive_file_start(handle, name, FS_OP_OPEN, root);
  const int share = mode & 0x70;
  return o == nullptr ? -1 : open_companion(root, o->drive, name, mode & 0x07, share != FS_SHARE_COMPAT ? share : -1);
}

int fs_drive_file_make(int handle, const char *name) {
  DirFd root;
  Origin *o = drive_file_start(handle, name, FS_OP_CREATE, root);
  return o == nullptr ? -1 : make_companion(root, o->drive, name, false, FS_SHARE_DENY_WRITE);
}

int fs_sync_drive_root(int handle) {
  DirFd root;
  if (drive_root(handle, root) == nullptr) return -1;
  if (dry_run()) return 0;  // nothing of a dry run reaches the disk
  if (int e = sync_dir(root)) return fail(e);
  return 0;
}

int fs_drive_file_delete(int handle, const char *name) {
  DirFd root;
  Origin *o = drive_file_start(handle, name, FS_OP_DELETE, root);
  return o == nullptr ? -1 : delete_companion(root, name, true);
}

int fs_drive_file_discard(int handle, const char *name) {
  DirFd root;
  Origin *o = drive_file_start(handle, name, FS_OP_DELETE, root);
  return o == nullptr ? -1 : delete_companion(root, name, false);
}

int fs_drive_path_of(int handle, char *buffer, unsigned size) {
  DirFd root;
  Origin *o = drive_root(handle, root);
  if (o == nullptr) return -1;
  std::string path;
  if (int e = dir_path_below(root.get(), o->dir.get(), path)) return fail(e);
  if (!path.empty()) path += '/';
  path += o->host;
  if (buffer == nullptr || path.size() + 1 > size) return fail(8);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int fs_open_drive_path(int handle, const char *path, int mode) {
  if (int e = seam_check(FS_OP_OPEN)) return fail(e);
  int access = mode & 0x07;
  if (access > FS_OPEN_READ_WRITE) return fail(12);
  DirFd root;
  Origin *o = drive_root(handle, root);
  if (o == nullptr) return -1;
  const int drive = o->drive;
  if (path == nullptr || path[0] == '\0' || std::strlen(path) >= PATH_MAX) return fail(FS_ERR_ACCESS);
  // Every component a plain name; the last one is the file.
  std::vector<std::string> parts;
  for (std::string_view rest(path);;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX)
      return fail(FS_ERR_ACCESS);
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string name = std::move(parts.back());
  parts.pop_back();
  // Down from the root one directory at a time, never through a link.
  DirFd dir = root;
  for (const std::string &part : parts) {
    Fd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) return fail(FS_ERR_PATH_NOT_FOUND);
      if (errno == ENOTDIR || errno == ELOOP) return fail(FS_ERR_ACCESS);
      return fail(dos_error_from_errno(errno, true));
    }
    dir = DirFd(std::make_shared<const Fd>(std::move(next)));
  }
  const bool writing = access != FS_OPEN_READ;
  const int share = writing ? FS_SHARE_DENY_WRITE : FS_SHARE_COMPAT;
  if (dry_run()) {
    std::string dos = dos_name_in(dir.get(), name);
    if (!dos.empty()) {
      int h = dry_open_drive_path(dir, drive, dos, access, share);
      if (h != -2) return h;
    } else if (writing) {
      return fail(host_change_guard("open a file for writing"));
    }
  }
  // Only a regular file is opened at all (a device or a pipe never is).
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(dos_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(FS_ERR_ACCESS);
  if (writing && is_read_only(dir.get(), Entry{name, st})) return fail(FS_ERR_ACCESS);
  if (writing)
    if (int e = host_change_guard("open a file for writing")) return fail(e);
  Fd fd(::openat(dir.get(), name.c_str(), open_flags(access) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(errno == ELOOP || errno == ENXIO ? FS_ERR_ACCESS : dos_error_from_errno(errno));
  struct stat now;
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, st))
    return fail(FS_ERR_ACCESS);  // replaced since it was looked at
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  bool exclusive = false;
  if (int e = lock_for(fd.get(), share, access != FS_OPEN_WRITE, writing, &exclusive)) return fail(e);
  const bool readable = access != FS_OPEN_WRITE;
  int h = install(fd.release(), readable, writing, std::make_shared<int64_t>(0),
                  exclusive && readable ? std::make_shared<ReadWindow>() : nullptr);
  if (h < 0) return h;
  files().h[h].archive_due = writing;
  auto origin = std::make_shared<Origin>();
  origin->drive = drive;
  origin->dir = dir;
  origin->dos = dos_name_in(dir.get(), name);
  origin->host = name;
  files().h[h].origin = std::move(origin);
  return h;
}

int fs_sync_drive(int handle) {
  if (int e = seam_check(FS_OP_COMMIT)) return fail(e);
  Handle *h = handle_at(handle);
  if (h == nullptr || handle < kFirstFileHandle) return fail(FS_ERR_BAD_HANDLE);
  if (dry_run() || h->fd < 0) return 0;  // nothing of a dry run reaches the disk
  {
    SideStep step(FS_OP_COMMIT, h->fd);
    if (step.injected) return fail(dos_error_from_errno(step.injected));
    if (::syncfs(h->fd) != 0) return fail(dos_error_from_errno(errno));
    seam_fs_synced(h->fd);
  }
  // Every open of that file system has nothing left to flush.
  struct stat st, other;
  if (::fstat(h->fd, &st) != 0) return 0;
  for (int i = kFirstFileHandle; i < kMaxHandles; ++i) {
    Handle &x = files().h[i];
    if (x.fd >= 0 && x.unsynced && *x.unsynced && ::fstat(x.fd, &other) == 0 && other.st_dev == st.st_dev)
      *x.unsynced = false;
  }
  return 0;
}
