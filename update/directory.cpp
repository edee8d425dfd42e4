// The update of one directory: the published-volume refusal, the Desktop
// files, the hand-over to the XDIR conversion and the walk of FORKDIR.DBE.
#include <cstddef>
#include <cstring>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/names.h"
#include "net/net.h"
#include "update/update.h"
#include "xdir/xdir.h"

namespace {

constexpr const char *kDesktopFiles[] = {"Desktop", "R-Deskt0", "R-Deskt1"};

}  // namespace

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
      if (fs_set_attr(name, 0) == 0 && fs_delete(name) == 0 && fs_events_on())
        fs_event({.kind = "desktop-deleted", .name = name});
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
    app_printf("DIRMEND: Error (%d) opening FORKDIR.DBE.\n\r", r);
    fs_host_warn(FS_PROBLEM_REPORTED, "cannot open the catalog %c:%s%sFORKDIR.DBE: error %d; directory left as it was",
                 letter, path, path[1] != '\0' ? "\\" : "", r);
    return -1;
  }
  upd_hold_directory();
  cat_walk(g_options.walk_index, upd_verify_entry);
  upd_release_directory();
  cat_close();
  return 0;
}
