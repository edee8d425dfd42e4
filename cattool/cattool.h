#pragma once
// dirmend-cat: looks into the catalogs of a share through the catalog store,
// the B-tree engine and the DOS layer, on DOS paths of mapped drives as
// dirmend sees them.
//
//   ls [--json] [PATH]     the catalog of a directory as people read it; with
//                          --json one object per record with every field
//   check [-r] [PATH ...]  every invariant of the catalogs (and of the drive
//                          tables) named, -r the whole tree below each PATH
//   table                  the drive directory table of the current drive
//   xdir [PATH]            the entries of a directory's XDIR status file
//   salvage [--dry-run] PATH
//                          a new catalog from every record still readable;
//                          the damaged file is kept beside it
//
// Reading changes nothing: every file is opened read-only and nothing that
// is missing is created. Exit statuses: 0 done (check: clean), 1 problems
// found, 2 something could not be looked at, 255 a bad command line.
#include <string>
#include <vector>

constexpr int CT_OK = 0;
constexpr int CT_PROBLEMS = 1;
constexpr int CT_CANNOT = 2;
constexpr int CT_USAGE = 255;

// What a command writes: its standard output and standard error.
struct CtOutput {
  std::string out;
  std::string err;
};

// Runs one command (args[0] is its name) on the drives already mapped, from
// the current drive and directory, which it leaves as it found them.
// Returns the exit status.
int ct_run(const std::vector<std::string> &args, CtOutput &output);

// The program: host options (--drive, --help, --version), then the command.
int ct_main(int argc, char **argv);
