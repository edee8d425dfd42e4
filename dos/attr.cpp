// DOS attributes on host files, and DOS dates.
//
// The directory bit comes from the host type. Hidden, system, archive and
// read-only come from the extended attribute user.DOSATTRIB, which other
// programs keep in one of two forms:
//   text:   "0x" and hex digits, with or without a trailing NUL;
//   binary: a NUL-terminated hex text (the attribute in versions 1 to 3,
//           empty in 4 and 5), padded to an even length, then u16 version,
//           u16 version again, padding to a multiple of 4, then the
//           version's record. In versions 1 and FFFFh the record starts
//           with the u32 attribute; in versions 2 to 5 a u32 of valid-field
//           flags comes first and the attribute follows it. Little-endian.
//           When the text holds the attribute it is used; otherwise the
//           record's field.
// A change keeps a binary record and rewrites only its attribute (the
// record's text too where it holds the attribute, and the flag that marks
// the attribute valid), so that the creation time and every other field
// stay; elsewhere this layer writes the text form "0x%x" without NUL.
// Read-only comes from the extended attribute when the entry has one (as
// Samba reads it by default); without one a file is read-only when its
// owner-write permission bit is clear.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include "dos/internal.h"

namespace dos {

namespace {

constexpr const char *kXattrName = "user.DOSATTRIB";
constexpr int kStoredBits = FS_ATTR_READ_ONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM | FS_ATTR_ARCHIVE;

int parse_hex_text(const uint8_t *v, size_t n) {
  if (n < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return -1;
  unsigned value = 0;
  for (size_t i = 2; i < n; ++i) {
    unsigned c = v[i], d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    if (value > 0x0FFFFFFF) return -1;
    value = value << 4 | d;
  }
  return static_cast<int>(value & 0xFFFF);
}

unsigned le16(const uint8_t *p) {
  return p[0] | p[1] << 8;
}
uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

namespace {

// Where a binary record keeps its parts.
struct RecordLayout {
  size_t text_len;  // its hex text before the NUL
  size_t version_at;
  size_t body_at;
  size_t attr_at;   // the u32 attribute field
  unsigned version;
};

// The layout of value when it is a binary record of a known version whose
// attribute field lies within it.
bool record_layout(const uint8_t *value, size_t length, RecordLayout &out) {
  const void *nul = std::memchr(value, '\0', length);
  if (nul == nullptr) return false;
  size_t text_len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - value);
  if (text_len + 1 >= length) return false;
  size_t p = (text_len + 2) & ~size_t{1};
  if (p + 4 > length) return false;
  unsigned version = le16(value + p);
  if (version != le16(value + p + 2) || !((version >= 1 && version <= 5) || version == 0xFFFF))
    return false;
  size_t body = (p + 4 + 3) & ~size_t{3};
  size_t at = (version == 1 || version == 0xFFFF) ? body : body + 4;
  if (at + 4 > length) return false;
  out = RecordLayout{text_len, p, body, at, version};
  return true;
}

}  // namespace

int attr_parse(const uint8_t *value, size_t length) {
  const void *nul = std::memchr(value, '\0', length);
  size_t text_len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - value) : length;
  bool record = nul != nullptr && text_len + 1 < length;  // bytes after the NUL
  if (!record || text_len > 0) {
    // The text form, or a record's own hex text (versions 1 to 3 carry the
    // attribute there too, which spares guessing the record's padding).
    int v = parse_hex_text(value, text_len);
    if (v >= 0 || !record) return v;
  }
  RecordLayout lay;
  if (!record_layout(value, length, lay)) return -1;
  return static_cast<int>(le32(value + lay.attr_at) & 0xFFFF);
}

namespace {

// Marks, beside the stored bits, that the entry has an attribute value of
// its own (which then alone decides read-only).
constexpr int kHasValue = 0x100;

// The stored bits of a value read (n bytes, or a failed read).
int stored_bits(const uint8_t *buf, ssize_t n) {
  if (n <= 0) return 0;
  int v = attr_parse(buf, static_cast<size_t>(n));
  return v >= 0 ? (v & kStoredBits) | kHasValue : 0;
}

// The bits the host type and permissions add to the stored ones.
int with_mode_bits(int bits, const struct stat &st) {
  bool has_value = (bits & kHasValue) != 0;
  bits &= kStoredBits;
  if (S_ISDIR(st.st_mode)) {
    bits |= FS_ATTR_DIRECTORY;
    bits &= ~FS_ATTR_READ_ONLY;
  } else if (!has_value && (st.st_mode & S_IWUSR) == 0) {
    bits |= FS_ATTR_READ_ONLY;
  }
  return bits;
}

// Stored bits of recently read entries, keyed by device and inode and kept
// with the change time they were read at: every change of the extended
// attribute sets a new change time, so an entry whose change time is the
// one recorded still has the bits recorded. As with the name index, a value
// read too close to the entry's last change (the clock tick may not have
// moved since) is not kept; changes made here forget their entry.
constexpr size_t kAttrCacheMax = 100'000;
constexpr int64_t kAttrRacyFineNs = 50'000'000;
constexpr int64_t kAttrRacyCoarseNs = 2'000'000'000;

struct AttrKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const AttrKey &o) const { return dev == o.dev && ino == o.ino; }
};
struct AttrKeyHash {
  size_t operator()(const AttrKey &k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(k.dev));
  }
};
struct AttrCached {
  struct timespec ctime;
  int bits;
};
std::unordered_map<AttrKey, AttrCached, AttrKeyHash> &attr_cache() {
  static std::unordered_map<AttrKey, AttrCached, AttrKeyHash> c;
  return c;
}

bool cache_get(const struct stat &st, int &bits) {
  auto &c = attr_cache();
  auto it = c.find(AttrKey{st.st_dev, st.st_ino});
  if (it == c.end()) return false;
  if (it->second.ctime.tv_sec != st.st_ctim.tv_sec ||
      it->second.ctime.tv_nsec != st.st_ctim.tv_nsec) {
    c.erase(it);
    return false;
  }
  bits = it->second.bits;
  return true;
}

// Keeps bits read for st when its change time lies clearly before now
// (taken before the read).
void cache_put(const struct stat &st, const struct timespec &now, int bits) {
  int64_t age = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000 +
                (now.tv_nsec - st.st_ctim.tv_nsec);
  int64_t window = st.st_ctim.tv_nsec == 0 ? kAttrRacyCoarseNs : kAttrRacyFineNs;
  if (age <= window) return;
  auto &c = attr_cache();
  if (c.size() >= kAttrCacheMax) c.clear();
  c[AttrKey{st.st_dev, st.st_ino}] = AttrCached{st.st_ctim, bits};
}

// The extended attribute of the entry name of dir_fd, without following a
// link, in one call where the kernel has getxattrat (Linux 6.13); -1 with
// errno ENOSYS where it has not.
#if defined(__linux__) && !defined(__alpha__)
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
bool g_no_getxattrat = false;
#else
bool g_no_getxattrat = true;
#endif

ssize_t get_xattr(int fd, uint8_t *buf, size_t size) {
  ssize_t n = ::fgetxattr(fd, kXattrName, buf, size);
  if (n < 0 && errno == EBADF) n = ::getxattr(FdPath(fd).text, kXattrName, buf, size);
  return n;
}

ssize_t get_xattr_at(int dir_fd, const char *name, uint8_t *buf, size_t size) {
  if (!g_no_getxattrat) {
#if defined(__linux__) && !defined(__alpha__)
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
    long n = ::syscall(SYS_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, kXattrName, &args,
                       sizeof args);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL)) return n;
    if (errno == ENOSYS) g_no_getxattrat = true;
#endif
  }
  errno = ENOSYS;
  return -1;
}

}  // namespace

void attr_cache_clear() {
  attr_cache().clear();
}

int attr_read(int fd, const struct stat &st) {
  int bits;
  if (cache_get(st, bits)) return with_mode_bits(bits, st);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint8_t buf[256];
  ssize_t n = get_xattr(fd, buf, sizeof buf);
  bits = stored_bits(buf, n);
  if (n >= 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
    cache_put(st, now, bits);
  return with_mode_bits(bits, st);
}

int attr_of(int dir_fd, const char *host_name, const struct stat &st) {
  int bits;
  if (cache_get(st, bits)) return with_mode_bits(bits, st);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint8_t value[256];
  ssize_t got = get_xattr_at(dir_fd, host_name, value, sizeof value);
  if (got >= 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
    bits = stored_bits(value, got);
    cache_put(st, now, bits);
    return with_mode_bits(bits, st);
  }
  // Older kernels: one call through the directory's /proc path; the final
  // component is a single name that lgetxattr does not follow when it is a link.
  char path[64];
  int len = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir_fd, host_name);
  if (len > 0 && static_cast<size_t>(len) < sizeof path && std::strchr(host_name, '/') == nullptr) {
    uint8_t buf[256];
    ssize_t n = ::lgetxattr(path, kXattrName, buf, sizeof buf);
    if (n >= 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
      bits = stored_bits(buf, n);
      cache_put(st, now, bits);
      return with_mode_bits(bits, st);
    }
  }
  // No /proc, or the entry changed since st was taken: the descriptor way.
  Fd fd = open_entry(dir_fd, host_name);
  struct stat now_st;
  if (!fd || ::fstat(fd.get(), &now_st) != 0) return -1;
  if (now_st.st_dev != st.st_dev || now_st.st_ino != st.st_ino) {
    errno = ENOENT;
    return -1;
  }
  return attr_read(fd.get(), now_st);
}

namespace {
// The descriptor calls, or their /proc path forms for an O_PATH descriptor.
int set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::chmod(FdPath(fd).text, mode);
}
int set_xattr(int fd, const void *value, size_t n) {
  if (::fsetxattr(fd, kXattrName, value, n, 0) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::setxattr(FdPath(fd).text, kXattrName, value, n, 0);
}
}  // namespace

size_t attr_value(const uint8_t *old, size_t old_len, int bits, uint8_t *out, size_t cap) {
  RecordLayout lay;
  if (old_len > 0 && record_layout(old, old_len, lay)) {
    uint32_t field = le32(old + lay.attr_at);
    // Other bits of the field (those DOS has no name for) stay; "normal"
    // means no attribute at all and goes once there is one.
    field = (field & ~static_cast<uint32_t>(kStoredBits | FS_ATTR_DIRECTORY)) | static_cast<uint32_t>(bits);
    if (field & (kStoredBits | FS_ATTR_DIRECTORY)) field &= ~0x80u;
    char text[16] = "";
    int text_len = lay.text_len > 0 ? std::snprintf(text, sizeof text, "0x%x", field) : 0;
    size_t p = (static_cast<size_t>(text_len) + 2) & ~size_t{1};
    size_t body = (p + 4 + 3) & ~size_t{3};
    size_t total = body + (old_len - lay.body_at);
    if (total <= cap) {
      std::memset(out, 0, body);
      std::memcpy(out, text, static_cast<size_t>(text_len));
      std::memcpy(out + p, old + lay.version_at, 4);
      std::memcpy(out + body, old + lay.body_at, old_len - lay.body_at);
      size_t at = body + (lay.attr_at - lay.body_at);
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(field >> (8 * i));
      // Versions with valid-field flags: the attribute is now valid.
      if (lay.version != 1 && lay.version != 0xFFFF) out[body] |= 0x01;
      return total;
    }
  }
  int len = std::snprintf(reinterpret_cast<char *>(out), cap, "0x%x", bits);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

int attr_write(int fd, const struct stat &st, int attributes) {
  if (int e = host_change_guard("change attributes")) return e;
  // A change made within the clock tick of the last read may leave the
  // change time as it was: forget the entry rather than trust it.
  attr_cache().erase(AttrKey{st.st_dev, st.st_ino});
  bool dir = S_ISDIR(st.st_mode);
  int bits = (attributes & kStoredBits) | (dir ? FS_ATTR_DIRECTORY : 0);
  bool read_only = (bits & FS_ATTR_READ_ONLY) != 0;
  // Clearing read-only first makes the file writable, so that the extended
  // attribute can be written; setting it happens after the attribute.
  if (!dir && !read_only && (st.st_mode & S_IWUSR) == 0) {
    if (set_mode(fd, (st.st_mode & 07777) | S_IWUSR) != 0) return dos_error_from_errno(errno);
  }
  uint8_t old[256], value[272];
  ssize_t n = get_xattr(fd, old, sizeof old);
  if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ERANGE)
    return dos_error_from_errno(errno);
  // A value too long to read here is replaced by the text form.
  size_t len = attr_value(old, n > 0 ? static_cast<size_t>(n) : 0, bits, value, sizeof value);
  if (set_xattr(fd, value, len) != 0) {
    int e = errno;
    if (e != ENOTSUP && e != EOPNOTSUPP) return dos_error_from_errno(e);
  }
  if (!dir && read_only && (st.st_mode & 0222) != 0) {
    if (set_mode(fd, st.st_mode & 07555) != 0) return dos_error_from_errno(errno);
  }
  return 0;
}

void attr_mark_archive(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  uint8_t old[256], value[272];
  ssize_t n = get_xattr(fd, old, sizeof old);
  if (n < 0 && errno != ENODATA) return;
  int bits = n > 0 ? attr_parse(old, static_cast<size_t>(n)) : 0;
  if (bits < 0) bits = 0;
  if (bits & FS_ATTR_ARCHIVE) return;
  attr_cache().erase(AttrKey{st.st_dev, st.st_ino});
  bits = (bits & kStoredBits) | FS_ATTR_ARCHIVE;
  // A file without a value of its own keeps the read-only its mode gives.
  if (n <= 0 && (st.st_mode & S_IWUSR) == 0) bits |= FS_ATTR_READ_ONLY;
  size_t len = attr_value(old, n > 0 ? static_cast<size_t>(n) : 0, bits, value, sizeof value);
  set_xattr(fd, value, len);
}

void dos_datetime(const struct timespec &when, uint16_t &date, uint16_t &time_out) {
  // To the nearest second first, as Samba shows it; then DOS's 2-second step.
  time_t t = when.tv_sec;
  if (when.tv_nsec >= 500'000'000 && t < std::numeric_limits<time_t>::max()) ++t;
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    date = (0 << 9) | (1 << 5) | 1;
    time_out = 0;
    return;
  }
  if (tm.tm_year > 207) {
    date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    time_out = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  time_out = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | sec / 2);
}

}  // namespace dos

using namespace dos;

namespace {

// An attribute change in a dry run: the checks of the host call (the owner,
// or a privileged user, may change them), then the overlay's bits.
int dry_set_attr(const char *path, int attributes) {
  Resolved r;
  if (int e = resolve(path, FinalKind::Name, r)) return fail(e);
  if (r.is_root) return fail(FS_ERR_ACCESS);
  Entry entry;
  std::shared_ptr<OverlayFile> ov;
  int found = view_lookup(r.dir.get(), r.final_text, entry, ov);
  if (found < 0) return fail(dos_error_from_errno(errno));
  if (!found) return fail(FS_ERR_NOT_FOUND);
  if (!ov) {
    if (entry.st.st_uid != ::geteuid() && ::geteuid() != 0) return fail(FS_ERR_ACCESS);
    ov = overlay_of_host(r.dir.get(), r.final_text, entry);
    if (!ov) return fail(dos_error_from_errno(errno));
  }
  ov->attr = (attributes & kStoredBits) | (ov->is_dir ? FS_ATTR_DIRECTORY : 0);
  ov->changed = true;
  return 0;
}

}  // namespace

int fs_get_attr(const char *path) {
  if (int e = seam_check(FS_OP_GET_ATTR)) return fail(e);
  Resolved r;
  Entry entry;
  if (dry_run()) {
    if (int e = resolve(path, FinalKind::Name, r)) return fail(e);
    if (r.is_root) return FS_ATTR_DIRECTORY;
    std::shared_ptr<OverlayFile> ov;
    int found = view_lookup(r.dir.get(), r.final_text, entry, ov);
    if (found < 0) return fail(dos_error_from_errno(errno));
    if (!found) return fail(FS_ERR_NOT_FOUND);
    if (ov) return ov->attr;
  } else if (int e = resolve_entry(path, r, entry)) {
    return fail(e);
  }
  if (r.is_root) return FS_ATTR_DIRECTORY;
  int bits = attr_of(r.dir.get(), entry.host.c_str(), entry.st);
  if (bits < 0) return fail(dos_error_from_errno(errno));
  return bits;
}

int fs_set_attr(const char *path, int attributes) {
  if (int e = seam_check(FS_OP_SET_ATTR)) return fail(e);
  Resolved r;
  Entry entry;
  if (dry_run()) return dry_set_attr(path, attributes);
  if (int e = resolve_entry(path, r, entry)) return fail(e);
  if (r.is_root) return fail(FS_ERR_ACCESS);
  Fd fd = open_entry(r.dir.get(), entry.host.c_str());
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return fail(dos_error_from_errno(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(FS_ERR_NOT_FOUND);
  struct StepEnd {
    ~StepEnd() { seam_step_end(); }
  } step_end;
  if (int injected = seam_step_begin(FS_OP_SET_ATTR, fd.get())) return fail(dos_error_from_errno(injected));
  if (int e = attr_write(fd.get(), st, attributes)) return fail(e);
  return 0;
}
