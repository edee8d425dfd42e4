// The update of one directory: the published-volume refusal, the Desktop
// files, the hand-over to the XDIR conversion and the walk of FORKDIR.DBE.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/names.h"
#include "net/net.h"
#include "update/update.h"
#include "xdir/xdir.h"

namespace {

constexpr const char *kDesktopFiles[] = {"Desktop", "R-Deskt0", "R-Deskt1"};

// The first problem the structure check reports, for the one warning line.
void keep_first(const char *problem, void *context) {
  auto *first = static_cast<char *>(context);
  if (first[0] == '\0') std::snprintf(first, UPD_PROBLEM_TEXT_SIZE, "%s", problem);
}

// The header counts of every catalog this walk has updated, by directory
// (drive letter and path). The folder-count pass stores them in the parent's
// folder entries; a folder entry that holds other counts means that pass is
// still owed (a run that ended after the subdirectory's change was committed
// and before its counts were carried), and the next walk owes it again.
std::map<std::string, std::pair<uint16_t, uint16_t>> &updated_counts() {
  static std::map<std::string, std::pair<uint16_t, uint16_t>> counts;
  return counts;
}

struct WalkContext {
  std::string dir;  // "C:\DOCS", or "C:\" for a root
};

// upd_verify_entry, and for a folder entry that stays the comparison of its
// counts with those its subdirectory's catalog holds.
int16_t verify_and_compare(void *context, int16_t *action, CatalogRecord *entry) {
  const int16_t r = upd_verify_entry(action, entry);
  if (*action < 0 || entry->kind != CAT_KIND_FOLDER || g_options.counts_stale || !g_options.recurse) return r;
  const auto *walk = static_cast<const WalkContext *>(context);
  std::string sub = walk->dir;
  if (sub.back() != '\\') sub += '\\';
  sub.append(entry->sname, strnlen(entry->sname, sizeof entry->sname));
  const auto it = updated_counts().find(sub);
  if (it != updated_counts().end() &&
      (it->second.first != entry->file_count || it->second.second != entry->folder_count))
    g_options.counts_stale = 1;
  return r;
}

}  // namespace

void upd_forget_updated_counts() { updated_counts().clear(); }

int upd_catalog_sound() {
  char first[UPD_PROBLEM_TEXT_SIZE] = "";
  const int problems = cat_check_structure(g_catalog.file, keep_first, first);
  if (problems == 0) return 1;
  const char *dir = g_catalog.dir_path;
  fs_host_warn(FS_PROBLEM_UNSAFE,
               "%s is damaged (%d problem%s, first: %s): left as it is; see 'dirmend-cat check %s' and "
               "'dirmend-cat salvage %s'",
               cat_file_path(dir), problems < 0 ? 1 : problems, problems == 1 ? "" : "s",
               first[0] ? first : "the file cannot be checked", dir, dir);
  return 0;
}

int upd_is_published(int drive, char *path, char *volume_out) {
  int count = g_published_count;
  if (count <= 0) return 0;
  if (count > NET_MAX_VOLUMES) count = NET_MAX_VOLUMES;
  fs_upper_in_place(path, static_cast<size_t>(-1));
  for (int i = 0; i < count; ++i) {
    PublishedVolume &v = g_published[i];
    // Drive letter, colon and path read as one string, within the entry.
    fs_upper_in_place(reinterpret_cast<char *>(&v) + offsetof(PublishedVolume, drive_letter),
                   sizeof v - offsetof(PublishedVolume, drive_letter));
    if (!net_path_in_volume(&v, drive, path)) continue;
    net_copy_volume_name(&v, volume_out, UPD_VOLUME_NAME_SIZE);
    return 1;
  }
  return 0;
}

int upd_xdir_present() { return fs_get_attr("XDIRSTAT.QRN") != -1 ? 1 : 0; }

int upd_catalog_exists() { return fs_get_attr(CAT_FILE_NAME) != -1 ? 1 : 0; }

int upd_update_directory(FindRecord *scratch) {
  char path[128] = {};
  fs_get_dir_path(fs_current_drive, path);
  const char letter = static_cast<char>('A' + fs_current_drive);

  if (g_options.volumes_known) {
    char volume[UPD_VOLUME_NAME_SIZE] = {};
    if (upd_is_published(fs_current_drive, path, volume)) {
      app_printf("DIRMEND: The following directory is currently published.\n\r");
      app_printf("\n\r       %c:%s\n\r", letter, path);
      app_printf("\n\r       The volume '%s' must be unpublished to update this directory.\n\r", volume);
      if (g_options.no_confirm) return 0;
      if (g_options.recurse) {
        if (app_ask_directory("Continue processing other directories? (y/n) ")) return 0;
        if (g_options.stopped) return 0;
      }
      ++g_options.aborted;
      return 0;
    }
  }

  if (g_options.delete_desktop) {
    for (const char *name : kDesktopFiles) {
      if (fs_get_attr(name) >= 0) upd_remove_file(name, "desktop-deleted");
    }
  }

  if (upd_xdir_present()) {
    g_options.counts_stale = 1;
    xd_convert_directory(scratch);
    return 0;
  }

  app_printf("DIRMEND: Updating FORKDIR.DBE file for directory: %c:%s\n\r", letter, path);
  if (!g_options.no_confirm && !g_options.quiet) {
    if (!app_ask_directory("       Proceed?  (y/n) ")) return 0;
  }

  // Only directories that already have a catalog are updated.
  if (!upd_catalog_exists()) return 0;

  int r = cat_open(path);
  if (r != 0) {
    const int dos_error = fs_last_error;
    app_printf("DIRMEND: Error (%d) opening FORKDIR.DBE.\n\r", r);
    // A damaged file (as the engine found it, and where) is a catalog that
    // fails its check: left as it is, and the run ends with 3. A read that
    // failed without finding damage (a failing disk, also while a journal
    // left by a crash is played back) says so, with the DOS error.
    char where[UPD_PROBLEM_TEXT_SIZE] = "";
    if (r == BT_EREAD) bt_damage_text(bt_last_damage(nullptr), where, sizeof where);
    if (r == BT_EREAD && where[0] == '\0') {
      if (dos_error != 0) {
        std::snprintf(where, sizeof where, "a read or write failed, DOS error %d", dos_error);
      } else {
        std::snprintf(where, sizeof where, "a read failed");
      }
    }
    const char *sep = path[1] != '\0' ? "\\" : "";
    if (r == BT_EREAD)
      fs_host_warn(FS_PROBLEM_UNSAFE,
                   "cannot open the catalog %c:%s%sFORKDIR.DBE: error %d (%s); directory left as it was; see "
                   "'dirmend-cat check %c:%s' and 'dirmend-cat salvage %c:%s'",
                   letter, path, sep, r, where, letter, path, letter, path);
    else
      fs_host_warn(FS_PROBLEM_REPORTED, "cannot open the catalog %c:%s%sFORKDIR.DBE: error %d; directory left as it was",
                   letter, path, sep, r);
    return -1;
  }
  // A damaged catalog is neither walked nor changed: a walk would act on
  // whatever records it could still reach.
  if (upd_catalog_sound()) {
    upd_hold_directory();
    WalkContext walk{std::string(1, letter) + ":" + path};
    if (cat_walk_with(g_options.walk_index, verify_and_compare, &walk) == BT_EREAD) {
      char where[UPD_PROBLEM_TEXT_SIZE];
      bt_damage_text(bt_last_damage(g_catalog.file), where, sizeof where);
      fs_host_warn(FS_PROBLEM_UNSAFE, "%s: the walk stopped: %s", cat_file_path(g_catalog.dir_path),
                   where[0] ? where : "a read failed");
    }
    upd_release_directory();
    if (g_catalog.header_loaded)
      updated_counts()[std::string(1, letter) + ":" + path] = {g_catalog.header.file_count,
                                                                g_catalog.header.folder_count};
  }
  cat_close();
  return 0;
}
