// Module state, the error convention, drive selection and the test seam.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "dos/internal.h"
#include "dos/mangle.h"

// Keeps one lazily built DosState for drives and the current directory, and a separate Seam that
// lets tests inject failures, limit disk space and set the reported version. Failing calls store a
// DOS code in fs_last_error through fail() and return -1; fs_status() later turns that result back
// into a code. Drive functions go through drive_at(), which accepts a drive only while it holds a
// root descriptor. fs_reset() returns both states to their defaults.
uint16_t fs_last_error = 0;
uint8_t fs_current_drive = 2;

namespace dos {

DosState &state() {
  static DosState s;
  return s;
}

// Null covers both an index out of range and a drive with no root, so callers need one test.
const Drive *drive_at(int drive) {
  if (drive < 0 || drive >= kDrives) return nullptr;
  const Drive &d = state().drives[drive];
  return d.root_fd >= 0 ? &d : nullptr;
}

Fd &Fd::operator=(Fd &&o) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd open_entry(int dir, const char *name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW makes a symlink
  // fail with ELOOP.
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // An O_PATH descriptor needs no read permission on the file; it still identifies the entry but
  // cannot read its data.
  if (fd < 0 && (errno == EACCES || errno == EPERM))
    fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return Fd(fd);
}

FdPath::FdPath(int fd) {
  std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
}

int fail(int dos_error) {
  fs_last_error = static_cast<uint16_t>(dos_error);
  return -1;
}

// on_the_way tells a missing directory inside the path from a missing last name: ENOENT becomes
// path-not-found for the first, not-found for the second.
int dos_error_from_errno(int err, bool on_the_way) {
  switch (err) {
    case ENOENT:
    case ELOOP:
      return on_the_way ? FS_ERR_PATH_NOT_FOUND : FS_ERR_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
      return FS_ERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return FS_ERR_TOO_MANY_OPEN;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return FS_ERR_ACCESS;
    case EBADF:
      return FS_ERR_BAD_HANDLE;
    case EWOULDBLOCK:
      return FS_ERR_SHARING;
    case EEXIST:
    case ENOTEMPTY:
      return FS_ERR_EXISTS;
    default:
      return FS_ERR_GENERAL;
  }
}

// --- Seam ---------------------------------------------------------------------------
namespace {
struct SeamSlot {
  bool armed = false;
  bool tripped = false;
  bool persistent = false;
  int countdown = 0;
  int error = 0;
};
struct Seam {
  SeamSlot slots[FS_OP_COUNT];
  long calls[FS_OP_COUNT] = {};
  int64_t disk_left = -1;  // bytes that still fit; -1 unlimited
  int major = 5;
  int minor = 0;
};
Seam &seam() {
  static Seam s;
  return s;
}

// With countdown 3, two calls return 0 and the third returns the error. A one-shot slot then
// disarms; a persistent one repeats the error on later calls.
int slot_fires(SeamSlot &s) {
  if (!s.armed) return 0;
  if (s.tripped) return s.persistent ? s.error : 0;
  if (--s.countdown > 0) return 0;
  s.tripped = true;
  if (!s.persistent) s.armed = false;
  return s.error;
}
}  // namespace

int seam_check(FsOp op) {
  Seam &s = seam();
  if (op <= FS_OP_ANY || op >= FS_OP_COUNT) return 0;
  s.calls[op]++;
  s.calls[FS_OP_ANY]++;
  // Both slots step before either result is chosen, so the FS_OP_ANY countdown advances even when
  // the specific error wins.
  int e = slot_fires(s.slots[op]);
  int any = slot_fires(s.slots[FS_OP_ANY]);
  return e ? e : any;
}

// Allows a short write: with 100 bytes left, a count of 300 yields 100. Nothing is deducted here;
// seam_consume() does that.
unsigned seam_write_allowance(unsigned count) {
  const Seam &s = seam();
  if (s.disk_left < 0) return count;
  return static_cast<uint64_t>(s.disk_left) < count ? static_cast<unsigned>(s.disk_left) : count;
}

void seam_consume(uint64_t bytes) {
  Seam &s = seam();
  if (s.disk_left < 0) return;
  // Stops at 0, because a negative value would mean unlimited space.
  s.disk_left =
      static_cast<uint64_t>(s.disk_left) > bytes ? s.disk_left - static_cast<int64_t>(bytes) : 0;
}

bool seam_growth_refused(uint64_t bytes) {
  const Seam &s = seam();
  return s.disk_left >= 0 && static_cast<uint64_t>(s.disk_left) < bytes;
}

}  // namespace dos

using namespace dos;

void fs_seam_fail(FsOp op, int countdown, int dos_error, bool persistent) {
  if (op < FS_OP_ANY || op >= FS_OP_COUNT) return;
  SeamSlot &s = seam().slots[op];
  // Clearing first means a countdown below 1 disarms the slot.
  s = SeamSlot{};
  if (countdown < 1) return;
  s.armed = true;
  s.countdown = countdown;
  s.error = dos_error;
  s.persistent = persistent;
}

void fs_seam_disk_full_after(int64_t bytes) {
  seam().disk_left = bytes < 0 ? -1 : bytes;
}

void fs_seam_set_version(int major, int minor) {
  seam().major = major;
  seam().minor = minor;
}

long fs_seam_calls(FsOp op) {
  if (op < FS_OP_ANY || op >= FS_OP_COUNT) return 0;
  return seam().calls[op];
}

void fs_seam_reset() {
  seam() = Seam{};
  crash_reset();
}

uint16_t fs_dos_version() {
  const Seam &s = seam();
  // Major goes in the low byte: 3 and 30 give 0x1E03.
  return static_cast<uint16_t>((s.major & 0xFF) | (s.minor & 0xFF) << 8);
}

// --- Drives ------------------------------------------------------------------------------
int fs_map_drive(int drive, const char *host_dir) {
  if (drive < 0 || drive >= kDrives) return fail(FS_ERR_INVALID_DRIVE);
  if (host_dir == nullptr || *host_dir == '\0') return fail(FS_ERR_PATH_NOT_FOUND);
  // Opened before the old root is closed, so a failure leaves the existing mapping intact.
  int fd = ::open(host_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(FS_ERR_PATH_NOT_FOUND);
  Drive &d = state().drives[drive];
  if (d.root_fd >= 0) ::close(d.root_fd);
  d.root_fd = fd;
  char real[PATH_MAX];
  d.root_path = ::realpath(host_dir, real) ? real : host_dir;
  d.cwd.clear();
  index_clear();
  return 0;
}

int fs_drive_mapped(int drive) {
  return drive_at(drive) != nullptr ? 1 : 0;
}

int fs_start_at(int drive, const char *dos_dir) {
  if (drive_at(drive) == nullptr) return fail(FS_ERR_INVALID_DRIVE);
  char path[kMaxPathArg + 4];
  // One leading separator is skipped: drive 2 with "\DOCS" or "DOCS" gives "C:\DOCS", and null
  // gives "C:\".
  int n = std::snprintf(path, sizeof path, "%c:\\%s", 'A' + drive,
                        dos_dir ? dos_dir + (dos_dir[0] == '\\' || dos_dir[0] == '/') : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return fail(FS_ERR_PATH_NOT_FOUND);
  if (fs_chdir(path) != 0) return -1;
  state().current = drive;
  fs_current_drive = static_cast<uint8_t>(drive);
  return 0;
}

void fs_reset() {
  DosState &s = state();
  for (Drive &d : s.drives) {
    // Must precede the assignment below, which overwrites the descriptor number.
    if (d.root_fd >= 0) ::close(d.root_fd);
    d = Drive{};
  }
  s.current = 2;
  s.default_dta = FindRecord{};
  s.dta = nullptr;
  search_reset();
  files_reset();
  name_mode_set(NameMode{});
  index_clear();
  fs_seam_reset();
  fs_host_diagnostics_reset();
  fs_last_error = 0;
  fs_current_drive = 2;
}

// Returns kDrives even when the drive is refused; fs_get_drive() shows whether the switch
// happened.
int fs_select_drive(int drive) {
  if (drive_at(drive) != nullptr) state().current = drive;
  return kDrives;
}

int fs_get_drive() {
  return state().current;
}

void fs_set_drive(int drive) {
  if (drive == fs_current_drive) return;
  fs_current_drive = static_cast<uint8_t>(drive);
  fs_select_drive(drive);
}

int fs_get_cwd(int drive, char *buffer) {
  // Here 0 means the current drive and 1 means A:, so 3 becomes index 2, C:.
  int d = drive == 0 ? state().current : drive - 1;
  const Drive *dr = drive_at(d);
  if (dr == nullptr) return fail(FS_ERR_INVALID_DRIVE);
  // The current directory never exceeds kMaxDirLen, so it fits the 64 bytes.
  std::snprintf(buffer, kMaxDirLen + 1, "%s", dr->cwd.c_str());
  return 0;
}

// Counts drives from 0 for A:, hence the + 1. The buffer needs kMaxDirLen + 2 bytes for the added
// backslash and terminator.
int fs_get_dir_path(int drive, char *buffer) {
  buffer[0] = '\\';
  buffer[1] = '\0';
  return fs_get_cwd(drive + 1, buffer + 1);
}

int fs_status(int result) {
  return result >= 0 ? 0 : fs_last_error;
}

int fs_delete_status(const char *path) {
  return fs_status(fs_delete(path));
}
