// The conversion of a directory's XDIR status file into its catalog
// FORKDIR.DBE: one catalog record per DOS file and subdirectory, taking the
// Macintosh information from the file's XDIR entries where they can be found
// and from its DOS directory entry otherwise. On the way the XDIR is repaired:
// entries whose data file has gone are removed with their resource-fork file,
// and each matched entry's has-resource mark is brought into line with the
// resource-fork file on disk.
//
// Names read from the status file are outside input: a DOS name taken from an
// XDIR entry reaches a file operation only when it is a valid DOS name, and
// is never one of the files this system keeps (the status file, the
// catalogs) nor the data file it would be the resource fork of.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/names.h"
#include "dos/transfer_area.h"
#include "update/update.h"
#include "xdir/xdir.h"

namespace {

constexpr char kProceedQuestion[] = "       Proceed?  (y/n) ";

// Set when a file's presence could not be told (a failure other than "not
// found"): what the conversion recorded for it may lack its XDIR information.
bool g_presence_unknown = false;
// Set by the match when a repair it had to make failed on the disk (a fork
// file that could not be deleted): the entry is left for the next run.
bool g_repair_failed = false;

bool really_missing() {
  return fs_last_error == FS_ERR_NOT_FOUND || fs_last_error == FS_ERR_PATH_NOT_FOUND;
}


bool same_name(const char *a, const char *b) {
  return xd_names_equal(a, b, 0) == 0;
}

bool system_file(const char *name) {
  return same_name(name, XD_STATUS_FILE_NAME) || same_name(name, CAT_FILE_NAME) ||
         same_name(name, DDT_FILE_NAME);
}

// Whether the DOS name of the XDIR entry at index may be used as the name of
// a resource-fork file belonging to the DOS file `name` (data file `data`).
bool fork_name_usable(XdirFile *file, XdirIndex index, const char *fork_name, const char *name,
                      const char *data) {
  if (!xd_entry_name_valid(file, index)) return false;
  if (system_file(fork_name) || same_name(fork_name, name)) return false;
  if (data && same_name(fork_name, data)) return false;
  // A file that the XDIR itself records as a data file is that file's data
  // fork, not this file's resource fork, whatever a damaged entry says.
  XdirEntryInfo owner{};
  owner.kind = XD_KIND_FILE;
  owner.sname_ptr = fork_name;
  char names[XD_NAME_BUFFER_SIZE] = {};
  return xd_find_entry(file, &owner, names, 0) == 0;
}

// Attributes of a resource-fork file, or -1 when there is no such file (a
// directory or volume label is no fork file).
int fork_file_attributes(const char *fork_name) {
  const int a = fs_get_attr(fork_name);
  if (a < 0 && !really_missing()) g_presence_unknown = true;
  if (a < 0 || (a & (FS_ATTR_DIRECTORY | FS_ATTR_VOLUME))) return -1;
  return a;
}

// Deletes a resource-fork file the conversion condemns. False when the disk
// failed to (a deletion DOS refuses counts as done, as it always has): the
// caller then keeps what names the fork, and the status file for the next
// run, which tries again.
bool delete_fork_file(const char *fork_name) {
  return upd_remove_file(fork_name, "file-deleted") == 0 || upd_delete_refused();
}

int add_to_catalog(const XdirEntryInfo &info, const char *sname, const char *rsrc_sname,
                   const char *lname) {
  CatalogRecord record{};
  static_assert(CAT_RECORD_FIXED_SIZE == 64 && offsetof(XdirEntryInfo, sname_ptr) >= 64);
  std::memcpy(&record, &info, CAT_RECORD_FIXED_SIZE);
  return cat_add_entry(&record, sname, rsrc_sname, lname);
}

}  // namespace

int xd_is_plain_dos_name(const char *name) {
  const size_t length = strnlen(name, 13);
  if (length > 12) return 0;
  const char *dot = nullptr;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (c == '.') {
      if (!dot) dot = name + i;
    } else if (!fs_char_is(c, FS_CH_LETTER | FS_CH_DIGIT)) {
      return 0;  // spaces and every other character
    }
  }
  if (!dot) return length <= 8 ? 1 : 0;
  const size_t before = static_cast<size_t>(dot - name);
  const size_t after = length - before - 1;
  return before <= 8 && after <= 3 ? 1 : 0;
}

void xd_info_from_dos(const FindRecord *found, XdirEntryInfo *record) {
  *record = XdirEntryInfo{};
  record->kind = static_cast<uint8_t>(xd_kind_from_dos(found->attr));
  record->attributes = static_cast<uint8_t>(xd_attributes_from_dos(found->attr));
  record->sname_ptr = found->name;
  record->lname_ptr = found->name;
  record->data_length = found->size;
  record->create_date = record->modify_date = xd_mac_time_from_dos(found->date, found->time);
  std::memcpy(record->finder_info, "TEXTQRNC", 8);
  record->field_mask = 0x06FF;
}

int xd_set_rsrc_mark(XdirFile *file, XdirIndex index, int on) {
  XdirEntryInfo scratch{};
  if (xd_get_entry_info(file, index, &scratch) != 0) return -1;
  if (on)
    scratch.attributes |= XD_ATTR_HAS_RSRC;
  else
    scratch.attributes &= static_cast<uint8_t>(~XD_ATTR_HAS_RSRC);
  return xd_update_entry(file, &scratch, index, CAT_SET_ATTRIBUTES);
}

int xd_match_dos_file(XdirFile *file, const char *name, XdirIndex *data_out, XdirIndex *rsrc_out) {
  *data_out = 0;
  *rsrc_out = 0;
  XdirEntryInfo q{};
  q.kind = XD_KIND_FILE;
  int m = 2;
  int a = -1;
  int ra = -1;
  XdirIndex rsrc = 0;
  char names1[XD_NAME_BUFFER_SIZE] = {};
  char names2[XD_NAME_BUFFER_SIZE] = {};

  const int failures_before = xd_read_failed(file);
  g_presence_unknown = false;
  const bool plain = xd_is_plain_dos_name(name) != 0;
  bool marked = !plain;  // the entry carries Macintosh information
  if (plain)
    q.sname_ptr = name;
  else
    q.lname_ptr = name;

  const XdirIndex data = xd_find_entry(file, &q, names1, 1);
  if (data == 0) {
    if (!plain || same_name(name, XD_STATUS_FILE_NAME)) return 0;
    a = fs_get_attr(name);
    if (a < 0 || (a & (FS_ATTR_VOLUME | FS_ATTR_DIRECTORY))) return 0;
  } else if (!xd_entry_name_valid(file, data)) {
    // The entry names no file a DOS directory can hold: it is left alone and
    // the DOS file is recorded from its directory entry.
    return 0;
  }
  // The data entry's DOS name, kept apart from q, which the resource-fork
  // search below overwrites.
  char data_name[XD_SHORT_NAME_SIZE] = {};
  if (q.sname_ptr) std::snprintf(data_name, sizeof data_name, "%s", q.sname_ptr);

  if (q.lname_ptr || std::memcmp(q.finder_info, "TEXTQRNC", 8) != 0 || q.finder_info[8] != 0)
    marked = true;

  if (a < 0) {
    a = fs_get_attr(data_name);
    // Only a file that is really not there counts as gone; any other failure
    // of the disk leaves the entry alone.
    if (a < 0 && !really_missing()) {
      g_presence_unknown = true;
      return 0;
    }
  }
  const bool had = (q.attributes & XD_ATTR_HAS_RSRC) != 0;

  char fork_name[XD_SHORT_NAME_SIZE] = {};
  if (had || marked) {
    if (!q.lname_ptr) q.lname_ptr = name;
    q.sname_ptr = nullptr;
    q.kind = XD_KIND_RSRC;
    rsrc = xd_find_entry(file, &q, names2, 1);
    if (rsrc != 0) {
      m += 4;
      std::snprintf(fork_name, sizeof fork_name, "%s", q.sname_ptr ? q.sname_ptr : "");
      if (fork_name_usable(file, rsrc, fork_name, name, data ? data_name : nullptr))
        ra = fork_file_attributes(fork_name);
    }
  }

  // Repairs are made only from what was really read: a failed read of the
  // status file, or a fork file whose presence could not be told, would
  // make them guesses (a has-resource mark cleared for good, for one).
  if (xd_read_failed(file) != failures_before || g_presence_unknown) return 0;

  if (a < 0) {  // the data file named by the entry does not exist
    // The fork goes before the entries that name it: a run that ends in
    // between leaves entries whose files are gone, which the next run finds
    // and removes; the other way round nothing would name the fork any more.
    if (ra >= 0 && !delete_fork_file(fork_name)) {
      g_repair_failed = true;
      return 0;
    }
    xd_delete_entry(file, &q, data);
    if (rsrc != 0) xd_delete_entry(file, &q, rsrc);
    return 0;
  }

  if (ra >= 0) {
    if (!(q.attributes & XD_ATTR_HAS_RSRC)) xd_set_rsrc_mark(file, rsrc, 1);
    if (!had && data != 0) xd_set_rsrc_mark(file, data, 1);
  } else if (had) {
    xd_set_rsrc_mark(file, data, 0);
  }
  *data_out = data;
  *rsrc_out = rsrc;
  return m;
}

int xd_convert_directory(FindRecord *scratch) {
  char dir_path[80] = {};
  fs_get_dir_path(fs_current_drive, dir_path);
  dir_path[sizeof dir_path - 1] = 0;
  const char drive_letter = static_cast<char>('A' + fs_current_drive);

  if (!g_options.quiet)
    app_printf("DIRMEND: Converting XDIR file for directory: %c:%s\n\r", drive_letter, dir_path);
  if (!g_options.no_confirm && !g_options.quiet) {
    // The directory question, spelled out: a declined conversion answers
    // with the key itself, upper-cased.
    app_write(kProceedQuestion);
    const int key = fs_read_key_echo();
    app_newline();
    if (app_is_stop_key(key)) {
      g_options.stopped = 1;  // the run ends: the walk and the driver see it
      return key;
    }
    const char answer = fs_upper(static_cast<char>(key));
    if (answer != 'Y') return static_cast<unsigned char>(answer);
  }

  XdirFile *file = xd_open();
  if (!file) {
    if (xd_last_error == XD_ERR_IO) return XD_ERR_IO;
    if (xd_last_error == XD_ERR_VERSION)
      app_write("DIRMEND:  Unknown version of XDIRSTAT.QRN file, can't DIRMEND.");
    else
      app_write("DIRMEND:  Unknown error opening XDIRSTAT.QRN file.");
    return xd_last_error;
  }

  if (cat_open(dir_path) != 0) {
    app_write("DIRMEND:  Unknown error opening FORKDIR.DBE file.");
    xd_release(file);
    cat_close();
    return -1;
  }
  xd_attach_buffer(file);

  bool incomplete = false;  // an entry may be missing from the catalog
  // The search runs in scratch, the transfer area from here on; the caller's
  // own is put back on the way out (nothing after the search uses one).
  FsTransferArea area(scratch);
  int r = fs_find_first("*.*", 0x17);
  for (; r == 0; r = fs_find_next(scratch)) {
    char *name = scratch->name;
    name[sizeof scratch->name - 1] = 0;
    for (char *p = name; *p; ++p) *p = fs_upper(*p);
    if (g_options.trace) app_printf("DOS returned file: %s\n", name);

    if (name[0] == '.') continue;
    if (name[0] == 'R' && name[1] == '-' && (scratch->attr & FS_ATTR_HIDDEN)) continue;
    if (std::strcmp(name, XD_STATUS_FILE_NAME) == 0 || std::strcmp(name, DDT_FILE_NAME) == 0 ||
        std::strcmp(name, CAT_FILE_NAME) == 0)
      continue;

    XdirEntryInfo entry{};
    XdirIndex data = 0, rsrc = 0;
    int m = 0;
    const int failures_before = xd_read_failed(file);
    g_presence_unknown = false;  // set by the match when a presence cannot be told
    g_repair_failed = false;
    // A subdirectory is always recorded as a folder from its directory entry,
    // whatever file entry a stale XDIR may hold under its name.
    if (!(scratch->attr & FS_ATTR_DIRECTORY)) m = xd_match_dos_file(file, name, &data, &rsrc);
    // An entry whose information cannot be read in full (a damaged or cut
    // status file) does not make the record; the directory entry does.
    if (data != 0 && !xd_entry_readable(file, data)) data = 0;

    // When a read of the status file failed, or a file's presence could not
    // be told, the entry's information is uncertain: no record is made for
    // it now, and the status file stays for the next run, whose record then
    // carries everything.
    const bool uncertain = g_presence_unknown || g_repair_failed || xd_read_failed(file) != failures_before;
    int result = 0;
    if (uncertain) {
      incomplete = true;
    } else if (data != 0) {
      char sname_buf[XD_SHORT_NAME_SIZE] = {};
      char lname_buf[XD_LONG_NAME_SIZE] = {};
      char fork_buf[XD_SHORT_NAME_SIZE] = {};
      xd_get_entry_names(file, data, sname_buf, lname_buf);
      xd_get_entry_info(file, data, &entry);
      if (g_options.trace)
        app_printf("inxdir = %x, sname: %s, lname: %s\n", static_cast<unsigned>(m), sname_buf,
                   lname_buf);
      XdirEntryInfo fork{};
      if (rsrc != 0) {
        xd_get_entry_info(file, rsrc, &fork);
        xd_get_entry_names(file, rsrc, fork_buf, lname_buf);
      }
      if (xd_read_failed(file) != failures_before) {
        incomplete = true;  // as above; and no fork file is deleted on a guess
        continue;
      }
      if (rsrc != 0) {
        const bool usable = fork_name_usable(file, rsrc, fork_buf, name, sname_buf);
        if (g_options.delete_empty_rsrc && entry.rsrc_length == 0 && fork.data_length == 0) {
          entry.rsrc_length = 0;
          entry.kind = XD_KIND_FILE;
          if (usable && !delete_fork_file(fork_buf)) {
            incomplete = true;  // the fork stays, and so does the status file
            continue;
          }
          fork_buf[0] = 0;
          entry.attributes &= static_cast<uint8_t>(~XD_ATTR_HAS_RSRC);
        } else {
          entry.rsrc_length = fork.data_length;
          if (!usable) fork_buf[0] = 0;
        }
      }
      if (entry.attributes & XD_ATTR_HAS_RSRC) {
        entry.kind = static_cast<uint8_t>(entry.kind + CAT_KIND_RSRC_FILE);
        entry.attributes &= static_cast<uint8_t>(~XD_ATTR_HAS_RSRC);
      }
      entry.sname_ptr = name;
      entry.lname_ptr = lname_buf;
      result = add_to_catalog(entry, name, fork_buf, lname_buf);
    } else {
      xd_info_from_dos(scratch, &entry);
      result = add_to_catalog(entry, name, nullptr, nullptr);
    }
    if (result != 0) incomplete = true;
  }
  // A search that ended on a failure, not on the last entry, or a status
  // file that could not be read wholly, leaves entries out as well.
  if (fs_last_error != FS_ERR_NO_MORE_FILES && fs_last_error != FS_ERR_NOT_FOUND) incomplete = true;

  // A repair the status file could not store (a failed write of it) leaves
  // it for the next run, which converts it again.
  if (const int write_failure = xd_release(file); write_failure != 0) {
    if (write_failure > 0) {
      fs_host_warn(FS_PROBLEM_UNSAFE, "%c:%s%s%s: a write failed (DOS error %d); kept for the next run", drive_letter,
                   dir_path, dir_path[1] != '\0' ? "\\" : "", XD_STATUS_FILE_NAME, write_failure);
    } else {
      fs_host_warn(FS_PROBLEM_UNSAFE, "%c:%s%s%s: a write was cut short (the disk is full); kept for the next run",
                   drive_letter, dir_path, dir_path[1] != '\0' ? "\\" : "", XD_STATUS_FILE_NAME);
    }
    incomplete = true;
  }
  // The status file goes only once the catalog's last change is committed.
  if (cat_close() != 0) incomplete = true;
  if (incomplete) {
    // The status file still holds what the catalog lacks; the next run
    // converts it again, and its insertions replace the records made now.
    app_printf(
        "DIRMEND: Not every entry could be added to FORKDIR.DBE; XDIRSTAT.QRN kept for "
        "directory: %c:%s\n\r",
        drive_letter, dir_path);
    return -1;
  }
  if (fs_events_on()) fs_event({.kind = "status-file-converted", .name = XD_STATUS_FILE_NAME});
  return upd_delete_file(XD_STATUS_FILE_NAME);
}
