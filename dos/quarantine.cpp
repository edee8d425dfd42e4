// Quarantine: a file the run would delete is moved under a host directory
// instead, at DIR/<drive letter>/<DOS path>/<DOS name>, with its bytes,
// mode, extended attributes and modification time. Nothing there is ever
// overwritten: a name taken gets ".1", ".2", ... A rename when the
// quarantine lies on the same file system, else a copy that is flushed
// (file and directory) before the original is unlinked.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dos/internal.h"

namespace dos {
namespace {

struct Quarantine {
  std::string dir;  // host directory, "" when off
};
Quarantine &quarantine() {
  static Quarantine q;
  return q;
}

// Opens (making it when missing) the directory name below dir.
Fd sub_dir(int dir, const std::string &name) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int copy_xattrs(int from, int to) {
  ssize_t n = ::flistxattr(from, nullptr, 0);
  if (n <= 0) return 0;
  std::vector<char> names(static_cast<size_t>(n));
  n = ::flistxattr(from, names.data(), names.size());
  for (ssize_t at = 0; at < n;) {
    const char *name = names.data() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    char value[4096];
    ssize_t v = ::fgetxattr(from, name, value, sizeof value);
    if (v < 0) continue;
    if (::fsetxattr(to, name, value, static_cast<size_t>(v), 0) != 0 && errno != ENOTSUP &&
        errno != EOPNOTSUPP && errno != EPERM)
      return errno;
  }
  return 0;
}

// Copies the open file from into a new file target of dir, flushed.
int copy_into(int from, const struct stat &st, int dir, const char *target) {
  Fd to(::openat(dir, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return errno;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
    at += n;
  }
  if (int e = copy_xattrs(from, to.get())) return e;
  if (::fchmod(to.get(), st.st_mode & 07777) != 0) return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to.get(), times) != 0) return errno;
  if (::fsync(to.get()) != 0) return errno;
  if (::fsync(dir) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace
}  // namespace dos

using namespace dos;

int fs_set_quarantine(const char *host_dir) {
  quarantine().dir = host_dir ? host_dir : "";
  return 0;
}

int fs_quarantine_on() { return quarantine().dir.empty() ? 0 : 1; }

int fs_quarantine(const char *path, char *where, unsigned size) {
  if (where && size) where[0] = '\0';
  if (!fs_quarantine_on()) return fs_delete(path);
  if (dry_run()) return fs_delete(path);  // the overlay's deletion; nothing moves
  if (int e = seam_check(FS_OP_DELETE)) return fail(e);
  Resolved r;
  Entry entry;
  if (int e = resolve_entry(path, r, entry)) return fail(e);
  if (r.is_root || S_ISDIR(entry.st.st_mode)) return fail(FS_ERR_ACCESS);
  if (int e = host_change_guard("move a file to the quarantine")) return fail(e);
  Fd src(::openat(r.dir.get(), entry.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src) return fail(dos_error_from_errno(errno));
  // A file that another open holds with a sharing mode stays where it is.
  if (::flock(src.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail(FS_ERR_SHARING);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return fail(dos_error_from_errno(errno));

  // DIR/<letter>/<the DOS directories of the path>.
  Fd dir(::open(quarantine().dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string shown = quarantine().dir;
  std::vector<std::string> parts = {std::string(1, static_cast<char>('A' + r.drive))};
  parts.insert(parts.end(), r.parts.begin(), r.parts.end() - 1);
  for (const std::string &p : parts) {
    if (!dir) break;
    dir = sub_dir(dir.get(), p);
    shown += "/" + p;
  }
  if (!dir) {
    int e = errno;
    fs_host_warn(FS_PROBLEM_UNSAFE, "cannot make the quarantine directory %s: %s; %s kept", shown.c_str(),
                 std::strerror(e), path);
    return fail(dos_error_from_errno(e));
  }
  const std::string &name = r.parts.back();
  for (int n = 0; n < 10000; ++n) {
    std::string target = n == 0 ? name : name + "." + std::to_string(n);
    int e = 0;
    if (::renameat2(r.dir.get(), entry.host.c_str(), dir.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
      if (::fsync(dir.get()) != 0) {
      }
    } else if (errno == EEXIST) {
      continue;
    } else if (errno == EXDEV) {
      e = copy_into(src.get(), st, dir.get(), target.c_str());
      if (e == EEXIST) continue;
      if (e == 0 && ::unlinkat(r.dir.get(), entry.host.c_str(), 0) != 0) {
        e = errno;
        ::unlinkat(dir.get(), target.c_str(), 0);  // the original stays: no second copy left behind
      } else if (e != 0) {
        ::unlinkat(dir.get(), target.c_str(), 0);
      }
    } else {
      e = errno;
    }
    if (e != 0) {
      fs_host_warn(FS_PROBLEM_UNSAFE, "cannot move %s to the quarantine %s: %s; the file stays", path,
                   shown.c_str(), std::strerror(e));
      return fail(dos_error_from_errno(e));
    }
    index_forget(r.dir.get());
    if (where && size) std::snprintf(where, size, "%s/%s", shown.c_str(), target.c_str());
    return 0;
  }
  return fail(FS_ERR_EXISTS);
}
