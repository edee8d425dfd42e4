// Snapshots of host trees for tests that must prove nothing changed.
#include "support/tree_snapshot.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <vector>

#include "support/app_run.h"

namespace {

// Lists the attributes as " name=hex", sorted through a map so that the order the host returns
// them in never shows up as a difference.
std::string xattrs_of(const std::string &path) {
  std::string out;
  // The call without a buffer only asks for the size; no attributes and a failure both give an
  // empty text.
  ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
  if (n <= 0) return out;
  std::vector<char> names(static_cast<size_t>(n));
  n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  std::map<std::string, std::string> sorted;
  for (size_t at = 0; at < static_cast<size_t>(n);) {
    std::string name(names.data() + at);
    // The names lie back to back, each ended by a NUL, which the extra 1 steps over.
    at += name.size() + 1;
    char value[4096];
    // A value longer than the buffer makes the call fail and is recorded as unreadable.
    ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    sorted[name] = v < 0 ? "<unreadable>" : std::string(value, static_cast<size_t>(v));
  }
  for (const auto &[name, value] : sorted) {
    out += " " + name + "=";
    for (unsigned char c : value) {
      static const char hex[] = "0123456789abcdef";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string describe(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<gone>";
  std::string v = "mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size);
  v += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  // A link is described by its target text, so a dangling link works as well.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    v += " -> " + std::filesystem::read_symlink(path, ec).string();
  } else {
    v += xattrs_of(path);
  }
  if (S_ISREG(st.st_mode)) {
    auto bytes = app_read_file(path);
    // std::hash is only sure to repeat within one run of the program, so compare snapshots taken
    // by the same process.
    v += " bytes " + (bytes ? std::to_string(std::hash<std::string>{}(*bytes)) : std::string("<unreadable>"));
  }
  return v;
}

}  // namespace

TreeSnapshot tree_snapshot(const std::string &root) {
  TreeSnapshot out;
  out[""] = describe(root);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // The slash after the root stays in the key: with root /tmp/s, the entry /tmp/s/A/B is stored
    // as /A/B.
    out[path.substr(root.size())] = describe(path);
  }
  return out;
}

// The first pass finds entries that are gone or changed, the second those that only the later
// snapshot has.
std::string tree_diff(const TreeSnapshot &before, const TreeSnapshot &after) {
  std::string out;
  for (const auto &[path, v] : before) {
    auto it = after.find(path);
    if (it == after.end())
      out += "gone: " + path + "\n";
    else if (it->second != v)
      out += "changed: " + path + ": " + v + " -> " + it->second + "\n";
  }
  for (const auto &[path, v] : after)
    if (!before.count(path)) out += "added: " + path + ": " + v + "\n";
  return out;
}
