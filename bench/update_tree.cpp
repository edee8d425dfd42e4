// Cost of updating a whole tree (dirmend /s /y) against the floor for the same
// work: listing and stat'ing every file of the tree and reading every catalog
// once (find with sizes, cat of every FORKDIR.DBE).
//
//   Tree200x100/*      200 directories of 100 files, each with its catalog
//     Floor            find + cat
//     Unchanged        nothing changed since the catalogs were made
//     TenthDeleted     a tenth of the files deleted before each run
//   Flat20000/*, Ten2000/*: one directory of 20,000 files against ten of
//     2,000 (nothing changed): the cost should grow about linearly.
//
// Trees are built once per program run under TMPDIR (or /tmp) through the
// catalog store itself and removed at exit. Runs of the program go through
// fork and exec, so every timing includes one process start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A share with `dirs` directories T\D000.. of `files` files each, every
// directory (and T) with its catalog, built through the catalog store.
class Tree {
 public:
  Tree(int dirs, int files) : dirs_(dirs), files_(files) {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dirmend-bench-XXXXXX";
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

  // A working copy of the pristine share (replacing an earlier one).
  std::string copy(const std::string &name) const {
    std::string to = root_ + "/" + name;
    std::error_code ec;
    fsys::remove_all(to, ec);
    run({"/bin/cp", "-a", pristine_, to});
    return to;
  }
  // Deletes every tenth file of every directory of a copy.
  void delete_tenth(const std::string &share) const {
    for (int d = 0; d < dirs_; ++d)
      for (int f = 0; f < files_; f += 10) fsys::remove(share + "/T/" + dir_name(d) + "/" + file_name(f));
  }

  std::string dir_name(int d) const {
    char b[16];
    std::snprintf(b, sizeof b, "D%03d", d);
    return b;
  }
  static std::string file_name(int f) {
    char b[16];
    std::snprintf(b, sizeof b, "F%05d.TXT", f);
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

Tree &tree(int dirs, int files) {
  static std::map<std::pair<int, int>, std::unique_ptr<Tree>> trees;  // removed at exit
  auto &t = trees[{dirs, files}];
  if (!t) t = std::make_unique<Tree>(dirs, files);
  return *t;
}

std::vector<std::string> dirmend(const std::string &share) {
  return {DIRMEND_BINARY, "--drive", "C=" + share, "--", "/s", "/y", "C:\\T"};
}

std::vector<std::string> floor_command(const std::string &share) {
  return {"/bin/sh", "-c",
          "find \"$1/T\" -printf '%s %p\\n' >/dev/null && find \"$1/T\" -name FORKDIR.DBE -exec cat {} + >/dev/null",
          "floor", share};
}

void Floor(benchmark::State &state, int dirs, int files) {
  Tree &t = tree(dirs, files);
  if (!t.ok()) return state.SkipWithError("tree not built");
  std::string share = t.copy("floor");
  for (auto _ : state) {
    if (run(floor_command(share)) != 0) return state.SkipWithError("floor command failed");
  }
  state.counters["files"] = dirs * files;
}

void Unchanged(benchmark::State &state, int dirs, int files) {
  Tree &t = tree(dirs, files);
  if (!t.ok()) return state.SkipWithError("tree not built");
  std::string share = t.copy("unchanged");
  if (run(dirmend(share)) != 0) return state.SkipWithError("dirmend failed");  // settles the share
  for (auto _ : state) {
    if (run(dirmend(share)) != 0) return state.SkipWithError("dirmend failed");
  }
  state.counters["files"] = dirs * files;
}

void TenthDeleted(benchmark::State &state, int dirs, int files) {
  Tree &t = tree(dirs, files);
  if (!t.ok()) return state.SkipWithError("tree not built");
  for (auto _ : state) {
    state.PauseTiming();
    std::string share = t.copy("deleted");
    t.delete_tenth(share);
    state.ResumeTiming();
    if (run(dirmend(share)) != 0) return state.SkipWithError("dirmend failed");
  }
  state.counters["files"] = dirs * files;
}

BENCHMARK_CAPTURE(Floor, Tree200x100, 200, 100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(Unchanged, Tree200x100, 200, 100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(TenthDeleted, Tree200x100, 200, 100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Floor, Flat20000, 1, 20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(Unchanged, Flat20000, 1, 20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(Floor, Ten2000, 10, 2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(Unchanged, Ten2000, 10, 2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
