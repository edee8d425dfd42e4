#pragma once
// Inside the host layer: the host options and the mapping of host
// directories to DOS drives, reachable for tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class AppHostAction { run, help, version };

struct AppHostDrive {
  int drive;        // 0 = A
  std::string dir;  // host directory as given
};

// The program whose host options are read: its name (the prefix of its
// messages, "dirmend: ") and whether it takes the options of a run
// (--gate, --dry-run, --strict, --newline, --report) besides --drive and
// --names.
struct AppHostProgram {
  const char *name = "dirmend";
  bool run_options = true;
};

struct AppHostOptions {
  AppHostAction action = AppHostAction::run;
  std::vector<AppHostDrive> drives;  // in the order given
  std::optional<std::string> gate;   // --gate SOCKET
  bool names_samba = false;          // --names samba[:N]
  int mangle_prefix = 1;             // its N
  bool dry_run = false;               // --dry-run: no drive changes
  bool strict = false;                // --strict: exit 3 after any reported problem
  bool newline_lf = false;            // --newline lf
  std::optional<std::string> report;      // --report FILE ("-": standard error)
  std::optional<std::string> quarantine;  // --quarantine DIR
  bool usage_asked = false;           // a DOS argument asks for the usage text ("?")
  int dos_first = 1;                 // index in argv of the first DOS argument
};

// Reads the host options from the front of argv. Returns 0, or 255 after
// writing a "dirmend: " line to standard error for a bad host option.
int app_host_parse(int argc, char **argv, AppHostOptions *options);
// The same for another program built on the host layer (dirmend-cat).
int app_host_parse(const AppHostProgram &program, int argc, char **argv, AppHostOptions *options);
// Maps the drives (C: as found from the working directory when none is
// given), makes the start drive and directory current, and hands the gate
// socket to the network client. Returns 0, or 1 after writing a "dirmend: "
// line to standard error when a mapping cannot be used.
int app_host_setup(AppHostOptions &options);
int app_host_setup(const AppHostProgram &program, AppHostOptions &options);
