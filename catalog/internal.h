#pragma once
// Helpers shared by the catalog store's own sources.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "btree/btree.h"
#include "catalog/catalog.h"

// The hooks in the engine's form.
extern const BtAllocHooks g_cat_hooks;

// The visitor slot shared by the catalog walk and the table walk: at most one
// of the two is set, and only while its walk runs.
struct CatVisitorSlot {
  CatalogContextVisitor catalog_visit;
  DirIdContextVisitor table_visit;
  void *context;  // handed to the visitor that is set
};
extern CatVisitorSlot g_cat_visitor;

// Little-endian field access on stored bytes.
inline uint16_t cat_get_u16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t cat_get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void cat_put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void cat_put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies at most size - 1 bytes of text (up to its first NUL, and never more
// than len bytes) into out and NUL-terminates it. Returns the length copied.
inline size_t cat_copy_name(char *out, size_t size, const char *text, size_t len) {
  if (size == 0) return 0;
  size_t n = 0;
  if (text != nullptr) {
    while (n < len && n + 1 < size && text[n] != '\0') ++n;
    std::memcpy(out, text, n);
  }
  out[n] = '\0';
  return n;
}
inline size_t cat_copy_cstr(char *out, size_t size, const char *text) {
  return cat_copy_name(out, size, text, static_cast<size_t>(-1));
}
// Same, filling the rest of the field with zeros.
inline void cat_fill_name(char *out, size_t size, const char *text, size_t len) {
  std::memset(out, 0, size);
  cat_copy_name(out, size, text, len);
}

// Set while several changes are made as one: the commit comes after the last.
extern int g_cat_batch;

// One "dirmend: " line on standard error for a catalog file (DOS path) whose
// change could not be made safely: what failed and the DOS error behind it
// (none when 0). The run then ends with status 3.
void cat_report_failure(const char *path, const char *what, int dos_error);
// After bt_close of the file at path: one host warning when its journal
// could not be removed (the file is as committed; the journal says nothing).
void cat_report_journal_left(const char *path);

// Ends a change of the file at path: commits it (bt_flush) when the change
// itself succeeded (not while a batch is open), else rolls the file back to
// its last commit so that nothing of the failed change stays (in a batch,
// the whole batch). A failed write or commit is reported.
// The change's error, else the commit's.
int cat_finish_change(BTreeFile *file, int result, const char *path);

// Commits the drive table's changes not yet committed (the deletions of
// ddt_delete_id). 0 when there were none or the commit was made; else the
// failure, reported, with the table as at its last commit.
int ddt_commit();

// A record's parts, each inside the record's len bytes (absent parts empty).
struct CatStoredParts {
  const uint8_t *data = nullptr;
  int data_len = 0;
  const uint8_t *key[2] = {nullptr, nullptr};
  int key_len[2] = {0, 0};
};
// Splits a record of len bytes of a two-index file; a part that does not lie
// inside the record is taken as absent.
CatStoredParts cat_split_record(const BtRecord *record, int len);
// Extent of a record that the engine returned (data and keys, all checked by
// the engine to lie inside its buffer).
int cat_record_extent(const BtRecord *record);

// Gives a record buffer back to its file on every way out.
class CatRecordGuard {
 public:
  explicit CatRecordGuard(BTreeFile *file, BtRecord *record = nullptr)
      : file_(file), record_(record) {}
  ~CatRecordGuard() {
    if (record_ != nullptr) bt_release(file_, record_);
  }
  CatRecordGuard(const CatRecordGuard &) = delete;
  CatRecordGuard &operator=(const CatRecordGuard &) = delete;
  BtRecord **out() { return &record_; }
  BtRecord *get() const { return record_; }

 private:
  BTreeFile *file_;
  BtRecord *record_;
};

// Walk bookkeeping of the open catalog beyond the four counters: whether the
// counters describe the whole catalog (one complete walk, nothing added
// after it).
struct CatWalkState {
  uint8_t walks_run;
  uint8_t exact;
};
extern CatWalkState g_cat_walk_state;
