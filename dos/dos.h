#pragma once
// Chief header of the DOS services: the file-system, drive and console
// operations that the rest of DIRMEND uses, provided on Linux over host
// directories mapped as drives.
//
// Error convention: unless a result is named, an operation returns 0 on
// success. On failure it returns -1 (fs_seek: the 32-bit value -1) and
// stores the DOS error number in fs_last_error, which a successful operation
// leaves unchanged and nothing ever clears.
//
// DOS error numbers used: 2 file not found, 3 path not found, 4 too many open
// files, 5 access denied, 6 invalid handle, 15 invalid drive, 18 no more
// files, 31 general failure, 32 sharing violation, 80 file exists.
//
// FindRecord, the DOS directory-search record (43 bytes, DOS's own layout):
//   offset width     field   meaning
//   0      21 bytes  state   search state between fs_find_first and fs_find_next
//   21     u8        attr    attribute bits of the entry found
//   22     u16       time    packed time: bits 15-11 hours, 10-5 minutes, 4-0 seconds/2
//   24     u16       date    packed date: bits 15-9 years since 1980, 8-5 month, 4-0 day
//   26     u32       size    file size in bytes (0 for a directory)
//   30     13 bytes  name    8.3 name in upper case with a dot, NUL-terminated

#include <cstdint>

// DOS attribute bits.
constexpr int FS_ATTR_READ_ONLY = 0x01;
constexpr int FS_ATTR_HIDDEN = 0x02;
constexpr int FS_ATTR_SYSTEM = 0x04;
constexpr int FS_ATTR_VOLUME = 0x08;
constexpr int FS_ATTR_DIRECTORY = 0x10;
constexpr int FS_ATTR_ARCHIVE = 0x20;
// Host addition to the attributes of fs_find_first: a wildcard search returns
// only directories (the listing's entry types decide before anything is
// stat'ed; the attribute rules still apply to what is returned).
constexpr int FS_SEARCH_DIRS_ONLY = 0x100;
// Host addition: a search (wildcard or literal) whose mask takes hidden and
// system entries leaves the attribute bits kept beside an entry unread: attr
// holds the directory bit alone (no hidden, system, archive or read-only).
// With such a mask those bits decide nothing, so the entries found are the
// same; for a caller that wants existence, size, date and time, it spares a
// read per entry. With any other mask the flag is ignored.
constexpr int FS_SEARCH_NO_ATTR = 0x200;
// Host addition: a wildcard search skips "." and "..".
constexpr int FS_SEARCH_NO_DOTS = 0x400;

// DOS error numbers.
constexpr int FS_ERR_NOT_FOUND = 2;
constexpr int FS_ERR_PATH_NOT_FOUND = 3;
constexpr int FS_ERR_TOO_MANY_OPEN = 4;
constexpr int FS_ERR_ACCESS = 5;
constexpr int FS_ERR_BAD_HANDLE = 6;
constexpr int FS_ERR_INVALID_DRIVE = 15;
constexpr int FS_ERR_NO_MORE_FILES = 18;
constexpr int FS_ERR_GENERAL = 31;
constexpr int FS_ERR_SHARING = 32;
constexpr int FS_ERR_EXISTS = 80;

// Open modes: the DOS access and sharing byte.
constexpr int FS_OPEN_READ = 0x00;
constexpr int FS_OPEN_WRITE = 0x01;
constexpr int FS_OPEN_READ_WRITE = 0x02;
constexpr int FS_SHARE_COMPAT = 0x00;
constexpr int FS_SHARE_DENY_ALL = 0x10;
constexpr int FS_SHARE_DENY_WRITE = 0x20;
constexpr int FS_SHARE_DENY_READ = 0x30;
constexpr int FS_SHARE_DENY_NONE = 0x40;

// fs_seek origins.
constexpr int FS_SEEK_SET = 0;
constexpr int FS_SEEK_CUR = 1;
constexpr int FS_SEEK_END = 2;

#pragma pack(push, 1)
struct FindRecord {
  uint8_t state[21];
  uint8_t attr;
  uint16_t time;
  uint16_t date;
  uint32_t size;
  char name[13];
};
#pragma pack(pop)
static_assert(sizeof(FindRecord) == 43, "FindRecord is 43 bytes");

extern uint16_t fs_last_error;   // DOS error of the most recent failure
extern uint8_t fs_current_drive; // drive fs_set_drive last selected (0 = A)

// --- Drive mapping (the Linux side) -----------------------------------------
// Maps drive (0 = A) to the host directory host_dir, at its root.
// Returns 0, or -1 with fs_last_error (3 when host_dir is not a directory,
// 15 for a drive number outside A-Z).
int fs_map_drive(int drive, const char *host_dir);
// Makes the mapped drive current with the given directory (DOS form, without
// drive, "" or "\" for the root), as the host start-up state requires.
// Returns 0 or -1 with fs_last_error.
int fs_start_at(int drive, const char *dos_dir);
// 1 when the drive (0 = A) is mapped.
int fs_drive_mapped(int drive);
// The DOS path ("\" or "\A\B") of the host directory host_dir on the mapped
// drive, into buffer of size bytes. Every component must be the entry DOS
// sees under its name (a valid 8.3 name, no link, the first of several
// letter cases) and the result at most 63 characters after the "\".
// Returns 0, or -1 with fs_last_error 3 when the directory cannot be named
// so (outside the root, hidden by a twin, too deep), 15 for an unmapped drive.
int fs_dos_path_of(int drive, const char *host_dir, char *buffer, unsigned size);
// Which host names DOS sees: samba 0 for valid 8.3 names only (the default),
// 1 for the view of a Samba server with "mangling method = hash2" and
// "mangle prefix = prefix" (1-6): every other name under its mangled 8.3
// name. Returns 0, or -1 with fs_last_error 31 for a prefix out of range.
int fs_set_names(int samba, int prefix);
// Forgets every mapping, open handle, search and seam setting (for tests).
void fs_reset();

// --- Drives and directories ---------------------------------------------------
int fs_select_drive(int drive);                 // number of logical drives (26)
int fs_get_drive();                             // current drive, 0 = A
int fs_get_cwd(int drive, char *buffer);        // drive 0 = current, 1 = A; 64-byte buffer
int fs_chdir(const char *path);
void fs_set_drive(int drive);                   // selects only when it differs
int fs_get_dir_path(int drive, char *buffer);   // drive 0 = A; "\" or "\A\B"

// --- Directory search -----------------------------------------------------------
void fs_set_dta(FindRecord *area);
void fs_set_dta_far(FindRecord *area);
FindRecord *fs_get_dta_far();
int fs_find_first(const char *pattern, int attributes);
int fs_find_next(FindRecord *area);

// --- Attributes ---------------------------------------------------------------
int fs_get_attr(const char *path);              // attribute bits, or -1
int fs_set_attr(const char *path, int attributes);

// --- Files ------------------------------------------------------------------------
int fs_create(const char *path, int attributes); // handle; truncates an existing file
int fs_open(const char *path, int mode);         // handle
int fs_close(int handle);
int fs_read(int handle, void *buffer, unsigned count);        // bytes read
int fs_write(int handle, const void *buffer, unsigned count); // bytes written; 0 bytes sets the size
int fs_delete(const char *path);
int32_t fs_seek(int handle, int32_t offset, int whence);      // new position
int fs_dup(int handle);                          // a second handle on the same open file
int fs_commit(int handle);                       // flush to stable storage
// Flushes the file's bytes and its size (what reading it back needs) to
// stable storage, not its other metadata (times): fdatasync. For the test
// seam's power cut it makes the file as durable as fs_commit does.
int fs_commit_data(int handle);
uint16_t fs_dos_version();                       // major in the low byte, minor in the high byte (as DOS 30h: 5.0 = 0x0005)

// --- Side files and files built aside ------------------------------------------------
// A side file of a disk file is the host file "." + the file's DOS name in
// upper case + suffix in the same host directory (".FORKDIR.DBE.spl" beside
// FORKDIR.DBE). The leading dot keeps it out of every DOS listing and of the
// Samba-names view: DOS programs and the Macintosh side never see it, and it
// is never taken for a user file. It is reached only through the open file
// it belongs to, resolved by this layer: suffix is the caller's constant, a
// few letters, digits, '.', '_' or '-' (anything else is error 5).
// Reads, writes, commit and close of a side file's handle are the ordinary calls.
//
// The companion of the open file handle, opened with mode's access (no
// sharing lock: only the holder of the file uses it). Handle, or -1 with 2
// when there is none.
int fs_side_open(int handle, const char *suffix, int mode);
// Creates (or truncates) the companion, open read-write, and makes its
// directory entry durable before returning. Handle, or -1.
int fs_side_create(int handle, const char *suffix);
// fs_side_create without the directory's flush: the entry is durable only
// after fs_sync_dir_of_file (or another flush of the directory). Flushing
// the side file's bytes first lets one flush of the file system's own
// journal cover both on most file systems. Handle, or -1.
int fs_side_make(int handle, const char *suffix);
// Makes the entries of the directory holding the open file handle (its own
// and its side files') durable. 0, or -1 with the DOS error.
int fs_sync_dir_of_file(int handle);
// Removes the companion and makes the removal durable. 0, or -1 (2: none).
int fs_side_delete(int handle, const char *suffix);
// Removes the companion without flushing its directory: after a crash it
// may be back. Only for a side file whose durable content says nothing
// (empty, or a header that no longer matches). 0, or -1 (2: none).
int fs_side_discard(int handle, const char *suffix);
// 16 bytes that tell the open file apart from any other file on the host
// (device and inode): a side file records them to know its file again.
int fs_file_identity(int handle, uint8_t out[16]);
// 16 bytes of when the open file was made (the host's birth time, seconds
// and nanoseconds; zeros where the host keeps none): with fs_file_identity
// they tell a file from a later one that got its inode number again.
int fs_file_birth(int handle, uint8_t out[16]);
// Makes the entries of the directory that holds path (its creations,
// deletions and renames so far) durable. 0, or -1 with the DOS error.
int fs_sync_dir_of(const char *path);
// A file that appears complete or not at all: fs_create_aside creates the
// side file suffix of the DOS path (whose file need not exist), with the
// attributes, open read-write and denying writes to others; the caller fills
// it; fs_put_in_place makes its bytes durable, renames it over the path's
// entry (the existing host name, else the name as given) and makes the
// rename durable. From then on the handle is the file at the path. Refused
// with 5 over a directory or a read-only file, 32 over a file that another
// open holds with a sharing mode; on a failure the file at the path is as it
// was, except when only making the rename durable failed (the file is then
// in place). fs_abandon_aside closes the handle and removes the file built
// aside, if it is still aside.
int fs_create_aside(const char *path, const char *suffix, int attributes);
int fs_put_in_place(int handle);
int fs_abandon_aside(int handle);

// Drive files: host files in the root directory of the drive a file lies on,
// whose names start with a dot (no DOS view shows them; name must be "." +
// 1..60 of [A-Za-z0-9._-] and not "..", else 5), for the B-tree engine's
// drive journal. handle is any open file of the drive (opened by fs_open,
// fs_create, fs_create_aside, fs_side_*, fs_drive_file_* or
// fs_open_drive_path). In a dry run drive files live in memory only, as
// side files do.
//
// The drive (0 = A) of the file open as handle, or -1 with 6 for a handle
// with no origin (a standard stream).
int fs_drive_of(int handle);
// Opens the drive file name with mode's access (FS_OPEN_READ, FS_OPEN_WRITE,
// FS_OPEN_READ_WRITE) and sharing mode (FS_SHARE_COMPAT: no lock; another
// one locks as fs_open does, 32 when another open holds it). Handle, or -1
// with 2 when there is none. In a dry run, one that only the host has opens
// read-only.
int fs_drive_file_open(int handle, const char *name, int mode);
// Creates the drive file, or empties the one there, read-write and held as
// by FS_SHARE_DENY_WRITE (32 when another open holds it), without flushing
// the root directory (one changing step, a create): fs_sync_drive_root
// makes its entry durable. Handle, or -1.
int fs_drive_file_make(int handle, const char *name);
// Flushes the root directory of handle's drive (one changing step, a commit).
int fs_sync_drive_root(int handle);
// Removes the drive file: with the root's flush after it (delete) or without
// (discard: after a crash it may be back). 0, or -1 (2: none).
int fs_drive_file_delete(int handle, const char *name);
int fs_drive_file_discard(int handle, const char *name);
// The host path of handle's file from the root of its drive, '/'-separated,
// no leading slash ("DOCS/Letters/FORKDIR.DBE", the host's own bytes of every
// component), NUL-terminated in buffer of size bytes. For a file made by
// fs_create_aside: the path of the name it will be put in place at. 0, or -1
// with 6 (no origin), 8 (does not fit: buffer untouched) or 3 (its directory
// is no longer below the root).
int fs_drive_path_of(int handle, char *buffer, unsigned size);
// Opens the file at path (as fs_drive_path_of gives it) below the root of
// handle's drive, with mode's access; a writable open shares as fs_open with
// FS_SHARE_DENY_WRITE (a file another open holds is refused with 32) and is
// refused with 5 for a read-only file. The path is outside input (read from
// a journal that may be damaged or made by anyone) and never leaves the
// root: an empty path, a leading '/', an empty, "." or ".." component, a
// symbolic link or a non-directory on the way, or a final entry that is not
// a regular file give -1 with 5; a missing file 2, a missing directory 3.
// Nothing but the entries named is opened, and no link is followed. In a dry
// run the open is what fs_open of that file would be (writes go to the
// overlay, reads see it).
int fs_open_drive_path(int handle, const char *path, int mode);
// Makes every write of every file and every directory change of the file
// system of handle's drive durable: one host call, syncfs(2) on the
// handle's descriptor, one changing step (a commit). Opens of that file
// system then have nothing left to flush. Does nothing in a dry run.
int fs_sync_drive(int handle);

// --- Date, time, keyboard -----------------------------------------------------------
uint32_t fs_get_date(); // year << 16 | month << 8 | day
uint32_t fs_get_time(); // (hours << 8 | minutes) << 16 | seconds << 8 | hundredths
int fs_read_key_echo(); // one key 0-255, echoed unless a control character; 1Ah at end of input

// --- Composites ----------------------------------------------------------------------
int fs_status(int result);               // 0 when result >= 0, else fs_last_error
int fs_delete_status(const char *path);  // fs_status(fs_delete(path))

// --- Dry run ---------------------------------------------------------------------------
// With the dry run on, no call of this layer changes a host file: creates,
// writes, size changes, deletes and attribute changes act on an in-memory
// overlay of the files they touch, and every read, search, attribute read
// and size sees the overlay, so a run goes exactly as it would. Every host
// change of the layer passes one guard first, which refuses it in a dry run
// (a warning with FS_PROBLEM_UNSAFE, DOS error 5) instead of doing it: a new
// kind of change (a side file, a rename, a put-in-place) goes through the
// overlay or is refused there, never done. Memory follows the files changed:
// a file's bytes are copied at its first change. Turn it on before the first
// change; fs_reset turns it off and forgets the overlay.
void fs_set_dry_run(int on);
int fs_dry_run();                 // 1 in a dry run
long fs_dry_run_refusals();       // host changes the guard refused (0 in a sound dry run)
unsigned long fs_dry_run_bytes(); // bytes the overlay holds

// --- Console output -------------------------------------------------------------------
// Standard output carries DIRMEND's bytes unbuffered and in order. With the
// line feed form on, its DOS line ends ("\n\r", "\r\n", and a lone "\r")
// are written as a single "\n" each (also when a pair is split between two
// writes).
void fs_console_set_newline_lf(int on);
// The errno of the first write to standard output or standard error that
// failed for another reason than a closed pipe (EPIPE, which is as if the
// reader had read everything); 0 when none failed.
int fs_console_failure();

// --- Progress ------------------------------------------------------------------------
// With progress on (the host turns it on when standard error is a
// terminal), a long run shows on standard error one line, rewritten in
// place at most a few times a second: the directories done, the entries
// checked and the current directory. It appears only after the first
// second, is erased before anything else is written to standard output or
// standard error, and at the end (fs_progress_end).
void fs_progress_enable(int on);
void fs_progress_step(int directories_done, int entries_checked);
void fs_progress_end();

// --- Host diagnostics -------------------------------------------------------------
// What the Linux host says beside DIRMEND's own bytes: one line per warning on
// standard error, never on standard output. The run keeps the worst level
// seen; at the end of the run a status of 0 becomes 3 when a change could not
// be made safely (FS_PROBLEM_UNSAFE: a failed write, flush, create or delete,
// a catalog left alone because its structure check failed), and with
// --strict also after any reported problem (FS_PROBLEM_REPORTED).
enum FsProblemLevel : int {
  FS_PROBLEM_NONE = 0,      // a note: the status stays as it is
  FS_PROBLEM_REPORTED = 1,  // a problem: exit status 3 with --strict only
  FS_PROBLEM_UNSAFE = 2,    // a change could not be made safely: exit status 3
};
// Writes "dirmend: " and the formatted text and a line feed to standard
// error in one write, and raises the run's problem level to level.
void fs_host_warn(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// What a DOS error number means, for warnings ("path not found").
const char *fs_error_text(int dos_error);
// The worst level fs_host_warn was given since the start (or the last reset).
int fs_host_problem_level();
// An observer that sees every warning after it is written (the run report
// uses it); null removes it. The text is without "dirmend: " and line feed.
using FsWarnObserver = void (*)(void *context, int level, const char *text);
void fs_host_set_warn_observer(FsWarnObserver observer, void *context);
// Back to no problems and no observer (for tests).
void fs_host_diagnostics_reset();

// --- Quarantine ---------------------------------------------------------------------------
// With a quarantine directory (a host directory outside every drive), a file
// that the run would delete is moved there by fs_quarantine instead, at
// DIR/<drive letter>/<its DOS directory>/<its DOS name>, bytes, mode,
// extended attributes and time kept; a name already there is never
// overwritten (the new copy gets ".1", ".2", ...). A rename on the same file
// system, otherwise a copy flushed to the disk before the original goes.
int fs_set_quarantine(const char *host_dir);  // "" or null: off
int fs_quarantine_on();
// Like fs_delete (the same refusals), but into the quarantine when it is on
// (plain fs_delete when off, and in a dry run). where (size bytes) gets the
// host path the file now has, "" when it was deleted.
int fs_quarantine(const char *path, char *where, unsigned size);

// --- Run events -----------------------------------------------------------------------
// Every change the run decides and makes (a record dropped, lengths
// refreshed, a file deleted, a status file converted, counts stored, an
// identifier removed), as it happens, for the run report. The update, the
// conversion and the catalog store call fs_event where they decide; it
// does nothing (and costs a test) while no observer is set. Problems reach
// the report through fs_host_warn and its observer.
struct FsEvent {
  const char *kind;                 // what happened, a word in kebab case
  const char *name = nullptr;       // DOS name of the file or directory concerned
  const char *mac_name = nullptr;   // the Macintosh name of its catalog entry
  const char *other = nullptr;      // a second DOS name (the resource-fork file)
  const char *field = nullptr;      // the value that changed, with old and new
  int64_t old_value = -1;           // -1 when there is none
  int64_t new_value = -1;
  int64_t count = -1;               // a second value (folders beside files); -1 none
  uint32_t id = 0;                  // a directory identifier; 0 none
  const char *path = nullptr;       // a DOS path with drive; null: the current directory
  const char *to = nullptr;         // the host path a file was moved to (quarantine)
};
using FsEventObserver = void (*)(void *context, const FsEvent &event);
void fs_set_event_observer(FsEventObserver observer, void *context);
bool fs_events_on();
void fs_event(const FsEvent &event);

// --- Test seam --------------------------------------------------------------------------
// Operations that the seam can make fail.
enum FsOp : int {
  FS_OP_ANY = 0,
  FS_OP_CREATE,
  FS_OP_OPEN,
  FS_OP_CLOSE,
  FS_OP_READ,
  FS_OP_WRITE,
  FS_OP_DELETE,
  FS_OP_SEEK,
  FS_OP_DUP,
  FS_OP_COMMIT,
  FS_OP_GET_ATTR,
  FS_OP_SET_ATTR,
  FS_OP_CHDIR,
  FS_OP_FIND_FIRST,
  FS_OP_FIND_NEXT,
  FS_OP_RENAME,  // fs_put_in_place; side- and drive-file creates and deletes count as create, delete
  FS_OP_COUNT
};
// The countdown-th call (1 = the next one) of op fails with dos_error; with
// persistent every later call of op fails too, until fs_seam_reset.
void fs_seam_fail(FsOp op, int countdown, int dos_error, bool persistent);
// After this many more bytes written (by fs_write), the disk is full: writes
// return the bytes that fit and growing a file fails. -1 turns it off.
void fs_seam_disk_full_after(int64_t bytes);
// The version fs_dos_version reports (major, minor), 5.0 by default.
void fs_seam_set_version(int major, int minor);
// How many calls of op were made since the last reset (for tests).
long fs_seam_calls(FsOp op);
void fs_seam_reset();

// Changing steps: every host call of the layer that changes a host file or
// directory is one step, numbered 1, 2, ... from the start (or the last
// fs_seam_reset): a creation or truncation (fs_create), a write or size change
// through a file handle (fs_write on handles 5 and up; the console's writes
// are no steps), a deletion, an attribute change, a flush that really reaches
// the disk (fs_commit of an open with changes of its own; a commit with
// nothing to flush is no step; fs_sync_drive always), and each host change
// inside the side-file and drive-file calls (a creation, a rename, an
// unlink, a directory flush: separate steps).
// Steps made so far of kind op (a flush counts as FS_OP_COMMIT, a rename as
// FS_OP_RENAME); FS_OP_ANY: all of them.
long fs_seam_steps(FsOp op);
// The nth changing step fails as if its host call had returned host_errno,
// with the layer's usual answer to it: EIO gives DOS error 31; ENOSPC makes a
// write return a short count (nothing written), leaves a growing size
// unchanged, and gives 31 elsewhere. 0 turns it off.
void fs_seam_fail_change(long n, int host_errno);

// Crashes. Right after the nth changing step (its host call made, whether it
// succeeded or not) the process ends with SIGKILL:
//  FS_CRASH_KILL       nothing else: the host keeps every change made, as
//                      when only the process is killed.
//  FS_CRASH_POWER_CUT  first every change that was not yet durable is
//                      forgotten, as a machine losing its power would:
//   - the bytes and size of a file are durable as of the last flush of the
//     file (fs_commit, fs_commit_data, or a flush inside the side-file calls:
//     a data flush also makes the size durable, as fdatasync does); a file counts
//     as durable as it was when this process first changed it;
//   - a creation, deletion or rename of a directory entry is durable only
//     after a flush of that directory (the side-file calls make them); a
//     flush of a file does not make its name durable;
//   - fs_sync_drive makes every change made so far on that file system
//     durable: the bytes and sizes of every file, open or closed, and the
//     entry changes of every directory (the kept links below go);
//   - attribute changes count as durable at once.
//  seed 0 forgets all of it; another seed picks a pseudo-random subset, the
//  same for the same seed and run: each file keeps its changes, loses them
//  all, or is torn (each 4 KiB block and the size old or new on its own), and
//  each directory loses a random number of its newest entry changes (what it
//  keeps is always a prefix, as a journaling file system keeps).
// To put deleted or replaced entries back, the power-cut mode keeps them as
// hard links named ".dirmend-crash.PID.N" in their directory (no DOS view
// shows dot names) until the directory is flushed or the process exits.
// n 0 arms no crash; with FS_CRASH_POWER_CUT the layer still keeps track, so
// that fs_seam_power_cut can be called (for tests in one process).
enum FsCrashMode : int { FS_CRASH_OFF = 0, FS_CRASH_KILL, FS_CRASH_POWER_CUT };
void fs_seam_crash_after(long n, FsCrashMode mode, uint64_t seed);
// Forgets now what a power cut with seed would, and goes on (nothing is
// tracked unless FS_CRASH_POWER_CUT was armed).
void fs_seam_power_cut(uint64_t seed);
// The seam from the environment, for people and for tests that run the
// program: DIRMEND_CRASH_AFTER=N, DIRMEND_CRASH_MODE=kill|powercut[:SEED]
// (default kill), DIRMEND_FAIL_CHANGE=N:EIO|N:ENOSPC, and
// DIRMEND_SEAM_REPORT=FILE (at exit, also at a crash, FILE gets one line
// "steps N" and one "NAME N" per kind of step: create, write, delete,
// set_attr, commit, rename), and DIRMEND_SEAM_TRACE=FILE (a line "N KIND
// HOST-PATH" per step, to find the step to end a run at). Returns 0, or -1
// after a "dirmend: " line on standard error for a value it cannot use.
int fs_seam_from_environment();
