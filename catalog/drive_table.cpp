// The drive directory table FORKDIR.DBD: identifiers of directories and
// files, and the mapping between directory identifiers and paths.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "catalog/catalog.h"
#include "catalog/internal.h"
#include "dos/dos.h"
#include "dos/names.h"

DriveDirTable g_drive_table;
int g_ddt_busy_wait_ms = 3000;

namespace {

DriveDirTable &T = g_drive_table;

// A full path with drive split at its last backslash.
struct SplitPath {
  bool ok = false;
  size_t last = 0;             // index of the last backslash
  std::string_view component;  // text after it
  std::string_view parent;     // text before it
};

SplitPath split_path(const char *path) {
  SplitPath s;
  if (path == nullptr) return s;
  const std::string_view p(path, strnlen(path, DDT_PATH_SIZE));
  if (p.size() >= DDT_PATH_SIZE) return s;  // longer than any DOS path
  const size_t last = p.rfind('\\');
  if (last == std::string_view::npos || last < 2) return s;
  s.last = last;
  s.component = p.substr(last + 1);
  s.parent = p.substr(0, last);
  s.ok = !s.component.empty();
  return s;
}

DirNameKey make_name_key(uint32_t parent_id, std::string_view name) {
  DirNameKey key;
  std::memset(&key, 0, sizeof key);
  key.parent_id = parent_id;
  cat_copy_name(key.name, sizeof key.name, name.data(), name.size());
  return key;
}

constexpr int kTableRetryMs = 50;

int write_next_id() {
  uint8_t area[DDT_USER_AREA_SIZE];
  cat_put_u32(area, T.next_id);
  return bt_write_user_area(T.file, area, DDT_USER_AREA_SIZE);
}

// The range test: identifiers above next_id were never handed out. Compared
// unsigned, so that a table whose counter has reached 0x80000000 still
// resolves and deletes the identifiers it holds.
bool above_next_id(uint32_t dir_id) {
  return dir_id > T.next_id;
}

int ddt_walk_visit(BTreeFile *, BtRecord *record, int record_len, int *action, int, int) {
  *action = BT_WALK_KEEP;
  const CatStoredParts parts = cat_split_record(record, record_len);
  if (parts.key_len[DDT_INDEX_ID] != 4 || g_cat_visitor.table_visit == nullptr) return 0;
  int16_t status = 0;
  const int16_t r =
      g_cat_visitor.table_visit(g_cat_visitor.context, &status, cat_get_u32(parts.key[DDT_INDEX_ID]));
  *action = status;
  return r;
}

}  // namespace

int ddt_ensure_open() {
  if (T.open) return 0;
  if (T.path[0] == '\0') return BT_ENOTFOUND;
  int32_t user_value = 0;
  int r = bt_open(&T.file, T.path, &user_value, 1, &g_cat_hooks);
  // Another run holds the table: it gives it back after its change, so wait
  // a bounded time for it (once per run: a table that stays held is not
  // waited for again).
  for (int waited = 0; r == BT_EACCESS && fs_last_error == FS_ERR_SHARING && !T.busy_given_up;
       waited += kTableRetryMs) {
    if (waited >= g_ddt_busy_wait_ms) {
      T.busy_given_up = 1;
      fs_host_warn(FS_PROBLEM_UNSAFE, "%s: held by another run; directories that need it are left",
                   T.path);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTableRetryMs));
    r = bt_open(&T.file, T.path, &user_value, 1, &g_cat_hooks);
  }
  if (r != 0) {
    T.file = nullptr;
    return r;
  }
  if (user_value != CATALOG_FILE_VERSION) {
    bt_close(T.file);
    T.file = nullptr;
    return BT_EVERSION;
  }
  // The counter is taken from the file whenever the file is opened, so a
  // table that opens only on a later try does not hand out identifiers from
  // zero. It never goes below 3 nor back below a value already handed out.
  uint8_t area[DDT_USER_AREA_SIZE] = {};
  int size = DDT_USER_AREA_SIZE;
  r = bt_read_user_area(T.file, area, &size);
  if (r != 0) {
    bt_close(T.file);
    T.file = nullptr;
    return r;
  }
  uint32_t stored = cat_get_u32(area);
  if (stored < DDT_FIRST_ID) stored = DDT_FIRST_ID;
  if (stored > T.next_id) T.next_id = stored;
  T.open = 1;
  return 0;
}

int ddt_open(int drive) {
  if (T.open) ddt_close();
  T = DriveDirTable{};
  cat_clear_parent_cache();
  if (drive < 0 || drive > 25) return BT_EBADARG;
  T.drive = static_cast<uint8_t>(drive);
  std::snprintf(T.path, sizeof T.path, "%c:\\%s", 'A' + drive, DDT_FILE_NAME);
  int r = ddt_ensure_open();
  // A read or write that failed without finding damage (a failing disk, also
  // while a journal left by a crash is played forward) is said at once: the
  // table is tried again where it is needed.
  if (r == BT_EREAD && fs_last_error != 0) {
    const int dos_error = fs_last_error;
    char where[256] = "";
    bt_damage_text(bt_last_damage(nullptr), where, sizeof where);
    if (where[0] == '\0')
      fs_host_warn(FS_PROBLEM_UNSAFE, "cannot open the drive table %s: error %d (a read or write failed, DOS error %d)",
                   T.path, r, dos_error);
  }
  // A new table is made only where DOS says there is no file: an open that
  // failed for another reason must not replace the table that is there.
  if (r == BT_ENOTFOUND && fs_get_attr(T.path) < 0 && fs_last_error == FS_ERR_NOT_FOUND) {
    static const int16_t hash_kinds[4] = {BT_HASH_WORD32, BT_HASH_SUM, BT_HASH_SUM,
                                          BT_HASH_SHIFT_XOR};
    static const int16_t compare_kinds[2] = {1, 1};
    // Built aside with its counter, then put in place: the table appears
    // complete or not at all.
    r = bt_create_aside(&T.file, T.path, &g_cat_hooks, DDT_INDEX_COUNT, DDT_PAGE_SIZE,
                        DDT_USER_AREA_SIZE, DDT_FLAGS, CATALOG_FILE_VERSION, hash_kinds,
                        compare_kinds);
    if (r != 0) {
      if (r != BT_ENOMEM) cat_report_failure(T.path, "create", fs_last_error);
      T.file = nullptr;
      return r;
    }
    T.next_id = DDT_FIRST_ID;
    r = write_next_id();
    if (r == 0) r = bt_put_in_place(T.file);
    if (r != 0) {
      cat_report_failure(T.path, "create", bt_last_dos_error(T.file));
      bt_close(T.file);
      T.file = nullptr;
      return r;
    }
    T.open = 1;
    return 0;
  }
  return r;
}

void ddt_close() {
  ddt_save_next_id();
  if (T.open) {
    if (bt_close(T.file) != 0) cat_report_failure(T.path, "commit", fs_last_error);
    cat_report_journal_left(T.path);
  }
  T = DriveDirTable{};
}

int ddt_commit() {
  if (!T.open) return 0;
  const int r = bt_flush(T.file);
  if (r != 0) cat_report_failure(T.path, "commit", bt_last_dos_error(T.file));
  return r;
}

int ddt_save_next_id() {
  if (!T.next_id_dirty) return 0;
  int r = ddt_ensure_open();
  if (r != 0) return r;
  r = write_next_id();
  if (r != 0) return r;
  r = cat_finish_change(T.file, 0, T.path);
  if (r != 0) return r;
  T.next_id_dirty = 0;
  return 0;
}

int ddt_allocate_id(uint32_t *id_out) {
  int r = ddt_ensure_open();
  if (r != 0) return r;
  const uint32_t v = T.next_id;
  if (v != 0xFFFFFFFFu) T.next_id = v + 1;  // never wraps back to small values
  if (v >= DDT_ID_LIMIT) return BT_EFULL;
  T.next_id_dirty = 1;
  // The counter is durable before anything names the identifier, so that no
  // later run hands it out again.
  r = ddt_save_next_id();
  if (r != 0) return r;
  *id_out = v;
  return 0;
}

uint32_t ddt_lookup_path(uint32_t parent_id, const char *path) {
  if (path != nullptr && strnlen(path, 4) == 3) return DDT_ROOT_ID;
  if (ddt_ensure_open() != 0) return 0;
  const SplitPath s = split_path(path);
  if (!s.ok) return 0;
  if (parent_id == 0) {
    if (s.last == 2) {
      parent_id = DDT_ROOT_ID;
    } else {
      char parent[DDT_PATH_SIZE];
      cat_copy_name(parent, sizeof parent, s.parent.data(), s.parent.size());
      parent_id = ddt_lookup_path(0, parent);
      if (parent_id == 0 && ddt_register_path(0, &parent_id, parent) != 0) return 0;
      if (parent_id == 0) return 0;
    }
  }
  const DirNameKey key = make_name_key(parent_id, s.component);
  CatRecordGuard found(T.file);
  if (bt_find(T.file, DDT_INDEX_NAME, &key, sizeof key, found.out()) != 0) return 0;
  const CatStoredParts parts = cat_split_record(found.get(), cat_record_extent(found.get()));
  if (parts.key_len[DDT_INDEX_ID] != 4) return 0;
  return cat_get_u32(parts.key[DDT_INDEX_ID]);
}

int ddt_register_path(uint32_t parent_id, uint32_t *id_inout, const char *path) {
  int r = ddt_ensure_open();
  if (r != 0) return r;
  if (id_inout == nullptr) return BT_EBADARG;
  const SplitPath s = split_path(path);
  if (!s.ok) return BT_EBADARG;
  if (parent_id == 0) {
    if (s.last == 2) {
      parent_id = DDT_ROOT_ID;
    } else {
      char parent[DDT_PATH_SIZE];
      cat_copy_name(parent, sizeof parent, s.parent.data(), s.parent.size());
      parent_id = ddt_lookup_path(0, parent);
      if (parent_id == 0) return BT_ENOTFOUND;
    }
  }
  // A new identifier and the record that names it are one commit: after a
  // crash the table holds both or neither, so a rerun that finds the path
  // unregistered hands out the same identifier again, and one that finds it
  // registered reuses it. Nothing else names the identifier before that
  // commit.
  const bool allocated = *id_inout == 0;
  if (allocated) {
    const uint32_t v = T.next_id;
    if (v != 0xFFFFFFFFu) T.next_id = v + 1;
    if (v >= DDT_ID_LIMIT) return BT_EFULL;
    *id_inout = v;
    r = write_next_id();
    if (r != 0) {
      *id_inout = 0;
      return cat_finish_change(T.file, r, T.path);
    }
  }
  static const uint8_t zero_data[DDT_DATA_SIZE] = {};
  CatRecordGuard record(T.file, bt_record_new(T.file, zero_data, DDT_DATA_SIZE, DDT_KEYS_SIZE));
  if (record.get() == nullptr) r = BT_ENOMEM;
  uint8_t id_key[4];
  cat_put_u32(id_key, *id_inout);
  const DirNameKey name_key = make_name_key(parent_id, s.component);
  if (r == 0) r = bt_record_add_key(T.file, record.get(), id_key, sizeof id_key);
  if (r == 0) r = bt_record_add_key(T.file, record.get(), &name_key, sizeof name_key);
  if (r == 0) r = bt_insert(T.file, record.get());
  r = cat_finish_change(T.file, r, T.path);
  if (r == 0 && allocated) T.next_id_dirty = 0;
  // An identifier whose record did not reach the table names nothing: the
  // caller gets none (the counter in memory stays past it all the same).
  if (r != 0 && allocated) *id_inout = 0;
  return r;
}

int ddt_resolve_path(uint32_t dir_id, DirPathInfo *info) {
  if (info == nullptr) return BT_EBADARG;
  if (above_next_id(dir_id)) return BT_ENOTFOUND;
  cat_copy_name(info->path, sizeof info->path, T.path, 3);
  if (dir_id == DDT_ROOT_ID) {
    info->parent_id = DDT_ROOT_PARENT_ID;
    return 0;
  }
  int r = ddt_ensure_open();
  if (r != 0) return r;

  // Follow the parents up to the root, then build the path from the top. A
  // chain deeper than a DOS path can be (a loop, in a damaged table) is an
  // error, as is a name that is not a single path component.
  char names[DDT_MAX_DEPTH][DDT_NAME_SIZE];
  int depth = 0;
  uint32_t first_parent = 0;
  uint32_t id = dir_id;
  for (;;) {
    if (depth == DDT_MAX_DEPTH) return BT_EREAD;
    CatRecordGuard found(T.file);
    r = bt_find(T.file, DDT_INDEX_ID, &id, 4, found.out());
    if (r != 0) return r;
    const CatStoredParts parts = cat_split_record(found.get(), cat_record_extent(found.get()));
    if (parts.key_len[DDT_INDEX_NAME] != static_cast<int>(sizeof(DirNameKey))) return BT_EREAD;
    const uint32_t parent = cat_get_u32(parts.key[DDT_INDEX_NAME]);
    const size_t n =
        cat_copy_name(names[depth], DDT_NAME_SIZE,
                      reinterpret_cast<const char *>(parts.key[DDT_INDEX_NAME]) + 4, DDT_NAME_SIZE);
    if (!fs_name_safe(std::string_view(names[depth], n), FS_NAME_IN_DIRECTORY)) return BT_EREAD;
    if (depth == 0) first_parent = parent;
    ++depth;
    if (parent == DDT_ROOT_ID) break;
    if (above_next_id(parent)) return BT_ENOTFOUND;
    id = parent;
  }
  size_t len = std::strlen(info->path);
  for (int i = depth - 1; i >= 0; --i) {
    const size_t n = std::strlen(names[i]);
    const bool sep = i != depth - 1;
    if (len + (sep ? 1 : 0) + n + 1 > sizeof info->path) return BT_EREAD;
    if (sep) info->path[len++] = '\\';
    std::memcpy(info->path + len, names[i], n);
    len += n;
    info->path[len] = '\0';
  }
  info->parent_id = first_parent;
  return 0;
}

int ddt_path_of(uint32_t dir_id, char *path_out) {
  DirPathInfo info{};
  const int r = ddt_resolve_path(dir_id, &info);
  if (r == 0 && path_out != nullptr) cat_copy_cstr(path_out, DDT_PATH_SIZE, info.path);
  return r;
}

int ddt_delete_id(uint32_t dir_id) {
  if (above_next_id(dir_id)) return BT_ENOTFOUND;
  if (dir_id == DDT_ROOT_ID) return BT_EBADARG;
  int r = ddt_ensure_open();
  if (r != 0) return r;
  CatRecordGuard found(T.file);
  r = bt_find(T.file, DDT_INDEX_ID, &dir_id, 4, found.out());
  if (r != 0) return r;
  return bt_delete(T.file, found.get());
}

int ddt_walk(int index, DirIdVisitor visit) {
  if (visit == nullptr) {
    const int r = ddt_ensure_open();
    return r != 0 ? r : BT_EBADARG;
  }
  // The plain visitor is the context of an adapter for the length of the walk.
  return ddt_walk_with(
      index,
      [](void *plain, int16_t *status, uint32_t dir_id) -> int16_t {
        return (*static_cast<DirIdVisitor *>(plain))(status, dir_id);
      },
      &visit);
}

int ddt_walk_with(int index, DirIdContextVisitor visit, void *context) {
  int r = ddt_ensure_open();
  if (r != 0) return r;
  if (visit == nullptr) return BT_EBADARG;
  if (g_cat_visitor.catalog_visit != nullptr || g_cat_visitor.table_visit != nullptr)
    return BT_EBADARG;  // one walk at a time
  g_cat_visitor.table_visit = visit;
  g_cat_visitor.context = context;
  r = bt_walk(T.file, index, ddt_walk_visit, 0, 0);
  g_cat_visitor = CatVisitorSlot{};
  // The walk's deletions are one commit.
  const int committed = bt_flush(T.file);
  if (committed != 0) {
    cat_report_failure(T.path, "commit", bt_last_dos_error(T.file));
    if (r == 0 || r == -1) r = committed;
  }
  return r;
}
