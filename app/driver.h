#pragma once
// Inside the run driver: its run state and the steps of app_main, reachable
// for tests of the driver's own logic.

#include <cstdint>

// The drives and directories the run moves between.
struct AppRunState {
  uint8_t start_drive;         // current at start (0 = A)
  char start_dir[66];          // "\" + the start drive's directory at start
  uint8_t target_drive;        // drive of the path argument being processed
  char target_saved_dir[102];  // "\" + target_drive's directory before the argument
  char path_arg[100];          // path part of the current argument (without "X:")
};

extern AppRunState g_app_state;

// Back to the state before start-up: options, published list, run state.
void app_reset();
// The exit routine: ends the process with the low byte of status.
[[noreturn]] void app_exit(int status);
// --strict: app_exit gives 3 after any reported problem, not only after a
// change that could not be made safely.
extern bool g_app_strict;
// Banner, start drive and directory, XDIR tables, catalog store, network.
// Ends the run itself when the catalog store or the network software fails.
void app_start_up();
// One path argument: drive and directory change, the directory step, and the
// way back. False when the path could not be entered (a message was written).
bool app_handle_path(const char *arg);
// The work for drive d on the current directory: refusal check, drive table,
// walk or table cleanup.
void app_directory_step(int drive);
