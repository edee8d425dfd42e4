#pragma once
// Chief header of run control: the command line, the run driver and console output.

#include <cstdint>

#include "net/net.h"

// The switch counters and run flags that every subsystem reads. Counters are
// raised once per switch and only ever tested for non-zero.
struct RunOptions {
  uint8_t trace;              // "+": diagnostic lines; fork files are only reported
  uint8_t delete_empty_rsrc;  // /r
  uint8_t table_cleanup;      // /h
  uint8_t delete_desktop;     // /d
  uint8_t no_confirm;         // /y
  uint8_t recurse;            // /s
  uint8_t quiet;              // /q as the first argument
  uint16_t walk_index;        // /k sets 1
  uint8_t net_present;        // network software answered, client connection open
  uint8_t volumes_known;      // volume connection open, published list loaded
  uint8_t aborted;            // stop after the current path argument (exit 202)
  uint16_t counts_stale;      // a record was dropped or a directory converted
};

extern RunOptions g_options;

// The published-volume list, filled by app_fetch_published, read by upd_is_published.
extern PublishedVolume g_published[NET_MAX_VOLUMES];
extern int16_t g_published_count;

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

// --- Console output -------------------------------------------------------------
// Fixed texts: suppressed by g_options.quiet.
void app_write(const char *text);       // the text without its NUL, to handle 1
void app_print_line(const char *text);  // app_write(text), then app_newline()
void app_newline();                     // "\r\n"

// Formatted messages: formatted into app_msg and written to handle 1 whatever
// quiet says. The buffer is large enough for every message with values that
// fit DOS limits; a longer message (a host argument can be longer) is still
// written whole from a buffer of its own, and app_msg keeps the part that
// fits, NUL-terminated. Nothing is ever written beyond app_msg.
constexpr unsigned APP_MSG_SIZE = 512;
extern char app_msg[APP_MSG_SIZE];
void app_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Directory question: writes the question (ending "(y/n) "), reads one key
// with echo, writes a line end. ESC or Ctrl-C ends the run (app_abort).
// Returns 1 for yes (Y in either case), 0 for any other key.
int app_ask_directory(const char *question);
// Delete question: writes "(y/n) ", reads one key with echo, writes a line
// end. Returns 1 for yes; ESC and Ctrl-C are plain no answers.
int app_ask_delete();

// Closes the drive directory table if it is open (writing it back), puts back
// the start drive and directory, closes the network connections and ends the
// run with exit status 0.
[[noreturn]] void app_abort();
// Puts back the drive and directory that were current before the argument.
void app_restore_dir();
