#pragma once
// Chief header of run control: the command line and the run driver. The run
// state and the console, which the update uses too, are in app/run.h.

#include <cstdint>

#include "app/run.h"

// The run state of the driver (the drives and directories the run moves
// between), by name:
extern uint8_t &start_drive;             // drive current at start (0 = A)
extern char (&start_dir)[66];            // "\" + start_drive's directory at start
extern uint8_t &target_drive;            // drive of the path argument being processed
extern char (&target_saved_dir)[102];    // "\" + target_drive's directory before the argument
extern char (&path_arg)[100];            // path part of the current argument (without "X:")

// The Linux program: reads the host options, maps the drives, then runs the
// DOS command line. Returns the exit status (only for the host options that
// end the program before the DOS command line runs).
int app_host_main(int argc, char **argv);

// The program on its DOS command line (argv[0] is the program name): banner,
// start-up, the arguments from left to right, the end of the run. Never
// returns: exit status 0 normal end, usage text, ESC or Ctrl-C at a question;
// 1 the catalog store could not start or the network software is
// incompatible; 255 invalid option or the published-volume list failed; 202
// the run was stopped at a published directory.
[[noreturn]] void app_main(int argc, char **argv);

// The usage text, through app_print_line (suppressed by quiet).
void app_usage();
// 0 when the network software's version is compatible (high 16 bits 2), else 1.
int app_check_version();
// Loads g_published and g_published_count (at most NET_MAX_VOLUMES); when the
// request fails, writes its message and ends the run with status 255.
void app_fetch_published();
// 1 when the network software does not let the current drive be updated, else 0
// (always 0 without the network software).
int app_drive_refused();

// Closes the drive directory table if it is open (writing it back), puts back
// the start drive and directory, closes the network connections and ends the
// run with exit status 0.
[[noreturn]] void app_abort();
// Puts back the drive and directory that were current before the argument.
void app_restore_dir();
