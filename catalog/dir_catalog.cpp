// The directory catalog FORKDIR.DBE: opening (and creating), walking and
// closing the catalog of one directory, and its header.

#include <cstdio>
#include <cstring>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/internal.h"
#include "dos/dos.h"
#include "xdir/xdir.h"

DirCatalog g_catalog;
CatalogWalkCounts g_catalog_counts;
CatVisitorSlot g_cat_visitor;
CatWalkState g_cat_walk_state;

namespace {

DirCatalog &C = g_catalog;

// The directory whose identifier cat_parent_id_of found last.
struct ParentCache {
  char path[CAT_PARENT_CACHE_SIZE];
  uint32_t id;
};
ParentCache g_parent_cache;

const int16_t kCatHashKinds[4] = {BT_HASH_SUM, BT_HASH_SHIFT_XOR, BT_HASH_SUM_UPPER,
                                  BT_HASH_SHIFT_XOR};
const int16_t kCatCompareKinds[2] = {BT_CMP_STRN, BT_CMP_NOCASE};

}  // namespace

void cat_report_failure(const char *path, const char *what, int dos_error) {
  if (dos_error != 0) {
    fs_host_warn(FS_PROBLEM_UNSAFE, "%s: %s failed (DOS error %d); the file is as it was before",
                 path, what, dos_error);
  } else {
    fs_host_warn(FS_PROBLEM_UNSAFE, "%s: %s failed; the file is as it was before", path, what);
  }
}

void cat_report_journal_left(const char *path) {
  if (const int e = bt_close_journal_error())
    fs_host_warn(FS_PROBLEM_UNSAFE, "%s: its journal could not be removed (DOS error %d); the file is as committed",
                 path, e);
}

int cat_finish_change(BTreeFile *file, int result, const char *path) {
  if (result != 0) {
    const int dos_error = bt_last_dos_error(file);
    const int undone = bt_rollback(file);
    if (dos_error != 0 || undone != 0)
      cat_report_failure(path, "write", dos_error != 0 ? dos_error : bt_last_dos_error(file));
    return result;
  }
  if (g_cat_batch) return 0;
  const int r = bt_flush(file);
  if (r != 0) cat_report_failure(path, "commit", bt_last_dos_error(file));
  return r;
}

void cat_clear_parent_cache() {
  g_parent_cache = ParentCache{};
}

int cat_init() {
  g_drive_table = DriveDirTable{};
  g_catalog = DirCatalog{};
  g_catalog_counts = CatalogWalkCounts{};
  g_cat_visitor = CatVisitorSlot{};
  g_cat_walk_state = CatWalkState{};
  cat_clear_parent_cache();
  return 0;
}

int cat_file_path(const char *directory, char *out, size_t out_size) {
  if (directory == nullptr || out == nullptr || out_size == 0) return BT_EBADARG;
  const size_t len = std::strlen(directory);
  const bool slash = len > 0 && directory[len - 1] == '\\';
  const int n = std::snprintf(out, out_size, "%s%s%s", directory, slash ? "" : "\\", CAT_FILE_NAME);
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    out[0] = '\0';
    return BT_EBADARG;
  }
  return 0;
}

const char *cat_file_path(const char *directory) {
  static char path[CAT_DIR_PATH_SIZE + 16];
  if (cat_file_path(directory, path, sizeof path) != 0) path[0] = '\0';
  return path;
}

uint32_t cat_parent_id_of(const char *path) {
  const std::string_view p(path);
  if (p.size() == 3) return DDT_ROOT_PARENT_ID;
  const size_t last = p.rfind('\\');
  if (last == std::string_view::npos) return 0;
  if (last == 2) return DDT_ROOT_ID;
  const std::string_view parent = p.substr(0, last);
  if (g_parent_cache.path[0] != '\0' && parent == g_parent_cache.path) return g_parent_cache.id;
  char parent_path[CAT_PARENT_CACHE_SIZE];
  if (parent.size() >= sizeof parent_path) return 0;
  cat_copy_name(parent_path, sizeof parent_path, parent.data(), parent.size());
  uint32_t id = ddt_lookup_path(0, parent_path);
  if (id == 0) ddt_register_path(0, &id, parent_path);
  // An identifier that could not be found or made is not remembered, so that
  // a table that becomes usable later is asked again.
  if (id != 0) {
    std::memcpy(g_parent_cache.path, parent_path, sizeof parent_path);
    g_parent_cache.id = id;
  } else {
    cat_clear_parent_cache();
  }
  return id;
}

uint32_t cat_dir_id_of(const char *path) {
  uint32_t id = ddt_lookup_path(0, path);
  if (id == 0) ddt_register_path(0, &id, path);
  return id;
}

int cat_create_aside(const char *path, const BtAllocHooks *hooks, const CatalogHeader *header, BTreeFile **out) {
  *out = nullptr;
  int r = bt_create_aside(out, path, hooks, CAT_INDEX_COUNT, CAT_PAGE_SIZE, CAT_USER_AREA_SIZE, CAT_FLAGS,
                          CATALOG_FILE_VERSION, kCatHashKinds, kCatCompareKinds);
  if (r != 0) {
    *out = nullptr;
    return r;
  }
  return bt_write_user_area(*out, header, CAT_USER_AREA_SIZE);
}

int cat_create_file(uint32_t dir_id, uint32_t parent_id, const char *directory, MacTime now) {
  char path[CAT_DIR_PATH_SIZE + 16];
  int r = cat_file_path(directory, path, sizeof path);
  if (r != 0) return r;
  // A catalog never exists without its directory's identifier.
  if (dir_id == 0) return BT_EACCESS;
  // Built aside with its header, then put in place: the catalog appears
  // complete or not at all.
  CatalogHeader header;
  std::memset(&header, 0, sizeof header);
  header.dir_id = dir_id;
  header.parent_id = parent_id;
  header.create_date = now;
  header.modify_date = now;
  BTreeFile *f = nullptr;
  r = cat_create_aside(path, &g_cat_hooks, &header, &f);
  if (r != 0) {
    if (r != BT_ENOMEM) cat_report_failure(path, "create", f ? bt_last_dos_error(f) : fs_last_error);
    if (f) bt_close(f);
    return r;
  }
  r = bt_put_in_place(f);
  if (r != 0) cat_report_failure(path, "create", bt_last_dos_error(f));
  bt_close(f);
  return r;
}

int cat_open_file() {
  if (!C.open) {
    if (C.dir_path[0] == '\0') return BT_ENOTFOUND;  // no cat_open yet
    char path[CAT_DIR_PATH_SIZE + 16];
    int r = cat_file_path(C.dir_path, path, sizeof path);
    if (r != 0) return r;
    int32_t user_value = 0;
    r = bt_open(&C.file, path, &user_value, 1, &g_cat_hooks);
    // A new catalog is made only where DOS says there is no file: an open
    // that failed for another reason (a failing disk, no free handle) must
    // not replace the catalog that is there.
    if (r == BT_ENOTFOUND && fs_get_attr(path) < 0 && fs_last_error == FS_ERR_NOT_FOUND) {
      if (C.header.dir_id == 0) {
        // The drive table could not give the directory its identifier (held
        // by another run, or failing; that was reported): no catalog is made
        // with none.
        C.file = nullptr;
        return BT_EACCESS;
      }
      r = cat_create_file(C.header.dir_id, C.header.parent_id, C.dir_path, xd_mac_time_now());
      if (r != 0) {
        C.file = nullptr;
        return r;
      }
      r = bt_open(&C.file, path, &user_value, 1, &g_cat_hooks);
    }
    if (r != 0) {
      C.file = nullptr;
      return r;
    }
    if (user_value != CATALOG_FILE_VERSION) {
      bt_close(C.file);
      C.file = nullptr;
      return BT_EVERSION;
    }
    C.open = 1;
  }
  if (C.header_loaded) return 0;
  // The user area is read into exactly its 86 bytes: a file with a larger
  // user area is not a catalog header, and the read fails.
  CatalogHeader header{};
  int size = CAT_USER_AREA_SIZE;
  if (bt_read_user_area(C.file, &header, &size) == 0) {
    C.header = header;
    C.header_loaded = 1;
  }
  return 0;
}

int cat_open(const char *dir_path) {
  if (C.open) cat_close();
  C = DirCatalog{};
  g_catalog_counts = CatalogWalkCounts{};
  g_cat_walk_state = CatWalkState{};
  if (dir_path == nullptr) return BT_EBADARG;
  const int n =
      std::snprintf(C.dir_path, sizeof C.dir_path, "%c:%s", 'A' + g_drive_table.drive, dir_path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof C.dir_path) {
    C.dir_path[0] = '\0';
    return BT_EBADARG;
  }
  C.header.parent_id = cat_parent_id_of(C.dir_path);
  C.header.dir_id = cat_dir_id_of(C.dir_path);
  return cat_open_file();
}

int cat_walk_visit(BTreeFile *, BtRecord *record, int record_len, int *action, int, int) {
  *action = BT_WALK_KEEP;
  CatalogRecord entry;
  std::memset(&entry, 0, sizeof entry);
  cat_record_from_stored(record, record_len, C.header.dir_id, &entry);
  CatalogWalkCounts &k = g_catalog_counts;
  if (entry.kind == CAT_KIND_FOLDER) {
    ++k.folders_seen;
  } else {
    ++k.files_seen;
  }
  if (g_cat_visitor.catalog_visit == nullptr) return 0;
  int16_t status = 0;
  const int16_t result = g_cat_visitor.catalog_visit(g_cat_visitor.context, &status, &entry);
  // The engine acts on the action only when the visitor lets the walk go on;
  // an entry that stays is neither counted as dropped nor loses its
  // directory identifier.
  if (status < 0 && result == 0) {
    if (entry.kind == CAT_KIND_FOLDER) {
      ++k.folders_deleted;
      ddt_delete_id(entry.node_id);
    } else {
      ++k.files_deleted;
    }
  } else if (status > 0) {
    const CatStoredParts parts = cat_split_record(record, record_len);
    if (parts.data != nullptr) {
      uint8_t data[CAT_DATA_SIZE];
      cat_record_to_walked_data(&entry, data);
      const int n = parts.data_len < CAT_DATA_SIZE ? parts.data_len : CAT_DATA_SIZE;
      // A rewrite that would store the bytes already stored is not made (a
      // folder entry, whose lengths the record does not hold, is the usual case).
      if (std::memcmp(parts.data, data, static_cast<size_t>(n)) == 0) status = BT_WALK_KEEP;
      std::memcpy(const_cast<uint8_t *>(parts.data), data, static_cast<size_t>(n));
    }
  }
  *action = status;
  return result;
}

int cat_walk(int index, CatalogVisitor visit) {
  if (visit == nullptr) return BT_EBADARG;
  // The plain visitor is the context of an adapter for the length of the walk.
  return cat_walk_with(
      index,
      [](void *plain, int16_t *status, CatalogRecord *entry) -> int16_t {
        return (*static_cast<CatalogVisitor *>(plain))(status, entry);
      },
      &visit);
}

namespace {

// The header counts after a walk that dropped entries (then marked to be
// saved): exact from a complete first walk, else the dropped ones taken off.
// The dropped entries are then accounted for.
void apply_walk_counts() {
  CatalogWalkCounts &k = g_catalog_counts;
  if (k.folders_deleted == 0 && k.files_deleted == 0) return;
  if (g_cat_walk_state.exact) {
    C.header.file_count = static_cast<uint16_t>(k.files_seen - k.files_deleted);
    C.header.folder_count = static_cast<uint16_t>(k.folders_seen - k.folders_deleted);
  } else {
    // A walk that stopped early saw only part of the catalog: take the
    // dropped entries off the counts instead.
    auto less = [](uint16_t count, uint16_t dropped) {
      return static_cast<uint16_t>(count > dropped ? count - dropped : 0);
    };
    C.header.file_count = less(C.header.file_count, k.files_deleted);
    C.header.folder_count = less(C.header.folder_count, k.folders_deleted);
  }
  C.header_dirty = 1;
}

}  // namespace

int cat_walk_with(int index, CatalogContextVisitor visit, void *context) {
  if (visit == nullptr) return BT_EBADARG;
  int r = cat_open_file();
  if (r != 0) return r;
  if (g_cat_visitor.catalog_visit != nullptr || g_cat_visitor.table_visit != nullptr)
    return BT_EBADARG;  // one walk at a time
  g_cat_visitor.catalog_visit = visit;
  g_cat_visitor.context = context;
  const uint16_t folders_deleted_before = g_catalog_counts.folders_deleted;
  r = bt_walk_gathering(C.file, index, cat_walk_visit, 0, 0);
  g_cat_visitor = CatVisitorSlot{};
  // The walk's deletions and rewrites, and the header counts they change,
  // are one commit. One that cannot be made leaves the catalog as before
  // the walk: nothing was dropped then.
  const CatalogHeader before = C.header;
  const uint8_t dirty_before = C.header_dirty;
  const CatWalkState state_before = g_cat_walk_state;
  int committed = 0;
  bool applied = false;
  bool reported = false;
  // The identifiers of dropped folders leave the drive table before the
  // records that name them leave the catalog: after a crash between the two
  // commits the rerun still finds the records and drops them (their
  // identifiers are gone already), while the other order would leave table
  // entries that nothing drops any more. A table that cannot commit undoes
  // the walk, so the two stay in step.
  if (g_catalog_counts.folders_deleted != folders_deleted_before) {
    committed = ddt_commit();
    if (committed != 0) {
      bt_rollback(C.file);
      reported = true;
    }
  }
  if (committed == 0 && (g_catalog_counts.files_deleted != 0 || g_catalog_counts.folders_deleted != 0) &&
      C.header_loaded && (r == 0 || r == -1)) {
    g_cat_walk_state.exact = (r == 0 && g_cat_walk_state.walks_run == 0) ? 1 : 0;
    apply_walk_counts();
    applied = true;
    committed = bt_write_user_area(C.file, &C.header, CAT_USER_AREA_SIZE);
    if (committed != 0) bt_rollback(C.file);
  }
  g_cat_walk_state = state_before;
  if (committed == 0) committed = bt_flush(C.file);
  if (committed == 0 && applied) {
    // The counts are stored: the dropped entries are accounted for.
    C.header_dirty = 0;
    g_catalog_counts.files_deleted = 0;
    g_catalog_counts.folders_deleted = 0;
  } else if (committed != 0) {
    C.header = before;
    C.header_dirty = dirty_before;
  }
  if (committed != 0) {
    if (!reported) cat_report_failure(cat_file_path(C.dir_path), "commit", bt_last_dos_error(C.file));
    g_catalog_counts.files_deleted = 0;
    g_catalog_counts.folders_deleted = 0;
    g_cat_walk_state.walks_run = 2;  // the counters describe nothing whole
    if (r == 0 || r == -1) r = committed;
  }
  // The counters describe the whole catalog only after one complete walk.
  ++g_cat_walk_state.walks_run;
  g_cat_walk_state.exact = (r == 0 && g_cat_walk_state.walks_run == 1) ? 1 : 0;
  return r;
}

int cat_save_header() {
  if (!C.header_dirty || !C.header_loaded) return 0;
  int r = cat_open_file();
  if (r != 0) return r;
  CatalogHeader stored{};
  int size = CAT_USER_AREA_SIZE;
  r = bt_read_user_area(C.file, &stored, &size);
  if (r == 0 && std::memcmp(&stored, &C.header, CAT_USER_AREA_SIZE) != 0) {
    r = bt_write_user_area(C.file, &C.header, CAT_USER_AREA_SIZE);
    C.header_dirty = 0;
  }
  return cat_finish_change(C.file, r, cat_file_path(C.dir_path));
}

int cat_close_file() {
  const int saved = C.header_dirty ? cat_save_header() : 0;
  if (C.open) {
    const int r = bt_close(C.file);
    if (r != 0) cat_report_failure(cat_file_path(C.dir_path), "commit", fs_last_error);
    cat_report_journal_left(cat_file_path(C.dir_path));
    C.file = nullptr;
    C.open = 0;
    return saved != 0 ? saved : r;
  }
  return saved;
}

int cat_close() {
  apply_walk_counts();
  const int r = cat_close_file();
  C = DirCatalog{};
  return r;
}
