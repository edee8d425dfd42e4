// Directory search and the transfer area.
//
// A wildcard search takes the directory's listing as its snapshot and keeps
// it in a slot of this module; the caller's FindRecord holds, in its 21
// reserved bytes, which slot and how far the search has gone:
//   offset  width  meaning
//   0       u8     kStateMagic when the record holds a search
//   1       u8     kind: 1 wildcard search in progress, 2 finished
//   2       u32    slot id (never reused)
//   6       u32    next position: 0 ".", 1 "..", 2 + i the listing's entry i
// So nested searches, each in its own record, are independent. A record
// without a live search (never used, finished, or its slot reclaimed) ends
// with error 18. A literal name is one lookup and needs no slot.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dos/internal.h"

namespace dos {

namespace {

constexpr uint8_t kStateMagic = 0xD5;
constexpr uint8_t kKindActive = 1;
constexpr uint8_t kKindDone = 2;
constexpr size_t kSearchSlots = 64;

struct SearchSlot {
  uint32_t id = 0;  // 0: free
  uint64_t used = 0;
  std::shared_ptr<const Listing> listing;
  DirFd dir;
  bool in_root = false;
  char pattern[11];
  int mask = 0;
  bool dirs_only = false;  // FS_SEARCH_DIRS_ONLY
  bool read_attr = true;   // false with FS_SEARCH_NO_ATTR
  bool dots = true;        // false with FS_SEARCH_NO_DOTS
};

struct Searches {
  SearchSlot slots[kSearchSlots];
  uint32_t next_id = 1;
  uint64_t clock = 0;
};
Searches &searches() {
  static Searches s;
  return s;
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

FindRecord *area() {
  DosState &s = state();
  return s.dta ? s.dta : &s.default_dta;
}

// Entries with hidden, system or directory bits match only when the mask has them.
bool mask_allows(int attr, int mask) {
  return (attr & (FS_ATTR_HIDDEN | FS_ATTR_SYSTEM | FS_ATTR_DIRECTORY) & ~mask) == 0;
}

void fill(FindRecord *rec, std::string_view name, int attr, const struct stat &st) {
  rec->attr = static_cast<uint8_t>(attr);
  uint16_t date, time;
  dos_datetime(st.st_mtim, date, time);
  rec->time = time;
  rec->date = date;
  uint32_t size = 0;
  if (!S_ISDIR(st.st_mode))
    size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  rec->size = size;
  std::memset(rec->name, 0, sizeof rec->name);
  std::memcpy(rec->name, name.data(), name.size() < 12 ? name.size() : 12);
}

void fill_overlay(FindRecord *rec, std::string_view name, const OverlayFile &ov, bool read_attr) {
  struct stat st {};
  st.st_mode = ov.is_dir ? S_IFDIR : S_IFREG;
  int64_t size = overlay_size(ov);
  st.st_size = static_cast<off_t>(size);
  st.st_mtim.tv_sec = ov.mtime;
  fill(rec, name, read_attr ? ov.attr : ov.attr & FS_ATTR_DIRECTORY, st);
}

// Whether a search with these attributes reads the bits kept beside each
// entry: only where they can decide what it finds or the caller wants them.
bool reads_attr(int attributes) {
  constexpr int kHiddenSystem = FS_ATTR_HIDDEN | FS_ATTR_SYSTEM;
  return (attributes & FS_SEARCH_NO_ATTR) == 0 || (attributes & kHiddenSystem) != kHiddenSystem;
}

// The attribute bits of an entry as a search reports them: all of them, or
// (read_attr false) the directory bit alone.
int search_attr(int dir, const char *host_name, const struct stat &st, bool read_attr) {
  if (!read_attr) return S_ISDIR(st.st_mode) ? FS_ATTR_DIRECTORY : 0;
  return attr_of(dir, host_name, st);
}

// The entry host_name of dir as DOS sees it now; false when it is gone or
// no longer a file or directory.
bool entry_now(int dir, const char *host_name, bool read_attr, int &attr, struct stat &st) {
  if (::fstatat(dir, host_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  attr = search_attr(dir, host_name, st, read_attr);
  return attr >= 0;
}

void free_slot(SearchSlot &s) {
  s.id = 0;
  s.listing.reset();
  s.dir = DirFd();
}

SearchSlot *slot_by_id(uint32_t id) {
  for (SearchSlot &s : searches().slots)
    if (s.id != 0 && s.id == id) return &s;
  return nullptr;
}

SearchSlot &new_slot() {
  Searches &ss = searches();
  SearchSlot *pick = &ss.slots[0];
  for (SearchSlot &s : ss.slots) {
    if (s.id == 0) {
      pick = &s;
      break;
    }
    if (s.used < pick->used) pick = &s;  // reclaim the longest unused search
  }
  free_slot(*pick);
  pick->id = ss.next_id++;
  if (ss.next_id == 0) ss.next_id = 1;
  return *pick;
}

// Advances the search in slot from position pos, filling rec with the next
// match. Returns 0, or 18 at the end (the slot is then freed).
int advance(SearchSlot &slot, FindRecord *rec, uint32_t pos) {
  slot.used = ++searches().clock;
  const std::vector<ListEntry> &entries = slot.listing->entries;
  for (;; ++pos) {
    if (pos < 2) {
      if (slot.in_root || !slot.dots) continue;
      char fcb[11];
      std::string_view dots = pos == 0 ? "." : "..";
      name_to_fcb(dots, fcb);
      if (!fcb_match(slot.pattern, fcb) || !mask_allows(FS_ATTR_DIRECTORY, slot.mask)) continue;
      struct stat st;
      if (::fstatat(slot.dir.get(), dots.data(), &st, 0) != 0) continue;
      fill(rec, dots, FS_ATTR_DIRECTORY, st);
    } else {
      size_t i = pos - 2;
      if (i >= entries.size()) break;
      const ListEntry &e = entries[i];
      if (!fcb_match(slot.pattern, e.fcb)) continue;
      if (slot.dirs_only && !e.maybe_dir) continue;  // no stat for a file the caller would pass over
      if (std::shared_ptr<OverlayFile> ov = dry_run() ? overlay_find(slot.dir.get(), e.dos) : nullptr) {
        if (!ov->exists || !mask_allows(ov->attr, slot.mask)) continue;
        fill_overlay(rec, e.dos, *ov, slot.read_attr);
      } else {
        int attr;
        struct stat st;
        if (!entry_now(slot.dir.get(), e.host.c_str(), slot.read_attr, attr, st) ||
            !mask_allows(attr, slot.mask))
          continue;
        fill(rec, e.dos, attr, st);
      }
    }
    rec->state[0] = kStateMagic;
    rec->state[1] = kKindActive;
    put32(rec->state + 2, slot.id);
    put32(rec->state + 6, pos + 1);
    return 0;
  }
  std::memset(rec->state, 0, sizeof rec->state);
  rec->state[0] = kStateMagic;
  rec->state[1] = kKindDone;
  free_slot(slot);
  return FS_ERR_NO_MORE_FILES;
}

}  // namespace

void search_reset() {
  Searches &ss = searches();
  for (SearchSlot &s : ss.slots) free_slot(s);
  ss.clock = 0;
}

}  // namespace dos

using namespace dos;

void fs_set_dta(FindRecord *area_) {
  state().dta = area_;
}
void fs_set_dta_far(FindRecord *area_) {
  state().dta = area_;
}
FindRecord *fs_get_dta_far() {
  return area();
}

int fs_find_first(const char *pattern, int attributes) {
  if (int e = seam_check(FS_OP_FIND_FIRST)) return fail(e);
  FindRecord *rec = area();
  std::memset(rec->state, 0, sizeof rec->state);
  Resolved r;
  if (int e = resolve(pattern, FinalKind::Pattern, r)) return fail(e);
  const std::string &text = r.final_text;
  if (text.empty()) return fail(FS_ERR_PATH_NOT_FOUND);
  // A search for the volume label alone finds none: shares have no label.
  if (attributes == FS_ATTR_VOLUME) return fail(FS_ERR_NO_MORE_FILES);
  int mask = attributes & 0xFF;
  if (!has_wildcards(text) && text != "." && text != "..") {
    if (!name_valid(text)) return fail(FS_ERR_PATH_NOT_FOUND);
    Entry entry;
    std::shared_ptr<OverlayFile> ov;
    int found = dry_run() ? view_lookup(r.dir.get(), name_upper(text), entry, ov)
                          : lookup(r.dir.get(), text, entry);
    if (found < 0) return fail(dos_error_from_errno(errno));
    if (ov) {
      if (!found || !mask_allows(ov->attr, mask)) return fail(FS_ERR_NOT_FOUND);
      fill_overlay(rec, name_upper(text), *ov, reads_attr(attributes));
      rec->state[0] = kStateMagic;
      rec->state[1] = kKindDone;
      return 0;
    }
    // The lookup has just taken the entry's stat.
    int attr = found ? search_attr(r.dir.get(), entry.host.c_str(), entry.st, reads_attr(attributes)) : -1;
    if (attr < 0 || !mask_allows(attr, mask)) return fail(FS_ERR_NOT_FOUND);
    fill(rec, name_upper(text), attr, entry.st);
    rec->state[0] = kStateMagic;
    rec->state[1] = kKindDone;
    return 0;
  }
  char fcb[11];
  if (!pattern_to_fcb(text, fcb)) return fail(FS_ERR_NO_MORE_FILES);
  std::shared_ptr<const Listing> listing = listing_for(r.dir.get());
  if (!listing) return fail(dos_error_from_errno(errno, true));
  if (dry_run()) listing = overlay_listing(r.dir.get(), std::move(listing));
  SearchSlot &slot = new_slot();
  slot.listing = std::move(listing);
  slot.dir = std::move(r.dir);
  slot.in_root = r.parts.empty();
  std::memcpy(slot.pattern, fcb, sizeof fcb);
  slot.mask = mask;
  slot.dirs_only = (attributes & FS_SEARCH_DIRS_ONLY) != 0;
  slot.read_attr = reads_attr(attributes);
  slot.dots = (attributes & FS_SEARCH_NO_DOTS) == 0;
  if (int e = advance(slot, rec, 0)) return fail(e);
  return 0;
}

int fs_find_next(FindRecord *given) {
  if (int e = seam_check(FS_OP_FIND_NEXT)) return fail(e);
  // As on DOS, the search goes on from the current transfer area.
  FindRecord *rec = state().dta ? state().dta : (given ? given : area());
  if (rec->state[0] != kStateMagic || rec->state[1] != kKindActive)
    return fail(FS_ERR_NO_MORE_FILES);
  SearchSlot *slot = slot_by_id(get32(rec->state + 2));
  if (slot == nullptr) {
    std::memset(rec->state, 0, sizeof rec->state);
    return fail(FS_ERR_NO_MORE_FILES);
  }
  if (int e = advance(*slot, rec, get32(rec->state + 6))) return fail(e);
  return 0;
}
