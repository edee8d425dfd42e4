// The Linux side of the program: host options, the drive mapping and the
// start-up drive and directory, then the DOS command line through app_main.
//
// Host messages go to standard error as one line starting "dirmend: ";
// standard output carries only what DIRMEND itself writes (and --help,
// --version).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/driver.h"
#include "app/host.h"
#include "app/report.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/names.h"
#include "net/net.h"

namespace {

// Turns a Linux command line into a configured DOS run. Parsing reads the leading host options
// into an AppHostOptions and records where the DOS arguments begin; setup then applies that
// structure to the file, network, console and report layers; last, app_main gets a rebuilt argv
// and ends the process itself. Parsing changes nothing but the options structure, so a bad option
// is refused before a drive is mapped. Both stages return 0 to go on, or an exit status after a
// failure, and setup has to follow parsing because it reads the drives, name mode and switches
// found there.
constexpr int HOST_BAD_OPTION = 255;  // like an invalid switch
// Returned for each setup failure, so also for a working directory that cannot be read, an
// unusable quarantine or a report that does not open.
constexpr int HOST_BAD_DRIVE = 1;     // an unusable drive mapping
// Sizes the start directory buffer in app_host_setup: 63 + 2 = 65 bytes, the closing zero
// included.
constexpr std::size_t DOS_DIR_MAX = 63;

// Printed for --help alone; a "?" among the DOS arguments goes to app_usage instead. A change to
// an option in app_host_parse or to a switch in app_main needs the same change here.
const char HELP_TEXT[] =
    "Usage: dirmend [HOST OPTIONS] [--] [DOS ARGUMENTS ...]\n"
    "\n"
    "Brings the FORKDIR.DBE catalogs of exported directories, and the drive's\n"
    "FORKDIR.DBD directory table, back into line with the DOS files.\n"
    "\n"
    "Host options (before the DOS arguments):\n"
    "  --drive X=DIR   drive X: is the host directory DIR (repeatable, each letter once)\n"
    "  --gate SOCKET   Unix socket of the resident network software\n"
    "  --names MODE    which host names DOS sees: dos (8.3 names only, the default)\n"
    "                  or samba[:N] (also every other name, under the 8.3 name a\n"
    "                  Samba server gives it; N is its mangle prefix, 1-6, default 1)\n"
    "  --dry-run       do everything as a run would, questions included, but change\n"
    "                  nothing on any drive\n"
    "  --strict        exit status 3 when any problem was reported on standard error\n"
    "  --newline lf    DOS line ends on standard output become single line feeds\n"
    "  --report FILE   one JSON line per change and per problem, then the tallies\n"
    "                  (FILE - is standard error)\n"
    "  --quarantine DIR  move the files a run would delete under DIR (outside every\n"
    "                  drive) instead, at DIR/<drive letter>/<DOS path>\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "  --              end of the host options\n"
    "\n"
    "Without --drive, C: is the nearest directory at or above the working\n"
    "directory that holds a FORKDIR.DBD; without one there, the run is refused.\n"
    "DOS switches may also start with \"-\" (so -h is /h, the table cleanup).\n"
    "\n"
    "DOS arguments, from left to right, each switch for the paths to its right:\n"
    "  /q              first argument only: quiet, no questions about directories\n"
    "  /s              also every subdirectory\n"
    "  /d              delete the Macintosh Desktop files first\n"
    "  /r              delete zero-length resource forks when converting XDIR files\n"
    "  /y              ask nothing\n"
    "  /h              clean the drive's directory table instead of updating\n"
    "  /k              walk by the second index\n"
    "  +               trace: report fork files instead of deleting them\n"
    "  ?               DIRMEND's usage text\n"
    "  [X:]PATH        a directory to update (default: the current directory)\n"
    "\n"
    "Exit status: 0 done, 1 start-up failed, 202 stopped at a published\n"
    "directory, 255 invalid option or published volumes unavailable.\n";

const char VERSION_TEXT[] = "dirmend 3.0.A.70.6\n";

// The whole line is built first and written with one call, under the name of the program that
// reads the options.
void host_error(const AppHostProgram &program, const std::string &text) {
  std::string line = std::string(program.name) + ": " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// substr cuts at the end of s, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The default AppHostProgram stands for dirmend itself, with the options of a run allowed.
int app_host_parse(int argc, char **argv, AppHostOptions *options) {
  return app_host_parse(AppHostProgram{}, argc, argv, options);
}

// The views taken here point into argv, which outlives the parse; whatever is kept in options is
// copied into a std::string. When an option that takes one value is repeated, the last one counts,
// but a repeated drive letter is an error.
int app_host_parse(const AppHostProgram &program, int argc, char **argv, AppHostOptions *options) {
  auto host_error = [&program](const std::string &text) { ::host_error(program, text); };
  int i = 1;
  // Stops at the first argument without a leading "--", so "-h" or a path begins the DOS part and
  // a "--strict" after it is no longer a host option. A bare "--" has already been stepped over
  // when the loop breaks, so it does not reach the DOS command line.
  while (i < argc && starts_with(argv[i], "--")) {
    std::string_view arg = argv[i++];
    if (arg == "--") break;
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so "--drive=C=/srv" gives the name "--drive" and the value
    // "C=/srv". An empty value after "=" still counts as given.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Returns at once: options further right are not examined, and app_host_main prints the text
    // without any setup.
    if (name == "--help" || name == "--version") {
      if (value) {
        host_error("option '" + std::string(name) + "' takes no value");
        return HOST_BAD_OPTION;
      }
      options->action = name == "--help" ? AppHostAction::help : AppHostAction::version;
      return 0;
    }
    const bool run_option = name == "--dry-run" || name == "--strict" || name == "--gate" ||
                            name == "--newline" || name == "--report" || name == "--quarantine";
    // A program that does not take run options reports them as unknown, just like a misspelt name.
    // Past this test the name is one of the eight handled below, which is why the --drive code at
    // the end needs no name test of its own.
    if ((run_option && !program.run_options) || (!run_option && name != "--drive" && name != "--names")) {
      host_error("unknown option '" + std::string(arg) + "' (see " + program.name + " --help)");
      return HOST_BAD_OPTION;
    }
    if (name == "--dry-run" || name == "--strict") {
      if (value) {
        host_error("option '" + std::string(name) + "' takes no value");
        return HOST_BAD_OPTION;
      }
      (name == "--dry-run" ? options->dry_run : options->strict) = true;
      continue;
    }
    // Without "=", the next argument is the value, whatever it starts with.
    if (!value) {
      if (i >= argc) {
        host_error("option '" + std::string(name) + "' needs a value");
        return HOST_BAD_OPTION;
      }
      value = std::string_view(argv[i++]);
    }
    if (name == "--quarantine") {
      if (value->empty()) {
        host_error("option '--quarantine' needs a directory");
        return HOST_BAD_OPTION;
      }
      options->quarantine = std::string(*value);
      continue;
    }
    if (name == "--report") {
      if (value->empty()) {
        host_error("option '--report' needs a file name (or - for standard error)");
        return HOST_BAD_OPTION;
      }
      options->report = std::string(*value);
      continue;
    }
    if (name == "--newline") {
      if (*value != "lf" && *value != "dos") {
        host_error("option '--newline' wants lf or dos, not '" + std::string(*value) + "'");
        return HOST_BAD_OPTION;
      }
      // "dos" is stored too, so it cancels an "lf" given earlier.
      options->newline_lf = *value == "lf";
      continue;
    }
    if (name == "--gate") {
      if (value->empty()) {
        host_error("option '--gate' needs a socket path");
        return HOST_BAD_OPTION;
      }
      options->gate = std::string(*value);
      continue;
    }
    if (name == "--names") {
      std::string_view v = *value;
      if (v == "dos") {
        options->names_samba = false;
        continue;
      }
      if (v == "samba") {
        options->names_samba = true;
        // Sets the default again, so that "samba" after an earlier "samba:3" means prefix 1 and
        // not 3.
        options->mangle_prefix = 1;
        continue;
      }
      // Exactly one digit is accepted: "samba:3" has 7 characters and gives 3, while "samba:12"
      // has 8 and falls through to the error.
      if (v.size() == 7 && starts_with(v, "samba:") && v[6] >= '1' && v[6] <= '6') {
        options->names_samba = true;
        options->mangle_prefix = v[6] - '0';
        continue;
      }
      host_error("option '--names' wants dos, samba or samba:N (N from 1 to 6), not '" + std::string(v) + "'");
      return HOST_BAD_OPTION;
    }
    // --drive X=DIR
    std::string_view v = *value;
    char letter = v.empty() ? '\0' : v[0];
    letter = fs_upper(letter);
    // The length test comes first, so v[1] is read only when it exists. It also refuses "C=",
    // which names no directory. "c=/srv" passes as letter C and becomes drive 2 with directory
    // "/srv".
    if (v.size() < 3 || letter < 'A' || letter > 'Z' || v[1] != '=') {
      host_error("option '--drive' wants X=DIR (a drive letter, '=', a directory), not '" + std::string(v) + "'");
      return HOST_BAD_OPTION;
    }
    int drive = letter - 'A';
    // Letters are compared after the change to upper case, so "c=/a" and "C=/b" collide.
    for (const auto &d : options->drives) {
      if (d.drive == drive) {
        host_error(std::string("drive ") + letter + ": is given more than once");
        return HOST_BAD_OPTION;
      }
    }
    options->drives.push_back({drive, std::string(v.substr(2))});
  }
  // For "dirmend --strict -- /s" this is 3, the index of "/s". It equals argc when no DOS
  // arguments follow.
  options->dos_first = i;
  for (int k = i; k < argc; k++)
    if (argv[k][0] == '?') options->usage_asked = true;
  return 0;
}

namespace {

// The nearest directory from dir upwards holding a FORKDIR.DBD (a plain file,
// as DOS would see it) in any letter case.
std::optional<std::filesystem::path> find_table_root(const std::filesystem::path &dir) {
  // A directory that cannot be read sets ec, which ends the inner loop; it then counts as one
  // without the table, and the search goes on above it.
  std::error_code ec;
  for (auto p = dir;; p = p.parent_path()) {
    for (auto it = std::filesystem::directory_iterator(p, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::string n = it->path().filename().string();
      // Kept apart from ec, so that one entry whose type cannot be read is passed over without
      // ending the listing.
      std::error_code type_ec;
      if (n.size() != 11 || it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
      for (char &c : n) c = fs_upper(c);
      if (n == DDT_FILE_NAME) return p;
    }
    ec.clear();
    // The root directory is its own parent, which ends the climb.
    if (p == p.parent_path()) return std::nullopt;
  }
}

}  // namespace

int app_host_setup(AppHostOptions &options) { return app_host_setup(AppHostProgram{}, options); }

// A failure returns at once and leaves earlier mappings in place; app_host_main then ends the
// program. The order matters: names before mappings, all roots before the quarantine and working
// directory are compared with them, and the start directory after its drive is mapped.
int app_host_setup(const AppHostProgram &program, AppHostOptions &options) {
  auto host_error = [&program](const std::string &text) { ::host_error(program, text); };
  // Before any mapping: the start-up directory is named in this view.
  fs_set_names(options.names_samba ? 1 : 0, options.mangle_prefix);
  std::error_code ec;
  std::optional<std::string> cwd;
  // An unreadable working directory is an error only when no --drive is given; otherwise cwd stays
  // empty and the run starts on the first drive.
  if (auto here = std::filesystem::current_path(ec); !ec) cwd = here.string();

  if (options.drives.empty()) {
    if (!cwd) {
      host_error("cannot read the working directory");
      return HOST_BAD_DRIVE;
    }
    auto root = find_table_root(*cwd);
    if (!root && !options.usage_asked) {
      host_error("no FORKDIR.DBD at or above '" + *cwd +
                 "': this is no share; map one with --drive X=DIR (see dirmend --help)");
      return HOST_BAD_DRIVE;
    }
    // Only the usage text is wanted: shown from here, and nothing may change.
    if (!root) options.dry_run = true;
    // Drive 2 is C:. From here on the found directory goes through the same checks as one given
    // with --drive.
    options.drives.push_back({2, root ? root->string() : *cwd});
  }

  // Roots as the host names them without links, to compare with the working directory.
  std::vector<std::string> roots;
  for (const auto &d : options.drives) {
    char letter = static_cast<char>('A' + d.drive);
    struct stat st;
    if (::stat(d.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      host_error(std::string("drive ") + letter + ": '" + d.dir + "' is not an existing directory");
      return HOST_BAD_DRIVE;
    }
    auto real = std::filesystem::canonical(d.dir, ec);
    if (ec) {
      host_error(std::string("drive ") + letter + ": cannot resolve '" + d.dir + "'");
      return HOST_BAD_DRIVE;
    }
    // One root is added for each drive, so roots[k] and options.drives[k] belong together; the
    // loops below rely on that.
    roots.push_back(real.string());
    if (fs_map_drive(d.drive, roots.back().c_str()) != 0) {
      host_error(std::string("drive ") + letter + ": cannot map '" + d.dir + "' (DOS error " +
                 std::to_string(fs_last_error) + ")");
      return HOST_BAD_DRIVE;
    }
  }

  // The quarantine lies outside every drive, or the files moved there would
  // be walked, counted and cleaned again as the drive's own.
  if (options.quarantine) {
    struct stat st;
    auto real = std::filesystem::canonical(*options.quarantine, ec);
    if (ec || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      host_error("the quarantine '" + *options.quarantine + "' is not an existing directory");
      return HOST_BAD_DRIVE;
    }
    const std::string q = real.string();
    for (std::size_t k = 0; k < roots.size(); k++) {
      const std::string &r = roots[k];
      // The "/" after the prefix keeps siblings apart: with the root "/srv/a", "/srv/a/old" lies
      // inside but "/srv/ab" does not. The root "/" needs its own test, because the character
      // after it is not another slash.
      if (q == r || r == "/" || (starts_with(q, r) && q[r.size()] == '/')) {
        host_error("the quarantine '" + *options.quarantine + "' lies inside drive " +
                   std::string(1, static_cast<char>('A' + options.drives[k].drive)) +
                   ": ('" + options.drives[k].dir + "'); choose a directory outside every drive");
        return HOST_BAD_DRIVE;
      }
    }
    fs_set_quarantine(q.c_str());
  }

  // The current drive: the deepest root holding the working directory.
  int current = -1;
  std::size_t depth = 0;
  if (cwd) {
    for (std::size_t k = 0; k < roots.size(); k++) {
      const std::string &r = roots[k];
      bool holds = *cwd == r || r == "/" || (starts_with(*cwd, r) && (*cwd)[r.size()] == '/');
      // With C: at "/srv" and D: at "/srv/a", the working directory "/srv/a/x" first selects C:
      // (length 4), then D: (length 6). For two drives on the same root the first one given stays,
      // since the length must be greater.
      if (holds && (current < 0 || r.size() > depth)) {
        current = static_cast<int>(k);
        depth = r.size();
      }
    }
  }
  // The start directory is named by the DOS layer, so that it is the entry
  // DOS itself sees under that name (not a case twin hidden behind it).
  char dos_dir[DOS_DIR_MAX + 2] = "";
  // Used when the working directory lies outside every drive: the first drive given, with dos_dir
  // left empty, which the error message below shows as "\".
  int drive = options.drives[0].drive;
  if (current >= 0) {
    drive = options.drives[static_cast<std::size_t>(current)].drive;
    // A working directory without a DOS name is refused rather than replaced by another one, which
    // would make a run without path arguments update the wrong directory.
    if (fs_dos_path_of(drive, cwd->c_str(), dos_dir, sizeof dos_dir) != 0) {
      host_error("the working directory '" + *cwd + "' cannot be named as a DOS path of drive " +
                 std::string(1, static_cast<char>('A' + drive)) + ":");
      return HOST_BAD_DRIVE;
    }
  }
  if (fs_start_at(drive, dos_dir) != 0) {
    host_error("cannot start in " + std::string(1, static_cast<char>('A' + drive)) + ":" +
               (dos_dir[0] ? std::string(dos_dir) : std::string("\\")) + " (DOS error " +
               std::to_string(fs_last_error) + ")");
    return HOST_BAD_DRIVE;
  }

  // Has to be set before app_main, whose start-up opens the network client.
  if (options.gate) net_set_gate_path(options.gate->c_str());
  if (options.dry_run) fs_set_dry_run(1);
  if (options.newline_lf) fs_console_set_newline_lf(1);
  if (::isatty(STDERR_FILENO)) fs_progress_enable(1);
  // Read by app_exit when the final status is chosen.
  g_app_strict = options.strict;
  // Comes last, so no later setup step can fail once the report is open.
  if (options.report && app_report_open(options.report->c_str()) != 0) return HOST_BAD_DRIVE;
  return 0;
}

int app_host_main(int argc, char **argv) {
  // A reader that goes away must not kill the run halfway through a catalog:
  // writes to it fail instead, and console write errors are ignored.
  ::signal(SIGPIPE, SIG_IGN);
  AppHostOptions options;
  if (int status = app_host_parse(argc, argv, &options); status != 0) return status;
  if (options.action == AppHostAction::help) {
    std::fputs(HELP_TEXT, stdout);
    // The flush brings a failed write to light, for example on a full disk, and turns it into
    // status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.action == AppHostAction::version) {
    std::fputs(VERSION_TEXT, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The test seam's crash and fault settings, for people trying a run's
  // behaviour at a crash or a failing disk (README, Development).
  if (fs_seam_from_environment() != 0) return HOST_BAD_OPTION;
  if (int status = app_host_setup(options); status != 0) return status;

  // The DOS command line: the program name, then everything after the host options.
  std::vector<char *> dos_argv;
  dos_argv.push_back(argv[0]);
  for (int k = options.dos_first; k < argc; k++) dos_argv.push_back(argv[k]);
  // argv ends with a null pointer by convention; the count passed below leaves it out.
  dos_argv.push_back(nullptr);
  // Does not return, so this function needs no return statement here, and dos_argv stays valid for
  // the whole run.
  app_main(static_cast<int>(dos_argv.size() - 1), dos_argv.data());
}
