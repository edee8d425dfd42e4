// Console output and the two y/n question patterns. Everything goes to DOS
// handle 1 unbuffered, in the order it is written.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/run.h"
#include "dos/dos.h"

char app_msg[APP_MSG_SIZE];

namespace {

// A write to standard output or standard error that failed (not a closed
// pipe) ends the run: one message, then the stop that climbs to the driver,
// whose exit status becomes 1. Nothing more is worked on unseen.
void out(const char *text, unsigned n) {
  fs_write(1, text, n);
  static bool told = false;
  if (int e = fs_console_failure(); e != 0 && !told) {
    told = true;
    fs_host_warn(FS_PROBLEM_REPORTED, "cannot write the output: %s; the run stops here", std::strerror(e));
    g_options.stopped = 1;
  }
}

}  // namespace

void app_write(const char *text) {
  if (g_options.quiet) return;
  out(text, static_cast<unsigned>(std::strlen(text)));
}

void app_print_line(const char *text) {
  app_write(text);
  app_newline();
}

void app_newline() { app_write("\r\n"); }

void app_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(app_msg, sizeof app_msg, format, args);
  va_end(args);
  if (n >= 0 && static_cast<unsigned>(n) < sizeof app_msg) {
    out(app_msg, static_cast<unsigned>(n));
  } else if (n >= 0) {
    // Longer than anything DOS limits allow (a host argument can be): written
    // whole from a buffer of its own; app_msg keeps the part that fits.
    std::string whole(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), format, again);
    out(whole.data(), static_cast<unsigned>(n));
  }
  va_end(again);
}

namespace {
bool is_yes(int c) { return c == 'Y' || c == 'y'; }
}  // namespace

bool app_is_stop_key(int key) { return key == 0x1B || key == 0x03; }

int app_ask_directory(const char *question) {
  app_write(question);
  int c = fs_read_key_echo();
  app_newline();
  if (app_is_stop_key(c)) {
    g_options.stopped = 1;
    return 0;
  }
  return is_yes(c) ? 1 : 0;
}

int app_ask_delete() {
  app_write("(y/n) ");
  int c = fs_read_key_echo();
  app_newline();
  return is_yes(c) ? 1 : 0;
}
