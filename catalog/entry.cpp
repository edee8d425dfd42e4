// Operations on single entries of the open directory catalog, and the
// carrying of a subdirectory's counts into its parent's catalog.

#include <cstdio>
#include <cstring>

#include "catalog/catalog.h"
#include "catalog/internal.h"
#include "dos/dos.h"
#include "dos/names.h"

namespace {

DirCatalog &C = g_catalog;

// "\" followed by the current directory of the current drive ("\" alone in
// the root). 0, or -1 when DOS cannot tell it.
int current_dir_path(char *out, size_t size) {
  char cwd[64] = {};
  if (fs_get_cwd(0, cwd) != 0) return -1;
  cwd[sizeof cwd - 1] = '\0';
  const char *rest = cwd[0] == '\\' ? cwd + 1 : cwd;
  const int n = std::snprintf(out, size, "\\%s", rest);
  return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

}  // namespace

int cat_find_entry(const char *sname, const char *lname, BtRecord **record_out) {
  if (record_out == nullptr) return BT_EBADARG;
  int r = cat_open_file();
  if (r != 0) return r;
  // The key is the name bounded to its field, with its NUL.
  char key[CAT_LNAME_SIZE];
  int index;
  if (sname != nullptr && sname[0] != '\0') {
    cat_copy_cstr(key, CAT_SNAME_SIZE, sname);
    index = CAT_INDEX_SNAME;
  } else if (lname != nullptr) {
    cat_copy_cstr(key, CAT_LNAME_SIZE, lname);
    index = CAT_INDEX_LNAME;
  } else {
    return BT_EBADARG;
  }
  return bt_find(C.file, index, key, static_cast<int>(std::strlen(key)) + 1, record_out);
}

int cat_has_dos_name(const char *sname) {
  if (sname == nullptr || !C.open || C.file == nullptr) return 1;
  // The key is the whole name with its NUL; a longer name than a DOS name
  // field holds is not cut, since the cut name could be another entry's.
  const size_t n = strnlen(sname, CAT_SNAME_SIZE);
  if (n >= CAT_SNAME_SIZE) return 1;
  BtRecord *found = nullptr;
  const int r = bt_find(C.file, CAT_INDEX_SNAME, sname, static_cast<int>(n) + 1, &found);
  bt_release(C.file, found);
  return r == BT_ENOTFOUND ? 0 : 1;
}

int cat_read_entry(const char *sname, const char *lname, CatalogRecord *entry_out) {
  if (entry_out == nullptr) return BT_EBADARG;
  int r = cat_open_file();
  if (r != 0) return r;
  CatRecordGuard found(C.file);
  r = cat_find_entry(sname, lname, found.out());
  if (r != 0) return r;
  cat_record_from_stored(found.get(), cat_record_extent(found.get()), C.header.dir_id, entry_out);
  return 0;
}

int cat_update_entry(const char *sname, const char *lname, const CatalogRecord *changes) {
  if (changes == nullptr) return BT_EBADARG;
  int r = cat_open_file();
  if (r != 0) return r;
  CatRecordGuard found(C.file);
  r = cat_find_entry(sname, lname, found.out());
  if (r != 0) return r;
  const CatStoredParts parts = cat_split_record(found.get(), cat_record_extent(found.get()));
  if (parts.data == nullptr || parts.data_len < CAT_DATA_SIZE) return BT_EREAD;
  uint8_t *data = const_cast<uint8_t *>(parts.data);
  const uint16_t mask = changes->field_mask;
  if (mask & CAT_SET_KIND) data[CAT_DATA_KIND] = changes->kind;
  if (mask & CAT_SET_ATTRIBUTES) data[CAT_DATA_ATTRIBUTES] = changes->attributes;
  if (mask & CAT_SET_CREATE_DATE)
    cat_put_u32(data + CAT_DATA_CREATE_DATE, static_cast<uint32_t>(changes->create_date));
  if (mask & CAT_SET_MODIFY_DATE)
    cat_put_u32(data + CAT_DATA_MODIFY_DATE, static_cast<uint32_t>(changes->modify_date));
  if (mask & CAT_SET_NODE_ID) cat_put_u32(data + CAT_DATA_NODE_ID, changes->node_id);
  if (mask & CAT_SET_FINDER_INFO)
    std::memcpy(data + CAT_DATA_FINDER_INFO, changes->finder_info, sizeof changes->finder_info);
  if (changes->kind & CAT_KIND_FILE) {
    if (mask & CAT_SET_DATA_LENGTH) cat_put_u32(data + CAT_DATA_DATA_LENGTH, changes->data_length);
    if (mask & CAT_SET_RSRC_LENGTH) cat_put_u32(data + CAT_DATA_RSRC_LENGTH, changes->rsrc_length);
    if (mask & CAT_SET_RSRC_NAME) {
      char name[CAT_SNAME_SIZE];
      const size_t n =
          cat_copy_name(name, sizeof name, changes->rsrc_sname, sizeof changes->rsrc_sname);
      std::memcpy(data + CAT_DATA_RSRC_SNAME, name, n + 1);
    }
  } else if (mask & CAT_SET_COUNTS) {
    cat_put_u16(data + CAT_DATA_FOLDER_COUNT, changes->folder_count);
    cat_put_u16(data + CAT_DATA_FILE_COUNT, changes->file_count);
  }
  r = bt_insert(C.file, found.get());
  return cat_finish_change(C.file, r, cat_file_path(C.dir_path));
}

int cat_insert_entry(CatalogRecord *entry) {
  if (entry == nullptr) return BT_EBADARG;
  int r = cat_open_file();
  if (r != 0) return r;
  uint8_t data[CAT_DATA_SIZE];
  cat_record_to_new_data(entry, data);  // also bounds the names, fills lname
  CatRecordGuard record(C.file, bt_record_new(C.file, data, CAT_DATA_SIZE, CAT_KEYS_SIZE));
  if (record.get() == nullptr) return BT_ENOMEM;
  r = bt_record_add_key(C.file, record.get(), entry->sname,
                        static_cast<int>(std::strlen(entry->sname)) + 1);
  if (r == 0)
    r = bt_record_add_key(C.file, record.get(), entry->lname,
                          static_cast<int>(std::strlen(entry->lname)) + 1);
  // A record with the same names already stored is replaced, not added: it
  // is not counted again (a conversion run a second time keeps the counts).
  int replaced_kind = -1;
  if (r == 0) {
    CatRecordGuard stored(C.file);
    const int found = bt_find_same(C.file, record.get(), stored.out());
    if (found == 0) {
      CatalogRecord old{};
      cat_record_from_stored(stored.get(), cat_record_extent(stored.get()), C.header.dir_id, &old);
      replaced_kind = old.kind;
    } else if (found != BT_ENOTFOUND) {
      r = found;
    }
  }
  if (r == 0) r = bt_insert(C.file, record.get());
  CatalogHeader counted = C.header;
  if (replaced_kind == CAT_KIND_FOLDER) {
    if (counted.folder_count > 0) --counted.folder_count;
  } else if (replaced_kind >= 0) {
    if (counted.file_count > 0) --counted.file_count;
  }
  if (entry->kind == CAT_KIND_FOLDER) {
    ++counted.folder_count;
  } else {
    ++counted.file_count;
  }
  // The header's counts are committed with the record they count: after a
  // crash the catalog never holds a record its header has not counted, so
  // a conversion run again (whose insertions replace what is there) ends
  // with the counts right.
  const bool header_with_record = r == 0 && C.header_loaded && !g_cat_batch;
  if (header_with_record) r = bt_write_user_area(C.file, &counted, CAT_USER_AREA_SIZE);
  // Counted in memory only once the insertion is committed.
  r = cat_finish_change(C.file, r, cat_file_path(C.dir_path));
  if (r == 0) {
    C.header = counted;
    if (!header_with_record) C.header_dirty = 1;
    // Counters of an earlier walk no longer cover the whole catalog.
    g_cat_walk_state.exact = 0;
  } else if (header_with_record) {
    // A commit that failed at its very end may have stayed made: the counts
    // go on from what the file holds now, record and header alike.
    CatalogHeader stored{};
    int size = CAT_USER_AREA_SIZE;
    if (bt_read_user_area(C.file, &stored, &size) == 0) {
      C.header.file_count = stored.file_count;
      C.header.folder_count = stored.folder_count;
    }
  }
  return r;
}

int cat_add_entry(CatalogRecord *entry, const char *sname, const char *rsrc_sname,
                  const char *lname) {
  if (entry == nullptr || sname == nullptr) return BT_EBADARG;
  if (C.dir_path[0] == '\0') return BT_ENOTFOUND;  // no catalog opened
  char name[CAT_SNAME_SIZE];
  cat_copy_cstr(name, sizeof name, sname);
  if (entry->kind == CAT_KIND_FOLDER) {
    // The folder's name becomes a path in the drive table: it must name a
    // subdirectory of this directory and nothing else.
    if (!fs_name_safe(name, FS_NAME_IN_DIRECTORY)) return BT_EBADARG;
    char path[DDT_PATH_SIZE];
    const size_t len = std::strlen(C.dir_path);
    const bool slash = len > 0 && C.dir_path[len - 1] == '\\';
    const int n = std::snprintf(path, sizeof path, "%s%s%s", C.dir_path, slash ? "" : "\\", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return BT_EBADARG;
    entry->node_id = ddt_lookup_path(C.header.dir_id, path);
    if (entry->node_id == 0) {
      const int r = ddt_register_path(C.header.dir_id, &entry->node_id, path);
      if (r != 0) return r;
    }
    std::memset(entry->finder_info, 0, sizeof entry->finder_info);
  } else {
    const int r = ddt_allocate_id(&entry->node_id);
    if (r != 0) return r;
  }
  entry->parent_id = C.header.dir_id;
  CatalogRecord record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(&record, entry, CAT_RECORD_FIXED_SIZE);
  if (rsrc_sname != nullptr && rsrc_sname[0] != '\0')
    cat_copy_cstr(record.rsrc_sname, sizeof record.rsrc_sname, rsrc_sname);
  if (lname != nullptr) cat_copy_cstr(record.lname, sizeof record.lname, lname);
  cat_copy_cstr(record.sname, sizeof record.sname, name);
  return cat_insert_entry(&record);
}

int cat_set_subdir_counts(const char *sname, uint16_t file_count, uint16_t folder_count) {
  char path[CAT_DIR_PATH_SIZE];
  if (current_dir_path(path, sizeof path) != 0) return BT_ENOTFOUND;
  int r = cat_open(path);
  if (r != 0) return r;
  CatalogRecord entry;
  std::memset(&entry, 0, sizeof entry);
  r = cat_read_entry(sname, nullptr, &entry);
  if (r != 0) {
    cat_close();
    return r;
  }
  // Counts already stored (or an entry of a file, whose stored data the
  // counts do not reach) are not stored again.
  if ((entry.kind & CAT_KIND_FILE) != 0 || (entry.file_count == file_count && entry.folder_count == folder_count)) {
    cat_close();
    return 0;
  }
  entry.file_count = file_count;
  entry.folder_count = folder_count;
  entry.field_mask = CAT_SET_COUNTS;
  r = cat_update_entry(sname, nullptr, &entry);
  cat_close();
  return r;
}

int g_cat_batch = 0;

int cat_set_subdir_counts_in(const char *dir_path, CatSubdirCounts *items, int count) {
  if (count <= 0) return 0;
  if (dir_path == nullptr || items == nullptr) return BT_EBADARG;
  int r = cat_open(dir_path);
  if (r != 0) {
    for (int i = 0; i < count; ++i) items[i].result = r;
    return r;
  }
  int first_failure = 0;
  bool changed = false;
  g_cat_batch = 1;
  for (int i = 0; i < count; ++i) {
    char sname[CAT_SNAME_SIZE];
    cat_copy_name(sname, sizeof sname, items[i].sname, sizeof items[i].sname);
    CatalogRecord entry;
    std::memset(&entry, 0, sizeof entry);
    int e = cat_read_entry(sname, nullptr, &entry);
    if (e == 0 && (entry.kind & CAT_KIND_FILE) == 0 &&
        (entry.file_count != items[i].file_count || entry.folder_count != items[i].folder_count)) {
      entry.file_count = items[i].file_count;
      entry.folder_count = items[i].folder_count;
      entry.field_mask = CAT_SET_COUNTS;
      e = cat_update_entry(sname, nullptr, &entry);
      changed = true;
    }
    items[i].result = e;
    if (e != 0 && first_failure == 0) first_failure = e;
  }
  g_cat_batch = 0;
  if (changed && C.file != nullptr) {
    int f = cat_finish_change(C.file, 0, cat_file_path(C.dir_path));
    if (first_failure == 0) first_failure = f;
  }
  cat_close();
  return first_failure;
}

int cat_read_dir_counts(uint16_t *file_count_out, uint16_t *folder_count_out) {
  char dir[CAT_DIR_PATH_SIZE];
  if (current_dir_path(dir, sizeof dir) != 0) return BT_ENOTFOUND;
  char path[CAT_DIR_PATH_SIZE + 16];
  int r = cat_file_path(dir, path, sizeof path);
  if (r != 0) return r;
  BTreeFile *f = nullptr;
  int32_t user_value = 0;
  r = bt_open(&f, path, &user_value, 1, &g_cat_hooks);
  if (r != 0) return r;
  CatalogHeader header{};
  int size = CAT_USER_AREA_SIZE;
  r = bt_read_user_area(f, &header, &size);
  if (r == 0) {
    if (file_count_out != nullptr) *file_count_out = header.file_count;
    if (folder_count_out != nullptr) *folder_count_out = header.folder_count;
  }
  bt_close(f);
  return r;
}
