// The cleanup of the drive directory table: every identifier whose directory
// no longer exists is removed. Identifiers are collected during the walk and
// deleted afterwards, so that the walk of the table never sees a deletion.
#include <new>
#include <vector>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "update/update.h"

int16_t upd_collect_id(void *ids, int16_t *action, uint32_t dir_id) {
  *action = 0;
  try {
    static_cast<std::vector<uint32_t> *>(ids)->push_back(dir_id);
  } catch (const std::bad_alloc &) {
    return 1;  // no room: end the walk; the identifiers collected so far are still checked
  }
  return 0;
}

void upd_cleanup_table() {
  std::vector<uint32_t> ids;
  ddt_walk_with(g_options.walk_index, upd_collect_id, &ids);
  for (uint32_t id : ids) {
    char path[DDT_PATH_SIZE] = {};
    if (ddt_path_of(id, path) != 0) continue;
    int a = fs_get_attr(path);
    if ((a == -1 || (a & FS_ATTR_DIRECTORY) == 0) && ddt_delete_id(id) == 0 && fs_events_on())
      fs_event({.kind = "identifier-removed", .id = id, .path = path});
  }
}
