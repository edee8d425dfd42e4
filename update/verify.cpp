// Checking one catalog entry against the DOS files of its forks, and deleting
// fork files.
//
// The names that reach the file operations here (sname, rsrc_sname) come from
// FORKDIR.DBE, which any program can have damaged. A name is searched for or
// deleted only when it is a plain name of the current directory; any other
// name counts as a file that is not there, so it can never reach outside the
// directory. Nor is a catalog file (FORKDIR.DBE, FORKDIR.DBD) ever deleted
// here, or its attributes cleared, whatever a damaged record names.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "dos/names.h"
#include "dos/transfer_area.h"
#include "update/update.h"

namespace {

constexpr int kSearchAll = FS_ATTR_READ_ONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM | FS_ATTR_DIRECTORY;  // 17h
// With every kind of entry taken, attributes decide nothing a search finds;
// the check of an entry asks only whether a file is there, its size and the
// name it is found under, so it leaves them unread.
constexpr int kSearchForCheck = kSearchAll | FS_SEARCH_NO_ATTR;

// The NUL-terminated name in a fixed field, never read past the field.
template <size_t N>
std::string_view field_name(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// A copy of a name field with a guaranteed NUL (a damaged record may fill the
// field to its end).
template <size_t N>
struct NameCopy {
  char text[N + 1];
  explicit NameCopy(const char (&field)[N]) {
    std::string_view v = field_name(field);
    std::memcpy(text, v.data(), v.size());
    text[v.size()] = '\0';
  }
};

// The catalog files of a directory and of a drive, in any letter case.
bool is_catalog_file(std::string_view name) {
  for (std::string_view own : {std::string_view(CAT_FILE_NAME), std::string_view(DDT_FILE_NAME)}) {
    if (name.size() != own.size()) continue;
    bool same = true;
    for (size_t i = 0; i < own.size() && same; ++i) same = fs_upper(name[i]) == own[i];
    if (same) return true;
  }
  return false;
}

// Whether the search that just failed found that there is no such entry
// (rather than failing to look).
bool search_says_missing() {
  return fs_last_error == FS_ERR_NOT_FOUND || fs_last_error == FS_ERR_NO_MORE_FILES;
}

// Whether the resource-fork file a record names may be deleted with it: not
// while an entry of the open catalog (this one included) has it as its
// data-fork file, as a damaged or hostile record may make it. DOS matches
// names in any letter case, so the file is looked up both by the recorded
// name and by the name DOS found it under. When the catalog cannot tell, the
// file stays.
bool fork_file_is_its_own(const char *rsrc_name, const FindRecord &found) {
  if (cat_has_dos_name(rsrc_name) != 0) return false;
  NameCopy dos_name(found.name);
  return std::strcmp(dos_name.text, rsrc_name) == 0 || cat_has_dos_name(dos_name.text) == 0;
}

// The current directory's entries while the walk of its catalog holds it,
// in ascending order of their DOS names, as listed without their
// attributes (attr holds the directory bit alone).
struct HeldDirectory {
  bool held = false;
  std::vector<FindRecord> entries;
  std::vector<std::string> touched;  // names a deletion has touched since: searched for literally
};
HeldDirectory &held_directory() {
  static HeldDirectory h;
  return h;
}

std::string upper_name(std::string_view name) {
  std::string u(name);
  for (char &c : u) c = fs_upper(c);
  return u;
}

// Held entries are ordered by their name fields as they are: upper case,
// NUL-padded to the field's end (as every search fills them).
bool name_field_less(const FindRecord &a, const FindRecord &b) {
  return std::memcmp(a.name, b.name, sizeof a.name) < 0;
}

// What the held directory says of name (in any letter case).
enum class Held { Unknown, Found, Absent };
Held held_lookup(const char *name, const FindRecord **found) {
  HeldDirectory &h = held_directory();
  if (!h.held) return Held::Unknown;
  const std::string_view given(name, strnlen(name, sizeof(FindRecord::name)));
  if (given.size() >= sizeof(FindRecord::name)) return Held::Absent;  // no entry has so long a name
  FindRecord key{};
  for (size_t i = 0; i < given.size(); ++i) key.name[i] = fs_upper(given[i]);
  if (!h.touched.empty() && std::find(h.touched.begin(), h.touched.end(), field_name(key.name)) != h.touched.end())
    return Held::Unknown;
  auto it = std::lower_bound(h.entries.begin(), h.entries.end(), key, name_field_less);
  if (it == h.entries.end() || std::memcmp(it->name, key.name, sizeof key.name) != 0) return Held::Absent;
  *found = &*it;
  return Held::Found;
}

}  // namespace

void upd_hold_directory() {
  HeldDirectory &h = held_directory();
  h.held = false;
  h.entries.clear();
  h.touched.clear();
  FindRecord f{};
  bool complete = false;
  {
    FsTransferArea area(&f);
    int r = fs_find_first("*.*", kSearchForCheck | FS_SEARCH_NO_DOTS);
    for (; r == 0; r = fs_find_next(&f)) h.entries.push_back(f);
    complete = fs_last_error == FS_ERR_NO_MORE_FILES || fs_last_error == FS_ERR_NOT_FOUND;
  }
  if (!complete) {
    h.entries.clear();
    return;
  }
  // A search lists in ascending order of DOS names already.
  if (!std::is_sorted(h.entries.begin(), h.entries.end(), name_field_less))
    std::sort(h.entries.begin(), h.entries.end(), name_field_less);
  h.held = true;
}

void upd_release_directory() {
  HeldDirectory &h = held_directory();
  h.held = false;
  std::vector<FindRecord>().swap(h.entries);
  h.touched.clear();
}

int upd_is_plain_name(const char *name) {
  if (name == nullptr) return 0;
  return fs_name_safe(std::string_view(name, strnlen(name, 13)), FS_NAME_PLAIN) ? 1 : 0;
}

namespace {

// upd_find_file with the search attributes given: kSearchAll for the whole
// record, kSearchForCheck for one without its attribute bits.
int find_entry(const char *name, FindRecord *found, int attributes) {
  if (!upd_is_plain_name(name)) return -1;
  const FindRecord *e = nullptr;
  switch (held_lookup(name, &e)) {
    case Held::Found: {
      // What a literal search finds: the entry as listed, without a search
      // state; its attributes read now when they are wanted (when that read
      // fails, the literal search says what there is).
      int attr = e->attr;
      if ((attributes & FS_SEARCH_NO_ATTR) == 0 && (attr = fs_get_attr(name)) < 0) break;
      *found = *e;
      found->attr = static_cast<uint8_t>(attr);
      std::memset(found->state, 0, sizeof found->state);
      return 0;
    }
    case Held::Absent:
      // A whole listing of the directory had no such entry: the literal
      // search's answer for it, 3 for a name no DOS entry can have, else 2.
      fs_last_error = fs_name_safe(name, FS_NAME_DOS) ? FS_ERR_NOT_FOUND : FS_ERR_PATH_NOT_FOUND;
      return -1;
    case Held::Unknown:
      break;
  }
  FsTransferArea area(found);
  return fs_find_first(name, attributes) == 0 ? 0 : -1;
}

}  // namespace

int upd_find_file(const char *name, FindRecord *found) { return find_entry(name, found, kSearchAll); }

bool upd_delete_refused() {
  return fs_last_error == FS_ERR_ACCESS || fs_last_error == FS_ERR_NOT_FOUND ||
         fs_last_error == FS_ERR_PATH_NOT_FOUND;
}

int upd_delete_file(const char *file_name) {
  if (!upd_is_plain_name(file_name)) {
    fs_last_error = FS_ERR_PATH_NOT_FOUND;
    return -1;
  }
  if (is_catalog_file(file_name)) {
    fs_last_error = FS_ERR_ACCESS;
    return -1;
  }
  // The held entry may no longer be what DOS has (and a twin in another
  // letter case may show now): from here on it is searched for literally.
  HeldDirectory &h = held_directory();
  if (h.held) h.touched.push_back(upper_name(file_name));
  if (g_options.trace) {
    app_printf("Deleting file: %s\n\r", file_name);
    return 0;
  }
  return upd_remove_file(file_name, "file-deleted");
}

int upd_remove_file(const char *name, const char *deleted_kind) {
  // A file moved to the quarantine keeps its attributes; one deleted has
  // them cleared first, so that a read-only, hidden or system file goes too.
  // An attribute change the disk fails (not one DOS refuses) ends the
  // deletion there: the caller keeps what names the file, as for a failed
  // deletion.
  int r = 0;
  int attributes = -1;
  if (!fs_quarantine_on() || fs_dry_run()) {
    attributes = fs_get_attr(name);
    if (fs_set_attr(name, 0) != 0 && !upd_delete_refused()) r = -1;
  }
  char where[512] = "";
  if (r == 0) r = fs_quarantine(name, where, sizeof where);
  // A file that stays keeps its attributes (a resource-fork file stays hidden).
  constexpr int kSettable = FS_ATTR_READ_ONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM | FS_ATTR_ARCHIVE;
  if (r != 0 && attributes > 0 && (attributes & kSettable) != 0) {
    const uint16_t error = fs_last_error;
    fs_set_attr(name, attributes & kSettable);
    fs_last_error = error;
  }
  // The deletion (or move) is made durable before the catalog change that
  // follows it is committed: after a power cut the file never outlives its record.
  if (r != 0 || fs_sync_dir_of(name) != 0) {
    // A refusal (a directory, no access, nothing there) is the DOS answer
    // of old; a failing disk is not.
    if (!upd_delete_refused())
      fs_host_warn(FS_PROBLEM_UNSAFE, "%s: could not be deleted for good (DOS error %d)", name,
                   static_cast<int>(fs_last_error));
    return -1;
  }
  if (r == 0 && fs_events_on()) {
    std::string kind(deleted_kind);
    if (where[0] != '\0' || (fs_quarantine_on() && fs_dry_run()))
      kind = kind.substr(0, kind.rfind('-')) + "-quarantined";
    fs_event({.kind = kind.c_str(), .name = name, .to = where[0] ? where : nullptr});
  }
  return r;
}

int upd_confirm_delete(const char *file_name, const char *shown_name) {
  if (!g_options.no_confirm) {
    app_printf("Delete DOS file: %-14s", file_name);
    app_printf("   Resource Fork of '%s'", shown_name);
    app_print_line(" ?");
    if (!app_ask_delete()) return 0;
  }
  return upd_delete_file(file_name) == 0 ? 1 : 0;
}

int16_t upd_verify_entry(int16_t *action, CatalogRecord *entry) {
  if (g_options.recurse) fs_progress_step(0, 1);
  FindRecord data_found{};
  FindRecord rsrc_found{};
  NameCopy sname(entry->sname);

  // Only existence, size and the name found are used below: whatever
  // attributes a fork file has, a search with 17h finds it the same.
  bool data_missing = find_entry(sname.text, &data_found, kSearchForCheck) != 0;
  // A DOS name that no DOS file can have (control characters, a path, a
  // character DOS refuses) is a damaged record, not a vanished file: the
  // record goes, but the resource-fork file it names may belong to a file
  // that is still there, so it is not deleted with it.
  bool data_name_damaged =
      data_missing && (!upd_is_plain_name(sname.text) || fs_last_error == FS_ERR_PATH_NOT_FOUND);
  // A search that failed for any other reason than "no such file" (a failing
  // disk) says nothing about the file: the entry is left as it is.
  if (data_missing && !data_name_damaged && !search_says_missing()) return 0;
  bool has_rsrc = (entry->kind & CAT_KIND_RSRC_FILE) != 0;
  bool rsrc_missing = false;
  if (has_rsrc) {
    NameCopy rsrc(entry->rsrc_sname);
    rsrc_missing = find_entry(rsrc.text, &rsrc_found, kSearchForCheck) != 0;
    if (rsrc_missing && upd_is_plain_name(rsrc.text) && fs_last_error != FS_ERR_PATH_NOT_FOUND &&
        !search_says_missing())
      return 0;
  }

  if (has_rsrc && rsrc_missing) {
    // The resource-fork file is gone (or its recorded name is unusable).
    if (fs_events_on()) {
      NameCopy rsrc(entry->rsrc_sname);
      NameCopy lname(entry->lname);
      fs_event({.kind = "fork-forgotten", .name = sname.text, .mac_name = lname.text, .other = rsrc.text,
                .field = "rsrc_length", .old_value = entry->rsrc_length, .new_value = 0});
    }
    std::memset(entry->rsrc_sname, 0, sizeof entry->rsrc_sname);
    entry->kind = static_cast<uint8_t>(entry->kind & ~CAT_KIND_RSRC_FILE);
    entry->rsrc_length = 0;
    has_rsrc = false;
    *action = 1;
  }

  if (data_missing) {
    // The file or subdirectory is gone: its resource-fork file goes with it,
    // unless that file is the data file of an entry the catalog keeps.
    if ((entry->kind & CAT_KIND_RSRC_FILE) && !data_name_damaged) {
      NameCopy rsrc(entry->rsrc_sname);
      // A fork that the disk failed to delete keeps its record: the next
      // run finds both and deletes the fork then. (A name refused outright,
      // such as a catalog's, is never deleted; its record still goes.)
      if (fork_file_is_its_own(rsrc.text, rsrc_found) && upd_delete_file(rsrc.text) != 0 &&
          !upd_delete_refused())
        return 0;
    }
    *action = -1;
    g_options.counts_stale = 1;
    if (fs_events_on()) {
      NameCopy lname(entry->lname);
      fs_event({.kind = "entry-dropped", .name = sname.text, .mac_name = lname.text,
                .field = (entry->kind & CAT_KIND_FOLDER) ? "folder" : "file"});
    }
    return 0;
  }

  // A resource fork recorded as empty is offered for deletion, but only while
  // its file really is empty: a file that has gained data since keeps it and
  // has its length refreshed below. A fork file that is the data file of an
  // entry (an empty file named as its own or another entry's fork) is not
  // offered at all, and the entry stays as it is.
  if ((entry->kind & CAT_KIND_RSRC_FILE) && entry->rsrc_length == 0 && rsrc_found.size == 0) {
    NameCopy rsrc(entry->rsrc_sname);
    NameCopy lname(entry->lname);
    if (fork_file_is_its_own(rsrc.text, rsrc_found) &&
        upd_confirm_delete(rsrc.text, lname.text) == 1) {
      if (fs_events_on())
        fs_event({.kind = "empty-fork-forgotten", .name = sname.text, .mac_name = lname.text, .other = rsrc.text});
      std::memset(entry->rsrc_sname, 0, sizeof entry->rsrc_sname);
      entry->kind = static_cast<uint8_t>(entry->kind & ~CAT_KIND_RSRC_FILE);
      *action = 1;
    }
  }

  if (data_found.size != entry->data_length) {
    if (fs_events_on()) {
      NameCopy lname(entry->lname);
      fs_event({.kind = "length-refreshed", .name = sname.text, .mac_name = lname.text,
                .field = "data_length", .old_value = entry->data_length, .new_value = +data_found.size});
    }
    entry->data_length = data_found.size;
    *action = 1;
  }
  if (has_rsrc && rsrc_found.size != entry->rsrc_length) {
    if (fs_events_on()) {
      NameCopy lname(entry->lname);
      NameCopy rsrc(entry->rsrc_sname);
      fs_event({.kind = "length-refreshed", .name = sname.text, .mac_name = lname.text, .other = rsrc.text,
                .field = "rsrc_length", .old_value = entry->rsrc_length, .new_value = +rsrc_found.size});
    }
    entry->rsrc_length = rsrc_found.size;
    *action = 1;
  }
  return 0;
}
