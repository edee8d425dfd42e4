#pragma once
// Internals of the DOS services shared between their source files: the
// module state, DOS names, path resolution inside a drive root, the
// per-directory name index, attributes and the test seam.
//
// Host directories are always held as O_PATH descriptors and reached from
// the drive's root one component at a time, so that no path can leave the
// root and no symbolic link is ever followed.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"

namespace dos {

constexpr int kDrives = 26;
constexpr size_t kMaxDirLen = 63;    // a current directory without drive and leading "\"
constexpr size_t kMaxPathArg = 127;  // longest path text accepted from a caller
constexpr int kMaxHandles = 64;      // DOS handles 0-63; 0-4 are the standard ones
constexpr int kFirstFileHandle = 5;

// --- Errors ---------------------------------------------------------------------
// Stores the DOS error and returns -1.
int fail(int dos_error);
// The DOS error for a host errno; on_the_way selects 3 rather than 2 for ENOENT.
int dos_error_from_errno(int err, bool on_the_way = false);

// --- Seam -------------------------------------------------------------------------
// Counts a call of op; returns the DOS error it must fail with, or 0.
int seam_check(FsOp op);
// Bytes a write of count bytes may still put on the disk (count when unlimited).
unsigned seam_write_allowance(unsigned count);
void seam_consume(uint64_t bytes);
// True when the disk is full for growing a file by bytes.
bool seam_growth_refused(uint64_t bytes);

// Changing steps (see fs_seam_steps). Around each host call that changes a
// host file or directory:
//   int injected = seam_step_begin(op);  // 0, or a host errno the call must fail with
//   ... the host call (or errno = injected) ...
//   seam_step_end();                     // the crash point
// and, for the power-cut mode, the calls below at the places they name; they
// do nothing unless that mode is armed.
// at names the host entry changed, for DIRMEND_SEAM_TRACE: the file open as
// at, or the entry name of the directory open as at.
int seam_step_begin(FsOp op, int at = -1, const char *name = nullptr);
void seam_step_end();
// Before the bytes or size of the file open as fd change.
void seam_before_content(int fd);
// After a successful flush of the file open as fd.
void seam_file_synced(int fd);
// After a successful flush of the directory open as dir_fd.
void seam_dir_synced(int dir_fd);
// After a successful flush of the whole file system of the open fd
// (syncfs): every tracked change on it is durable.
void seam_fs_synced(int fd);
// After the entry host_name appeared in the directory open as dir_fd.
void seam_created(int dir_fd, const char *host_name);
// Before host_name of dir_fd is unlinked or renamed over: keeps the entry
// alive so that a power cut can put it back. Returns the keeping name, ""
// when nothing is kept. Hand it to seam_removed or seam_renamed.
std::string seam_keep(int dir_fd, const char *host_name);
// After the unlink (ok: it succeeded).
void seam_removed(int dir_fd, const char *host_name, const std::string &kept, bool ok);
// After the rename of from to to in dir_fd; kept from seam_keep(to) when to existed.
void seam_renamed(int dir_fd, const char *from, const char *to, const std::string &kept, bool ok);
// Forgets the power-cut book-keeping, removing the links it keeps.
void crash_reset();

// --- Names --------------------------------------------------------------------------
// True when name is a valid DOS 8.3 name (either letter case), not a device name.
bool name_valid(std::string_view name);
// Upper-cased copy (ASCII letters only).
std::string name_upper(std::string_view name);
// The 11-byte blank-padded form of a valid name, or of "." and "..".
void name_to_fcb(std::string_view name, char out[11]);
// Parses a search pattern (name part of a path) into its 11-byte form with
// '?' for wildcards. Returns false when the pattern cannot match any DOS
// name (bad characters, parts too long).
bool pattern_to_fcb(std::string_view pattern, char out[11]);
bool has_wildcards(std::string_view pattern);
bool fcb_match(const char pattern[11], const char name[11]);

// --- Directory listing and name index ------------------------------------------------
struct ListEntry {
  std::string dos;   // upper-case DOS name
  std::string host;  // the host name DOS sees for it
  bool mangled = false;  // dos is the mangled form of a longer host name
  bool maybe_dir = true;  // false when the listing typed it as a regular file
  char fcb[11];
};
// The DOS view of one host directory: visible entries, one per DOS name, in
// ascending byte order of DOS names. Immutable once built; searches hold it
// as their snapshot.
struct Listing {
  std::vector<ListEntry> entries;
  std::vector<uint32_t> slots;  // of large listings: entry number + 1 by name hash, 0 free
  const ListEntry *find(std::string_view dos_name) const;
};
// The listing of the directory open as dir_fd, from the index when it is
// still valid for the directory's current state, else freshly scanned.
// Returns null with errno set when the directory cannot be read.
std::shared_ptr<const Listing> listing_for(int dir_fd, bool force_rescan = false);
// Forgets the index of the directory open as dir_fd (after a change made here).
void index_forget(int dir_fd);
// Forgets every index, kept directory and remembered attribute.
void index_clear();
void chains_clear();
// Whether kept directories may rely on change reports of local file
// systems (the default) or only on directory states (for tests).
void chains_use_watches(bool on);

// --- Resolution -------------------------------------------------------------------------
// A host entry as DOS sees it.
struct Entry {
  std::string host;
  struct stat st {};
};
// Looks a DOS name up in the directory open as dir_fd. Returns 1 when found
// (out filled), 0 when DOS sees no such entry, -1 with errno on a host error.
int lookup(int dir_fd, std::string_view dos_name, Entry &out);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A directory descriptor that may be shared with the layer's cache of
// resolved directories; it stays open while any holder keeps it.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(std::shared_ptr<const Fd> fd) : fd_(std::move(fd)) {}
  int get() const { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const { return get() >= 0; }

 private:
  std::shared_ptr<const Fd> fd_;
};

// A path resolved inside its drive: the directory that holds the final
// component, open, and that component.
struct Resolved {
  int drive = 0;
  DirFd dir;                       // O_PATH descriptor of the parent (or of the root)
  std::vector<std::string> parts;  // DOS components from the root, final one included
  std::string final_text;          // final component as given (a pattern for searches)
  bool is_root = false;            // the path names the drive's root itself
};
enum class FinalKind {
  Name,     // the final component must be a valid DOS name ("." and ".." resolved)
  Pattern,  // the final component is a search pattern, kept as text
};
// Resolves path to its parent directory. Returns 0 or a DOS error. With
// open_final (kind Name), the path names a directory: out.dir is that
// directory and out.parts its components (3 when it is none).
int resolve(const char *path, FinalKind kind, Resolved &out, bool open_final = false);
// Resolves path and looks its final component up. Returns 0 (found, entry
// filled; for the root is_root is set and entry.st describes it) or a DOS error.
int resolve_entry(const char *path, Resolved &out, Entry &entry);
// Opens the DOS directory given by components from the drive root as O_PATH.
// Returns 0 or a DOS error (3 for anything missing on the way). The
// directories of the last path resolved on each drive are kept open and
// reused while every directory above them is unchanged.
int open_dir_parts(int drive, const std::vector<std::string> &parts, size_t count, DirFd &out);

// "/proc/self/fd/N": the path of an open descriptor, for the calls that have
// no descriptor-based form usable on an O_PATH descriptor.
struct FdPath {
  char text[40];
  explicit FdPath(int fd);
};

// Opens the host entry name of dir without following a link: for reading
// when allowed (so that descriptor calls work without /proc), else as
// O_PATH. Invalid (and errno set) when it cannot be opened.
Fd open_entry(int dir, const char *name);

// --- Attributes and dates ----------------------------------------------------------------
// DOS attribute bits of the entry open as fd (from open_entry) with stat st.
int attr_read(int fd, const struct stat &st);
// DOS attribute bits of the entry host_name of the directory open as
// dir_fd, whose stat st was just taken; -1 (errno set) when it cannot be
// read or is no longer the entry st describes. Never follows a link.
int attr_of(int dir_fd, const char *host_name, const struct stat &st);
// Forgets every remembered attribute.
void attr_cache_clear();
// Sets the attribute bits. Returns 0 or a DOS error.
int attr_write(int fd, const struct stat &st, int attributes);
// The user.DOSATTRIB value (into out, cap bytes; returns its length) that
// gives an entry whose value was old (old_len bytes, 0 for none) the bits:
// a binary record with only its attribute changed, else the text form.
size_t attr_value(const uint8_t *old, size_t old_len, int bits, uint8_t *out, size_t cap);
// Gives the file open as fd the archive bit, keeping its other bits (and a
// binary record's other fields); does nothing where that cannot be stored.
void attr_mark_archive(int fd);
// Parses a user.DOSATTRIB value; returns the attribute bits or -1 when the
// value is in no known form.
int attr_parse(const uint8_t *value, size_t length);
// DOS packed date and time of a host time (rounded to the nearest second,
// then to DOS's 2-second step), clamped to the DOS range.
void dos_datetime(const struct timespec &when, uint16_t &date, uint16_t &time);

// --- Dry run -----------------------------------------------------------------------------
// In a dry run every change a DOS call would make to a file (create, write,
// size change, delete, attribute change) is made to an in-memory overlay of
// the files it touches instead; lookups, searches, attribute reads and sizes
// see the overlay, so later steps see earlier changes. A file's bytes are
// copied into the overlay at its first change (copy-on-write per file), so
// memory follows the files changed. Entries are keyed by the device and
// inode of the host directory that holds them and their DOS name.
struct OverlayFile {
  bool exists = true;    // false: deleted in the overlay
  bool on_host = true;   // the host had the file when the overlay first met it
  bool is_dir = false;
  bool loaded = false;   // data holds the whole content
  bool changed = false;  // differs from the host in content, size, attributes or existence
  std::vector<char> data;
  int64_t host_size = 0;  // the host's size while not loaded
  time_t mtime = 0;       // the host's, or the time of the last change
  int attr = 0;           // DOS attribute bits as fs_get_attr gives them
  std::string host;       // the host name (the DOS name for a file the overlay created)
  dev_t key_dev = 0;      // the directory that holds it, and its DOS name there
  ino_t key_ino = 0;
  std::string key_name;
};
bool dry_run();
// The guard every host change of this layer passes first: 0 outside a dry
// run; in one, the change is refused loudly (a warning, counted) and the
// result is DOS error 5. Nothing that changes a host file may bypass it.
int host_change_guard(const char *what);
// The overlay entry for dos_name in the directory open as dir_fd; null when none.
std::shared_ptr<OverlayFile> overlay_find(int dir_fd, std::string_view dos_name);
// The overlay entry for a host entry e found as dos_name, made on first use.
std::shared_ptr<OverlayFile> overlay_of_host(int dir_fd, std::string_view dos_name, const Entry &e);
// A new entry for a file that the host does not have.
std::shared_ptr<OverlayFile> overlay_new(int dir_fd, std::string_view dos_name);
// Drops an entry that holds no change once nothing but the caller uses it.
void overlay_settle(std::shared_ptr<OverlayFile> &ov);
// Copies the host content (from the read descriptor fd) into the entry.
// Returns 0 or a DOS error.
int overlay_load(OverlayFile &ov, int fd);
// What DOS sees for dos_name in dir_fd in a dry run: 1 found (ov set when
// the overlay has it, else e is the host entry), 0 not there, -1 with errno.
int view_lookup(int dir_fd, std::string_view dos_name, Entry &e, std::shared_ptr<OverlayFile> &ov);
// The host listing with the overlay's deletions and creations of that directory.
std::shared_ptr<const Listing> overlay_listing(int dir_fd, std::shared_ptr<const Listing> host);
int64_t overlay_size(const OverlayFile &ov);
void overlay_reset();

// --- Console output ------------------------------------------------------------------------
// Writes count bytes to the standard stream fd (1 or 2, or a duplicate):
// on standard output with --newline lf applied, and kept for a question
// shown on the terminal. Returns count, or -1 with errno; a failure other
// than a closed pipe is recorded (fs_console_failure).
int console_write(int fd, const char *text, unsigned count);
// Records a failed write to a standard stream (a closed pipe is not recorded).
void console_failed(int err);
// Erases the progress line, if one is shown, before other output.
void progress_clear();

// --- Module state ---------------------------------------------------------------------------
struct Drive {
  int root_fd = -1;       // O_PATH descriptor of the host root, -1 when unmapped
  std::string root_path;  // the root as the host names it without links
  std::string cwd;        // "" or "A\B", upper case
};
struct DosState {
  Drive drives[kDrives];
  int current = 2;  // current drive, 0 = A
  FindRecord default_dta{};
  FindRecord *dta = nullptr;
};
DosState &state();
// The drive for a path prefix or the current one; -1 when not mapped.
const Drive *drive_at(int drive);

void search_reset();
void files_reset();

}  // namespace dos
