// Key hashing (five kinds) and key comparison (three kinds). Nothing here
// reads a key past its given length.
#include "btree/internal.h"
#include "dos/names.h"

namespace {

// Only ASCII A to Z change; bytes of 0x80 and above pass through and so must match exactly.
inline uint8_t fold(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

}  // namespace

int32_t bt_hash(int kind, const uint8_t *key, int n) {
  // A negative length counts as an empty key, which hashes to 0 under every kind.
  if (n < 0) n = 0;
  switch (kind) {
    case BT_HASH_SUM: {
      int32_t sum = 0;
      // Bytes count as signed, so 0xFF adds -1. The order of the bytes does not affect the sum.
      for (int k = 0; k < n; ++k) sum += static_cast<int8_t>(key[k]);
      return sum;
    }
    case BT_HASH_SHIFT_XOR: {
      // Byte k (sign-extended to 16 bits) shifted left by (n - k) % 16.
      uint32_t h = 0;
      unsigned shift = static_cast<unsigned>(n) % 16;
      for (int k = 0; k < n; ++k) {
        // The widening stops at 16 bits: 0x80 becomes 0xFF80, and even a shift by 15 leaves bit 31
        // clear, so this kind never gives a negative hash.
        uint32_t v = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(key[k])));
        h ^= v << shift;
        // The mask wraps 0 round to 15. With n = 17 the shifts run 1, 0, 15, 14 and so on.
        shift = (shift - 1) & 15;
      }
      return static_cast<int32_t>(h);
    }
    case BT_HASH_LENGTH:
      return n;
    case BT_HASH_WORD32: {
      // A key shorter than 4 bytes counts as if zero-padded.
      uint32_t v = 0;
      // The first byte is the lowest: the key 01 02 gives 0x0201.
      for (int k = 0; k < n && k < 4; ++k) v |= static_cast<uint32_t>(key[k]) << (8 * k);
      return static_cast<int32_t>(v);
    }
    case BT_HASH_SUM_UPPER: {
      int32_t sum = 0;
      for (int k = 0; k < n; ++k) sum += static_cast<int8_t>(fs_upper(key[k]));
      return sum;
    }
    default:
      return 0;
  }
}

// Kind 0 selects the shift-xor hash here but the plain sum in bt_secondary_hash. The index is not
// range-checked, so the caller must pass a valid one.
int32_t bt_primary_hash(const BTreeFile *file, int index, const void *key, int n) {
  int kind = file->indexes[index].primary_hash;
  return bt_hash(kind == 0 ? BT_HASH_SHIFT_XOR : kind, static_cast<const uint8_t *>(key), n);
}

int32_t bt_secondary_hash(const BTreeFile *file, int index, const void *key, int n) {
  int kind = file->indexes[index].secondary_hash;
  return bt_hash(kind == 0 ? BT_HASH_SUM : kind, static_cast<const uint8_t *>(key), n);
}

// Both keys must have n readable bytes, unless a compare kind stops earlier at a zero byte. With
// BT_CMP_STRN and n = 4, "ab", 0, "x" equals "ab", 0, "y".
bool bt_keys_equal(int compare_kind, const uint8_t *a, const uint8_t *b, int n) {
  switch (compare_kind) {
    case BT_CMP_STRN:
      for (int k = 0; k < n; ++k) {
        if (a[k] != b[k]) return false;
        if (a[k] == 0) return true;
      }
      return true;
    case BT_CMP_NOCASE:
      // Up to the terminating zero byte, or the key's length without one.
      for (int k = 0; k < n; ++k) {
        if (fold(a[k]) != fold(b[k])) return false;
        // Testing one side is enough: the folded bytes matched, and fold turns no other byte into
        // zero.
        if (a[k] == 0) return true;
      }
      return true;
    default:
      return n <= 0 || std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
  }
}

namespace {

// Key i of a record of len bytes, or null when its slot lies outside.
const uint8_t *record_key(const BtRecord *record, int len, int i, int *klen) {
  int off = bt_record_key_offset(record, i);
  *klen = bt_record_key_len(record, i);
  if (*klen < 0) return nullptr;
  // An empty key ignores its offset. The record's own address serves as a non-null result, so
  // callers can tell it from a bad slot; with length 0 nothing is read through it.
  if (*klen == 0) return reinterpret_cast<const uint8_t *>(record);
  if (off < BT_RECORD_HEADER_SIZE || off + *klen > len) return nullptr;
  return reinterpret_cast<const uint8_t *>(record) + off;
}

}  // namespace

bool bt_key_equal(const BTreeFile *file, int index, const void *key, int n, const BtRecord *record,
                  int record_len) {
  if (index < 0 || index >= file->header.index_count) return false;
  // The whole slot table must lie inside the record before record_key reads a slot from it.
  if (record_len < BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * file->header.index_count)
    return false;
  int klen = 0;
  const uint8_t *stored = record_key(record, record_len, index, &klen);
  // Lengths must match under every compare kind, even where the comparison would stop at a zero
  // byte.
  if (!stored || klen != n) return false;
  return bt_keys_equal(file->indexes[index].compare_kind, stored, static_cast<const uint8_t *>(key),
                       n);
}

// Two records are the same when all their keys match; other data in them is not compared.
bool bt_same_record(const BTreeFile *file, const BtRecord *a, int a_len, const BtRecord *b,
                    int b_len) {
  int min = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * file->header.index_count;
  if (a_len < min || b_len < min) return false;
  for (int i = 0; i < file->header.index_count; ++i) {
    int la = 0, lb = 0;
    const uint8_t *ka = record_key(a, a_len, i, &la);
    const uint8_t *kb = record_key(b, b_len, i, &lb);
    if (!ka || !kb || la != lb) return false;
    if (!bt_keys_equal(file->indexes[i].compare_kind, ka, kb, la)) return false;
  }
  return true;
}

// An FNV-1a hash of the length and the compared bytes. Keys of one length that bt_keys_equal
// accepts get the same print, so differing prints rule out a match, while equal prints still need
// the full comparison.
uint32_t bt_key_print(int compare_kind, const uint8_t *key, int n) {
  uint32_t h = 2166136261u;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i)));
  // What the compare kind looks at, as it looks at it (see bt_keys_equal).
  switch (compare_kind) {
    case BT_CMP_STRN:
      for (int k = 0; k < n && key[k] != 0; ++k) mix(key[k]);
      break;
    case BT_CMP_NOCASE:
      for (int k = 0; k < n && key[k] != 0; ++k) mix(fold(key[k]));
      break;
    default:
      for (int k = 0; k < n; ++k) mix(key[k]);
  }
  // Zero is never returned; a hash of 0 becomes 1.
  return h ? h : 1;
}
