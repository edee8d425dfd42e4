// The XDIR status file library: the handle table, file access that keeps the
// position in step with the DOS file, opening, creating and building status
// files, block buffers that page blocks in by parts, iteration, search,
// reading, changing and deleting entries, and the packed DOS names.
//
// Every count read from the file only steers a loop or bounds a copy after it
// has been clamped to the buffer it applies to; see the header comment of
// xdir/xdir.h for the rules on damaged files.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dos/dos.h"
#include "dos/names.h"
#include "dos/transfer_area.h"
#include "xdir/xdir.h"

XdirFile xd_files[XD_MAX_FILES];
XdirBlockBuffer xd_buffers[XD_MAX_BUFFERS];
MacErr xd_last_error = 0;

namespace {

// Highest block an XdirIndex can name (the block number is its high byte).
constexpr uint16_t kMaxIndexBlock = 255;

// Blocks that hold at least one byte in the DOS file, per handle, found when
// an existing file is opened; blocks past them read as empty without a read.
uint16_t g_readable_blocks[XD_MAX_FILES];

int handle_slot(const XdirFile *file) {
  for (int i = 0; i < XD_MAX_FILES; ++i)
    if (file == &xd_files[i]) return i;
  return -1;
}

// The last block that iteration and loading look at: block_count bounded by
// what an index can name and by the file's real length (0 counts as 1).
uint16_t last_block(const XdirFile *file) {
  const uint16_t count = file->header.block_count;
  uint16_t n = std::clamp<uint16_t>(count, 1, kMaxIndexBlock);
  const int slot = handle_slot(file);
  if (slot >= 0) n = std::min(n, std::max<uint16_t>(g_readable_blocks[slot], 1));
  return n;
}

bool block_readable(const XdirFile *file, uint16_t block) {
  if (block == 0 || block > last_block(file)) return false;
  const int slot = handle_slot(file);
  return slot < 0 || block <= g_readable_blocks[slot];
}

// Reads of the handle's file that failed for an input/output reason (not
// merely ended early), so that what they should have brought is missing.
int g_read_failures[XD_MAX_FILES];

void note_read_failure(const XdirFile *file) {
  const int slot = handle_slot(file);
  if (slot >= 0) ++g_read_failures[slot];
}

// The first write of the handle's file that failed since it was opened: its
// DOS error, -1 for a write cut short (the disk full), 0 when none failed.
int g_write_failure[XD_MAX_FILES];

void note_write_failure(const XdirFile *file, int n) {
  const int slot = handle_slot(file);
  if (slot >= 0 && g_write_failure[slot] == 0) g_write_failure[slot] = n < 0 && fs_last_error != 0 ? fs_last_error : -1;
}

XdirFile *free_handle() {
  for (auto &f : xd_files)
    if (f.state == 0) return &f;
  return nullptr;
}

// Reads or writes at the current position; mark says whether a write counts
// as a change of the file.
int transfer(XdirFile *file, void *buffer, uint16_t count, bool write, bool mark) {
  if (xd_reopen(file) != 0) {
    if (write) {
      note_write_failure(file, -1);
    } else {
      note_read_failure(file);
    }
    return -1;
  }
  const int n = write ? fs_write(file->file_handle, buffer, count)
                      : fs_read(file->file_handle, buffer, count);
  if (!write && n < 0) note_read_failure(file);
  if (write && n != count) note_write_failure(file, n);
  if (write && mark) file->state |= XD_STATE_CHANGED;
  if (n >= 0) file->position += static_cast<uint32_t>(n);
  return n == count ? 0 : -1;
}

enum class Read { kFull, kShort, kFailed };

// Reads count bytes at offset into dest after clearing it, so that a short
// read or a failed one leaves zeros, never bytes of another block. A part
// whose read failed is not marked as loaded, so that the next access tries
// again; one that ended early (a cut file) is.
Read read_part(XdirFile *file, int32_t offset, void *dest, uint16_t count) {
  std::memset(dest, 0, count);
  if (count == 0) return Read::kFull;
  const int before = g_read_failures[std::max(handle_slot(file), 0)];
  if (xd_seek(file, offset) != 0) {
    note_read_failure(file);
    return Read::kFailed;
  }
  if (xd_transfer(file, dest, count, 0) == 0) return Read::kFull;
  return g_read_failures[std::max(handle_slot(file), 0)] != before ? Read::kFailed : Read::kShort;
}

// Whether the long entries a buffer holds were read in full.
bool g_long_complete[XD_MAX_BUFFERS];

int buffer_slot(const XdirBlockBuffer *buf) {
  for (int i = 0; i < XD_MAX_BUFFERS; ++i)
    if (buf == &xd_buffers[i]) return i;
  return -1;
}

int write_at(XdirFile *file, int32_t offset, const void *src, uint16_t count) {
  if (xd_seek(file, offset) != 0) return -1;
  return xd_transfer(file, const_cast<void *>(src), count, 1);
}

void init_handle(XdirFile *file, int dos_handle) {
  *file = XdirFile{};
  file->state = XD_STATE_OPEN;
  file->drive = fs_current_drive;
  file->file_handle = static_cast<int16_t>(dos_handle);
  file->use_count = 1;
  file->position = 0;
  file->buffer = nullptr;
  char path[80] = {};
  fs_get_dir_path(fs_current_drive, path);
  if (path[0] == 0) path[0] = '\\';
  const size_t n = strnlen(path, sizeof file->dir_path - 1);
  std::memcpy(file->dir_path, path, n);
  file->dir_path[n] = 0;
}

void free_buffer(XdirFile *file) {
  if (file->buffer) *file->buffer = XdirBlockBuffer{};
  file->buffer = nullptr;
}

void load_head(XdirFile *file, XdirBlockBuffer *buf, uint16_t block) {
  if (buf->block == block && (buf->state & XD_BUF_HEAD)) return;
  // A block the file does not hold reads as an empty block.
  std::memset(&buf->image, 0, sizeof buf->image);
  buf->state = static_cast<uint16_t>((buf->state | XD_BUF_IN_USE) &
                                     ~(XD_BUF_HEAD | XD_BUF_LONG | XD_BUF_NAMES));
  if (block_readable(file, block) &&
      read_part(file, xd_block_offset(block), &buf->image, XD_BLOCK_HEAD_SIZE) == Read::kFailed) {
    buf->block = 0;  // nothing held: the image stays empty and is read again next time
    return;
  }
  buf->block = block;
  buf->state |= XD_BUF_HEAD;
}

void load_long(XdirFile *file, XdirBlockBuffer *buf) {
  if (buf->state & XD_BUF_LONG) return;
  Read r = Read::kShort;
  if (buf->block != 0 && block_readable(file, buf->block))
    r = read_part(file, xd_block_offset(buf->block) + XD_LONG_ENTRIES_OFFSET,
                  buf->image.long_entries, XD_LONG_ENTRIES_SIZE);
  else
    std::memset(buf->image.long_entries, 0, sizeof buf->image.long_entries);
  if (r == Read::kFailed) return;
  const int slot = buffer_slot(buf);
  if (slot >= 0) g_long_complete[slot] = r == Read::kFull;
  buf->state |= XD_BUF_LONG;
}

void load_names(XdirFile *file, XdirBlockBuffer *buf) {
  if (buf->state & XD_BUF_NAMES) return;
  const uint16_t names_used = buf->image.names_used;
  const uint16_t used = std::min<uint16_t>(names_used, XD_NAMES_SIZE);
  std::memset(buf->image.names, 0, sizeof buf->image.names);
  if (buf->block != 0 && block_readable(file, buf->block) &&
      read_part(file, xd_block_offset(buf->block) + XD_NAMES_OFFSET, buf->image.names, used) ==
          Read::kFailed)
    return;
  buf->state |= XD_BUF_NAMES;
}

// The stored long name of a short entry, bounded by the name area, its
// length byte and 31 characters. Empty when there is none.
std::string_view stored_long_name(const XdirBlock &block, const XdirShortEntry &entry,
                                  int *length_byte = nullptr) {
  if (length_byte) *length_byte = -1;
  const unsigned offset = entry.name_offset;
  if (offset == 0 || offset > static_cast<unsigned>(XD_NAMES_SIZE)) return {};
  const int stored = block.names[offset - 1];
  if (length_byte) *length_byte = stored;
  if (stored <= 1) return {};
  size_t n = std::min<size_t>({static_cast<size_t>(stored - 1), XD_NAMES_SIZE - offset,
                               static_cast<size_t>(XD_LONG_NAME_MAX)});
  const char *p = reinterpret_cast<const char *>(block.names + offset);
  const void *nul = std::memchr(p, 0, n);
  if (nul) n = static_cast<size_t>(static_cast<const char *>(nul) - p);
  return {p, n};
}

void copy_name(char *out, size_t size, std::string_view name) {
  const size_t n = std::min(name.size(), size - 1);
  if (n > 0) std::memcpy(out, name.data(), n);
  out[n] = 0;
}

// Shows every character of a name outside 20h-7Eh as '?', up to its NUL
// (what lies behind it in the buffer was never written).
void printable_in_place(char *name) {
  for (char *c = name; *c != 0; ++c)
    if (*c < 0x20 || *c > 0x7E) *c = '?';
}

bool split_index(XdirIndex index, uint16_t *block, int *slot) {
  *block = static_cast<uint16_t>(index >> 8);
  *slot = index & 0xFF;
  return *block != 0 && *slot < XD_SLOTS;
}


bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fs_upper(a[i]) != fs_upper(b[i])) return false;
  return true;
}

void fill_info(const XdirShortEntry &se, const XdirLongEntry &le, XdirEntryInfo *record) {
  // The kind comes from the short entry, the one that was matched; the long
  // entry's copy of it may be missing from a damaged file.
  record->kind = se.kind;
  record->attributes = le.attributes;
  record->create_date = le.create_date;
  record->modify_date = le.modify_date;
  record->node_id = le.file_number;
  std::memcpy(record->finder_info, le.finder_info, 16);
  std::memset(record->finder_info + 16, 0, 16);
  record->data_length = le.data_length;
  record->rsrc_length = le.rsrc_length;
}

void decrement(uint16_t *count) {
  if (*count > 0) --*count;
}

__attribute__((format(printf, 4, 5))) void append(char *out, size_t size, size_t *len,
                                                  const char *format, ...) {
  if (*len >= size - 1) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + *len, size - *len, format, args);
  va_end(args);
  if (n > 0) *len = std::min(size - 1, *len + static_cast<size_t>(n));
}

}  // namespace

void xd_set_error(MacErr code) {
  if (code != 0) xd_last_error = code;
}

void xd_init_tables() {
  for (auto &f : xd_files) f = XdirFile{};
  for (auto &b : xd_buffers) b = XdirBlockBuffer{};
  for (auto &n : g_readable_blocks) n = 0;
  for (auto &f : g_read_failures) f = 0;
  for (auto &f : g_write_failure) f = 0;
}

int32_t xd_block_offset(uint16_t block) {
  if (block <= 1) return XD_HEADER_SIZE;
  return XD_HEADER_SIZE + XD_BLOCK_SIZE * (static_cast<int32_t>(block) - 1);
}

// --- File access ---------------------------------------------------------------

int xd_reopen(XdirFile *file) {
  if (!(file->state & XD_STATE_CLOSED)) return 0;
  char path[96];
  const bool root = std::strcmp(file->dir_path, "\\") == 0;
  std::snprintf(path, sizeof path, "%c:%.69s%s%s", 'A' + file->drive, file->dir_path,
                root ? "" : "\\", XD_STATUS_FILE_NAME);
  const int h = fs_open(path, FS_OPEN_READ_WRITE);
  if (h < 0) return -1;
  file->file_handle = static_cast<int16_t>(h);
  file->state = static_cast<uint8_t>((file->state & ~XD_STATE_CLOSED) | XD_STATE_OPEN);
  file->position = 0;
  return 0;
}

int xd_seek(XdirFile *file, int32_t offset) {
  if (xd_reopen(file) != 0) return -1;
  if (static_cast<uint32_t>(offset) == file->position) return 0;
  file->position = static_cast<uint32_t>(offset);
  if (fs_seek(file->file_handle, offset, FS_SEEK_SET) < 0) {
    file->position = 0;
    return -1;
  }
  return 0;
}

int xd_transfer(XdirFile *file, void *buffer, uint16_t count, int write) {
  return transfer(file, buffer, count, write != 0, true);
}

int xd_write_header(XdirFile *file) {
  if (xd_seek(file, 0) != 0) return -1;
  return transfer(file, &file->header, XD_FILE_HEADER_SIZE, true, false);
}

int xd_close_file(XdirFile *file) {
  int result = 0;
  if (file->state & XD_STATE_CHANGED) {
    if (xd_reopen(file) == 0) {
      if (xd_seek(file, 24) != 0 || transfer(file, &file->modify_date, 4, true, false) != 0)
        result = -1;
    } else {
      result = -1;
    }
    file->state &= static_cast<uint8_t>(~XD_STATE_CHANGED);
  }
  if (file->state & XD_STATE_OPEN) {
    if (fs_close(file->file_handle) != 0) result = -1;
    file->state &= static_cast<uint8_t>(~XD_STATE_OPEN);
  }
  file->state |= XD_STATE_CLOSED;
  file->file_handle = -1;
  return result;
}

// --- Opening, creating, building -------------------------------------------------

XdirFile *xd_open() {
  XdirFile *file = free_handle();
  if (!file) {
    xd_set_error(XD_ERR_NO_HANDLE);
    return nullptr;
  }
  const int attr = fs_get_attr(XD_STATUS_FILE_NAME);
  if (attr >= 0 && !(attr & FS_ATTR_HIDDEN) && !(attr & (FS_ATTR_DIRECTORY | FS_ATTR_VOLUME)) &&
      fs_set_attr(XD_STATUS_FILE_NAME, FS_ATTR_HIDDEN) != 0 && fs_last_error != FS_ERR_ACCESS &&
      fs_last_error != FS_ERR_NOT_FOUND && fs_last_error != FS_ERR_PATH_NOT_FOUND) {
    // The file stays visible; nothing else depends on it, but the disk failed.
    const int error = fs_last_error;
    char dir[128] = {};
    if (fs_get_dir_path(fs_current_drive, dir) != 0) dir[0] = '\\';
    fs_host_warn(FS_PROBLEM_UNSAFE, "%c:%s%s%s: could not be hidden (DOS error %d)",
                 static_cast<char>('A' + fs_current_drive), dir, dir[1] != '\0' ? "\\" : "", XD_STATUS_FILE_NAME,
                 error);
  }

  const int h = fs_open(XD_STATUS_FILE_NAME, FS_OPEN_READ_WRITE);
  if (h < 0) {
    if (fs_last_error == FS_ERR_NOT_FOUND) return xd_build_from_listing();
    xd_set_error(XD_ERR_IO);
    return nullptr;
  }
  init_handle(file, h);
  const int slot = handle_slot(file);
  g_read_failures[slot] = 0;
  g_write_failure[slot] = 0;

  const int n = fs_read(h, &file->header, XD_FILE_HEADER_SIZE);
  if (n < 0) {
    // Unreadable, which is not the same as too short: keep the file.
    fs_close(h);
    *file = XdirFile{};
    xd_set_error(XD_ERR_IO);
    return nullptr;
  }
  file->position = static_cast<uint32_t>(n);
  if (n < XD_FILE_HEADER_SIZE) {
    fs_close(h);
    fs_set_attr(XD_STATUS_FILE_NAME, 0);
    fs_delete(XD_STATUS_FILE_NAME);
    *file = XdirFile{};
    return xd_build_from_listing();
  }

  if (file->header.version == 0) {
    file->header.version = XD_VERSION;
    if (xd_seek(file, 0) == 0) transfer(file, &file->header, 2, true, false);
  } else if (file->header.version != XD_VERSION) {
    fs_close(h);
    *file = XdirFile{};
    xd_set_error(XD_ERR_VERSION);
    return nullptr;
  }

  // How many blocks the file really holds (a partial last one counts).
  const int32_t length = fs_seek(h, 0, FS_SEEK_END);
  if (length < 0) {
    // Without its length the blocks the file holds are unknown: an input/output failure.
    fs_close(h);
    *file = XdirFile{};
    xd_set_error(XD_ERR_IO);
    return nullptr;
  }
  file->position = static_cast<uint32_t>(length);
  int32_t blocks = 0;
  if (length > XD_HEADER_SIZE)
    blocks = (length - XD_HEADER_SIZE + XD_BLOCK_SIZE - 1) / XD_BLOCK_SIZE;
  g_readable_blocks[slot] = static_cast<uint16_t>(std::min<int32_t>(blocks, kMaxIndexBlock));

  int32_t dates[2] = {0, 0};
  if (xd_seek(file, 20) == 0) transfer(file, dates, 8, false, false);
  file->create_date = dates[0];
  file->modify_date = dates[1];
  return file;
}

XdirFile *xd_create() {
  XdirFile *file = free_handle();
  if (!file) {
    xd_set_error(XD_ERR_NO_HANDLE);
    return nullptr;
  }
  const int h = fs_create(XD_STATUS_FILE_NAME, FS_ATTR_HIDDEN);
  if (h < 0) {
    xd_set_error(XD_ERR_IO);
    return nullptr;
  }
  init_handle(file, h);
  const int slot = handle_slot(file);
  g_read_failures[slot] = 0;
  g_write_failure[slot] = 0;
  g_readable_blocks[slot] = kMaxIndexBlock;  // everything this handle writes is there
  file->header.version = XD_VERSION;
  file->create_date = file->modify_date = xd_mac_time_now();

  xd_write_header(file);
  uint8_t rest[XD_HEADER_SIZE - XD_FILE_HEADER_SIZE] = {};
  std::memcpy(rest + (20 - XD_FILE_HEADER_SIZE), &file->create_date, 4);
  std::memcpy(rest + (24 - XD_FILE_HEADER_SIZE), &file->modify_date, 4);
  xd_transfer(file, rest, sizeof rest, 1);

  // Block 1, all zero, in pieces of at most 128 bytes.
  static const uint8_t zeros[128] = {};
  xd_seek(file, xd_block_offset(1));
  for (int32_t left = XD_BLOCK_SIZE; left > 0; left -= 128)
    xd_transfer(file, const_cast<uint8_t *>(zeros),
                static_cast<uint16_t>(std::min<int32_t>(left, 128)), 1);
  file->header.block_count = 1;
  xd_write_header(file);
  xd_close_file(file);
  return file;
}

XdirFile *xd_build_from_listing() {
  XdirFile *file = xd_create();
  if (!file) return nullptr;
  XdirBlockBuffer *buf = xd_attach_buffer(file);
  if (!buf) return file;
  XdirBlock &image = buf->image;
  std::memset(&image, 0, sizeof image);

  FindRecord found{};
  FsTransferArea area(&found);

  int k = 0;           // slots filled in the image
  uint16_t block = 1;  // block the image will become
  bool first_write = true;
  auto write_image = [&](int used, uint16_t bytes_of_head) {
    image.used_count = static_cast<uint16_t>(used);
    image.names_used = 0;
    file->header.entry_count = static_cast<uint16_t>(file->header.entry_count + used);
    uint16_t target = 1;
    if (!first_write) {
      ++file->header.block_count;
      target = file->header.block_count;
    }
    first_write = false;
    write_at(file, xd_block_offset(target), &image, bytes_of_head);
    xd_transfer(file, image.names, XD_NAMES_SIZE, 1);
    block = static_cast<uint16_t>(target + 1);
  };

  for (int r = fs_find_first("*.*", FS_ATTR_SYSTEM | FS_ATTR_DIRECTORY); r == 0;
       r = fs_find_next(&found)) {
    found.name[sizeof found.name - 1] = 0;
    // "." and ".." (no DOS name begins with a dot), and the status file.
    if (found.name[0] == '.' || std::strcmp(found.name, XD_STATUS_FILE_NAME) == 0) continue;
    if (k == XD_SLOTS) {
      write_image(XD_SLOTS, XD_NAMES_OFFSET);
      std::memset(&image, 0, sizeof image);
      k = 0;
    }
    XdirShortEntry &se = image.short_entries[k];
    XdirLongEntry &le = image.long_entries[k];
    const uint8_t kind = static_cast<uint8_t>(xd_kind_from_dos(found.attr));
    se.kind = kind;
    xd_pack_name(found.name, se.packed_name);
    se.name_offset = 0;
    le.kind = kind;
    le.attributes = static_cast<uint8_t>(xd_attributes_from_dos(found.attr));
    le.create_date = le.modify_date = xd_mac_time_from_dos(found.date, found.time);
    le.file_number = static_cast<uint32_t>(block) * 256 + static_cast<uint32_t>(k);
    le.data_length = found.size;
    le.rsrc_length = 0;
    if (kind == XD_KIND_FILE) std::memcpy(le.finder_info, "TEXTQRNC", 8);
    if (kind == XD_KIND_FOLDER)
      ++file->header.folder_count;
    else
      ++file->header.file_count;
    ++k;
  }
  if (k > 0) write_image(k, XD_NAMES_OFFSET);

  xd_write_header(file);
  buf->state = XD_BUF_IN_USE;
  buf->block = 0;
  return file;
}

int xd_release(XdirFile *file) {
  if (!file) return 0;
  if (file->use_count > 1) {
    --file->use_count;
    return 0;
  }
  xd_close_file(file);
  free_buffer(file);
  const int slot = handle_slot(file);
  int write_failure = 0;
  if (slot >= 0) {
    g_readable_blocks[slot] = 0;
    g_read_failures[slot] = 0;
    write_failure = g_write_failure[slot];
    g_write_failure[slot] = 0;
  }
  *file = XdirFile{};
  return write_failure;
}

// --- Block buffers ---------------------------------------------------------------

XdirBlockBuffer *xd_attach_buffer(XdirFile *file) {
  if (file->buffer) return file->buffer;
  for (auto &b : xd_buffers) {
    if (b.state == 0) {
      b.state = XD_BUF_IN_USE;
      b.block = 0;
      file->buffer = &b;
      return &b;
    }
  }
  return nullptr;
}

XdirBlockBuffer *xd_load_block(XdirFile *file, uint16_t block, uint16_t parts) {
  XdirBlockBuffer *buf = xd_attach_buffer(file);
  if (!buf) return nullptr;
  load_head(file, buf, block);
  if (parts & XD_BUF_LONG) load_long(file, buf);
  if (parts & XD_BUF_NAMES) load_names(file, buf);
  return buf;
}

// --- Iteration and search ----------------------------------------------------------

XdirIndex xd_next_entry(XdirFile *file, XdirIndex cursor, XdirShortEntry **short_out,
                        XdirLongEntry **long_out) {
  XdirBlockBuffer *buf = xd_attach_buffer(file);
  if (!buf) return 0;
  const uint16_t last = last_block(file);
  uint16_t block = 1;
  int slot = 0;
  if (cursor != 0) {
    block = static_cast<uint16_t>(cursor >> 8);
    slot = (cursor & 0xFF) + 1;
    if (block == 0) {
      block = 1;
      slot = 0;
    }
    if (block > last) return 0;
    if (slot >= XD_SLOTS) {
      if (block >= last) return 0;
      ++block;
      slot = 0;
    }
  }
  for (;;) {
    load_head(file, buf, block);
    for (; slot < XD_SLOTS; ++slot) {
      XdirShortEntry &se = buf->image.short_entries[slot];
      if (se.packed_name[0] == 0) continue;
      if (se.name_offset != 0) load_names(file, buf);
      if (short_out) *short_out = &se;
      if (long_out) *long_out = &buf->image.long_entries[slot];
      return static_cast<XdirIndex>(block * 256 + slot);
    }
    if (block >= last) return 0;
    ++block;
    slot = 0;
  }
}

XdirIndex xd_find_entry(XdirFile *file, XdirEntryInfo *query, char *name_buffer, int fill) {
  const uint8_t want = query->kind;
  const bool by_short = query->sname_ptr != nullptr;
  const bool by_long = query->lname_ptr != nullptr;
  char packed[11];
  if (by_short) xd_pack_name(query->sname_ptr, packed);
  const std::string_view lname =
      by_long ? std::string_view(query->lname_ptr, strnlen(query->lname_ptr, 256))
              : std::string_view();

  XdirShortEntry *se = nullptr;
  XdirLongEntry *le = nullptr;
  XdirIndex index = 0;
  for (;;) {
    index = xd_next_entry(file, index, &se, &le);
    if (index == 0) return 0;
    if (want != 0 && se->kind != want) continue;
    if (by_short) {
      if (xd_names_equal(packed, se->packed_name, 1) == 0) break;
    } else if (by_long) {
      if (se->name_offset == 0) continue;
      load_names(file, file->buffer);
      int length_byte = -1;
      const std::string_view stored = stored_long_name(file->buffer->image, *se, &length_byte);
      if (length_byte == static_cast<int>(lname.size()) + 1 && equal_nocase(stored, lname)) break;
    } else {
      break;
    }
  }

  XdirBlockBuffer *buf = file->buffer;
  const int slot = index & 0xFF;
  if (fill) {
    load_long(file, buf);
    fill_info(buf->image.short_entries[slot], buf->image.long_entries[slot], query);
  }
  char *p = name_buffer;
  if (!by_short) {
    const int n = xd_unpack_name(buf->image.short_entries[slot].packed_name, p);
    query->sname_ptr = p;
    p += n + 1;
    query->field_mask |= XD_FIELD_SNAME_SUPPLIED;
  }
  if (!by_long && buf->image.short_entries[slot].name_offset != 0) {
    load_names(file, buf);
    const std::string_view stored = stored_long_name(buf->image, buf->image.short_entries[slot]);
    if (!stored.empty()) {
      copy_name(p, XD_LONG_NAME_SIZE, stored);
      query->lname_ptr = p;
      query->field_mask |= XD_FIELD_LNAME_SUPPLIED;
    }
  }
  return index;
}

XdirIndex xd_lookup(XdirFile *file, const XdirEntryInfo *record) {
  XdirEntryInfo query{};
  query.kind = record->kind;
  query.sname_ptr = record->sname_ptr;
  query.lname_ptr = record->lname_ptr;
  char scratch[XD_NAME_BUFFER_SIZE];
  return xd_find_entry(file, &query, scratch, 0);
}

// --- Reading and changing entries ---------------------------------------------------

int xd_get_entry_info(XdirFile *file, XdirIndex index, XdirEntryInfo *record) {
  uint16_t block;
  int slot;
  if (!split_index(index, &block, &slot)) return -1;
  XdirBlockBuffer *buf = xd_load_block(file, block, XD_BUF_LONG);
  if (!buf) return -1;
  fill_info(buf->image.short_entries[slot], buf->image.long_entries[slot], record);
  return 0;
}

int xd_get_entry_names(XdirFile *file, XdirIndex index, char *sname, char *lname) {
  uint16_t block;
  int slot;
  if (sname) sname[0] = 0;
  if (lname) lname[0] = 0;
  if (!split_index(index, &block, &slot)) return -1;
  XdirBlockBuffer *buf = xd_load_block(file, block, XD_BUF_NAMES);
  if (!buf) return -1;
  const XdirShortEntry &se = buf->image.short_entries[slot];
  if (lname) copy_name(lname, XD_LONG_NAME_SIZE, stored_long_name(buf->image, se));
  if (sname) xd_unpack_name(se.packed_name, sname);
  return 0;
}

int xd_update_entry(XdirFile *file, const XdirEntryInfo *record, XdirIndex index, uint16_t mask) {
  if (index == 0) index = xd_lookup(file, record);
  uint16_t block;
  int slot;
  if (index == 0 || !split_index(index, &block, &slot)) return -1;
  XdirBlockBuffer *buf = xd_load_block(file, block, XD_BUF_LONG);
  // Never write a long entry that could not be read: it would overwrite the
  // stored one with zeros.
  if (!buf || !(buf->state & XD_BUF_LONG)) return -1;
  XdirLongEntry &le = buf->image.long_entries[slot];
  if (mask & XD_FIELD_ATTRIBUTES) le.attributes = record->attributes;
  if (mask & XD_FIELD_CREATE_DATE) le.create_date = record->create_date;
  if (mask & XD_FIELD_MODIFY_DATE) le.modify_date = record->modify_date;
  if (mask & XD_FIELD_FINDER_INFO) std::memcpy(le.finder_info, record->finder_info, 16);
  if (mask & XD_FIELD_DATA_LENGTH) le.data_length = record->data_length;
  if (mask & XD_FIELD_RSRC_LENGTH) le.rsrc_length = record->rsrc_length;
  write_at(file, xd_block_offset(block) + XD_LONG_ENTRIES_OFFSET + 38 * slot, &le, sizeof le);
  return 0;
}

int xd_delete_entry(XdirFile *file, const XdirEntryInfo *record, XdirIndex index) {
  if (index == 0) index = xd_lookup(file, record);
  uint16_t block;
  int slot;
  if (index == 0 || !split_index(index, &block, &slot)) return -1;
  XdirBlockBuffer *buf = xd_load_block(file, block, XD_BUF_LONG);
  // The block's counts are rewritten from the image: only from one read.
  if (!buf || (buf->state & (XD_BUF_HEAD | XD_BUF_LONG)) != (XD_BUF_HEAD | XD_BUF_LONG)) return -1;
  XdirBlock &image = buf->image;
  if (image.short_entries[slot].packed_name[0] == 0)
    return -1;  // a free slot: nothing to count down
  const int32_t base = xd_block_offset(block);
  const uint8_t kind = image.short_entries[slot].kind;
  image.short_entries[slot] = XdirShortEntry{};
  image.long_entries[slot] = XdirLongEntry{};

  // A used_count that disagrees with the slots (0, or above 16) is set to
  // the slots really in use; a sound one goes down by one.
  if (image.used_count == 0 || image.used_count > XD_SLOTS) {
    uint16_t used = 0;
    for (const auto &se : image.short_entries)
      if (se.packed_name[0] != 0) ++used;
    image.used_count = used;
  } else {
    --image.used_count;
  }
  write_at(file, base, &image, 4);
  write_at(file, base + 4 + 14 * slot, &image.short_entries[slot], sizeof(XdirShortEntry));
  write_at(file, base + XD_LONG_ENTRIES_OFFSET + 38 * slot, &image.long_entries[slot],
           sizeof(XdirLongEntry));

  decrement(&file->header.entry_count);
  if (kind == XD_KIND_FOLDER) decrement(&file->header.folder_count);
  if (kind == XD_KIND_FILE) decrement(&file->header.file_count);
  if (kind == XD_KIND_RSRC) decrement(&file->header.rsrc_count);
  file->modify_date = xd_mac_time_now();
  file->state |= XD_STATE_CHANGED;
  xd_write_header(file);
  return 0;
}

// --- Names ---------------------------------------------------------------------------

char *xd_pack_name(const char *name, char *packed) {
  std::memset(packed, ' ', 11);
  if (name[0] == '.') {
    packed[0] = '.';
    if (name[1] == '.') packed[1] = '.';
    return packed;
  }
  int i = 0, pos = 0;
  for (; name[i] != 0 && name[i] != '.'; ++i)
    if (pos < 8) packed[pos++] = name[i];
  if (name[i] == '.') {
    ++i;
    for (pos = 8; name[i] != 0 && pos < 11; ++i) packed[pos++] = name[i];
  }
  return packed;
}

int xd_unpack_name(const char *packed, char *out) {
  int n = 0;
  for (int i = 0; i < 8 && packed[i] != ' ' && packed[i] != 0; ++i) out[n++] = packed[i];
  if (packed[8] != ' ' && packed[8] != 0) {
    out[n++] = '.';
    for (int i = 8; i < 11 && packed[i] != ' ' && packed[i] != 0; ++i) out[n++] = packed[i];
  }
  out[n] = 0;
  return n;
}

int xd_names_equal(const char *a, const char *b, int packed) {
  const size_t limit = packed ? 11 : SIZE_MAX;
  for (size_t i = 0; i < limit; ++i) {
    const char ca = fs_upper(a[i]), cb = fs_upper(b[i]);
    if (ca != cb) return 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int xd_entry_readable(XdirFile *file, XdirIndex index) {
  uint16_t block;
  int slot;
  if (!split_index(index, &block, &slot)) return 0;
  XdirBlockBuffer *buf = xd_load_block(file, block, XD_BUF_LONG);
  if (!buf || !(buf->state & XD_BUF_LONG)) return 0;
  const int b = buffer_slot(buf);
  return b >= 0 && g_long_complete[b] ? 1 : 0;
}

int xd_read_failed(XdirFile *file) {
  const int slot = handle_slot(file);
  return slot >= 0 ? g_read_failures[slot] : 0;
}

int xd_entry_name_valid(XdirFile *file, XdirIndex index) {
  uint16_t block;
  int slot;
  if (!split_index(index, &block, &slot)) return 0;
  XdirBlockBuffer *buf = xd_load_block(file, block, 0);
  if (!buf) return 0;
  return xd_packed_name_valid(buf->image.short_entries[slot].packed_name);
}

int xd_packed_name_valid(const char *packed) {
  auto valid_char = [](char c) { return fs_char_is(c, FS_CH_NAME); };
  int base = 0;
  while (base < 8 && packed[base] != ' ') {
    if (!valid_char(packed[base])) return 0;
    ++base;
  }
  if (base == 0) return 0;
  for (int i = base; i < 8; ++i)
    if (packed[i] != ' ') return 0;
  int ext = 8;
  while (ext < 11 && packed[ext] != ' ') {
    if (!valid_char(packed[ext])) return 0;
    ++ext;
  }
  for (int i = ext; i < 11; ++i)
    if (packed[i] != ' ') return 0;
  // DOS device names, with or without an extension.
  return fs_is_device_name(std::string_view(packed, static_cast<size_t>(base))) ? 0 : 1;
}

// --- Debug dump ----------------------------------------------------------------------

int xd_dump_block(XdirFile *file, uint16_t block, char *out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  size_t len = 0;
  XdirBlockBuffer *buf = xd_load_block(file, block, XD_BUF_LONG | XD_BUF_NAMES);
  if (!buf) return 0;
  const XdirBlock &im = buf->image;
  append(out, size, &len, "block %u at %ld: used_count %u, names_used %u\n", block,
         static_cast<long>(xd_block_offset(block)), im.used_count, im.names_used);
  for (int s = 0; s < XD_SLOTS; ++s) {
    const XdirShortEntry &se = im.short_entries[s];
    if (se.packed_name[0] == 0) continue;
    const XdirLongEntry &le = im.long_entries[s];
    char sname[XD_SHORT_NAME_SIZE];
    xd_unpack_name(se.packed_name, sname);
    printable_in_place(sname);
    char lname[XD_LONG_NAME_SIZE];
    copy_name(lname, sizeof lname, stored_long_name(im, se));
    printable_in_place(lname);
    char type[9];
    for (int i = 0; i < 8; ++i) {
      const char c = static_cast<char>(le.finder_info[i]);
      type[i] = (c >= 0x20 && c <= 0x7E) ? c : '.';
    }
    type[8] = 0;
    append(out, size, &len,
           "  %04X kind %u attr %02X name %-12s long \"%s\" (at %u) type %s data %lu rsrc %lu"
           " number %lu created %ld modified %ld\n",
           static_cast<unsigned>(block * 256 + s), se.kind, le.attributes, sname, lname,
           se.name_offset, type, static_cast<unsigned long>(le.data_length),
           static_cast<unsigned long>(le.rsrc_length), static_cast<unsigned long>(le.file_number),
           static_cast<long>(le.create_date), static_cast<long>(le.modify_date));
  }
  return static_cast<int>(len);
}
