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

// The Linux program: reads the host options, maps the drives, then runs the
// DOS command line. Returns the exit status.
int app_host_main(int argc, char **argv);
