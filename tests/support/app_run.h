#pragma once
// Runs the built dirmend program as a child process for end-to-end tests:
// the command line, the bytes fed to its standard input, its working
// directory; gives back the exact bytes of standard output and standard
// error and the exit status.
//
// #include "support/app_run.h"
//   AppRunResult r = app_run({"--drive", "C=" + root, "/y"}, {.cwd = root});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "...");
//
// A temporary directory tree for drives: AppTempDir makes one under TMPDIR
// (or /tmp) and removes it with everything below it when it goes out of
// scope; app_make_dirs and app_write_file fill it.

#include <optional>
#include <string>
#include <vector>

struct AppRunOptions {
  std::string cwd;                   // working directory of the child; "" keeps the test's
  std::optional<std::string> input;  // bytes on standard input (a pipe, closed after them); none: /dev/null
  int timeout_seconds = 30;          // the child is killed after this long
  std::string binary;                // program to run; "" is DIRMEND_BINARY
  // Runs of dirmend are first made once more with --dry-run, which must leave
  // every drive's tree exactly as it was and write the same standard output
  // with the same status (see app_run_dirmend); false for a run that cannot
  // be repeated (it consumes something outside the drives).
  bool dry_twin = true;
};

struct AppRunResult {
  int status = -1;         // exit status 0-255, or -1 when the child did not exit normally
  int signal = 0;          // the signal that ended the child, 0 if none
  bool timed_out = false;  // killed because it ran longer than the timeout
  std::string out;         // standard output, byte for byte
  std::string err;         // standard error, byte for byte
};

// Runs binary with args (argv[0] is supplied). A failure to start the child
// is reported as status -1 with a note in err.
AppRunResult app_run_program(const std::string &binary, const std::vector<std::string> &args,
                             const AppRunOptions &options);

// Runs dirmend (binary) with args. Unless options.dry_twin is false or the
// command line already asks for a dry run, help or the version, or names a
// network gate (whose test peers record every call), the same
// command runs first with --dry-run, and the test fails when that changed
// anything in the tree of a drive (names, contents, sizes, attributes,
// extended attributes, modification times), refused a host change, or
// wrote other standard output or ended with another status than the real
// run, which then runs and whose result is returned.
AppRunResult app_run_dirmend(const std::string &binary, const std::vector<std::string> &args,
                             const AppRunOptions &options);

// Runs options.binary, or the built dirmend (DIRMEND_BINARY of the test program).
static inline AppRunResult app_run(const std::vector<std::string> &args, const AppRunOptions &options = {}) {
#ifdef DIRMEND_BINARY
  if (options.binary.empty() || options.binary == DIRMEND_BINARY)
    return app_run_dirmend(DIRMEND_BINARY, args, options);
  return app_run_program(options.binary, args, options);
#else
  return app_run_program(options.binary, args, options);
#endif
}

class AppTempDir {
 public:
  AppTempDir();
  ~AppTempDir();
  AppTempDir(const AppTempDir &) = delete;
  AppTempDir &operator=(const AppTempDir &) = delete;
  // The directory's absolute path (no trailing slash); "" if it could not be made.
  const std::string &path() const { return path_; }
  // path() + "/" + relative.
  std::string sub(const std::string &relative) const;

 private:
  std::string path_;
};

// Makes a directory and every missing directory above it. True on success.
bool app_make_dirs(const std::string &path);
// Writes a file with the given bytes (creating directories above it). True on success.
bool app_write_file(const std::string &path, const std::string &bytes);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> app_read_file(const std::string &path);
// True when the path names an existing entry (file or directory).
bool app_path_exists(const std::string &path);
