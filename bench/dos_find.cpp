// Cost of a literal-name directory search against the size of the
// directory: it should stay about the same from 1,000 to 50,000 files.
// Two shares: host names in upper case (found by a direct probe) and in
// lower case (found through the per-directory name index).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dos/dos.h"

namespace {

int remove_entry(const char *path, const struct stat *, int flag, struct FTW *) {
  if (flag == FTW_DP || flag == FTW_D)
    ::rmdir(path);
  else
    ::unlink(path);
  return 0;
}

struct Shares {
  std::map<std::pair<int, bool>, std::string> dirs;
  std::string root;
  Shares() {
    char tmpl[] = "/tmp/dirmend-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root = tmpl;
  }
  ~Shares() {
    if (!root.empty()) ::nftw(root.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
  }
  // A directory of n files named F0000000.TXT upwards, in the chosen case.
  const std::string &dir(int n, bool lower) {
    auto key = std::make_pair(n, lower);
    auto it = dirs.find(key);
    if (it != dirs.end()) return it->second;
    std::string d = root + "/" + std::to_string(n) + (lower ? "l" : "u");
    ::mkdir(d.c_str(), 0777);
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, lower ? "/f%07d.txt" : "/F%07d.TXT", i);
      int fd = ::open((d + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    ::usleep(150 * 1000);  // let the directory's times age past the racy window
    return dirs.emplace(key, d).first->second;
  }
};

Shares &shares() {
  static Shares s;
  return s;
}

void literal_find(benchmark::State &state, bool lower) {
  int n = static_cast<int>(state.range(0));
  const std::string &d = shares().dir(n, lower);
  fs_reset();
  if (fs_map_drive(2, d.c_str()) != 0 || fs_start_at(2, "") != 0) {
    state.SkipWithError("cannot map the share");
    return;
  }
  FindRecord rec{};
  fs_set_dta(&rec);
  char name[24];
  uint64_t i = 0;  // wide enough for any number of iterations times 7919
  for (auto _ : state) {
    // Names spread over the directory; every one exists.
    std::snprintf(name, sizeof name, "F%07d.TXT", static_cast<int>((i++ * 7919) % static_cast<uint64_t>(n)));
    if (fs_find_first(name, 0x17) != 0) {
      state.SkipWithError("literal search failed");
      break;
    }
    benchmark::DoNotOptimize(rec.size);
  }
  fs_set_dta(nullptr);
  fs_reset();
}

void BM_LiteralFindUpperCaseHostNames(benchmark::State &state) {
  literal_find(state, false);
}
void BM_LiteralFindLowerCaseHostNames(benchmark::State &state) {
  literal_find(state, true);
}

// A literal name that does not exist: the index answers without a scan.
void BM_LiteralFindMissing(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  const std::string &d = shares().dir(n, true);
  fs_reset();
  if (fs_map_drive(2, d.c_str()) != 0) {
    state.SkipWithError("cannot map the share");
    return;
  }
  FindRecord rec{};
  fs_set_dta(&rec);
  for (auto _ : state) {
    if (fs_find_first("XDIRSTAT.QRN", 0x17) != -1) state.SkipWithError("found a missing file");
  }
  fs_set_dta(nullptr);
  fs_reset();
}

// Long host names seen under --names samba: every lookup is of a mangled
// name, which only the directory's name index can answer.
const std::string &long_name_dir(int n) {
  static std::map<int, std::string> dirs;
  auto it = dirs.find(n);
  if (it != dirs.end()) return it->second;
  std::string d = shares().root + "/" + std::to_string(n) + "long";
  ::mkdir(d.c_str(), 0777);
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/Quarterly report %07d.txt", i);
    int fd = ::open((d + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  ::usleep(150 * 1000);
  return dirs.emplace(n, d).first->second;
}

void BM_LiteralFindMangledNames(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  const std::string &d = long_name_dir(n);
  fs_reset();
  if (fs_map_drive(2, d.c_str()) != 0 || fs_start_at(2, "") != 0 || fs_set_names(1, 1) != 0) {
    state.SkipWithError("cannot map the share");
    return;
  }
  FindRecord rec{};
  fs_set_dta(&rec);
  std::vector<std::string> names;
  for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&rec)) names.emplace_back(rec.name);
  if (names.size() < static_cast<size_t>(n) * 9 / 10) {
    state.SkipWithError("the mangled names are not listed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string &name = names[(i++ * 7919) % names.size()];
    if (fs_find_first(name.c_str(), 0x17) != 0) {
      state.SkipWithError("literal search failed");
      break;
    }
    benchmark::DoNotOptimize(rec.size);
  }
  fs_set_dta(nullptr);
  fs_reset();
}

}  // namespace

BENCHMARK(BM_LiteralFindMangledNames)->Arg(1000)->Arg(50000);
BENCHMARK(BM_LiteralFindUpperCaseHostNames)->Arg(1000)->Arg(50000);
BENCHMARK(BM_LiteralFindLowerCaseHostNames)->Arg(1000)->Arg(50000);
BENCHMARK(BM_LiteralFindMissing)->Arg(1000)->Arg(50000);
