// dirmend-cat's command line: the host options shared with dirmend, then
// one command and its arguments.
#include <csignal>
#include <cstdio>

#include "app/host.h"
#include "catalog/catalog.h"
#include "cattool/internal.h"
#include "dos/dos.h"

namespace {

// Runs the program from its arguments to its exit status. ct_main parses the host options, answers
// help and version requests, maps the drives and initializes the catalog store, and only then
// calls ct_run. ct_run picks the command by name and lets it collect its text in a CtOutput, which
// ct_main writes out once the command has returned.
const char HELP_TEXT[] =
    "Usage: dirmend-cat [HOST OPTIONS] [--] COMMAND [ARGUMENTS ...]\n"
    "\n"
    "Looks into the FORKDIR.DBE catalogs and the FORKDIR.DBD directory table\n"
    "of a share, on DOS paths of its mapped drives. Reading changes nothing.\n"
    "\n"
    "Host options (before the command):\n"
    "  --drive X=DIR   drive X: is the host directory DIR (repeatable, each letter once)\n"
    "  --names dos|samba[:N]  the DOS names of host files, as for dirmend\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "  --              end of the host options\n"
    "\n"
    "Without --drive, C: is the nearest directory at or above the working\n"
    "directory that holds a FORKDIR.DBD, else the working directory.\n"
    "\n"
    "Commands (PATH: a DOS path such as C:\\DOCS; none: the current directory):\n"
    "  ls [--json] [PATH]        the catalog's records; --json: one object per record\n"
    "  check [-r] [PATH ...]     every invariant of the catalogs and drive tables;\n"
    "                            -r: also every directory below each PATH\n"
    "  table                     the current drive's directory table\n"
    "  xdir [PATH]               the entries of the XDIR status file XDIRSTAT.QRN\n"
    "  salvage [--dry-run] PATH  a new catalog from every record still readable;\n"
    "                            the damaged file is kept as .FORKDIR.DBE.damaged-N\n"
    "\n"
    "Exit status: 0 done (check: no problems), 1 problems found, 2 something\n"
    "could not be looked at, 255 a bad command line.\n";

const char VERSION_TEXT[] = "dirmend-cat 3.0.A.70.6\n";

}  // namespace

// Prints nothing itself. The whole vector goes on to the command, name included, so a command's
// own arguments start at index 1.
int ct_run(const std::vector<std::string> &args, CtOutput &output) {
  if (args.empty()) {
    output.err += "dirmend-cat: no command (see dirmend-cat --help)\n";
    return CT_USAGE;
  }
  const std::string &command = args[0];
  if (command == "ls") return ct_ls(args, output);
  if (command == "check") return ct_check(args, output);
  if (command == "table") return ct_table(args, output);
  if (command == "xdir") return ct_xdir(args, output);
  if (command == "salvage") return ct_salvage(args, output);
  output.err += "dirmend-cat: unknown command '" + command + "' (see dirmend-cat --help)\n";
  return CT_USAGE;
}

int ct_main(int argc, char **argv) {
  // With the signal ignored, a reader that closes the pipe early causes a write error that can be
  // turned into an exit status, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const AppHostProgram program{"dirmend-cat", false};
  AppHostOptions options;
  if (int status = app_host_parse(program, argc, argv, &options); status != 0) return status;
  // Answered before app_host_setup, so help and version work without any drive being mapped.
  if (options.action != AppHostAction::run) {
    std::fputs(options.action == AppHostAction::help ? HELP_TEXT : VERSION_TEXT, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.dos_first >= argc) {
    std::fputs("dirmend-cat: no command (see dirmend-cat --help)\n", stderr);
    return CT_USAGE;
  }
  if (int status = app_host_setup(program, options); status != 0) return CT_CANNOT;
  cat_init();
  std::vector<std::string> args;
  // dos_first is the index of the command in argv, so it becomes args[0].
  for (int k = options.dos_first; k < argc; ++k) args.emplace_back(argv[k]);
  CtOutput output;
  const int status = ct_run(args, output);
  // Standard output is written in full before standard error, so the two are not interleaved in
  // the order the command produced them.
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fwrite(output.err.data(), 1, output.err.size(), stderr);
  // Buffered text may fail to be written only at this point. That turns a status of 0 into 2,
  // while 1, 2 and 255 are kept because they already tell of trouble.
  if (std::fflush(stdout) != 0) return status == CT_OK ? CT_CANNOT : status;
  return status;
}
