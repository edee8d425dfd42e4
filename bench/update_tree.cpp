// Cost of updating a whole tree (dirmend /s /y) against the floor for the same
// work: listing and stat'ing every file of the tree and reading every catalog
// once (find with sizes, cat of every FORKDIR.DBE). Every benchmark measures
// the floor on the same share in the same run and reports its ratio to it.
//
//   Trees: 200 directories x 100 files, 1 x 20,000, 10 x 2,000, 1,000 x 20;
//   each directory (and the top one, T) with its catalog.
//   Unchanged/<tree>/<place>      nothing changed since the catalogs were made
//   Deleted<pct>/<tree>/<place>   10 or 50 per cent of the files deleted
//                                 before each run
//   <place>: disk (TMPDIR, else /var/tmp) or tmpfs (/dev/shm).
//   HostOptions/Tree200x100/<place>: the Deleted10 update plain, with
//                                 --report FILE, and with --dry-run
// Counters: ratio (run / floor), floor_ms, us_per_file, us_per_deleted
// ((run - floor) / deleted files), flushes_per_catalog (Deleted only: the
// flushes of a run, through DIRMEND_SEAM_REPORT, per catalog), peak_rss_mb (the largest resident size
// the runs report; a spawned child may count the pages it shared with this
// process, so take /usr/bin/time -v of one run for a figure).
//
// DIRMEND_BENCH_BINARY runs another build of the program on the same trees
// (for before-and-after figures); DIRMEND_BENCH_BASELINE=PATH also runs a
// second build in every iteration of the Unchanged cases, in turn with the
// first (the order alternating), and adds baseline_ratio (its run / the same
// floor) and baseline_ms. DIRMEND_BENCH_MILLION=1 adds the growth
// case (1,000,000 files in 10,000 directories, on the tmpfs) and
// DIRMEND_BENCH_FLAT50000=1 one directory of 50,000 files (peak memory);
// both take minutes to build.
//
// Trees are built once per program run through the catalog store itself and
// removed at exit. Runs of the program go through fork and exec, so every
// timing includes one process start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/catalog.h"
#include "dos/dos.h"
#include "xdir/xdir.h"

extern char **environ;

namespace {

namespace fsys = std::filesystem;
constexpr int kDriveC = 2;

long g_child_peak_kb = 0;  // largest resident size of a child so far

int run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) < 0) return -1;
  if (usage.ru_maxrss > g_child_peak_kb) g_child_peak_kb = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds a run of args takes; negative when it fails.
double timed(const std::vector<std::string> &args) {
  auto t0 = std::chrono::steady_clock::now();
  int r = run(args);
  auto t1 = std::chrono::steady_clock::now();
  return r == 0 ? std::chrono::duration<double>(t1 - t0).count() : -1.0;
}

std::string place_dir(bool tmpfs) {
  if (tmpfs) return "/dev/shm";
  const char *base = std::getenv("TMPDIR");
  return base && *base ? base : "/var/tmp";
}

// A share with `dirs` directories T\D000.. of `files` files each, every
// directory (and T) with its catalog, built through the catalog store.
class Tree {
 public:
  Tree(int dirs, int files, bool tmpfs) : dirs_(dirs), files_(files) {
    std::string tmpl = place_dir(tmpfs) + "/dirmend-bench-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return;
    root_ = name.data();
    pristine_ = root_ + "/pristine";
    build(pristine_);
  }
  ~Tree() {
    std::error_code ec;
    if (!root_.empty()) fsys::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  const std::string &pristine() const { return pristine_; }

  // A file name in the tree's temporary directory.
  std::string scratch(const std::string &name) const { return root_ + "/" + name; }
  // A working copy of the pristine share (replacing an earlier one).
  std::string copy(const std::string &name) const {
    std::string to = root_ + "/" + name;
    std::error_code ec;
    fsys::remove_all(to, ec);
    run({"/bin/cp", "-a", pristine_, to});
    return to;
  }
  // Deletes pct per cent of the files of every directory of a copy, spread
  // over the directory; returns how many.
  long delete_share(const std::string &share, int pct) const {
    long n = 0;
    for (int d = 0; d < dirs_; ++d)
      for (int f = 0; f < files_; ++f)
        if (f * pct / 100 != (f + 1) * pct / 100) {
          fsys::remove(share + "/T/" + dir_name(d) + "/" + file_name(f));
          ++n;
        }
    return n;
  }
  long files() const { return static_cast<long>(dirs_) * files_; }

  std::string dir_name(int d) const {
    char b[16];
    std::snprintf(b, sizeof b, "D%04d", d);
    return b;
  }
  static std::string file_name(int f) {
    char b[16];
    std::snprintf(b, sizeof b, "F%06d.TXT", f);
    return b;
  }

 private:
  void build(const std::string &share) {
    for (int d = 0; d < dirs_; ++d) {
      std::string dir = share + "/T/" + dir_name(d);
      fsys::create_directories(dir);
      for (int f = 0; f < files_; ++f) std::ofstream(dir + "/" + file_name(f)) << "file " << f;
    }
    fs_reset();
    if (fs_map_drive(kDriveC, share.c_str()) != 0 || fs_start_at(kDriveC, "\\") != 0) return;
    fs_set_drive(kDriveC);
    fs_current_drive = kDriveC;
    cat_init();
    if (ddt_open(kDriveC) != 0) return;
    bool good = true;
    for (int d = 0; d < dirs_ && good; ++d) good = add_entries("\\T\\" + dir_name(d));
    good = good && add_entries("\\T");
    ddt_close();
    fs_reset();
    ok_ = good;
  }

  // Catalog of dir with an entry for every file and subdirectory in it.
  static bool add_entries(const std::string &dir) {
    if (fs_chdir(dir.c_str()) != 0 || cat_open(dir.c_str()) != 0) return false;
    std::vector<FindRecord> found;
    FindRecord f{};
    FindRecord *saved = fs_get_dta_far();
    fs_set_dta(&f);
    for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&f)) {
      if (f.name[0] != '.' && std::strncmp(f.name, "FORKDIR.", 8) != 0) found.push_back(f);
    }
    fs_set_dta_far(saved);
    bool good = true;
    for (FindRecord &e : found) {
      CatalogRecord entry{};
      entry.field_mask = 0x06FF;
      entry.kind = static_cast<uint8_t>(xd_kind_from_dos(e.attr));
      entry.attributes = static_cast<uint8_t>(xd_attributes_from_dos(e.attr));
      entry.create_date = entry.modify_date = xd_mac_time_from_dos(e.date, e.time);
      std::memcpy(entry.finder_info, "TEXTQRNC", 8);
      entry.data_length = e.size;
      good = good && cat_add_entry(&entry, e.name, nullptr, nullptr) == 0;
    }
    cat_close();
    fs_chdir("\\");
    return good;
  }

  int dirs_, files_;
  std::string root_, pristine_;
  bool ok_ = false;
};

Tree &tree(int dirs, int files, bool tmpfs) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Tree>> trees;  // removed at exit
  auto &t = trees[{dirs, files, tmpfs}];
  if (!t) t = std::make_unique<Tree>(dirs, files, tmpfs);
  return *t;
}

std::string binary() {
  const char *b = std::getenv("DIRMEND_BENCH_BINARY");
  return b && *b ? b : DIRMEND_BINARY;
}

std::string baseline() {
  const char *b = std::getenv("DIRMEND_BENCH_BASELINE");
  return b && *b ? b : "";
}

std::vector<std::string> dirmend(const std::string &share, const std::string &program = binary()) {
  return {program, "--drive", "C=" + share, "--", "/s", "/y", "C:\\T"};
}

std::vector<std::string> floor_command(const std::string &share) {
  return {"/bin/sh", "-c",
          "find \"$1/T\" -printf '%s %p\\n' >/dev/null && find \"$1/T\" -name FORKDIR.DBE -exec cat {} + >/dev/null",
          "floor", share};
}

void report(benchmark::State &state, const Tree &t, double run_s, double floor_s, long deleted, long runs) {
  state.counters["ratio"] = floor_s > 0 ? run_s / floor_s : 0;
  state.counters["floor_ms"] = 1e3 * floor_s / static_cast<double>(runs);
  state.counters["us_per_file"] = 1e6 * run_s / static_cast<double>(runs) / static_cast<double>(t.files());
  if (deleted > 0) state.counters["us_per_deleted"] = 1e6 * (run_s - floor_s) / static_cast<double>(deleted);
  state.counters["peak_rss_mb"] = static_cast<double>(g_child_peak_kb) / 1024.0;
  state.counters["files"] = static_cast<double>(t.files());
}

// Nothing changed since the last run; the floor is measured before each run.
void Unchanged(benchmark::State &state, int dirs, int files, bool tmpfs) {
  Tree &t = tree(dirs, files, tmpfs);
  if (!t.ok()) return state.SkipWithError("tree not built");
  std::string share = t.copy("unchanged");
  if (run(dirmend(share)) != 0) return state.SkipWithError("dirmend failed");  // settles the share
  const std::string other = baseline();
  if (!other.empty() && run(dirmend(share, other)) != 0) return state.SkipWithError("the baseline failed");
  g_child_peak_kb = 0;
  double run_s = 0, floor_s = 0, other_s = 0;
  long runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    double fl = timed(floor_command(share));
    double o = 0;
    const bool other_first = !other.empty() && runs % 2 == 1;
    if (other_first) o = timed(dirmend(share, other));
    state.ResumeTiming();
    double r = timed(dirmend(share));
    state.PauseTiming();
    if (!other.empty() && !other_first) o = timed(dirmend(share, other));
    state.ResumeTiming();
    if (fl < 0 || r < 0 || o < 0) return state.SkipWithError("a run failed");
    floor_s += fl;
    run_s += r;
    other_s += o;
    ++runs;
  }
  report(state, t, run_s, floor_s, 0, runs);
  if (!other.empty()) {
    state.counters["baseline_ratio"] = floor_s > 0 ? other_s / floor_s : 0;
    state.counters["baseline_ms"] = 1e3 * other_s / static_cast<double>(runs);
  }
}

// Flushes (commits that reach the disk, directory flushes included) of the
// last run as the DOS layer's seam counts them; -1 when the run wrote no count.
long flushes(const std::string &counts) {
  std::ifstream in(counts);
  std::string word;
  long n = 0;
  while (in >> word >> n)
    if (word == "commit") return n;
  return -1;
}

// pct per cent of the files deleted from a fresh copy before each run.
void Deleted(benchmark::State &state, int dirs, int files, bool tmpfs, int pct) {
  Tree &t = tree(dirs, files, tmpfs);
  if (!t.ok()) return state.SkipWithError("tree not built");
  g_child_peak_kb = 0;
  double run_s = 0, floor_s = 0;
  long runs = 0, deleted = 0, flushed = 0;
  const std::string counts = t.scratch("steps.txt");
  ::setenv("DIRMEND_SEAM_REPORT", counts.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string share = t.copy("deleted");
    deleted += t.delete_share(share, pct);
    // The share at rest, as a real one is when it is mended: the copy's and
    // the deletions' own writes reach the disk before the run, so that the
    // run's flushes are charged with the run's writes only.
    ::sync();
    double fl = timed(floor_command(share));
    state.ResumeTiming();
    double r = timed(dirmend(share));
    if (fl < 0 || r < 0) return state.SkipWithError("a run failed");
    floor_s += fl;
    run_s += r;
    ++runs;
    long f = flushes(counts);
    flushed = f < 0 || flushed < 0 ? -1 : flushed + f;
  }
  ::unsetenv("DIRMEND_SEAM_REPORT");
  report(state, t, run_s, floor_s, deleted, runs);
  // Every directory's catalog changes, and the top one's.
  if (flushed >= 0 && runs > 0)
    state.counters["flushes_per_catalog"] = static_cast<double>(flushed) / static_cast<double>(runs) / (dirs + 1);
}

// What --report and --dry-run add to the tree update with a tenth of the
// files deleted: each iteration runs the plain update, the update with a
// report and the dry run, each on a fresh copy, in turn (the order rotating
// from one iteration to the next), so that the three see the same machine. Counters: plain_ms, report_ms, dry_run_ms and the
// extra per cent of the last two over the plain run.
void HostOptions(benchmark::State &state, int dirs, int files, bool tmpfs) {
  Tree &t = tree(dirs, files, tmpfs);
  if (!t.ok()) return state.SkipWithError("tree not built");
  const std::string report_file = t.pristine() + "/../report.json";
  double plain_s = 0, report_s = 0, dry_s = 0;
  long runs = 0;
  for (auto _ : state) {
    double r[3];
    for (int j = 0; j < 3; ++j) {
      const int k = static_cast<int>((runs + j) % 3);
      state.PauseTiming();
      std::string share = t.copy("options");
      t.delete_share(share, 10);
      std::vector<std::string> args = dirmend(share);
      if (k == 1) args.insert(args.begin() + 1, {"--report", report_file});
      if (k == 2) args.insert(args.begin() + 1, "--dry-run");
      state.ResumeTiming();
      r[k] = timed(args);
      if (r[k] < 0) return state.SkipWithError("a run failed");
    }
    plain_s += r[0];
    report_s += r[1];
    dry_s += r[2];
    ++runs;
  }
  double n = static_cast<double>(runs);
  state.counters["plain_ms"] = 1e3 * plain_s / n;
  state.counters["report_ms"] = 1e3 * report_s / n;
  state.counters["dry_run_ms"] = 1e3 * dry_s / n;
  state.counters["report_extra_pct"] = plain_s > 0 ? 100.0 * (report_s - plain_s) / plain_s : 0;
  state.counters["dry_run_extra_pct"] = plain_s > 0 ? 100.0 * (dry_s - plain_s) / plain_s : 0;
}

struct Shape {
  const char *name;
  int dirs, files;
};
constexpr Shape kShapes[] = {{"Tree200x100", 200, 100}, {"Flat1x20000", 1, 20000}, {"Ten10x2000", 10, 2000},
                             {"Many1000x20", 1000, 20}};

bool env_on(const char *name) {
  const char *v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

void register_shape(const Shape &s, bool tmpfs, bool deletions) {
  std::string tail = std::string(s.name) + (tmpfs ? "/tmpfs" : "/disk");
  benchmark::RegisterBenchmark(("Unchanged/" + tail).c_str(), Unchanged, s.dirs, s.files, tmpfs)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  if (!deletions) return;
  for (int pct : {10, 50})
    benchmark::RegisterBenchmark(("Deleted" + std::to_string(pct) + "/" + tail).c_str(), Deleted, s.dirs, s.files,
                                 tmpfs, pct)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (bool tmpfs : {true, false})
    for (const Shape &s : kShapes) register_shape(s, tmpfs, true);
  for (bool tmpfs : {true, false})
    benchmark::RegisterBenchmark(tmpfs ? "HostOptions/Tree200x100/tmpfs" : "HostOptions/Tree200x100/disk",
                                 HostOptions, 200, 100, tmpfs)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(9);
  if (env_on("DIRMEND_BENCH_FLAT50000")) register_shape({"Flat1x50000", 1, 50000}, true, false);
  if (env_on("DIRMEND_BENCH_MILLION")) register_shape({"Million10000x100", 10000, 100}, true, true);
  return true;
}();

}  // namespace
