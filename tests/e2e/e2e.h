#pragma once
// Helpers of the end-to-end tests: a share with a sentinel directory beside
// it (which no run may change), snapshots of host trees, and byte patches of
// catalog files.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_run.h"
#include "update/share.h"

namespace e2e {

// Every entry below a host directory: its kind, size, mode and (for regular
// files) content; symlinks by their target. Never follows links.
inline std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) v += " " + std::to_string(std::hash<std::string>{}(app_read_file(path).value_or("<unreadable>")));
    if (S_ISLNK(st.st_mode)) v += " -> " + std::filesystem::read_symlink(path, ec).string();
    out[path.substr(dir.size())] = v;
  }
  return out;
}

// The same snapshot without the catalog files (whose bytes a run may change).
inline std::map<std::string, std::string> files_only(const std::string &dir) {
  auto all = snapshot(dir);
  for (auto it = all.begin(); it != all.end();) {
    const std::string &p = it->first;
    const bool catalog = p.size() >= 12 && (p.ends_with("/FORKDIR.DBE") || p.ends_with("/FORKDIR.DBD"));
    it = catalog ? all.erase(it) : std::next(it);
  }
  return all;
}

// A share (the Share of the directory-update tests) inside a temporary
// directory that also holds a sentinel tree beside it: OUT/ with a file and a
// subdirectory. Symlinks in the share may point there; nothing may change it.
class World {
 public:
  World() {
    app_make_dirs(outside_.sub("OUT/SUBD"));
    app_write_file(outside_.sub("OUT/SECRET.TXT"), "secret");
    app_write_file(outside_.sub("OUT/SUBD/F.TXT"), "deep");
    before_ = snapshot(outside());
  }
  ~World() { EXPECT_EQ(snapshot(outside()), before_) << "a file outside the share changed"; }
  std::string outside() const { return outside_.sub("OUT"); }
  Share share;

 private:
  AppTempDir outside_;
  std::map<std::string, std::string> before_;
};

// Replaces every occurrence of from by to (same length) in a host file;
// returns how many were replaced.
inline int patch_file(const std::string &path, const std::string &from, const std::string &to) {
  EXPECT_EQ(from.size(), to.size());
  std::string bytes = app_read_file(path).value_or("");
  int n = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++n;
  }
  EXPECT_TRUE(app_write_file(path, bytes));
  return n;
}

// Lines of a mkcatalog dump that describe entries (the header line dropped).
inline std::vector<std::string> entry_lines(const std::string &dump) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(start, end - start);
    if (line.starts_with("  ")) out.push_back(line.substr(2));
    start = end + 1;
  }
  return out;
}

}  // namespace e2e
