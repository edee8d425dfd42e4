#pragma once
// Chief header of the catalog store: the drive directory table FORKDIR.DBD,
// the directory catalog FORKDIR.DBE, and the operations on single entries.
//
// Both files are B-tree files (btree/btree.h): a stored record is a BtRecord
// (header, one key slot per index, data part, then the keys in index order).
// Integers are little-endian. Identifiers are u32, dates are MacTime (i32,
// seconds since 2000-01-01 local time), counts u16. Text is 8-bit and
// NUL-terminated; DOS names are upper-case 8.3 names as DOS returns them.
//
// Both files are made with 2 indexes, flags 1 (caches written back at close)
// and user value 1 (CATALOG_FILE_VERSION). A file whose user value is not 1 is
// refused with 15 (BT_EVERSION), the engine's code for a foreign version.
//
// ---------------------------------------------------------------------------
// Identifiers: one space per drive, kept by that drive's FORKDIR.DBD.
//
//   value     name                meaning
//   1         DDT_ROOT_PARENT_ID  parent of the root directory; no record
//   2         DDT_ROOT_ID         root directory of the drive; no record
//   3 ..      DDT_FIRST_ID        handed out one at a time from next_id, to
//                                 directories when registered and to files
//                                 when their entry is added; never twice
//   >= 0x80000000 DDT_ID_LIMIT    never handed out (allocation gives 8)
//
// ---------------------------------------------------------------------------
// FORKDIR.DBD, the drive directory table, in the drive's root (C:\FORKDIR.DBD).
// Page size 64, user area 4 bytes.
//
//   index  key                   hash kinds (primary, secondary)  compare
//   0      dir_id, 4 bytes       WORD32 (4), SUM (1)               BYTES (1)
//   1      DirNameKey, 18 bytes  SUM (1), SHIFT_XOR (2)            BYTES (1)
//
//   Record: data part 2 zero bytes; key 0 the directory's identifier; key 1
//   a DirNameKey:
//     offset width field      content
//     0      4     parent_id  identifier of the parent (2 in the root)
//     4      14    name       last path component, NUL, rest zero
//   The whole key 1 is compared byte for byte: its unused name bytes are zero
//   in stored records and in lookup keys alike.
//
//   Example: C:\DOCS with identifier 3 is a BtRecord of 38 bytes:
//     00 00 0E 00 02 00 | 10 00 04 00 | 14 00 12 00 | 00 00 | 03 00 00 00 |
//     02 00 00 00 44 4F 43 53 00 x10
//
//   User area (4 bytes): next_id, u32, the identifier handed out next (3 in a
//   new table).
//
//   Invariants: every parent_id is 2 or the dir_id of another record; no two
//   records share a DirNameKey; 3 <= dir_id < next_id.
//
// ---------------------------------------------------------------------------
// FORKDIR.DBE, the directory catalog, in the directory itself
// (C:\FORKDIR.DBE for the root, C:\DOCS\FORKDIR.DBE otherwise).
// Page size 128, user area 86 bytes.
//
//   index  key                 hash kinds (primary, secondary)  compare
//   0      sname with its NUL  SUM (1), SHIFT_XOR (2)            STRN (2)
//   1      lname with its NUL  SUM_UPPER (5), SHIFT_XOR (2)      NOCASE (3)
//
//   DOS names match exactly, Macintosh names regardless of ASCII letter case.
//   A lookup key includes the NUL (the engine first requires equal lengths).
//
//   Record: data part of 70 bytes (below), key 0, key 1. In the BtRecord the
//   data starts at 14 and key 0 at 84. README.TXT named "Read Me": key 0 of
//   11 bytes at 84, key 1 of 8 bytes at 95, 103 bytes in all.
//
//   Data part:
//     offset width  folder (kind 1)        file (kind 2, or 6)
//     0      2      field_mask             field_mask
//     2      1      kind                   kind
//     3      1      attributes             attributes
//     4      4      create_date            create_date
//     8      4      modify_date            modify_date
//     12     4      node_id: its dir_id    node_id: the file's number
//     16     4      parent_id              rsrc_length
//     20     32     finder_info            finder_info
//     52     2      folder_count           data_length (4 bytes, 52-55)
//     54     2      file_count
//     56     14     not interpreted        rsrc_sname with its NUL when kind
//                                          has bit 4, else not interpreted
//   Bytes not interpreted are written from the CatalogRecord's own bytes at
//   the same offsets and ignored when read.
//
//   User area (86 bytes): CatalogHeader, below.
// ---------------------------------------------------------------------------

#include <cstddef>
#include <cstdint>

#include "btree/btree.h"
#include "xdir/xdir.h"

struct BTreeFile;
struct BtRecord;

// --- Identifiers ---------------------------------------------------------------
constexpr uint32_t DDT_ROOT_PARENT_ID = 1;
constexpr uint32_t DDT_ROOT_ID = 2;
constexpr uint32_t DDT_FIRST_ID = 3;
constexpr uint32_t DDT_ID_LIMIT = 0x80000000u;

// User value of both files.
constexpr int32_t CATALOG_FILE_VERSION = 1;

// --- FORKDIR.DBD parameters ----------------------------------------------------
constexpr const char *DDT_FILE_NAME = "FORKDIR.DBD";
constexpr int DDT_INDEX_COUNT = 2;
constexpr int DDT_PAGE_SIZE = 64;
constexpr int DDT_USER_AREA_SIZE = 4;
constexpr int DDT_FLAGS = 1;
constexpr int DDT_INDEX_ID = 0;    // key: dir_id, 4 bytes
constexpr int DDT_INDEX_NAME = 1;  // key: DirNameKey, 18 bytes
constexpr int DDT_DATA_SIZE = 2;   // data part: two zero bytes
constexpr int DDT_KEYS_SIZE = 22;  // room for both keys
constexpr int DDT_NAME_SIZE = 14;  // name field of DirNameKey, NUL included
constexpr int DDT_PATH_SIZE = 98;  // DirPathInfo::path, NUL included
constexpr int DDT_TABLE_PATH_SIZE = 28;
// Deepest chain of parents that resolution follows: a DOS path of 66
// characters holds at most 32 components.
constexpr int DDT_MAX_DEPTH = 32;

#pragma pack(push, 1)
struct DirNameKey {
  uint32_t parent_id;
  char name[DDT_NAME_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(DirNameKey) == 18, "DirNameKey is 18 bytes");

// --- FORKDIR.DBE parameters ----------------------------------------------------
constexpr const char *CAT_FILE_NAME = "FORKDIR.DBE";
constexpr int CAT_INDEX_COUNT = 2;
constexpr int CAT_PAGE_SIZE = 128;
constexpr int CAT_USER_AREA_SIZE = 86;
constexpr int CAT_FLAGS = 1;
constexpr int CAT_INDEX_SNAME = 0;     // by DOS name, exact
constexpr int CAT_INDEX_LNAME = 1;     // by Macintosh name, letter case ignored
constexpr int CAT_DATA_SIZE = 70;      // stored data part
constexpr int CAT_KEYS_SIZE = 48;      // room for both keys
constexpr int CAT_SNAME_SIZE = 14;     // DOS name with NUL
constexpr int CAT_LNAME_SIZE = 34;     // Macintosh name with NUL
constexpr int CAT_DIR_PATH_SIZE = 70;  // DirCatalog::dir_path
constexpr int CAT_PARENT_CACHE_SIZE = 80;

// Offsets within the stored data part.
constexpr int CAT_DATA_FIELD_MASK = 0;
constexpr int CAT_DATA_KIND = 2;
constexpr int CAT_DATA_ATTRIBUTES = 3;
constexpr int CAT_DATA_CREATE_DATE = 4;
constexpr int CAT_DATA_MODIFY_DATE = 8;
constexpr int CAT_DATA_NODE_ID = 12;
constexpr int CAT_DATA_PARENT_ID = 16;    // folders
constexpr int CAT_DATA_RSRC_LENGTH = 16;  // files
constexpr int CAT_DATA_FINDER_INFO = 20;
constexpr int CAT_DATA_FOLDER_COUNT = 52;  // folders
constexpr int CAT_DATA_FILE_COUNT = 54;    // folders
constexpr int CAT_DATA_DATA_LENGTH = 52;   // files
constexpr int CAT_DATA_RSRC_SNAME = 56;    // files with CAT_KIND_RSRC_FILE

// Kinds.
constexpr uint8_t CAT_KIND_FOLDER = 1;
constexpr uint8_t CAT_KIND_FILE = 2;
constexpr uint8_t CAT_KIND_RSRC_FILE = 4;  // added to a file's kind (6)

// field_mask bits: the fields cat_update_entry changes. Bit 0x0400 and above
// are carried but never tested here.
constexpr uint16_t CAT_SET_KIND = 0x0001;
constexpr uint16_t CAT_SET_ATTRIBUTES = 0x0002;
constexpr uint16_t CAT_SET_CREATE_DATE = 0x0004;
constexpr uint16_t CAT_SET_MODIFY_DATE = 0x0008;
constexpr uint16_t CAT_SET_NODE_ID = 0x0010;
constexpr uint16_t CAT_SET_FINDER_INFO = 0x0020;
constexpr uint16_t CAT_SET_DATA_LENGTH = 0x0040;  // files
constexpr uint16_t CAT_SET_RSRC_LENGTH = 0x0080;  // files
constexpr uint16_t CAT_SET_COUNTS = 0x0100;       // folders
constexpr uint16_t CAT_SET_RSRC_NAME = 0x0200;    // files

// One catalog entry in memory. Fields in this order, no gaps (every field
// falls on its natural alignment, so the structure needs no packing and its
// fields can be used in place): its first 70 bytes have the layout of the
// stored data part. sizeof is 128: two bytes of tail padding after lname.
//   offset width field
//   0      2     field_mask
//   2      1     kind
//   3      1     attributes
//   4      4     create_date
//   8      4     modify_date
//   12     4     node_id       file number, or the folder's dir_id
//   16     4     parent_id     directory holding the entry
//   20     32    finder_info   type and creator first
//   52     4     data_length   files
//   56     4     rsrc_length   files
//   60     2     folder_count  folders: folder records of its own catalog
//   62     2     file_count    folders: file records of its own catalog
//   64     14    rsrc_sname    files with CAT_KIND_RSRC_FILE
//   78     14    sname         DOS name of the data-fork file or subdirectory
//   92     34    lname         Macintosh name
struct CatalogRecord {
  uint16_t field_mask;
  uint8_t kind;
  uint8_t attributes;
  MacTime create_date;
  MacTime modify_date;
  uint32_t node_id;
  uint32_t parent_id;
  uint8_t finder_info[32];
  uint32_t data_length;
  uint32_t rsrc_length;
  uint16_t folder_count;
  uint16_t file_count;
  char rsrc_sname[CAT_SNAME_SIZE];
  char sname[CAT_SNAME_SIZE];
  char lname[CAT_LNAME_SIZE];
};
static_assert(
    offsetof(CatalogRecord, kind) == 2 && offsetof(CatalogRecord, attributes) == 3 &&
        offsetof(CatalogRecord, create_date) == 4 && offsetof(CatalogRecord, modify_date) == 8 &&
        offsetof(CatalogRecord, node_id) == 12 && offsetof(CatalogRecord, parent_id) == 16 &&
        offsetof(CatalogRecord, finder_info) == 20 && offsetof(CatalogRecord, data_length) == 52 &&
        offsetof(CatalogRecord, rsrc_length) == 56 && offsetof(CatalogRecord, folder_count) == 60 &&
        offsetof(CatalogRecord, file_count) == 62 && offsetof(CatalogRecord, rsrc_sname) == 64 &&
        offsetof(CatalogRecord, sname) == 78 && offsetof(CatalogRecord, lname) == 92,
    "CatalogRecord fields follow one another without gaps");
// Bytes cat_add_entry takes from the caller's entry: field_mask .. file_count.
constexpr int CAT_RECORD_FIXED_SIZE = 64;

// The user area of FORKDIR.DBE: the first CAT_USER_AREA_SIZE (86) bytes of
// the structure (sizeof is 88: tail padding, never read or written).
//   offset width field
//   0      4     dir_id        this directory (2 for the root)
//   4      4     parent_id     its parent (1 for the root)
//   8      4     create_date   when the catalog was created
//   12     4     modify_date   equal to create_date at creation; not changed
//   16     2     file_count    file records (kind other than 1)
//   18     2     folder_count  folder records (kind 1)
//   20     32    reserved      zero in new catalogs; carried over unchanged
//   52     34    dir_name      NUL-terminated; empty in every new catalog
struct CatalogHeader {
  uint32_t dir_id;
  uint32_t parent_id;
  MacTime create_date;
  MacTime modify_date;
  uint16_t file_count;
  uint16_t folder_count;
  uint8_t reserved[32];
  char dir_name[34];
};
static_assert(offsetof(CatalogHeader, file_count) == 16 &&
                  offsetof(CatalogHeader, folder_count) == 18 &&
                  offsetof(CatalogHeader, reserved) == 20 &&
                  offsetof(CatalogHeader, dir_name) == 52 &&
                  offsetof(CatalogHeader, dir_name) + 34 == CAT_USER_AREA_SIZE,
              "CatalogHeader fields follow one another without gaps");

// --- Visitors ------------------------------------------------------------------
// Both are called with *status 0. They return 0 to go on, non-zero to end the
// walk, and leave in *status 0 (keep), a negative value (delete) or a
// positive value (store the changed entry / the engine's rewrite action).
using DirIdVisitor = int16_t (*)(int16_t *status, uint32_t dir_id);
using CatalogVisitor = int16_t (*)(int16_t *status, CatalogRecord *entry);
// The same with the caller's context handed to every call (ddt_walk_with,
// cat_walk_with), for visitors that keep state of their own.
using DirIdContextVisitor = int16_t (*)(void *context, int16_t *status, uint32_t dir_id);
using CatalogContextVisitor = int16_t (*)(void *context, int16_t *status, CatalogRecord *entry);

// --- Drive directory table -----------------------------------------------------
// The one table of the drive being processed; all zero when closed.
struct DriveDirTable {
  uint8_t open;                    // the B-tree file is open
  uint8_t next_id_dirty;           // next_id changed since last written
  uint8_t drive;                   // 0 = A
  char path[DDT_TABLE_PATH_SIZE];  // e.g. C:\FORKDIR.DBD
  uint32_t next_id;                // working copy of the user area
  BTreeFile *file;
  uint8_t busy_given_up;           // waited for the table held by another run, in vain
};
extern DriveDirTable g_drive_table;
// How long an open waits for a drive table that another run holds, in
// milliseconds (3000; tests make it short).
extern int g_ddt_busy_wait_ms;

// Result of resolving an identifier.
struct DirPathInfo {
  uint32_t parent_id;
  char path[DDT_PATH_SIZE];  // full path with drive, e.g. C:\DOCS\LETTERS
};

// Opens (creating when missing, with next_id 3) the table of drive (0 = A)
// and empties the catalog's parent cache. 0, or the engine's code; 15 for a
// file whose user value is not 1.
int ddt_open(int drive);
// Writes the counter when needed, closes the file, clears the table.
void ddt_close();
// 0 when the table is open, else the failure of opening it now.
int ddt_ensure_open();
// Hands out next_id: 0 and *id_out set; 8 when identifiers are exhausted;
// the open failure when the table cannot be opened.
int ddt_allocate_id(uint32_t *id_out);
// Identifier of a full path (C:\DOCS), 2 for a drive root, 0 when not
// registered or the table cannot be used. parent_id 0 = find the parent,
// registering every missing directory above the path (never the path).
uint32_t ddt_lookup_path(uint32_t parent_id, const char *path);
// Registers path under parent_id (0 = find it) with *id_inout (0 = take a new
// identifier, left in *id_inout). 0, or an error code (6: parent unknown).
int ddt_register_path(uint32_t parent_id, uint32_t *id_inout, const char *path);
// Full path and parent of an identifier. 0, or an error code (6 for an
// identifier above next_id, compared unsigned, or without a record; 11 for a damaged chain of
// parents: a loop, more than DDT_MAX_DEPTH levels, or a name that is not a
// single path component).
int ddt_resolve_path(uint32_t dir_id, DirPathInfo *info);
// ddt_resolve_path, copying the path to path_out (DDT_PATH_SIZE bytes).
int ddt_path_of(uint32_t dir_id, char *path_out);
// Deletes the record of an identifier. 6 above next_id, 2 for the root.
int ddt_delete_id(uint32_t dir_id);
// Walks every identifier by index 0 (identifier) or 1 (parent and name).
// 0 done, -1 ended by the visitor, else an error code (2 while another walk
// of the table or of a catalog is running).
int ddt_walk(int index, DirIdVisitor visit);
// ddt_walk with a context visitor: context goes to every call as it is.
int ddt_walk_with(int index, DirIdContextVisitor visit, void *context);
// Writes next_id to the user area when it changed. 0, or the write failure.
int ddt_save_next_id();

// --- Directory catalog ---------------------------------------------------------
// The one open catalog; all zero when none is open.
struct DirCatalog {
  uint8_t open;                      // the B-tree file is open
  uint8_t header_dirty;              // header changed since read or written
  uint8_t header_loaded;             // header holds the file's user area
  char dir_path[CAT_DIR_PATH_SIZE];  // C:\DOCS, or C:\ for the root
  CatalogHeader header;
  BTreeFile *file;
};
extern DirCatalog g_catalog;

// Walk counters, zeroed by cat_open, read by cat_close.
struct CatalogWalkCounts {
  uint16_t folders_seen;
  uint16_t files_seen;
  uint16_t folders_deleted;
  uint16_t files_deleted;
};
extern CatalogWalkCounts g_catalog_counts;

// 0. Called once at start-up.
int cat_init();
// Opens (creating when missing) the catalog of dir_path, a path from the root
// of the drive whose table is open ("\" for the root). Gives the directory and
// every directory above it an identifier. 0, or the engine's code (15 for a
// foreign file; 2 for a path too long for a DOS directory).
int cat_open(const char *dir_path);
// Walks the entries by DOS name (0) or Macintosh name (1). 0 all visited, -1
// ended by the visitor, else an error code (2 while another walk is running).
// Requires: a successful cat_open.
int cat_walk(int index, CatalogVisitor visit);
// cat_walk with a context visitor: context goes to every call as it is.
int cat_walk_with(int index, CatalogContextVisitor visit, void *context);
// Rewrites the header counts when the walk dropped entries, closes the file,
// clears the DirCatalog. Safe after a failed cat_open. 0, or the error of a
// header save or commit that failed (reported; the file is then as at its
// last commit).
int cat_close();

// --- Structure check -------------------------------------------------------------
// One problem per call: "<location>: <what>", no line feed.
using CatCheckFn = void (*)(const char *problem, void *context);
// Checks a catalog file (open read-only or not) before anything acts on its
// records: every invariant of the B-tree file (bt_check), a user area the
// size of a CatalogHeader, and every record framed as a catalog entry: a
// 70-byte data part, kind 1, 2 or 6, a DOS name of 1 to 13 and a Macintosh
// name of 1 to 33 characters, each key's only NUL its last byte, and for
// kind 6 a resource-fork name with its NUL inside its field. Changes
// nothing. Returns the number of problems (0: a walk may act on the file),
// -1 for a null file.
int cat_check_structure(BTreeFile *file, CatCheckFn fn, void *context);

// A new catalog file (no records, the given header) built aside for the
// catalog path path (C:\DOCS\FORKDIR.DBE), open and writable with hooks:
// nothing appears at path until bt_put_in_place, and bt_close without it
// removes the file. 0, or the engine's code (*out is then the handle to
// close when the header could not be written, else null).
int cat_create_aside(const char *path, const BtAllocHooks *hooks, const CatalogHeader *header, BTreeFile **out);

// Internal operations, exposed for the tests.
uint32_t cat_parent_id_of(const char *path);
uint32_t cat_dir_id_of(const char *path);
int cat_open_file();
int cat_create_file(uint32_t dir_id, uint32_t parent_id, const char *directory, MacTime now);
// directory + "\" (unless it ends in one) + "FORKDIR.DBE" into out. 0, or 2
// when it does not fit.
int cat_file_path(const char *directory, char *out, size_t out_size);
// The same path in a buffer of the module's own, valid until the next call;
// "" when it does not fit.
const char *cat_file_path(const char *directory);
int cat_close_file();
int cat_save_header();
// The engine's walk callback behind cat_walk.
int cat_walk_visit(BTreeFile *file, BtRecord *record, int record_len, int *action, int user_a,
                   int user_b);

// Empties the parent cache (ddt_open does it).
void cat_clear_parent_cache();

// Allocation hooks handed to every bt_create and bt_open of both files:
// a block of size bytes set to zero (or null), and its release.
void *cat_alloc_hook(size_t size);
void cat_free_hook(void *block);

// --- Conversion between stored records and CatalogRecord ------------------------
// Every name taken from a stored record is cut to its field and NUL-terminated.
//
// Stored -> CatalogRecord (walk and single read). The walk clears entry
// first; the single read does not. data/keys are the record's parts with
// their lengths (parts missing or short read as zero bytes).
//   1. entry bytes 0-69 := data part;
//   2. kind has bit 4: rsrc_sname := string at data byte 56;
//   3. sname := key 0, lname := key 1;
//   4. parent_id := dir_id (the catalog header's);
//   5. kind 1: folder_count := data 52-53, file_count := data 54-55;
//      otherwise rsrc_length := data 16-19.
void cat_record_from_parts(const uint8_t *data, int data_len, const char *key0, int key0_len,
                           const char *key1, int key1_len, uint32_t dir_id, CatalogRecord *entry);
// Same, from a whole BtRecord of record_len bytes (slots checked against it).
void cat_record_from_stored(const BtRecord *record, int record_len, uint32_t dir_id,
                            CatalogRecord *entry);
// CatalogRecord -> new stored data part (insertion): data := entry bytes 0-69;
// kind 1: data 52-55 := folder_count, file_count; otherwise data 16-19 :=
// rsrc_length and, with bit 4, rsrc_sname at 56. An empty lname becomes
// sname, in entry too.
void cat_record_to_new_data(CatalogRecord *entry, uint8_t data[CAT_DATA_SIZE]);
// CatalogRecord -> walked stored data part (keys unchanged): data := entry
// bytes 0-69; bit 4: rsrc_sname at 56, else data 56 := 0; kind 1: data 52-55
// := counts; otherwise 52-55 := data_length, 16-19 := rsrc_length.
void cat_record_to_walked_data(const CatalogRecord *entry, uint8_t data[CAT_DATA_SIZE]);

// --- Entry operations ----------------------------------------------------------
// An entry is named by sname when given and not empty (index 0, exact),
// otherwise by lname (index 1, letter case ignored).

// Adds an entry built by a caller (fields field_mask .. file_count filled):
// a folder gets its directory's identifier (registered when new) and zero
// Finder information; a file a new identifier. Requires: cat_open.
// 2 for a folder whose sname is not a plain name (empty, ".", "..", or with
// "\", "/" or ":"): nothing is registered or added.
int cat_add_entry(CatalogRecord *entry, const char *sname, const char *rsrc_sname,
                  const char *lname);
// 0 and a record the caller releases with bt_release, or an error (6: none).
int cat_find_entry(const char *sname, const char *lname, BtRecord **record_out);
// 1 when the open catalog has an entry whose DOS name (index 0) is exactly
// sname, 0 when it has none. A lookup only: it never opens, closes, flushes
// or changes the file, so a visitor of cat_walk may call it. 1 also when it
// cannot tell (no catalog open, a read failure, a name too long for a key):
// callers ask before deleting a file, and a doubt must keep the file.
int cat_has_dos_name(const char *sname);
// 0 and entry_out filled (not cleared first), or an error code.
int cat_read_entry(const char *sname, const char *lname, CatalogRecord *entry_out);
// Changes the fields that changes->field_mask names. 0, or an error code.
int cat_update_entry(const char *sname, const char *lname, const CatalogRecord *changes);
// Stores a new entry and counts it in the header. 0, or an error code.
int cat_insert_entry(CatalogRecord *entry);
// In the current directory: sets the counts of the subdirectory entry sname.
// Opens and closes the catalog itself (creating an empty one when missing).
int cat_set_subdir_counts(const char *sname, uint16_t file_count, uint16_t folder_count);
// The counts of several subdirectory entries of the directory dir_path ("\"
// or "\A\B", on the drive whose table is open), stored as that many calls of
// cat_set_subdir_counts there would store them, in one change of its catalog
// (one flush, and none when no count changed). Each item's result (what
// cat_set_subdir_counts would have returned) in its result; the function
// returns the first failure.
struct CatSubdirCounts {
  char sname[CAT_SNAME_SIZE];
  uint16_t file_count;
  uint16_t folder_count;
  int result;
};
int cat_set_subdir_counts_in(const char *dir_path, CatSubdirCounts *items, int count);
// The header counts of the current directory's catalog; 6 (nothing created)
// when it has none.
int cat_read_dir_counts(uint16_t *file_count_out, uint16_t *folder_count_out);
