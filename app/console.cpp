// Console output and the two y/n question patterns. Everything goes to DOS
// handle 1 unbuffered, in the order it is written.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "dos/dos.h"

char app_msg[APP_MSG_SIZE];

void app_write(const char *text) {
  if (g_options.quiet) return;
  fs_write(1, text, static_cast<unsigned>(std::strlen(text)));
}

void app_print_line(const char *text) {
  app_write(text);
  app_newline();
}

void app_newline() { app_write("\r\n"); }

void app_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(app_msg, sizeof app_msg, format, args);
  va_end(args);
  if (n < 0) return;
  unsigned len = static_cast<unsigned>(n) < sizeof app_msg ? static_cast<unsigned>(n)
                                                           : static_cast<unsigned>(sizeof app_msg - 1);
  fs_write(1, app_msg, len);
}

namespace {
bool is_yes(int c) { return c == 'Y' || c == 'y'; }
}  // namespace

int app_ask_directory(const char *question) {
  app_write(question);
  int c = fs_read_key_echo();
  app_newline();
  if (c == 0x1B || c == 0x03) app_abort();
  return is_yes(c) ? 1 : 0;
}

int app_ask_delete() {
  app_write("(y/n) ");
  int c = fs_read_key_echo();
  app_newline();
  return is_yes(c) ? 1 : 0;
}
