// The run driver: start-up, the left-to-right loop over the DOS command line,
// the directory step for each path argument, and the end of the run.
//
// Every way out of the run goes through app_exit, which calls std::exit: the
// console is unbuffered, so there is nothing to flush. Nothing below the
// driver ends the process: ESC or Ctrl-C at a question sets g_options.stopped,
// every level of the work returns, and the driver ends the run here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/app.h"
#include "app/driver.h"
#include "app/report.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/names.h"
#include "net/net.h"
#include "update/update.h"
#include "xdir/xdir.h"

AppRunState g_app_state{};

uint8_t &start_drive = g_app_state.start_drive;
char (&start_dir)[66] = g_app_state.start_dir;
uint8_t &target_drive = g_app_state.target_drive;
char (&target_saved_dir)[102] = g_app_state.target_saved_dir;
char (&path_arg)[100] = g_app_state.path_arg;

namespace {

constexpr std::size_t PUBLISHED_LIST_BYTES = sizeof g_published;  // 20 x 138 = 2760
static_assert(PUBLISHED_LIST_BYTES == 2760);

// Copies text into a fixed buffer; false (buffer untouched) when it does not fit.
template <std::size_t N>
bool copy_into(char (&buffer)[N], std::string_view text) {
  if (text.size() >= N) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// Switch counters are only tested for non-zero: they stop at 255 rather than
// wrap to 0 on a host command line with hundreds of switches.
void bump(uint8_t &counter) {
  if (counter < UINT8_MAX) counter++;
}

void close_network() {
  net_close_client();
  net_close_volumes();
}

[[noreturn]] void finish(int status) {
  close_network();
  app_exit(status);
}

}  // namespace

void app_reset() {
  g_options = RunOptions{};
  std::memset(g_published, 0, sizeof g_published);
  g_published_count = 0;
  g_app_state = AppRunState{};
}

bool g_app_strict = false;

[[noreturn]] void app_exit(int status) {
  // A run that would end with 0 ends with 3 when the host reported a change
  // it could not make safely, and with --strict after any reported problem.
  int worst = fs_host_problem_level();
  if ((status & 0xFF) == 0 &&
      (worst >= FS_PROBLEM_UNSAFE || (g_app_strict && worst >= FS_PROBLEM_REPORTED)))
    status = 3;
  // Output that could not be written makes the run a failure.
  if (fs_console_failure() != 0 && ((status & 0xFF) == 0 || (status & 0xFF) == 3)) status = 1;
  fs_progress_end();
  app_report_finish(status & 0xFF);
  std::exit(status & 0xFF);
}

void app_restore_dir() {
  AppRunState &s = g_app_state;
  if (s.target_drive != s.start_drive) {
    fs_chdir(s.target_saved_dir);
    fs_set_drive(s.start_drive);
  } else {
    fs_chdir(s.start_dir);
  }
}

[[noreturn]] void app_abort() {
  // The drive table of the argument being processed may still be open: write
  // it back before leaving (closing a closed table does nothing).
  ddt_close();
  app_restore_dir();
  finish(0);
}

void app_usage() {
  app_print_line("DIRMEND:  QORN Utility to ensure that the QORN extended directory");
  app_print_line("        is up to date for exported directories.  It cannot be run");
  app_print_line("        in a published directory while MACHOST is installed.");
  app_newline();
  app_print_line("  Syntax:");
  app_print_line("        dirmend [/s][/d][/y] [[pathspec] ...]");
  app_newline();
  app_print_line("        If no paths are specified, DIRMEND will synchronize the");
  app_print_line("        QORN extended directory in the current drive:directory.");
  app_newline();
  app_print_line("  Options:");
  app_print_line("        /s     recursively synchronizes subdirectories.");
  app_print_line("        /d     deletes Macintosh Desktop files before sync.");
  app_print_line("        /r     deletes zero-length Macintosh resource forks.");
  app_print_line("        /y     does every directory without confirmation.");
  app_print_line("        ?      displays this screen.");
  app_newline();
  app_print_line("  Please see the PC-QORN Guide for more information on the use of DIRMEND.");
  app_newline();
}

int app_check_version() {
  char text[32] = {};
  uint32_t version = static_cast<uint32_t>(net_get_version(text));
  return (version >> 16) == 2 ? 0 : 1;
}

void app_fetch_published() {
  std::memset(g_published, 0, sizeof g_published);
  int count = net_list_volumes(g_published, static_cast<int>(PUBLISHED_LIST_BYTES));
  if (count < 0) {
    app_printf("DIRMEND: Error returned trying to get published volumes.  Aborting\n\r");
    finish(255);
  }
  // The list holds 20 entries whatever the software claims to have written.
  g_published_count = static_cast<int16_t>(count > NET_MAX_VOLUMES ? NET_MAX_VOLUMES : count);
}

int app_drive_refused() {
  if (!g_options.net_present) return 0;
  uint8_t reply[216] = {};
  int16_t r = net_drive_status(fs_get_drive(), "\\", reply, static_cast<int>(sizeof reply));
  if (r < 0) return 1;
  return reply[0] == 1 ? 0 : 1;
}

void app_directory_step(int drive) {
  if (g_options.stopped) return;  // the output failed: nothing more is done unseen
  if (g_options.net_present && app_drive_refused()) {
    app_print_line("DIRMEND:  can't update non-local or published drives.");
    return;
  }
  ddt_open(drive);
  if (g_options.table_cleanup)
    upd_cleanup_table();
  else
    upd_walk();
  ddt_close();
}

void app_start_up() {
  AppRunState &s = g_app_state;
  if (!g_options.quiet) {
    app_newline();
    app_print_line("DIRMEND - Extended Directory Synchronizing Utility for QORN/DOS Version 3");
    app_print_line("Keeps the Macintosh view of exported DOS directories up to date.");
    app_print_line("DIRMEND\tVersion 3.0.A.70.6    1/23/90");
    app_newline();
  }

  s.start_drive = static_cast<uint8_t>(fs_get_drive());
  fs_current_drive = s.start_drive;
  // Until a path argument names a drive, the argument's drive is the start
  // drive, so that an abort before any argument puts back only start_dir.
  s.target_drive = s.start_drive;
  s.start_dir[0] = '\\';
  s.target_saved_dir[0] = '\\';
  if (fs_get_cwd(0, s.start_dir + 1) != 0) s.start_dir[1] = '\0';

  xd_init_tables();
  if (cat_init() != 0) {
    app_print_line("DIRMEND:  Unknown error initializing HFS database");
    app_exit(1);
  }

  g_options.net_present = net_open_client() == NET_READY ? 1 : 0;
  if (g_options.net_present) {
    if (app_check_version() != 0) {
      app_print_line("DIRMEND:  This version of DIRMEND is incompatible with the installed QORN/DOS.");
      app_print_line("        Aborting.");
      net_close_client();
      app_exit(1);
    }
    g_options.volumes_known = net_open_volumes() == NET_READY ? 1 : 0;
    if (g_options.volumes_known) app_fetch_published();
  }
}

bool app_handle_path(const char *arg) {
  AppRunState &s = g_app_state;
  std::string_view text(arg);
  const bool has_drive = text.size() >= 2 && text[1] == ':';
  std::string_view path = has_drive ? text.substr(2) : text;

  // Longer than any DOS command line could carry, and than path_arg holds.
  if (path.size() >= sizeof s.path_arg) {
    app_printf("DIRMEND: Path too long: %s\n\r", arg);
    fs_host_warn(FS_PROBLEM_REPORTED, "path too long, skipped: %s", arg);
    return false;
  }

  if (has_drive) {
    char letter = fs_upper(text[0]);
    int drive = letter - 'A';
    if (drive < 0 || drive >= 26 || !fs_drive_mapped(drive)) {
      // DOS would ignore the selection and leave the old drive current; the
      // path must not be entered there under the new letter.
      fs_last_error = FS_ERR_INVALID_DRIVE;
      app_printf("DIRMEND: Error %d trying to change to %c:%.*s\n\r", FS_ERR_INVALID_DRIVE, letter,
                 static_cast<int>(path.size()), path.data());
      fs_host_warn(FS_PROBLEM_REPORTED, "cannot change to %c:%.*s: drive %c: is not mapped; skipped", letter,
                   static_cast<int>(path.size()), path.data(), letter);
      return false;
    }
    s.target_drive = static_cast<uint8_t>(drive);
    if (s.target_drive != s.start_drive) fs_set_drive(s.target_drive);
    if (fs_get_cwd(0, s.target_saved_dir + 1) != 0) s.target_saved_dir[1] = '\0';
    if (path.empty()) path = s.target_saved_dir;
  } else {
    s.target_drive = s.start_drive;
  }

  copy_into(s.path_arg, path);  // fits: checked above, and target_saved_dir is shorter
  if (s.path_arg[0] != '\0' && fs_chdir(s.path_arg) != 0) {
    int error = fs_last_error;
    app_printf("DIRMEND: Error %d trying to change to %c:%s\n\r", error,
               static_cast<char>('A' + s.target_drive), s.path_arg);
    fs_host_warn(FS_PROBLEM_REPORTED, "cannot change to %c:%s: DOS error %d (%s); skipped",
                 static_cast<char>('A' + s.target_drive), s.path_arg, error, fs_error_text(error));
    if (s.target_drive != s.start_drive) fs_set_drive(s.start_drive);
    return false;
  }
  app_directory_step(s.target_drive);
  app_restore_dir();
  return true;
}

[[noreturn]] void app_main(int argc, char **argv) {
  int first = 1;
  if (argc > first && argv[first][0] == '/' && fs_upper(argv[first][1]) == 'Q') {
    bump(g_options.quiet);
    first++;
  }

  app_start_up();

  int path_count = 0;
  for (int i = first; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] == '+') {
      bump(g_options.trace);
      continue;
    }
    if (arg[0] == '?') {
      app_usage();
      finish(0);
    }
    if (arg[0] == '/' || arg[0] == '-') {
      switch (fs_upper(arg[1])) {
        case 'S': bump(g_options.recurse); break;
        case 'D': bump(g_options.delete_desktop); break;
        case 'R': bump(g_options.delete_empty_rsrc); break;
        case 'Y': bump(g_options.no_confirm); break;
        case 'H': bump(g_options.table_cleanup); break;
        case 'K': g_options.walk_index = 1; break;
        case '2':
        case 'V': break;
        default:
          app_printf("DIRMEND: Invalid option: %s\n\r", arg);
          finish(255);
      }
      continue;
    }
    path_count++;
    app_handle_path(arg);  // closes the drive table and goes back, also when stopped
    if (g_options.stopped) finish(0);
    if (g_options.aborted) break;
  }

  if (path_count == 0) {
    app_directory_step(g_app_state.start_drive);
    if (g_options.stopped) app_abort();
  }

  // 0xFECA handed to the exit routine: only its low byte, 202, reaches the caller.
  finish(g_options.aborted ? 0xFECA : 0);
}
