// A run ended at every changing step in turn, then run again: after a crash
// (the process killed, or a power cut that forgets every write not yet
// flushed) and after a step that fails with EIO or ENOSPC, every catalog and
// the drive table pass the structure check (before and after the rerun), the
// rerun exits 0, and every file and every file record (lengths, forks, long
// names), every header's and folder record's counts, every directory
// identifier and the drive table are the ones an uninterrupted run leaves.
// A failed step ends the run with exit status 3 and one line on standard
// error.
//
// The share: DOCS with catalogs in DOCS, LETTERS (a vanished file whose
// resource fork goes too), ART (a file that grew), an XDIR directory P (no
// catalog yet: its status file is converted) and a directory OLD removed
// behind the catalogs' back (its record and its drive-table entry are
// obsolete). Two runs are ended at every step: "/s /y C:\DOCS" and the table
// cleanup "/h /y C:\".
//
// Environment: DIRMEND_CRASH_LOOP_LARGE=1 adds directories with many files
// (a tenth of them deleted); DIRMEND_CRASH_LOOP_STRIDE=K tries every K-th
// step only (the sanitizer build uses 3 unless told otherwise);
// DIRMEND_CRASH_LOOP_SEEDS=N sets the random power-cut subsets per step (1,
// besides the one that forgets everything); DIRMEND_CRASH_LOOP_STRICT=0 looks
// only at the files and file records and lets a failed step end with 0 and
// nothing said (to tell those apart from the rest when something fails);
// DIRMEND_CRASH_LOOP_LOG=FILE appends every failing step with its reason;
// DIRMEND_CRASH_LOOP_KEEP=DIR keeps a copy of the share as DIR.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "support/app_run.h"
#include "xdir/xdir_test_util.h"

namespace {

long env_long(const char *name, long fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

bool large() { return env_long("DIRMEND_CRASH_LOOP_LARGE", 0) != 0; }

long stride() {
#if defined(__SANITIZE_ADDRESS__)
  const long fallback = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const long fallback = 3;
#else
  const long fallback = 1;
#endif
#else
  const long fallback = 1;
#endif
  long s = env_long("DIRMEND_CRASH_LOOP_STRIDE", fallback);
  return s < 1 ? 1 : s;
}

// Sets environment variables for the runs made while it lives.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char *, std::string>> vars) {
    for (const auto &[name, value] : vars) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~Env() {
    for (const char *n : names_) ::unsetenv(n);
  }

 private:
  std::vector<const char *> names_;
};

AppRunResult tool(const std::string &root, std::vector<std::string> args) {
  args.insert(args.begin(), root);
  AppRunOptions o;
  o.binary = MKCATALOG_BINARY;
  return app_run_program(MKCATALOG_BINARY, args, o);
}

// The share, built once per test program.
class CrashShare {
 public:
  CrashShare() {
    // On a memory file system when there is one: the crashes are the seam's,
    // so the disk's own flushes would only cost time.
    const char *saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
      ::setenv("TMPDIR", "/dev/shm", 1);
    tmp_ = std::make_unique<AppTempDir>();
    if (saved) {
      ::setenv("TMPDIR", keep.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    pristine_ = tmp_->sub("pristine");
    build();
  }
  const std::string &pristine() const { return pristine_; }
  const std::vector<std::string> &dirs() const { return dirs_; }
  std::string sub(const std::string &name) const { return tmp_->sub(name); }
  bool ok() const { return ok_; }

 private:
  void file(const std::string &rel, const std::string &bytes) { ok_ = ok_ && app_write_file(pristine_ + "/" + rel, bytes); }
  void catalog(const std::string &dos_dir, std::vector<std::string> entries) {
    entries.insert(entries.begin(), {"add", dos_dir});
    AppRunResult r = tool(pristine_, entries);
    ok_ = ok_ && r.status == 0;
    if (r.status != 0) ADD_FAILURE() << "mkcatalog add " << dos_dir << ": " << r.out << r.err;
  }

  void build() {
    file("DOCS/README.TXT", "hello");
    file("DOCS/NOTES.TXT", "notes");
    file("DOCS/R-NOTES", "resources");
    file("DOCS/LETTERS/MOM.TXT", "dear mom");
    file("DOCS/LETTERS/DAD.TXT", "dear dad");
    file("DOCS/LETTERS/R-DAD", "icon");
    file("DOCS/LETTERS/AUNT.TXT", "dear aunt");
    file("DOCS/ART/LOGO.PIC", "pixels");
    file("DOCS/ART/R-LOGO", "res");
    file("DOCS/ART/SKETCH.PIC", "draft");
    file("DOCS/OLD/ARCH.TXT", "old");
    file("DOCS/P/F.TXT", "12345");
    file("DOCS/P/G.TXT", "1");
    file("DOCS/P/R-F", "fork of f");
    catalog("\\DOCS\\LETTERS", {"MOM.TXT||Letter to Mom", "DAD.TXT|R-DAD|Letter to Dad", "AUNT.TXT||Aunt"});
    catalog("\\DOCS\\ART", {"LOGO.PIC|R-LOGO|Company Logo", "SKETCH.PIC||Sketch"});
    catalog("\\DOCS\\OLD", {"ARCH.TXT||Archive"});
    std::vector<std::string> top{"README.TXT||Read Me First", "NOTES.TXT|R-NOTES|Notes", "LETTERS", "ART", "OLD"};
    dirs_ = {"\\DOCS", "\\DOCS\\LETTERS", "\\DOCS\\ART", "\\DOCS\\P"};
    if (large()) {
      for (int d = 0; d < 6; ++d) {
        char dir[16];
        std::snprintf(dir, sizeof dir, "BIG%d", d);
        std::vector<std::string> entries;
        for (int f = 0; f < 60; ++f) {
          char name[16];
          std::snprintf(name, sizeof name, "F%03d.TXT", f);
          file(std::string("DOCS/") + dir + "/" + name, "file " + std::to_string(f));
          entries.push_back(std::string(name) + "||Long name of " + name);
        }
        catalog(std::string("\\DOCS\\") + dir, entries);
        for (int f = 0; f < 60; f += 10) {
          char name[16];
          std::snprintf(name, sizeof name, "F%03d.TXT", f);
          std::remove((pristine_ + "/DOCS/" + dir + "/" + name).c_str());
        }
        top.push_back(dir);
        dirs_.push_back(std::string("\\DOCS\\") + dir);
      }
    }
    catalog("\\DOCS", top);
    xdt::XdirImage img;
    img.put(1, 0, {.dos_name = "F.TXT", .lname = "Long XDIR name", .data_length = 5, .rsrc_length = 9});
    img.put(1, 1, {.dos_name = "G.TXT", .lname = "Gee", .finder = "APPLMAC1", .data_length = 1});
    file("DOCS/P/XDIRSTAT.QRN", img.bytes());
    // Changed behind the catalogs' back.
    std::remove((pristine_ + "/DOCS/LETTERS/DAD.TXT").c_str());
    file("DOCS/ART/LOGO.PIC", "pixels and more");
    std::error_code ec;
    std::filesystem::remove_all(pristine_ + "/DOCS/OLD", ec);
  }

  std::unique_ptr<AppTempDir> tmp_;
  std::string pristine_;
  std::vector<std::string> dirs_;
  bool ok_ = true;
};

CrashShare &share() {
  static CrashShare s;
  static bool kept = [] {
    // A copy of the share to try single steps on by hand.
    if (const char *keep = std::getenv("DIRMEND_CRASH_LOOP_KEEP"); keep && *keep)
      app_run_program("/bin/cp", {"-a", s.pristine(), keep}, {});
    return true;
  }();
  (void)kept;
  return s;
}

// What a run must end with: the files (catalogs aside), every catalog's
// records and the drive table as mkcatalog lists them.
struct EndState {
  std::map<std::string, std::string> files;
  std::string records;  // the file records of every catalog: names, lengths, forks, long names
  std::string counts;   // the catalogs' headers and folder records (identifiers, counts)
  std::string table;
};

// Strict (the default): the counts, identifiers and the drive table must
// come out as an uninterrupted run leaves them, and every failed step must be
// reported.
bool strict() { return env_long("DIRMEND_CRASH_LOOP_STRICT", 1) != 0; }

// The share's directories that have a catalog under root.
std::vector<std::string> catalogs(const std::string &root) {
  std::vector<std::string> out;
  for (const std::string &d : share().dirs()) {
    std::string host = root;
    for (char c : d) host += c == '\\' ? '/' : c;
    if (app_path_exists(host + "/FORKDIR.DBE")) out.push_back(d);
  }
  return out;
}

EndState end_state(const std::string &root) {
  EndState s;
  // A directory's size says nothing here (on a memory file system it counts entries).
  for (auto [path, v] : e2e::files_only(root)) {
    if (S_ISDIR(std::stoul(v))) v = v.substr(0, v.find(' '));
    s.files[path] = v;
  }
  std::vector<std::string> a{"dump"};
  for (const std::string &d : catalogs(root)) a.push_back(d);
  AppRunResult d = tool(root, a);
  std::istringstream in(d.out + d.err);
  for (std::string line; std::getline(in, line);) {
    const bool file_record = line.starts_with("  ") && line.find(" file ") != std::string::npos;
    (file_record ? s.records : s.counts) += line + "\n";
  }
  AppRunResult t = tool(root, {"table"});
  s.table = t.out + t.err;
  return s;
}

// The lines only one of two listings has, marked - (wanted) and + (found).
std::string line_difference(const std::string &want, const std::string &got) {
  auto lines = [](const std::string &text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  std::multiset<std::string> w = lines(want), g = lines(got);
  std::string out;
  for (const std::string &l : w)
    if (w.count(l) > g.count(l)) out += "\n- " + l;
  for (const std::string &l : g)
    if (g.count(l) > w.count(l)) out += "\n+ " + l;
  return out;
}

// The first difference between two end states, in a few words.
std::string difference(const EndState &want, const EndState &got) {
  for (const auto &[path, v] : want.files) {
    auto it = got.files.find(path);
    if (it == got.files.end()) return "missing " + path;
    if (it->second != v) return "changed " + path;
  }
  for (const auto &[path, v] : got.files)
    if (!want.files.count(path)) return "extra " + path;
  if (want.records != got.records) return "records differ:" + line_difference(want.records, got.records);
  if (!strict()) return "";
  if (want.counts != got.counts) return "counts differ:" + line_difference(want.counts, got.counts);
  if (want.table != got.table) return "table differs:" + line_difference(want.table, got.table);
  return "";
}

void copy_tree(const std::string &from, const std::string &to) {
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  AppRunResult r = app_run_program("/bin/cp", {"-a", from, to}, {});
  ASSERT_EQ(r.status, 0) << r.err;
}

AppRunResult dirmend(const std::string &root, const std::vector<std::string> &dos_args) {
  std::vector<std::string> a{"--drive", "C=" + root, "--"};
  a.insert(a.end(), dos_args.begin(), dos_args.end());
  AppRunOptions o;
  o.cwd = root;
  o.dry_twin = false;  // a crashing run has no dry twin
  return app_run(a, o);
}

// The number of changing steps of an uninterrupted run, what each is
// ("KIND HOST-PATH" from the share's root, "?" for a side file's path; a
// failing point is named with it), and its end state.
struct Reference {
  long steps = 0;
  std::map<long, std::string> step;
  EndState state;
};

Reference reference(const std::vector<std::string> &args) {
  Reference ref;
  const std::string root = share().sub("reference");
  copy_tree(share().pristine(), root);
  const std::string report = share().sub("steps.txt");
  const std::string trace = share().sub("trace.txt");
  std::remove(trace.c_str());
  {
    Env env{{"DIRMEND_SEAM_REPORT", report}, {"DIRMEND_SEAM_TRACE", trace}};
    AppRunResult r = dirmend(root, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  std::string text = app_read_file(report).value_or("");
  std::sscanf(text.c_str(), "steps %ld", &ref.steps);
  std::istringstream lines(app_read_file(trace).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string what = line.substr(space + 1);
    if (const size_t at = what.find(root); at != std::string::npos) what.erase(at, root.size());
    ref.step[std::strtol(line.c_str(), nullptr, 10)] = what;
  }
  ref.state = end_state(root);
  return ref;
}

const std::vector<std::string> kUpdate = {"/s", "/y", "C:\\DOCS"};
const std::vector<std::string> kCleanup = {"/h", "/y", "C:\\"};

// Checks a share after an interrupted or failed run: the structure check,
// a rerun that exits 0, the end state. Returns "" or what is wrong.
std::string check_after(const std::string &root, const std::vector<std::string> &args, const Reference &ref) {
  std::vector<std::string> a{"check"};
  for (const std::string &d : catalogs(root)) a.push_back(d);
  AppRunResult c = tool(root, a);
  if (c.status != 0 || !c.out.empty()) return "structure check after the crash: " + c.out + c.err;
  AppRunResult again = dirmend(root, args);
  if (again.status != 0) return "rerun exit " + std::to_string(again.status) + ": " + again.err;
  a.resize(1);
  for (const std::string &d : catalogs(root)) a.push_back(d);
  c = tool(root, a);
  if (c.status != 0 || !c.out.empty()) return "structure check after the rerun: " + c.out + c.err;
  return difference(ref.state, end_state(root));
}

// Collects failing steps; the test fails with the first few of them.
class Failures {
 public:
  explicit Failures(std::string what) : what_(std::move(what)) {}
  void add(const std::string &point, const std::string &reason) {
    ++count_;
    if (shown_.size() < 6) shown_ += point + ": " + reason + "\n";
    if (const char *log = std::getenv("DIRMEND_CRASH_LOOP_LOG"); log && *log) {
      std::string line = reason;
      for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) line.replace(at, 1, " | ");
      std::ofstream(log, std::ios::app) << what_ << " " << point << ": " << line << "\n";
    }
  }
  void expect_none(long tried) const {
    EXPECT_EQ(count_, 0) << count_ << " of " << tried << " " << what_ << " failed; the first:\n" << shown_;
  }

 private:
  std::string what_;
  std::string shown_;
  long count_ = 0;
};

struct Loop {
  const char *name;
  std::vector<std::string> args;
};
const Loop kLoops[] = {{"update", kUpdate}, {"cleanup", kCleanup}};

// Ends or fails both runs at every step (every stride-th), tries_per_step
// times: try_step makes the k-th such run at step n on a fresh copy of the
// share at root and returns "" when all is well, else what is wrong; the
// test fails with the first few of those.
using TryStep =
    std::function<std::string(const Loop &, const Reference &, const std::string &root, long n, int k)>;
void every_step(const std::string &what, int tries_per_step, const TryStep &try_step) {
  ASSERT_TRUE(share().ok());
  for (const Loop &loop : kLoops) {
    SCOPED_TRACE(loop.name);
    const Reference ref = reference(loop.args);
    ASSERT_GT(ref.steps, 0);
    const std::string root = share().sub("work-" + what);
    Failures failures(std::string(loop.name) + " " + what);
    long tried = 0;
    for (long n = 1; n <= ref.steps; n += stride()) {
      for (int k = 0; k < tries_per_step; ++k) {
        copy_tree(share().pristine(), root);
        ++tried;
        const auto step = ref.step.find(n);
        const std::string point = "step " + std::to_string(n) + " " + what + (k ? " subset " + std::to_string(k) : "") +
                                  (step != ref.step.end() ? " (" + step->second + ")" : "");
        std::string wrong = try_step(loop, ref, root, n, k);
        if (!wrong.empty()) failures.add(point, wrong);
      }
    }
    failures.expect_none(tried);
  }
}

// The run ended right after step n in crash mode; a power cut forgets all
// that was not durable at k 0, a random part of it (its seed from n and k)
// after.
TryStep crash_in(const std::string &mode) {
  return [mode](const Loop &loop, const Reference &ref, const std::string &root, long n, int k) -> std::string {
    {
      Env env{{"DIRMEND_CRASH_AFTER", std::to_string(n)},
              {"DIRMEND_CRASH_MODE", k ? mode + ":" + std::to_string(n * 1000 + k) : mode}};
      AppRunResult r = dirmend(root, loop.args);
      if (r.signal != SIGKILL) return "the run did not end at the step (status " + std::to_string(r.status) + ")";
    }
    return check_after(root, loop.args, ref);
  };
}

// Step n failing with error: reported as one line on standard error and
// exit status 3 (without strict, a run that ends with 0 and says nothing
// passes too), then the share as after a crash.
TryStep fail_with(const std::string &error) {
  return [error](const Loop &loop, const Reference &ref, const std::string &root, long n, int) -> std::string {
    AppRunResult r;
    {
      Env env{{"DIRMEND_FAIL_CHANGE", std::to_string(n) + ":" + error}};
      r = dirmend(root, loop.args);
    }
    const bool one_line = r.err.starts_with("dirmend: ") && r.err.find('\n') == r.err.size() - 1;
    const bool reported = r.status == 3 && one_line;
    if (!reported && (strict() || r.status != 0 || !r.err.empty()))
      return "status " + std::to_string(r.status) + ", standard error: " + r.err;
    return check_after(root, loop.args, ref);
  };
}

TEST(CrashLoop, KilledAtEveryStep) { every_step("kill", 1, crash_in("kill")); }

TEST(CrashLoop, PowerCutAtEveryStep) {
  every_step("powercut", 1 + static_cast<int>(env_long("DIRMEND_CRASH_LOOP_SEEDS", 1)), crash_in("powercut"));
}

TEST(CrashLoop, EveryStepFailingWithEio) { every_step("EIO", 1, fail_with("EIO")); }

TEST(CrashLoop, EveryStepFailingWithEnospc) { every_step("ENOSPC", 1, fail_with("ENOSPC")); }

}  // namespace
