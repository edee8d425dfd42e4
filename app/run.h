#pragma once
// The run state and the console: the switch counters and run flags, the
// published-volume list, console output and the y/n questions. Library
// dirmend_run, below the update and the conversion, which use them; the
// driver (app/app.h) sits above it all.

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
  uint8_t stopped;            // ESC or Ctrl-C at a directory question: end the run (exit 0)
  uint16_t counts_stale;      // a record was dropped or a directory converted
};

extern RunOptions g_options;

// The published-volume list, filled by app_fetch_published, read by upd_is_published.
extern PublishedVolume g_published[NET_MAX_VOLUMES];
extern int16_t g_published_count;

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
// with echo, writes a line end. Returns 1 for yes (Y in either case), 0 for
// any other key. ESC or Ctrl-C answers 0 and sets g_options.stopped: the
// caller gives up at once and every level above it returns, up to the driver,
// which closes the drive table, puts back the start directory and ends the
// run with status 0.
int app_ask_directory(const char *question);
// True for the keys that end the run at a directory question (ESC, Ctrl-C).
bool app_is_stop_key(int key);
// Delete question: writes "(y/n) ", reads one key with echo, writes a line
// end. Returns 1 for yes; ESC and Ctrl-C are plain no answers.
int app_ask_delete();

