// The structure check of a catalog file: what must hold before a walk may
// act on its records.
#include <cstdio>
#include <cstring>
#include <string>

#include "catalog/catalog.h"
#include "catalog/internal.h"

namespace {

// Checks a catalog's records and header, passing each problem as one line of text to an optional
// callback and returning a count. The engine's record check drives it: its own findings pass
// through one adapter, and each record it hands over is split and tested by another. Both reach
// the caller's callback through one shared context. Without a callback, problems are still
// counted.
struct StructureCheck {
  CatCheckFn fn;
  void *context;
};

void report(const StructureCheck &c, uint32_t position, const char *what) {
  if (!c.fn) return;
  char line[160];
  std::snprintf(line, sizeof line, "record at %u: %s", position, what);
  c.fn(line, c.context);
}

// A key that is a NUL-terminated name of 1 .. size - 1 characters: its
// only NUL is its last byte.
bool name_key_ok(const uint8_t *key, int len, int size) {
  // The length tests must come first: they keep the index of the last byte inside the key. A
  // length of 1 would be an empty name.
  if (key == nullptr || len < 2 || len > size || key[len - 1] != 0) return false;
  // Four bytes 'A', 0, 'B', 0 fail here, as the search covers the first three.
  return std::memchr(key, 0, static_cast<size_t>(len - 1)) == nullptr;
}

void forward(const char *problem, void *context) {
  const auto &c = *static_cast<const StructureCheck *>(context);
  if (c.fn) c.fn(problem, c.context);
}

int check_entry(const BtRecord *record, int record_len, uint32_t position, void *context) {
  const auto &c = *static_cast<const StructureCheck *>(context);
  const CatStoredParts parts = cat_split_record(record, record_len);
  int problems = 0;
  char what[120];
  if (parts.data_len != CAT_DATA_SIZE) {
    std::snprintf(what, sizeof what, "data part of %d bytes, not a catalog entry's %d", parts.data_len, CAT_DATA_SIZE);
    report(c, position, what);
    // The later tests read the data at fixed offsets, so a part of another length ends this
    // record's check with one problem.
    return 1;
  }
  const uint8_t kind = parts.data[CAT_DATA_KIND];
  // Whole values are compared, not bits: 5 or 7 is refused.
  if (kind != CAT_KIND_FOLDER && kind != CAT_KIND_FILE && kind != (CAT_KIND_FILE | CAT_KIND_RSRC_FILE)) {
    std::snprintf(what, sizeof what, "kind %u is neither a folder (1) nor a file (2 or 6)", kind);
    report(c, position, what);
    ++problems;
  }
  if (!name_key_ok(parts.key[CAT_INDEX_SNAME], parts.key_len[CAT_INDEX_SNAME], CAT_SNAME_SIZE)) {
    std::snprintf(what, sizeof what, "DOS name (key 0, %d bytes) is not a name of 1 to %d characters with its NUL",
                  parts.key_len[CAT_INDEX_SNAME], CAT_SNAME_SIZE - 1);
    report(c, position, what);
    ++problems;
  }
  if (!name_key_ok(parts.key[CAT_INDEX_LNAME], parts.key_len[CAT_INDEX_LNAME], CAT_LNAME_SIZE)) {
    std::snprintf(what, sizeof what,
                  "Macintosh name (key 1, %d bytes) is not a name of 1 to %d characters with its NUL",
                  parts.key_len[CAT_INDEX_LNAME], CAT_LNAME_SIZE - 1);
    report(c, position, what);
    ++problems;
  }
  if (kind == (CAT_KIND_FILE | CAT_KIND_RSRC_FILE)) {
    const uint8_t *rsrc = parts.data + CAT_DATA_RSRC_SNAME;
    const void *nul = std::memchr(rsrc, 0, CAT_SNAME_SIZE);
    // A NUL at the first byte means an empty name. Unlike in the keys, bytes after the NUL are not
    // examined.
    if (nul == nullptr || nul == rsrc) {
      report(c, position, "resource-fork file name (data byte 56) is empty or has no NUL within 14 bytes");
      ++problems;
    }
  }
  return problems;
}

}  // namespace

int cat_check_structure(BTreeFile *file, CatCheckFn fn, void *context) {
  if (file == nullptr) return -1;
  StructureCheck c{fn, context};
  int problems = bt_check_records(file, forward, check_entry, &c);
  if (file->header.user_area_size != CAT_USER_AREA_SIZE) {
    char line[96];
    std::snprintf(line, sizeof line, "header: user area of %d bytes, not a catalog header's %d",
                  file->header.user_area_size, CAT_USER_AREA_SIZE);
    if (fn) fn(line, context);
    ++problems;
  }
  return problems;
}
