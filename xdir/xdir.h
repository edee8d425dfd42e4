#pragma once
// Chief header of the xdir subsystem: the conversion of DOS dates, times and
// attributes into their Macintosh form, the library that reads and repairs the
// legacy XDIR status file XDIRSTAT.QRN, and the conversion of a directory's
// XDIR into catalog records of FORKDIR.DBE.
//
// ============================================================================
// The XDIR status file (XDIRSTAT.QRN, hidden, in the directory it describes)
// ============================================================================
// All integers little-endian; dates are MacTime. A 56-byte header, then blocks
// of 1348 bytes; block n (from 1) starts at 56 + 1348 * (n - 1).
//
// XdirHeader (56 bytes at offset 0):
//   offset size field         meaning
//   0      2    version       0x1010 (XD_VERSION); 0 is accepted and fixed up
//   2      2    block_count   blocks in the file, at least 1
//   4      2    entry_count   entries in use, all kinds
//   6      2    folder_count  entries of kind 1
//   8      2    file_count    entries of kind 2
//   10     2    rsrc_count    entries of kind 4
//   12     8    reserved      0
//   20     4    create_date   when the status file was made
//   24     4    modify_date   last change of the status file
//   28     28   reserved      0
// The first 14 bytes are the part an open handle keeps (XdirFileHeader).
//
// XdirBlock (1348 bytes):
//   0      2        used_count     entries in use in this block, 0-16
//   2      2        names_used     bytes in use at the start of the name area, 0-512
//   4      16 x 14  short_entries  XdirShortEntry slots
//   228    16 x 38  long_entries   XdirLongEntry slots; slot i belongs to short entry i
//   836    512      names          name area
// Bytes 0-227 are the block's header part, always read as one piece; bytes
// 228-835 the long entries; the name area is read up to names_used.
//
// XdirShortEntry (14 bytes):
//   0      1   kind          1 folder, 2 file (data fork), 4 resource fork
//   1      11  packed_name   8 + 3 characters, space padded, no dot; first byte 0 = free slot
//   12     2   name_offset   position of the long name's first character in the
//                            name area (one past its length byte); 0 = none
//
// XdirLongEntry (38 bytes):
//   0      1   kind          copy of the short entry's kind
//   1      1   attributes    0x01 invisible, 0x02 read-only, 0x04 has a resource-fork entry
//   2      4   create_date   MacTime
//   6      4   modify_date   MacTime
//   10     4   file_number   entries built from a DOS listing get their XdirIndex
//   14     16  finder_info   bytes 0-3 type, 4-7 creator, 8 first byte of the Finder flags
//   30     4   data_length   length of the fork kept in this entry's DOS file
//   34     4   rsrc_length   length of the resource fork
//
// Name area: stored names follow one another from the start: a length byte L,
// then L - 1 characters and a NUL. A long name has at most 31 characters.
// Deleting an entry leaves its stored name in place.
//
// Resource forks live in DOS files of their own, described by entries of kind
// 4 whose packed_name is that file's name. Such an entry's long name is the
// long name of the file it belongs to (or that file's DOS name when the data
// entry has none); the data entry then has XD_ATTR_HAS_RSRC. The resource
// entry keeps the fork's length in its own data_length.
//
// XdirIndex (16 bits): block * 256 + slot. 0 is "no entry", and the beginning
// as an iteration cursor.
//
// Damaged files: counts taken from the file (used_count, names_used,
// name_offset, the length byte of a stored name, block_count) are never
// trusted to size a read or a copy: a read is bounded by the buffer, a long
// name by 31 characters and the name area's end, and blocks beyond the file's
// real length read as empty.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "dos/dos.h"

static_assert(std::endian::native == std::endian::little,
              "the status file and catalog layouts are little-endian images");

// ============================================================================
// DOS and Macintosh dates, times and attributes
// ============================================================================

// Seconds since 2000-01-01 00:00:00 local time. 1980-01-01 is -631152000.
using MacTime = int32_t;
// Macintosh-style result code: 0 success, negative an error.
using MacErr = int16_t;

// Macintosh attribute bits (the attributes byte of catalog records and XDIR
// long entries).
constexpr uint8_t MAC_ATTR_INVISIBLE = 0x01;  // DOS hidden or system
constexpr uint8_t MAC_ATTR_READ_ONLY = 0x02;  // DOS read-only

// Seconds from 1980-01-01 to 2000-01-01 (7305 days).
constexpr int32_t XD_EPOCH_1980 = 631152000;

// MacTime of years since 1980, month (1-12), day (1-31), hour, minute and
// second. A leap year is any year divisible by 4. Stamps that are not
// calendar dates are mapped soundly: month 0 counts as January, months 13-15
// as December, day 0 as day 1. Instants past the largest MacTime
// (2068-01-19 03:14:07) give that largest value.
MacTime xd_mac_time(int16_t years, int16_t month, int16_t day, int16_t hour, int16_t minute,
                    int16_t second);
// MacTime of a DOS packed date and time (date first).
MacTime xd_mac_time_from_dos(uint16_t date, uint16_t time);
// MacTime of the present moment by the DOS clock, at one-second resolution.
MacTime xd_mac_time_now();
// Kind byte of a DOS attribute byte: 1 (folder) with the directory bit, else 2.
int16_t xd_kind_from_dos(int16_t dos_attributes);
// Attributes byte of a DOS attribute byte: read-only gives 0x02, hidden or
// system 0x01; the other bits are ignored.
int16_t xd_attributes_from_dos(int16_t dos_attributes);

// ============================================================================
// The status file library
// ============================================================================

constexpr uint16_t XD_VERSION = 0x1010;
constexpr char XD_STATUS_FILE_NAME[] = "XDIRSTAT.QRN";

constexpr uint8_t XD_KIND_FOLDER = 1;
constexpr uint8_t XD_KIND_FILE = 2;
constexpr uint8_t XD_KIND_RSRC = 4;

// Long-entry attribute bit: the file has a resource-fork entry.
constexpr uint8_t XD_ATTR_HAS_RSRC = 0x04;

constexpr int XD_MAX_FILES = 2;
constexpr int XD_MAX_BUFFERS = 2;

constexpr int32_t XD_HEADER_SIZE = 56;
constexpr int32_t XD_FILE_HEADER_SIZE = 14;  // the part a handle keeps
constexpr int32_t XD_BLOCK_SIZE = 1348;
constexpr int32_t XD_BLOCK_HEAD_SIZE = 228;  // counts and short entries
constexpr int32_t XD_LONG_ENTRIES_OFFSET = 228;
constexpr int32_t XD_LONG_ENTRIES_SIZE = 608;
constexpr int32_t XD_NAMES_OFFSET = 836;
constexpr int32_t XD_NAMES_SIZE = 512;
constexpr int XD_SLOTS = 16;            // entries per block
constexpr int XD_LONG_NAME_MAX = 31;    // characters of a long name
constexpr int XD_SHORT_NAME_SIZE = 13;  // dotted 8.3 name and NUL
constexpr int XD_LONG_NAME_SIZE = 32;   // long name and NUL
// A name buffer for xd_find_entry: a dotted DOS name and a long name.
constexpr int XD_NAME_BUFFER_SIZE = XD_SHORT_NAME_SIZE + XD_LONG_NAME_SIZE;

// Failures of xd_open, in xd_last_error.
constexpr MacErr XD_ERR_NO_HANDLE = -15;  // both handles in use
constexpr MacErr XD_ERR_IO = -36;         // exists but cannot be opened, or cannot be created
constexpr MacErr XD_ERR_VERSION = -50;    // unknown version

// XdirFile.state bits.
constexpr uint8_t XD_STATE_OPEN = 0x01;
constexpr uint8_t XD_STATE_CLOSED = 0x02;  // reopen before the next access
constexpr uint8_t XD_STATE_CHANGED = 0x10;

// XdirBlockBuffer.state bits (also the parts asked of xd_load_block).
constexpr uint16_t XD_BUF_IN_USE = 0x01;
constexpr uint16_t XD_BUF_HEAD = 0x02;
constexpr uint16_t XD_BUF_LONG = 0x04;
constexpr uint16_t XD_BUF_NAMES = 0x08;

// XdirEntryInfo.field_mask bits: the catalog's field bits, plus two that
// xd_find_entry sets for names it supplied.
constexpr uint16_t XD_FIELD_ATTRIBUTES = 0x0002;
constexpr uint16_t XD_FIELD_CREATE_DATE = 0x0004;
constexpr uint16_t XD_FIELD_MODIFY_DATE = 0x0008;
constexpr uint16_t XD_FIELD_FINDER_INFO = 0x0020;
constexpr uint16_t XD_FIELD_DATA_LENGTH = 0x0040;
constexpr uint16_t XD_FIELD_RSRC_LENGTH = 0x0080;
constexpr uint16_t XD_FIELD_SNAME_SUPPLIED = 0x0200;
constexpr uint16_t XD_FIELD_LNAME_SUPPLIED = 0x0400;

using XdirIndex = uint16_t;

#pragma pack(push, 1)
struct XdirHeader {
  uint16_t version;
  uint16_t block_count;
  uint16_t entry_count;
  uint16_t folder_count;
  uint16_t file_count;
  uint16_t rsrc_count;
  uint8_t reserved1[8];
  int32_t create_date;
  int32_t modify_date;
  uint8_t reserved2[28];
};

// Header offsets 0-13, as an open handle keeps them.
struct XdirFileHeader {
  uint16_t version;
  uint16_t block_count;
  uint16_t entry_count;
  uint16_t folder_count;
  uint16_t file_count;
  uint16_t rsrc_count;
  uint16_t reserved;
};

struct XdirShortEntry {
  uint8_t kind;
  char packed_name[11];
  uint16_t name_offset;
};

struct XdirLongEntry {
  uint8_t kind;
  uint8_t attributes;
  int32_t create_date;
  int32_t modify_date;
  uint32_t file_number;
  uint8_t finder_info[16];
  uint32_t data_length;
  uint32_t rsrc_length;
};

struct XdirBlock {
  uint16_t used_count;
  uint16_t names_used;
  XdirShortEntry short_entries[XD_SLOTS];
  XdirLongEntry long_entries[XD_SLOTS];
  uint8_t names[XD_NAMES_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(XdirHeader) == 56);
static_assert(sizeof(XdirFileHeader) == 14);
static_assert(sizeof(XdirShortEntry) == 14);
static_assert(sizeof(XdirLongEntry) == 38);
static_assert(sizeof(XdirBlock) == 1348);
static_assert(offsetof(XdirBlock, long_entries) == 228);
static_assert(offsetof(XdirBlock, names) == 836);

// One block buffer: holds one block of one handle, paged in by parts.
struct XdirBlockBuffer {
  uint16_t state;  // 0 free, else XD_BUF_* bits
  uint8_t reserved[4];
  uint16_t block;  // block held, 0 = none
  XdirBlock image;
};

// One open status file.
struct XdirFile {
  uint8_t state;        // XD_STATE_* bits; 0 = free handle
  uint8_t drive;        // drive of the directory, 0 = A
  int16_t file_handle;  // DOS handle, -1 while closed
  uint16_t use_count;
  uint32_t position;        // DOS file position as last set or advanced
  MacTime create_date;      // header offset 20
  MacTime modify_date;      // header offset 24, written back at close
  XdirBlockBuffer *buffer;  // none until the first entry access
  char dir_path[70];        // "\" and the directory's path, "\" for the root
  XdirFileHeader header;    // header offsets 0-13
};

// Entry information, asked for and returned. The first 64 bytes have the
// layout of the fixed part of a catalog record.
struct XdirEntryInfo {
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
  const char *sname_ptr;  // DOS name (dotted 8.3), or null
  const char *lname_ptr;  // long name, or null
};
static_assert(offsetof(XdirEntryInfo, sname_ptr) >= 64);
static_assert(offsetof(XdirEntryInfo, file_count) == 62);

// The open-file table and the block buffers (cleared by xd_init_tables).
extern XdirFile xd_files[XD_MAX_FILES];
extern XdirBlockBuffer xd_buffers[XD_MAX_BUFFERS];

// Reason of the most recent failed open; starts at 0 and is never reset.
extern MacErr xd_last_error;
// Stores a nonzero code in xd_last_error; 0 leaves it alone.
void xd_set_error(MacErr code);

// Clears the handle table and the block buffers. Called once at start-up.
void xd_init_tables();

// Opens the status file of the current directory, building a new one from
// the DOS listing when there is none or it is too short to hold its header.
// Returns the handle, or null with xd_last_error set (-15, -36, -50).
XdirFile *xd_open();
// Creates an empty status file (header and one zero block) in the current
// directory. Returns the handle with its DOS file closed, or null (-15, -36).
XdirFile *xd_create();
// Creates a status file listing the current directory's normal and system
// files and subdirectories (no hidden files, no ".", "..", no status file).
// Returns the handle or null.
XdirFile *xd_build_from_listing();
// Gives the handle up, closing the file when it was the last user. Returns 0,
// or, when the file is closed, the first of its writes since it was opened
// that failed (also the one of the close): its DOS error, -1 for a write cut
// short (the disk full).
int xd_release(XdirFile *file);
// Writes the modification date back when the file changed, closes the DOS
// file; the handle stays valid and reopens on the next access. Returns 0, or
// -1 when writing the date or closing failed.
int xd_close_file(XdirFile *file);
// Reopens a closed handle's file by its full path. 0, or -1 (nothing changed).
int xd_reopen(XdirFile *file);
// Moves to offset from the start. 0, or -1 (position reset to 0).
int xd_seek(XdirFile *file, int32_t offset);
// Reads (write 0) or writes (write 1) count bytes at the current position.
// 0 when all count bytes moved, else -1.
int xd_transfer(XdirFile *file, void *buffer, uint16_t count, int write);
// Writes the handle's 14-byte header copy at offset 0. 0 or -1.
int xd_write_header(XdirFile *file);
// File offset of block n (from 1).
int32_t xd_block_offset(uint16_t block);
// Gives the handle a block buffer unless it has one. Returns the buffer.
XdirBlockBuffer *xd_attach_buffer(XdirFile *file);
// Pages block n into the handle's buffer: the header part, and the long
// entries (XD_BUF_LONG) and name area (XD_BUF_NAMES) when asked.
XdirBlockBuffer *xd_load_block(XdirFile *file, uint16_t block, uint16_t parts);

// Index of the next entry in use after cursor (0 = from the start), with
// references into the block buffer; 0 at the end.
XdirIndex xd_next_entry(XdirFile *file, XdirIndex cursor, XdirShortEntry **short_out,
                        XdirLongEntry **long_out);
// First entry matching the query's kind (0 = any) and its short name or, when
// it has none, its long name (letter case ignored). Fills the names the query
// lacked into name_buffer (XD_NAME_BUFFER_SIZE bytes) and, with fill, the
// entry's information into the query. 0 when none matches (query unchanged).
XdirIndex xd_find_entry(XdirFile *file, XdirEntryInfo *query, char *name_buffer, int fill);
// Index of the entry matching the record's kind and names; the record is not
// changed. 0 if none.
XdirIndex xd_lookup(XdirFile *file, const XdirEntryInfo *record);
// Copies the entry's information into the record (field_mask, parent_id, the
// counts and the name pointers keep their values). Requires: an existing
// entry's index. Returns 0.
int xd_get_entry_info(XdirFile *file, XdirIndex index, XdirEntryInfo *record);
// The DOS name in dotted form (13 bytes) and the long name (32 bytes, empty
// if none); either buffer may be null. Returns 0.
int xd_get_entry_names(XdirFile *file, XdirIndex index, char *sname, char *lname);
// Copies the fields selected by mask (XD_FIELD_*) into the entry and writes
// its long entry. Index 0: look it up by the record. 0, or -1 if no entry.
int xd_update_entry(XdirFile *file, const XdirEntryInfo *record, XdirIndex index, uint16_t mask);
// Frees the entry's slot and adjusts the counts. Index 0: look it up by the
// record. 0, or -1 if no entry.
int xd_delete_entry(XdirFile *file, const XdirEntryInfo *record, XdirIndex index);

// Packs a DOS name into 11 bytes (8 + 3, space padded, case kept). Returns packed.
char *xd_pack_name(const char *name, char *packed);
// Dotted 8.3 form of an 11-byte packed name, NUL-terminated (13 bytes).
// Returns the length written, without the NUL.
int xd_unpack_name(const char *packed, char *out);
// 0 when the names are equal ignoring the case of ASCII letters; with packed,
// only the first 11 characters of each are compared. Else nonzero.
int xd_names_equal(const char *a, const char *b, int packed);

// 1 when the packed name is one a DOS directory entry can carry (so that it
// may name a file), else 0.
int xd_packed_name_valid(const char *packed);

// 1 when the entry's long entry was read from the file in full (a damaged
// or truncated file gives 0), else 0.
int xd_entry_readable(XdirFile *file, XdirIndex index);
// How many reads of the file failed for an input/output reason (not merely
// ended early) since it was opened; what they should have brought is missing.
int xd_read_failed(XdirFile *file);
// 1 when the entry's packed name is a valid DOS name, else 0.
int xd_entry_name_valid(XdirFile *file, XdirIndex index);

// A readable dump of one block of an open status file into out (at most size
// bytes, NUL-terminated). Returns the length written.
int xd_dump_block(XdirFile *file, uint16_t block, char *out, size_t size);

// ============================================================================
// The conversion of a directory's XDIR into its catalog
// ============================================================================

// Converts the current directory's status file into FORKDIR.DBE. scratch is
// the caller's FindRecord, already the transfer area. Returns 0 or -1 from
// the final deletion of the status file, -1 when the catalog could not be
// opened, -36 when the status file could not be opened for an input/output
// reason, or another value (a declined question, an open failure reported).
// ESC or Ctrl-C at the question returns the key with g_options.stopped set.
// Built into the update's library (it deletes through upd_delete_file); its
// declaration stays here with the status file's operations.
int xd_convert_directory(FindRecord *scratch);
// Finds and repairs the XDIR data entry of a DOS file and its resource-fork
// entry. Returns 0, 2 (data entry) or 6 (and a resource-fork entry), with
// their indexes in data and rsrc (0 = none).
int xd_match_dos_file(XdirFile *file, const char *name, XdirIndex *data, XdirIndex *rsrc);
// Makes entry information from a DOS directory entry alone.
void xd_info_from_dos(const FindRecord *found, XdirEntryInfo *record);
// Sets (on 1) or clears (on 0) XD_ATTR_HAS_RSRC of an entry. Returns 0 or -1.
int xd_set_rsrc_mark(XdirFile *file, XdirIndex index, int on);
// 1 when the name can be taken as a packed DOS name (letters, digits, one
// dotted 8.3 form), else 0.
int xd_is_plain_dos_name(const char *name);
