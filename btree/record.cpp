// Record buffers (built by the caller, stored as they are), the checks of
// objects read back from the file, and the user area.
#include "btree/internal.h"

namespace {

// Where the data of a record starts: behind the header and one key slot per index of the file. The
// result depends on index_count, so records read back are checked against this same number.
inline int data_offset_for(const BTreeFile *file) {
  return BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * file->header.index_count;
}
// A slot is two 16-bit numbers, the key's offset in the record and then its length. i is not
// checked here; callers keep it below index_count.
inline uint8_t *slot_at(BtRecord *record, int i) {
  return reinterpret_cast<uint8_t *>(record) + BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * i;
}

}  // namespace

// Makes a record with its data in place and its key slots empty. keys_len is the total of the keys
// that bt_record_add_key appends later; their bytes are left unset here. Null stands for bad
// arguments, a record over BT_OBJECT_MAX and short memory alike.
BtRecord *bt_record_new(BTreeFile *file, const void *data, int data_len, int keys_len) {
  if (!file || keys_len == 0) return nullptr;
  if (keys_len < 0 || data_len < 0 || (data_len > 0 && !data)) return nullptr;
  int head = data_offset_for(file);
  // The sum is taken in long long so that large lengths cannot overflow int before the comparison.
  if (static_cast<long long>(head) + data_len + keys_len > BT_OBJECT_MAX) return nullptr;
  std::size_t size = static_cast<std::size_t>(head + data_len + keys_len);
  auto *p = static_cast<uint8_t *>(bt_alloc(file, size));
  if (!p) return nullptr;
  p[0] = BT_OBJ_RECORD;
  p[1] = 0;
  bt_put_i16(p + 2, head);
  bt_put_i16(p + 4, data_len);
  // Zeroed slots matter: bt_record_add_key takes offset 0 as the mark of a free slot.
  std::memset(p + BT_RECORD_HEADER_SIZE, 0, static_cast<std::size_t>(head - BT_RECORD_HEADER_SIZE));
  if (data_len > 0) std::memcpy(p + head, data, static_cast<std::size_t>(data_len));
  return reinterpret_cast<BtRecord *>(p);
}

// Keys go in by index order, one call per index, each right behind the one before. With data at H,
// 10 bytes of data and keys of 4 and 6 bytes, the keys land at H+10 and H+14. An empty key still
// gets a nonzero offset, so its slot counts as used.
int bt_record_add_key(BTreeFile *file, BtRecord *record, const void *key, int key_len) {
  if (!file || !record || key_len < 0 || (key_len > 0 && !key)) return BT_EBADARG;
  int n = file->header.index_count;
  int i = 0;
  while (i < n && bt_record_key_offset(record, i) != 0) ++i;
  // Every index already has its key.
  if (i == n) return BT_EBADARG;
  int offset = i == 0 ? record->data_offset + record->data_len
                      : bt_record_key_offset(record, i - 1) + bt_record_key_len(record, i - 1);
  if (offset <= 0 || offset + key_len > BT_OBJECT_MAX) return BT_EBADARG;
  uint8_t *slot = slot_at(record, i);
  bt_put_i16(slot, offset);
  bt_put_i16(slot + 2, key_len);
  if (key_len > 0)
    std::memcpy(reinterpret_cast<uint8_t *>(record) + offset, key,
                static_cast<std::size_t>(key_len));
  return BT_OK;
}

// Adds up the lengths as the record states them, so a slot not yet filled counts as 0.
int bt_record_size(const BTreeFile *file, const BtRecord *record) {
  int size = data_offset_for(file) + record->data_len;
  for (int i = 0; i < file->header.index_count; ++i) size += bt_record_key_len(record, i);
  return size;
}

// Accepts a record only when its parts add up to len exactly: data of 10 bytes and keys of 4 and 6
// need head + 20, and one byte more fails.
int bt_record_check(const BTreeFile *file, const uint8_t *object, int len) {
  int head = data_offset_for(file);
  // Tested first, since the fields and slots read below lie within head bytes.
  if (len < head || object[0] != BT_OBJ_RECORD) return BT_EREAD;
  const auto *record = reinterpret_cast<const BtRecord *>(object);
  if (record->data_offset != head || record->data_len < 0 || head + record->data_len > len)
    return BT_EREAD;
  int size = head + record->data_len;
  for (int i = 0; i < file->header.index_count; ++i) {
    int off = bt_record_key_offset(record, i), klen = bt_record_key_len(record, i);
    if (klen < 0) return BT_EREAD;
    // The offset of an empty key is not looked at, as it leads to no bytes.
    if (klen > 0 && (off < head || off + klen > len)) return BT_EREAD;
    size += klen;
  }
  return size == len ? BT_OK : BT_EREAD;
}

// Each group needs at least one position, and its 4-byte positions must lie between the end of the
// group table and len. Three positions fit at len - 12 but not at len - 11.
int bt_list_check(const uint8_t *object, int len) {
  if (len < BT_LIST_HEADER_SIZE || object[0] != BT_OBJ_LIST) return BT_EREAD;
  int groups = bt_list_group_count(object);
  if (groups < 1 || BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups > len) return BT_EREAD;
  int lists = BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups;
  for (int g = 0; g < groups; ++g) {
    int off = bt_list_group_offset(object, g), count = bt_list_group_size(object, g);
    if (count < 1 || off < lists || off + 4 * count > len) return BT_EREAD;
  }
  return BT_OK;
}

// size goes in as the room in buffer and comes out as the area's size, even when the read fails.
// With too little room it is left unchanged.
int bt_read_user_area(BTreeFile *file, void *buffer, int *size) {
  if (!file || !buffer || !size) return BT_EBADARG;
  int want = file->header.user_area_size;
  if (*size < want) return BT_EBADARG;
  int rc = bt_read_at(file, file->header.user_area_pos, buffer, static_cast<unsigned>(want));
  *size = want;
  return rc;
}

// Arguments are checked before write access, and access before the empty area, so a file not open
// for writing gives BT_EACCESS even when it has no user area.
int bt_write_user_area(BTreeFile *file, const void *buffer, int size) {
  if (!file || !buffer || size < 0) return BT_EBADARG;
  int have = file->header.user_area_size;
  if (size > have) return BT_EBADARG;
  if (!file->writable) return BT_EACCESS;
  // Nothing to write; a 0-byte DOS write would cut the file at the user area.
  if (have == 0) return BT_OK;
  // The whole user area is written from the caller's buffer, which holds
  // user_area_size bytes whatever size says.
  return bt_write_at(file, file->header.user_area_pos, buffer, static_cast<unsigned>(have));
}

// Goes through the tests of bt_list_check and bt_record_check again to report the first that
// fails. It has no success result, so it is for objects already found bad. The order counts: each
// step reads only fields that the length tests before it have covered.
int bt_object_damaged(BTreeFile *file, uint32_t position, const uint8_t *object, int len) {
  if (len < 1) return bt_damaged(file, position, "object at %u is empty", position);
  if (object[0] == BT_OBJ_LIST) {
    if (len < BT_LIST_HEADER_SIZE) return bt_damaged(file, position, "list at %u: %d bytes, too short", position, len);
    const int groups = bt_list_group_count(object);
    const long lists = BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * static_cast<long>(groups);
    if (groups < 1 || lists > len)
      return bt_damaged(file, position, "list at %u: %d groups do not fit in %d bytes", position, groups, len);
    long total = 0;
    for (int g = 0; g < groups; ++g) {
      int off = bt_list_group_offset(object, g), count = bt_list_group_size(object, g);
      if (count < 1 || off < lists || off + 4L * count > len)
        return bt_damaged(file, position, "list at %u: group %d (offset %d, %d positions) does not fit", position,
                          g, off, count);
      total += count;
    }
    // Groups may each fit and still share bytes: two groups of 10 positions at one offset pass
    // with 40 bytes behind the table, but together need 80. bt_list_check does not make this test.
    if (lists + 4 * total > len)
      return bt_damaged(file, position, "list at %u: %ld positions do not fit in %d bytes", position, total, len);
    return bt_damaged(file, position, "list at %u is damaged", position);
  }
  if (object[0] != BT_OBJ_RECORD)
    return bt_damaged(file, position, "object at %u has kind %u", position, object[0]);
  const int head = data_offset_for(file);
  if (len < head)
    return bt_damaged(file, position, "record at %u: %d bytes, shorter than a record header (%d)", position, len,
                      head);
  const auto *record = reinterpret_cast<const BtRecord *>(object);
  if (record->data_offset != head)
    return bt_damaged(file, position, "record at %u: data offset %d, expected %d", position, record->data_offset,
                      head);
  if (record->data_len < 0 || head + record->data_len > len)
    return bt_damaged(file, position, "record at %u: data length %d does not fit in %d bytes", position,
                      record->data_len, len);
  long size = head + record->data_len;
  for (int i = 0; i < file->header.index_count; ++i) {
    int off = bt_record_key_offset(record, i), klen = bt_record_key_len(record, i);
    if (klen < 0 || (klen > 0 && (off < head || off + klen > len)))
      return bt_damaged(file, position, "record at %u: key %d at %d (%d bytes) does not fit in %d bytes", position,
                        i, off, klen, len);
    size += klen;
  }
  // Every part fits by now, so the exact size is the one test of bt_record_check left to fail.
  return bt_damaged(file, position, "record at %u: size %ld differs from its chain length %d", position, size, len);
}
