// Stored catalog records and their in-memory form, and the allocation hooks.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "catalog/catalog.h"
#include "catalog/internal.h"

namespace {

// The engine asks for many small blocks (pages, records, collision lists)
// and gives most back at once. Released small blocks are kept for reuse by
// size class (16 bytes apart, up to 512 bytes; at most 64 per class, so at
// most about 1 MiB is kept), which costs far less than a round through the
// C library's heap; each block carries its class in the 16 bytes before it
// (16, so that blocks stay aligned as malloc's are). Larger blocks go to the
// heap directly, those of 64 KiB and more through calloc, which need not
// clear freshly mapped memory. Kept blocks belong to the thread that
// released them. Under the address sanitizer nothing is kept, so that a use
// after release is still caught.
constexpr size_t kHead = 16;
constexpr size_t kStep = 16;
constexpr size_t kPooledMax = 512;
constexpr int kClasses = static_cast<int>(kPooledMax / kStep);
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeptPerClass = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kKeptPerClass = 0;
#else
constexpr int kKeptPerClass = 64;
#endif
#else
constexpr int kKeptPerClass = 64;
#endif
constexpr uint32_t kUnpooled = ~0u;
constexpr size_t kCallocFrom = 64 * 1024;

struct BlockPool {
  void *kept[kClasses][kKeptPerClass > 0 ? kKeptPerClass : 1];
  int count[kClasses];
  ~BlockPool() {
    for (int c = 0; c < kClasses; ++c)
      for (int i = 0; i < count[c]; ++i) std::free(static_cast<uint8_t *>(kept[c][i]) - kHead);
  }
};
thread_local BlockPool t_pool{};

uint32_t &block_class(void *block) {
  return *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(block) - kHead);
}

}  // namespace

void *cat_alloc_hook(size_t size) {
  if (size == 0) size = 1;
  if (size <= kPooledMax) {
    const auto c = static_cast<uint32_t>((size - 1) / kStep);
    BlockPool &pool = t_pool;
    void *block = nullptr;
    if (pool.count[c] > 0) {
      block = pool.kept[c][--pool.count[c]];
    } else {
      auto *raw = static_cast<uint8_t *>(std::malloc(kHead + (c + 1) * kStep));
      if (raw == nullptr) return nullptr;
      block = raw + kHead;
      block_class(block) = c;
    }
    std::memset(block, 0, size);
    return block;
  }
  if (size > SIZE_MAX - kHead) return nullptr;
  const bool mapped = size >= kCallocFrom;
  auto *raw = static_cast<uint8_t *>(mapped ? std::calloc(1, kHead + size) : std::malloc(kHead + size));
  if (raw == nullptr) return nullptr;
  void *block = raw + kHead;
  block_class(block) = kUnpooled;
  if (!mapped) std::memset(block, 0, size);
  return block;
}

void cat_free_hook(void *block) {
  if (block == nullptr) return;
  const uint32_t c = block_class(block);
  if (c != kUnpooled) {
    BlockPool &pool = t_pool;
    if (pool.count[c] < kKeptPerClass) {
      pool.kept[c][pool.count[c]++] = block;
      return;
    }
  }
  std::free(static_cast<uint8_t *>(block) - kHead);
}

namespace {
void *cat_engine_alloc(unsigned size, BTreeFile *) {
  return cat_alloc_hook(size);
}
void cat_engine_release(void *block, BTreeFile *) {
  cat_free_hook(block);
}
}  // namespace

const BtAllocHooks g_cat_hooks = {cat_engine_alloc, cat_engine_release};

CatStoredParts cat_split_record(const BtRecord *record, int len) {
  CatStoredParts parts;
  constexpr int kSlots = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * CAT_INDEX_COUNT;
  if (record == nullptr || len < kSlots) return parts;
  const auto *bytes = reinterpret_cast<const uint8_t *>(record);
  const int data_offset = static_cast<int16_t>(cat_get_u16(bytes + 2));
  const int data_len = static_cast<int16_t>(cat_get_u16(bytes + 4));
  if (data_offset >= kSlots && data_len >= 0 && data_offset + data_len <= len) {
    parts.data = bytes + data_offset;
    parts.data_len = data_len;
  }
  for (int i = 0; i < CAT_INDEX_COUNT; ++i) {
    const int off = bt_record_key_offset(record, i);
    const int klen = bt_record_key_len(record, i);
    if (off >= kSlots && klen > 0 && off + klen <= len) {
      parts.key[i] = bytes + off;
      parts.key_len[i] = klen;
    }
  }
  return parts;
}

int cat_record_extent(const BtRecord *record) {
  int end = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * CAT_INDEX_COUNT;
  const int data_end = record->data_offset + record->data_len;
  if (data_end > end) end = data_end;
  for (int i = 0; i < CAT_INDEX_COUNT; ++i) {
    const int key_end = bt_record_key_offset(record, i) + bt_record_key_len(record, i);
    if (key_end > end) end = key_end;
  }
  return end;
}

void cat_record_from_parts(const uint8_t *data, int data_len, const char *key0, int key0_len,
                           const char *key1, int key1_len, uint32_t dir_id, CatalogRecord *entry) {
  auto *out = reinterpret_cast<uint8_t *>(entry);
  if (data == nullptr || data_len < 0) data_len = 0;
  const int n = data_len < CAT_DATA_SIZE ? data_len : CAT_DATA_SIZE;
  if (n > 0) std::memcpy(out, data, static_cast<size_t>(n));
  // A short data part reads as zero bytes.
  auto byte_at = [&](int off) -> uint8_t { return off < n ? data[off] : 0; };
  auto u16_at = [&](int off) -> uint16_t {
    return static_cast<uint16_t>(byte_at(off) | byte_at(off + 1) << 8);
  };
  if (entry->kind & CAT_KIND_RSRC_FILE) {
    const char *text = reinterpret_cast<const char *>(data) + CAT_DATA_RSRC_SNAME;
    const int avail = n > CAT_DATA_RSRC_SNAME ? n - CAT_DATA_RSRC_SNAME : 0;
    cat_copy_name(entry->rsrc_sname, sizeof entry->rsrc_sname, avail > 0 ? text : nullptr,
                  static_cast<size_t>(avail));
  }
  // Bytes 64-69 of the data part land in rsrc_sname whatever the kind.
  entry->rsrc_sname[sizeof entry->rsrc_sname - 1] = '\0';
  cat_copy_name(entry->sname, sizeof entry->sname, key0, key0_len > 0 ? key0_len : 0);
  cat_copy_name(entry->lname, sizeof entry->lname, key1, key1_len > 0 ? key1_len : 0);
  entry->parent_id = dir_id;
  if (entry->kind == CAT_KIND_FOLDER) {
    entry->folder_count = u16_at(CAT_DATA_FOLDER_COUNT);
    entry->file_count = u16_at(CAT_DATA_FILE_COUNT);
  } else {
    entry->rsrc_length = static_cast<uint32_t>(u16_at(CAT_DATA_RSRC_LENGTH)) |
                         static_cast<uint32_t>(u16_at(CAT_DATA_RSRC_LENGTH + 2)) << 16;
  }
}

void cat_record_from_stored(const BtRecord *record, int record_len, uint32_t dir_id,
                            CatalogRecord *entry) {
  const CatStoredParts parts = cat_split_record(record, record_len);
  cat_record_from_parts(parts.data, parts.data_len, reinterpret_cast<const char *>(parts.key[0]),
                        parts.key_len[0], reinterpret_cast<const char *>(parts.key[1]),
                        parts.key_len[1], dir_id, entry);
}

namespace {
// rsrc_sname with its NUL at data byte 56 (at most 14 bytes: the field).
void put_rsrc_sname(const CatalogRecord *entry, uint8_t *data) {
  char name[CAT_SNAME_SIZE];
  const size_t n = cat_copy_name(name, sizeof name, entry->rsrc_sname, sizeof entry->rsrc_sname);
  std::memcpy(data + CAT_DATA_RSRC_SNAME, name, n + 1);
}
}  // namespace

void cat_record_to_new_data(CatalogRecord *entry, uint8_t data[CAT_DATA_SIZE]) {
  std::memcpy(data, entry, CAT_DATA_SIZE);
  if (entry->kind == CAT_KIND_FOLDER) {
    cat_put_u16(data + CAT_DATA_FOLDER_COUNT, entry->folder_count);
    cat_put_u16(data + CAT_DATA_FILE_COUNT, entry->file_count);
  } else {
    cat_put_u32(data + CAT_DATA_RSRC_LENGTH, entry->rsrc_length);
    if (entry->kind & CAT_KIND_RSRC_FILE) put_rsrc_sname(entry, data);
  }
  // Names are bounded to their fields before they become keys.
  entry->sname[sizeof entry->sname - 1] = '\0';
  entry->lname[sizeof entry->lname - 1] = '\0';
  if (entry->lname[0] == '\0') cat_copy_cstr(entry->lname, sizeof entry->lname, entry->sname);
}

void cat_record_to_walked_data(const CatalogRecord *entry, uint8_t data[CAT_DATA_SIZE]) {
  std::memcpy(data, entry, CAT_DATA_SIZE);
  if (entry->kind & CAT_KIND_RSRC_FILE) {
    put_rsrc_sname(entry, data);
  } else {
    data[CAT_DATA_RSRC_SNAME] = 0;
  }
  if (entry->kind == CAT_KIND_FOLDER) {
    cat_put_u16(data + CAT_DATA_FOLDER_COUNT, entry->folder_count);
    cat_put_u16(data + CAT_DATA_FILE_COUNT, entry->file_count);
  } else {
    cat_put_u32(data + CAT_DATA_DATA_LENGTH, entry->data_length);
    cat_put_u32(data + CAT_DATA_RSRC_LENGTH, entry->rsrc_length);
  }
}
