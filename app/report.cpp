// The run report: the events of the DOS layer and the host's warnings as
// JSON lines, and the tallies at the end.
#include "app/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "dos/dos.h"

namespace {

// Turns events and warnings into JSON lines through one shared g_report. Opening sets the
// descriptor and registers two callbacks; each callback builds an object without its closing brace
// and passes it to emit, which closes it and queues it in pending. flush_report empties that
// queue, and finishing unregisters the callbacks, writes the tallies and resets the state. A
// negative fd means no report is open, and failed stops further output for the rest of the run.
struct Report {
  int fd = -1;
  bool own_fd = false;
  bool failed = false;
  std::map<std::string, long> tallies;
  long problems = 0;
  std::string pending;  // whole lines not yet written
};
// Lines go out in batches of about this size (one write each), and at once
// after a problem and at the end, so that a large run pays few writes.
constexpr size_t kReportBatch = 16384;
Report g_report;

void json_string(std::string &out, const char *text) {
  out += '"';
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Names from catalogs are outside bytes: anything but printable ASCII
      // is written as its byte value, so every line is valid JSON.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void key(std::string &out, const char *name) {
  // The comma is unconditional, so the object must already hold a member before the first call.
  out += ",\"";
  out += name;
  out += "\":";
}

void key_text(std::string &out, const char *name, const char *value) {
  // A null value leaves the member out, while an empty string is still written as "".
  if (value == nullptr) return;
  key(out, name);
  json_string(out, value);
}

void key_number(std::string &out, const char *name, int64_t value) {
  key(out, name);
  out += std::to_string(value);
}

// The DOS path of the current directory with its drive ("C:\DOCS").
std::string current_path() {
  char dir[128] = {};
  if (fs_get_dir_path(fs_get_drive(), dir) != 0) return std::string();
  return std::string(1, static_cast<char>('A' + fs_get_drive())) + ":" + dir;
}

void flush_report() {
  Report &r = g_report;
  if (r.fd < 0 || r.failed || r.pending.empty()) return;
  std::string text;
  // Emptying pending before writing matters because the warning below can re-enter this file
  // through on_warning.
  text.swap(r.pending);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(r.fd, text.data() + done, text.size() - done);
    // An interrupted write is retried from the same offset, and a short one advances done so that
    // the loop sends the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Set before the warning, so that the line on_warning builds for it is discarded by emit
      // instead of starting another flush.
      r.failed = true;
      fs_host_warn(FS_PROBLEM_UNSAFE, "cannot write the report: %s", std::strerror(n < 0 ? errno : EIO));
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void emit(const std::string &line, bool now = false) {
  Report &r = g_report;
  if (r.fd < 0 || r.failed) return;
  r.pending += line;
  r.pending += "}\n";
  if (now || r.pending.size() >= kReportBatch) flush_report();
}

void on_event(void *, const FsEvent &e) {
  // Counted before any output, so the tallies stay complete even after a write has failed.
  g_report.tallies[e.kind]++;
  std::string line = "{\"event\":";
  json_string(line, e.kind);
  key_text(line, "path", e.path ? e.path : current_path().c_str());
  key_text(line, "name", e.name);
  key_text(line, "mac_name", e.mac_name);
  key_text(line, "fork", e.other);
  if (e.id != 0) key_number(line, "id", e.id);
  key_text(line, "to", e.to);
  // This kind reuses the generic numbers: new_value carries the files and count the folders.
  if (std::strcmp(e.kind, "counts-stored") == 0) {
    key_number(line, "files", e.new_value);
    key_number(line, "folders", e.count);
  } else if (std::strcmp(e.kind, "entry-dropped") == 0) {
    key_text(line, "entry", e.field);
  } else if (e.field != nullptr) {
    key_text(line, "field", e.field);
    // A negative number marks a value as absent, so zero is still reported.
    if (e.old_value >= 0) key_number(line, "old", e.old_value);
    if (e.new_value >= 0) key_number(line, "new", e.new_value);
  }
  emit(line);
}

void on_warning(void *, int level, const char *text) {
  // Notes get a line but do not count as problems.
  g_report.problems += level >= FS_PROBLEM_REPORTED ? 1 : 0;
  std::string line = "{\"event\":\"problem\"";
  key_text(line, "level", level >= FS_PROBLEM_UNSAFE ? "unsafe" : level >= FS_PROBLEM_REPORTED ? "reported" : "note");
  key_text(line, "path", current_path().c_str());
  key_text(line, "message", text);
  // Flushing at once also sends the events queued earlier, which keeps the file in order.
  emit(line, true);
}

}  // namespace

int app_report_open(const char *file) {
  Report &r = g_report;
  if (std::strcmp(file, "-") == 0) {
    r.fd = STDERR_FILENO;
    r.own_fd = false;
  } else {
    r.fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (r.fd < 0) {
      std::fprintf(stderr, "dirmend: cannot open the report '%s': %s\n", file, std::strerror(errno));
      return 1;
    }
    r.own_fd = true;
  }
  // Registered only once the descriptor is valid, so a failed open leaves no observer behind.
  fs_set_event_observer(on_event, nullptr);
  fs_host_set_warn_observer(on_warning, nullptr);
  return 0;
}

void app_report_finish(int status) {
  Report &r = g_report;
  if (r.fd < 0) return;
  // Detached first, so a failure while writing the last line cannot call back into the report.
  fs_set_event_observer(nullptr, nullptr);
  fs_host_set_warn_observer(nullptr, nullptr);
  std::string line = "{\"event\":\"end\"";
  key_number(line, "status", status);
  line += ",\"dry_run\":";
  line += fs_dry_run() ? "true" : "false";
  key_number(line, "problems", r.problems);
  key(line, "tallies");
  line += "{";
  bool first = true;
  std::string summary;
  for (const auto &[kind, n] : r.tallies) {
    if (!first) line += ",";
    first = false;
    json_string(line, kind.c_str());
    line += ":" + std::to_string(n);
    summary += (summary.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
  }
  // Closes only the tallies object; emit adds the outer brace.
  line += "}";
  emit(line, true);
  if (::isatty(STDERR_FILENO)) {
    std::string text = "dirmend: " + std::string(fs_dry_run() ? "dry run, would have made: " : "done: ") +
                       (summary.empty() ? std::string("no changes") : summary) + "; " +
                       std::to_string(r.problems) + " problem" + (r.problems == 1 ? "" : "s") +
                       "; exit status " + std::to_string(status) + "\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
    }
  }
  if (r.own_fd) ::close(r.fd);
  // Back to fd -1 with zero counts, so a second call returns at once and a later open starts
  // afresh.
  r = Report{};
}
