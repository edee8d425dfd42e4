// The directory walk: the update pass over a tree, bottom up, and the
// folder-count pass that carries each subdirectory's counts into its parent.
//
// A subdirectory, for both passes, is a search result whose attributes are
// exactly 10h (no read-only, hidden, system or archive bit) and whose name does
// not begin with ".". A subdirectory that cannot be entered is skipped.
//
// After a subdirectory each pass goes back up with "..". When that fails, it
// goes back by the level's full path; when that fails too, the run stops with
// a host warning (exit status 3): nothing is updated or counted from a
// directory the walk did not mean to be in.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/transfer_area.h"
#include "update/update.h"

namespace {

// 11h; files are never subdirectories, so the search need not look at them.
constexpr int kSearchDirs = FS_ATTR_READ_ONLY | FS_ATTR_DIRECTORY | FS_SEARCH_DIRS_ONLY;
// The update pass's search: "." and ".." are never subdirectories either.
// (The count pass keeps them: its first entry tells a root directory apart.)
constexpr int kSearchSubdirs = kSearchDirs | FS_SEARCH_NO_DOTS;

bool is_subdirectory(const FindRecord &f) { return f.attr == FS_ATTR_DIRECTORY && f.name[0] != '.'; }

// The DOS path of the subdirectory name of the current directory, for warnings.
void subdir_path(const char *name, char (&out)[160]) {
  char here[128] = {};
  if (fs_get_dir_path(fs_current_drive, here) != 0) here[0] = '\0';
  std::snprintf(out, sizeof out, "%c:%s%s%s", static_cast<char>('A' + fs_current_drive), here,
                here[1] != '\0' ? "\\" : "", name);
}

// A subdirectory the walk cannot enter is skipped with a warning.
bool enter(const FindRecord &f) {
  if (fs_chdir(f.name) == 0) return true;
  int error = fs_last_error;
  char where[160];
  subdir_path(f.name, where);
  fs_host_warn(FS_PROBLEM_REPORTED, "cannot enter %s: DOS error %d (%s); skipped", where, error,
               fs_error_text(error));
  return false;
}

// The first search of a level; a directory that cannot be listed (not one
// that is merely empty) gets a warning: its subdirectories are not walked.
int first_subdir(FindRecord &f, bool warn) {
  int r = fs_find_first("*.*", kSearchSubdirs);
  if (r != 0 && warn && fs_last_error != FS_ERR_NO_MORE_FILES && fs_last_error != FS_ERR_NOT_FOUND) {
    int error = fs_last_error;
    char here[128] = {};
    if (fs_get_dir_path(fs_current_drive, here) != 0) here[0] = '\0';
    fs_host_warn(FS_PROBLEM_REPORTED, "cannot list %c:%s: DOS error %d (%s); its subdirectories are skipped",
                 static_cast<char>('A' + fs_current_drive), here, error, fs_error_text(error));
  }
  (void)f;
  return r;
}

// The directory a level of the walk works in, kept so that the level can
// find its way back when ".." fails.
class Level {
 public:
  Level() {
    if (fs_get_dir_path(fs_current_drive, path_) != 0) path_[0] = '\0';
  }
  const char *path() const { return path_; }
  // Back from a subdirectory of this level; false (the run stopped, with a
  // warning) when the walk cannot get back.
  bool back_from(const char *subdir) {
    if (fs_chdir("..") == 0) return true;
    if (path_[0] != '\0' && fs_chdir(path_) == 0) return true;
    fs_host_warn(FS_PROBLEM_UNSAFE, "cannot go back to %c:%s from its subdirectory %s; the run stops here",
                 static_cast<char>('A' + fs_current_drive), path_, subdir);
    g_options.stopped = 1;
    return false;
  }

 private:
  char path_[128] = {};  // "\" or "\A\B"
};

// The subdirectory counts a level of the count pass has found, stored in its
// directory's catalog when the level ends.
class LevelCounts {
 public:
  explicit LevelCounts(const Level &level) : level_(level) {}
  LevelCounts(const LevelCounts &) = delete;
  LevelCounts &operator=(const LevelCounts &) = delete;
  void add(const char (&name)[13], uint16_t files, uint16_t folders) {
    CatSubdirCounts c{};
    std::memcpy(c.sname, name, sizeof name);
    c.sname[sizeof c.sname - 1] = '\0';
    c.file_count = files;
    c.folder_count = folders;
    items_.push_back(c);
  }
  ~LevelCounts() {
    if (items_.empty() || level_.path()[0] == '\0') return;
    cat_set_subdir_counts_in(level_.path(), items_.data(), static_cast<int>(items_.size()));
    if (!fs_events_on()) return;
    const std::string where = std::string(1, static_cast<char>('A' + fs_current_drive)) + ":" + level_.path();
    for (const CatSubdirCounts &c : items_) {
      if (c.result == 0)
        fs_event({.kind = "counts-stored", .name = c.sname, .field = "files", .new_value = c.file_count,
                  .count = c.folder_count, .path = where.c_str()});
    }
  }

 private:
  const Level &level_;
  std::vector<CatSubdirCounts> items_;
};

// Directories (drive letter and path) whose folder-count pass has run to
// its end in this walk: the counts of every subdirectory below them are
// stored, and stay right until a directory at or below them is updated, so
// a later pass over an ancestor need not count them again.
std::set<std::string> &counted() {
  static std::set<std::string> dirs;
  return dirs;
}

std::string current_key() {
  char path[128] = {};
  if (fs_get_dir_path(fs_current_drive, path) != 0) return std::string();
  return std::string(1, static_cast<char>('A' + fs_current_drive)) + ":" + path;
}

// The current directory is about to be updated: its counts, and those of
// every directory above it, may change.
void forget_counted_up_from_here() {
  std::string key = current_key();
  while (!key.empty()) {
    counted().erase(key);
    size_t cut = key.find_last_of('\\');
    if (cut == std::string::npos || key.size() <= 3) break;
    key.resize(cut > 2 ? cut : 3);
  }
}

}  // namespace

void upd_walk() {
  // What an earlier walk counted (another path argument, another run in the
  // same process) is not relied on: only this walk's own passes are.
  static int depth = 0;
  if (depth == 0) {
    counted().clear();
    upd_forget_updated_counts();
  }
  ++depth;
  upd_update_tree();
  // After ESC or Ctrl-C nothing more is written.
  if (!g_options.stopped && g_options.counts_stale) upd_count_pass(nullptr, nullptr);
  --depth;
}

void upd_update_tree() {
  FindRecord f{};
  FsTransferArea area(&f);
  // A directory whose search ran to its end without a subdirectory has no
  // counts to store: its folder-count pass need not list it again.
  bool no_subdirs = false;
  if (g_options.recurse) {
    Level level;
    int r = first_subdir(f, true);
    no_subdirs = true;
    for (; r == 0; r = fs_find_next(&f)) {
      if (!is_subdirectory(f)) continue;
      no_subdirs = false;
      if (!enter(f)) continue;
      upd_walk();
      if (!level.back_from(f.name)) break;
      if (g_options.aborted || g_options.stopped) break;
    }
    if (r != 0 && fs_last_error != FS_ERR_NO_MORE_FILES && fs_last_error != FS_ERR_NOT_FOUND) no_subdirs = false;
  }
  if (!g_options.aborted && !g_options.stopped) {
    forget_counted_up_from_here();
    upd_update_directory(&f);
    if (g_options.recurse) fs_progress_step(1, 0);
    if (no_subdirs) {
      const std::string key = current_key();
      if (!key.empty()) counted().insert(key);
    }
  }
}

void upd_count_pass(uint16_t *file_count_out, uint16_t *folder_count_out) {
  FindRecord f{};
  FsTransferArea area(&f);
  const std::string key = current_key();
  if (g_options.recurse && (key.empty() || !counted().contains(key))) {
    Level level;
    // The counts of this level's subdirectories, stored in one change of its
    // catalog when the level is done, also when the run stops (nothing below
    // reads that catalog).
    LevelCounts counts(level);
    bool first = true;
    for (int r = fs_find_first("*.*", kSearchDirs); r == 0; r = fs_find_next(&f), first = false) {
      if (!is_subdirectory(f)) continue;
      if (fs_chdir(f.name) != 0) continue;
      uint16_t files = 0;
      uint16_t folders = 0;
      upd_count_pass(&files, &folders);
      if (!level.back_from(f.name) || g_options.stopped) return;
      counts.add(f.name, files, folders);
      if (first) {
        // A root directory has no "." and ".." entries, so its search may
        // begin with a subdirectory: start again and move up to that entry,
        // so that the next step goes on with the one that follows it.
        char name[sizeof f.name];
        std::memcpy(name, f.name, sizeof name);
        name[sizeof name - 1] = '\0';
        for (r = fs_find_first("*.*", kSearchDirs); r == 0; r = fs_find_next(&f)) {
          if (std::strncmp(f.name, name, sizeof f.name) == 0) break;
        }
        if (r != 0) break;
      }
    }
    if (!key.empty()) counted().insert(key);
  }
  if (file_count_out != nullptr && folder_count_out != nullptr) {
    cat_read_dir_counts(file_count_out, folder_count_out);
  }
}
