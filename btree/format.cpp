// File format and lifecycle: create, open and close of a B-tree file, the
// header and descriptor codecs, and the checks that a header read from disk
// can be right.
#include <algorithm>

#include "btree/internal.h"
#include "dos/dos.h"

namespace {

// The side file a new B-tree file is built in before it is put in place.
constexpr char kAsideSuffix[] = ".new";

// Stored form of the header and descriptors.
BtHeader decode_header(const uint8_t *p) {
  BtHeader h{};
  h.version = bt_get_i16(p + 0);
  h.page_size = bt_get_i16(p + 2);
  h.half_capacity = bt_get_i16(p + 4);
  h.index_count = bt_get_i16(p + 6);
  h.flags = bt_get_i16(p + 8);
  h.user_value = bt_get_u32(p + 10);
  h.free_list_head = bt_get_u32(p + 14);
  h.user_area_pos = bt_get_u32(p + 18);
  h.user_area_size = bt_get_i16(p + 22);
  return h;
}

void encode_desc(const BtIndexDesc &d, uint8_t *p) {
  bt_put_u32(p + 0, d.root);
  bt_put_i16(p + 4, d.primary_hash);
  bt_put_i16(p + 6, d.secondary_hash);
  bt_put_i16(p + 8, d.compare_kind);
}

BtIndexDesc decode_desc(const uint8_t *p) {
  BtIndexDesc d{};
  d.root = bt_get_u32(p + 0);
  d.primary_hash = bt_get_i16(p + 4);
  d.secondary_hash = bt_get_i16(p + 6);
  d.compare_kind = bt_get_i16(p + 8);
  return d;
}

// The header page at position at (a multiple of page_size below the header
// area's size) in its stored form: the header, the descriptors or parts of
// them that fall on it, zeros after them.
void header_page(const BTreeFile *file, uint32_t at, uint8_t *page) {
  const uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  std::memset(page, 0, ps);
  if (at == 0) bt_encode_header(file->header, page);
  const int n = file->header.index_count;
  for (int i = at > BT_HEADER_SIZE ? static_cast<int>((at - BT_HEADER_SIZE) / BT_INDEX_DESC_SIZE)
                                   : 0;
       i < n; ++i) {
    uint32_t from = BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * static_cast<uint32_t>(i);
    if (from >= at + ps) break;
    uint8_t d[BT_INDEX_DESC_SIZE];
    encode_desc(file->indexes[i], d);
    for (uint32_t k = 0; k < BT_INDEX_DESC_SIZE; ++k)
      if (from + k >= at && from + k < at + ps) page[from + k - at] = d[k];
  }
}

// The handle, with its descriptors in the same block.
BTreeFile *new_handle(const BtAllocHooks *hooks, int index_count) {
  std::size_t size =
      sizeof(BTreeFile) + sizeof(BtIndexDesc) * static_cast<std::size_t>(index_count);
  void *p = hooks->alloc(static_cast<unsigned>(size), nullptr);
  if (!p) {
    bt_memory_error();
    return nullptr;
  }
  std::memset(p, 0, size);
  auto *file = static_cast<BTreeFile *>(p);
  file->alloc = hooks->alloc;
  file->release = hooks->release;
  file->file_handle = -1;
  file->drive = -1;
  file->spill_handle = -1;
  file->indexes = reinterpret_cast<BtIndexDesc *>(file + 1);
  return file;
}

// Gives back the handle and any page still cached, without writing.
void free_handle(BTreeFile *file) {
  bt_lists_clear(file);
  bt_free_index_clear(file);
  bt_pending_drop(file);
  bt_release(file, file->journal_head);
  file->journal_head = nullptr;
  for (int s = 0; s < BT_CACHE_SLOTS; ++s) {
    bt_release(file, file->free_list_cache[s].buffer);
    bt_release(file, file->node_cache[s].buffer);
    file->free_list_cache[s] = BtCacheSlot{};
    file->node_cache[s] = BtCacheSlot{};
  }
  file->release(file, file);
}

// What a create or an open holds until it hands the file out: the DOS
// handle, the handle structure, and for a create the new file itself. The one
// cleanup path: whatever is still held when the guard goes is closed,
// deleted (only a file this create made) and released, in that order.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  ~PendingFile() {
    if (handle_ >= 0) {
      if (aside_)
        fs_abandon_aside(handle_);
      else
        fs_close(handle_);
    }
    if (delete_path_) fs_delete(delete_path_);
    if (file_) free_handle(file_);
  }
  void hold_handle(int h) { handle_ = h; }
  // The handle is of a file built aside: a failure removes that file.
  void hold_aside(int h) {
    handle_ = h;
    aside_ = true;
  }
  void hold_file(BTreeFile *file) { file_ = file; }
  // From now on a failure removes the file at path as well.
  void delete_on_failure(const char *path) { delete_path_ = path; }
  // Success: the file, with the DOS handle in it, goes to the caller.
  BTreeFile *hand_out() {
    file_->file_handle = static_cast<int16_t>(handle_);
    BTreeFile *file = file_;
    file_ = nullptr;
    handle_ = -1;
    aside_ = false;
    delete_path_ = nullptr;
    return file;
  }

 private:
  int handle_ = -1;
  bool aside_ = false;
  const char *delete_path_ = nullptr;
  BTreeFile *file_ = nullptr;
};

// The result of a failed create or open: a missing file, a refusal, or an
// input/output error (never taken for a missing file).
int open_error() {
  switch (fs_last_error) {
    case FS_ERR_NOT_FOUND:
    case FS_ERR_PATH_NOT_FOUND:
    case FS_ERR_TOO_MANY_OPEN:
      return BT_ENOTFOUND;
    case FS_ERR_ACCESS:
    case FS_ERR_SHARING:
      return BT_EACCESS;
    default:
      return BT_EREAD;
  }
}

// Makes sure the file is hidden, then opens it with deny-write sharing.
int open_dos(const char *path, int writable, int *handle) {
  int attr = fs_get_attr(path);
  if (attr < 0) return open_error();
  // A read-only open changes nothing, not even the attributes.
  if (writable && !(attr & (FS_ATTR_HIDDEN | FS_ATTR_DIRECTORY))) fs_set_attr(path, attr | FS_ATTR_HIDDEN);
  int mode = (writable ? FS_OPEN_READ_WRITE : FS_OPEN_READ) | FS_SHARE_DENY_WRITE;
  int h = fs_open(path, mode);
  if (h < 0) return open_error();
  *handle = h;
  return BT_OK;
}

uint32_t header_area(int page_size, int index_count) {
  uint32_t need = BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * static_cast<uint32_t>(index_count);
  uint32_t ps = static_cast<uint32_t>(page_size);
  return (need + ps - 1) / ps * ps;
}

// A header (version already 2) whose fields cannot describe a valid file.
bool header_plausible(const BtHeader &h) {
  if (h.page_size < BT_PAGE_MIN || h.page_size > BT_PAGE_MAX) return false;
  if (h.half_capacity < 1 || h.half_capacity > (h.page_size - 8) / 16) return false;
  if (h.index_count < 1) return false;
  if (h.user_area_size < 0 || h.user_area_size > h.page_size) return false;
  return true;
}

// The fixed pages (free-list head, user area, roots) are whole pages of the
// file past the header area, and no two of them are the same page.
int check_fixed_pages(BTreeFile *file) {
  int n = file->header.index_count;
  if (!bt_page_valid(file, file->header.free_list_head))
    return bt_damaged(file, 0, "header: free-list head %u is not a page of the file", file->header.free_list_head);
  if (!bt_page_valid(file, file->header.user_area_pos))
    return bt_damaged(file, 0, "header: user area %u is not a page of the file", file->header.user_area_pos);
  // On the stack for any real file; a file with very many indexes needs a buffer.
  uint32_t small[66];
  BtBuffer scratch(file);
  uint32_t *pos = small;
  if (n + 2 > 66) {
    scratch.reset(bt_alloc(file, sizeof(uint32_t) * (static_cast<std::size_t>(n) + 2)));
    if (!scratch) return BT_ENOMEM;
    pos = reinterpret_cast<uint32_t *>(scratch.get());
  }
  pos[0] = file->header.free_list_head;
  pos[1] = file->header.user_area_pos;
  for (int i = 0; i < n; ++i) {
    if (!bt_page_valid(file, file->indexes[i].root))
      return bt_damaged(file, 0, "header: root %u of index %d is not a page of the file", file->indexes[i].root, i);
    pos[i + 2] = file->indexes[i].root;
  }
  std::sort(pos, pos + n + 2);
  if (const uint32_t *same = std::adjacent_find(pos, pos + n + 2); same != pos + n + 2)
    return bt_damaged(file, 0, "header: page %u is named twice among the fixed pages", *same);
  return BT_OK;
}

}  // namespace

void bt_encode_header(const BtHeader &h, uint8_t *p) {
  bt_put_i16(p + 0, h.version);
  bt_put_i16(p + 2, h.page_size);
  bt_put_i16(p + 4, h.half_capacity);
  bt_put_i16(p + 6, h.index_count);
  bt_put_i16(p + 8, h.flags);
  bt_put_u32(p + 10, h.user_value);
  bt_put_u32(p + 14, h.free_list_head);
  bt_put_u32(p + 18, h.user_area_pos);
  bt_put_i16(p + 22, h.user_area_size);
}

uint32_t bt_header_area(const BTreeFile *file) {
  return header_area(file->header.page_size, file->header.index_count);
}

bool bt_page_valid(const BTreeFile *file, uint32_t position) {
  uint32_t ps = static_cast<uint32_t>(file->header.page_size);
  if (position == 0 || position % ps != 0) return false;
  if (position < bt_header_area(file)) return false;
  return position <= file->file_length && file->file_length - position >= ps;
}

bool bt_page_reserved(const BTreeFile *file, uint32_t position) {
  if (position == file->header.free_list_head || position == file->header.user_area_pos)
    return true;
  for (int i = 0; i < file->header.index_count; ++i)
    if (file->indexes[i].root == position) return true;
  return false;
}

int bt_create_aside(BTreeFile **out, const char *path, const BtAllocHooks *hooks,
                    int index_count, int page_size, int user_area_size, int flags,
                    int32_t user_value, const int16_t *hash_kinds, const int16_t *compare_kinds) {
  if (!out || !path) return BT_EBADARG;
  if (index_count < 1 || index_count > 32767) return BT_EBADARG;
  if (page_size != 0 && (page_size > BT_PAGE_MAX || page_size < BT_PAGE_MIN)) return BT_EBADARG;
  int ps = page_size == 0 ? BT_PAGE_DEFAULT : page_size;
  // A user area larger than its page would run over the first root.
  if (user_area_size < 0 || user_area_size > ps) return BT_EBADARG;
  if (!hooks || !hooks->alloc || !hooks->release) return BT_EBADARG;

  PendingFile pending;
  BTreeFile *file = new_handle(hooks, index_count);
  if (!file) return BT_ENOMEM;
  pending.hold_file(file);

  int h = fs_create_aside(path, kAsideSuffix, FS_ATTR_HIDDEN);
  if (h < 0) return open_error();
  pending.hold_aside(h);
  file->file_handle = static_cast<int16_t>(h);
  file->staged = 1;

  BtHeader &hd = file->header;
  hd.version = BT_VERSION;
  hd.page_size = static_cast<int16_t>(ps);
  hd.half_capacity = static_cast<int16_t>((ps - 8) / 16);
  hd.index_count = static_cast<int16_t>(index_count);
  hd.flags = static_cast<int16_t>(flags);
  hd.user_value = static_cast<uint32_t>(user_value);
  hd.user_area_size = static_cast<int16_t>(user_area_size);
  file->free_list_capacity = static_cast<int16_t>((ps - 8) / 4);
  file->writable = 1;

  uint32_t H = header_area(ps, index_count);
  uint32_t page = static_cast<uint32_t>(ps);
  hd.free_list_head = H;
  hd.user_area_pos = H + page;
  for (int i = 0; i < index_count; ++i) {
    BtIndexDesc &d = file->indexes[i];
    d.root = H + (2 + static_cast<uint32_t>(i)) * page;
    d.primary_hash = hash_kinds ? hash_kinds[2 * i] : 0;
    d.secondary_hash = hash_kinds ? hash_kinds[2 * i + 1] : 0;
    d.compare_kind = compare_kinds ? compare_kinds[i] : 0;
  }

  // Header and descriptors, then the empty free-list head, the zero user
  // area and an empty root leaf per index, all from one page buffer.
  int rc = BT_OK;
  {
    BtBuffer buf(file, bt_alloc_page_buffer(file));
    if (!buf) {
      rc = BT_ENOMEM;
    } else {
      for (uint32_t at = 0; rc == BT_OK && at < H; at += page) {
        header_page(file, at, buf.get());
        rc = bt_write_at(file, at, buf.get(), page);
      }
      std::memset(buf.get(), 0, page);
      if (rc == BT_OK) rc = bt_write_at(file, hd.free_list_head, buf.get(), page);
      if (rc == BT_OK) rc = bt_write_at(file, hd.user_area_pos, buf.get(), page);
      bt_node_set_level(buf.get(), 1);
      for (int i = 0; rc == BT_OK && i < index_count; ++i)
        rc = bt_write_at(file, file->indexes[i].root, buf.get(), page);
    }
  }
  if (rc != BT_OK) return rc;
  file->file_length = H + (2 + static_cast<uint32_t>(index_count)) * page;
  *out = pending.hand_out();
  return BT_OK;
}

int bt_put_in_place(BTreeFile *file) {
  if (!file) return BT_EBADARG;
  if (!file->staged) return BT_OK;
  bt_writeback(file);
  int rc = file->io_error;
  // The drive's journal first: what it holds made durable (a journal never
  // names a file that has since been replaced), or played when a crash left
  // it.
  if (rc == BT_OK) {
    const BtAllocHooks hooks{file->alloc, file->release};
    if (const int e = bt_journal_before_put(file->file_handle, &hooks)) {
      file->dos_error = static_cast<uint16_t>(e);
      rc = BT_EWRITE;
    }
  }
  if (rc == BT_OK && fs_put_in_place(file->file_handle) != 0) {
    file->dos_error = fs_last_error;
    rc = (fs_last_error == FS_ERR_ACCESS || fs_last_error == FS_ERR_SHARING) ? BT_EACCESS
                                                                              : BT_EWRITE;
  }
  if (rc != BT_OK) return rc;
  file->staged = 0;
  file->changed = 0;
  file->io_error = BT_OK;
  file->committed_length = file->file_length;
  bt_journal_attach(file);
  return BT_OK;
}

int bt_create(BTreeFile **out, const char *path, const BtAllocHooks *hooks, int index_count,
              int page_size, int user_area_size, int flags, int32_t user_value,
              const int16_t *hash_kinds, const int16_t *compare_kinds) {
  BTreeFile *file = nullptr;
  int rc = bt_create_aside(&file, path, hooks, index_count, page_size, user_area_size, flags,
                           user_value, hash_kinds, compare_kinds);
  if (rc != BT_OK) return rc;
  rc = bt_put_in_place(file);
  if (rc != BT_OK) {
    bt_close(file);
    return rc;
  }
  *out = file;
  return BT_OK;
}

int bt_open(BTreeFile **out, const char *path, int32_t *user_value, int writable,
            const BtAllocHooks *hooks) {
  if (!out || !path || !hooks || !hooks->alloc || !hooks->release) return BT_EBADARG;
  bt_damage_open_clear();
  int h = -1;
  int rc = open_dos(path, writable, &h);
  if (rc != BT_OK) return rc;
  // A journal of the drive left by a crash is played forward before
  // anything of the file is read (also by a read-only open): with this
  // file's handle closed, as it names this file among others.
  int journal = -1;
  rc = bt_journal_left(h, writable != 0, &journal);
  if (rc == BT_OK && journal >= 0) {
    fs_close(h);
    h = -1;
    rc = bt_journal_play(journal, hooks);
    if (rc == BT_OK) rc = open_dos(path, writable, &h);
  } else if (rc != BT_OK) {
    fs_close(h);
  }
  if (rc != BT_OK) return rc;
  PendingFile pending;
  pending.hold_handle(h);

  uint8_t raw[BT_HEADER_SIZE];
  if (fs_seek(h, 0, FS_SEEK_SET) != 0)
    return bt_damaged(nullptr, 0, "header: seek to 0 failed (DOS error %u)", fs_last_error);
  if (int got = fs_read(h, raw, sizeof raw); got != static_cast<int>(sizeof raw))
    return got < 0 ? bt_damaged(nullptr, 0, "header: read failed (DOS error %u)", fs_last_error)
                   : bt_damaged(nullptr, 0, "header: the file holds %d bytes, not a header's %d", got, BT_HEADER_SIZE);
  BtHeader hd = decode_header(raw);
  if (hd.version != BT_VERSION) return BT_EVERSION;
  if (!header_plausible(hd))
    return bt_damaged(nullptr, 0, "header: page size %d, half capacity %d, %d indexes, user area %d bytes cannot be",
                      hd.page_size, hd.half_capacity, hd.index_count, hd.user_area_size);
  BTreeFile *file = new_handle(hooks, hd.index_count);
  if (!file) return BT_ENOMEM;
  pending.hold_file(file);
  file->file_handle = static_cast<int16_t>(h);
  file->header = hd;
  file->writable = writable ? 1 : 0;
  file->free_list_capacity = static_cast<int16_t>((hd.page_size - 8) / 4);

  // A journal of the earlier form left beside the file is played back
  // before anything else is read; a read-only open plays it back through a
  // writable open of its own.
  bool waiting = false;
  rc = bt_side_journal_recover(h, file, writable != 0, &waiting);
  if (rc == BT_OK && waiting) {
    fs_close(h);
    pending.hold_handle(-1);
    rc = open_dos(path, 1, &h);
    if (rc == BT_OK) {
      rc = bt_side_journal_recover(h, file, true, &waiting);
      fs_close(h);
      if (rc == BT_OK) rc = open_dos(path, 0, &h);
    }
    if (rc == BT_OK) {
      pending.hold_handle(h);
      file->file_handle = static_cast<int16_t>(h);
    }
  }
  if (rc != BT_OK) return rc;

  uint32_t length = 0;
  rc = bt_file_length(file, &length);
  if (rc != BT_OK) rc = bt_damaged(file, 0, "header: the file's length cannot be had (DOS error %u)", fs_last_error);
  // The descriptors, read in runs of up to 64 (one read for any real file).
  constexpr int kRun = 64;
  for (int i = 0; rc == BT_OK && i < hd.index_count; i += kRun) {
    int m = std::min(kRun, hd.index_count - i);
    uint8_t raw_descs[BT_INDEX_DESC_SIZE * kRun];
    rc = bt_read_at(file, BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * static_cast<uint32_t>(i),
                    raw_descs, static_cast<unsigned>(BT_INDEX_DESC_SIZE * m));
    for (int k = 0; rc == BT_OK && k < m; ++k)
      file->indexes[i + k] = decode_desc(raw_descs + BT_INDEX_DESC_SIZE * k);
  }
  if (rc == BT_OK) rc = check_fixed_pages(file);
  if (rc != BT_OK) {
    if (rc == BT_EREAD) bt_damage_open_keep(file);
    return rc;
  }
  file->committed_length = length;
  if (user_value) *user_value = static_cast<int32_t>(hd.user_value);
  bt_journal_attach(file);
  *out = pending.hand_out();
  return BT_OK;
}

namespace {
int g_close_journal_error = 0;
}  // namespace

int bt_close_journal_error() {
  return g_close_journal_error;
}

int bt_close(BTreeFile *file) {
  g_close_journal_error = 0;
  if (!file) return BT_OK;
  int rc = BT_OK;
  if (file->staged) {
    // Never put in place: the file built aside goes.
    bt_pending_close(file);
    fs_abandon_aside(file->file_handle);
    free_handle(file);
    return BT_OK;
  }
  if (file->header.flags & BT_FLAG_FLUSH_ON_CLOSE) {
    rc = bt_flush(file);
  } else if (file->changed) {
    rc = bt_rollback(file);  // no commit asked for: back to the last one
  }
  bt_pending_close(file);
  fs_close(file->file_handle);
  const BtAllocHooks hooks{file->alloc, file->release};
  g_close_journal_error = bt_journal_detach(file, &hooks);
  free_handle(file);
  return rc;
}
