// Hash kinds and compare kinds on exact-size heap copies of the keys, so
// that a read past a key's length is caught under the address sanitizer.
#include <memory>

#include "storage_fixture.h"

namespace storage_test {
namespace {

// The key in a heap block of exactly its length.
struct Key {
  std::unique_ptr<uint8_t[]> p;
  int n;
  // An empty key still gets a one-byte block, so p points at real storage while n stays 0.
  explicit Key(std::vector<uint8_t> v)
      : p(new uint8_t[v.size() ? v.size() : 1]), n(static_cast<int>(v.size())) {
    std::copy(v.begin(), v.end(), p.get());
  }
  Key(const char *s, int len) : Key(std::vector<uint8_t>(s, s + len)) {}
};

// Builds n zero bytes and then sets the listed positions; each position must lie in 0 to n - 1,
// since the index is not checked.
std::vector<uint8_t> with(int n, std::initializer_list<std::pair<int, uint8_t>> set) {
  std::vector<uint8_t> v(static_cast<size_t>(n), 0);
  for (auto [at, b] : set) v[static_cast<size_t>(at)] = b;
  return v;
}

// The kind 2 rows shift each byte by its distance from the key's end, modulo 16, and xor the
// results. For "abc" that is 0x61 << 3 = 0x308, 0x62 << 2 = 0x188 and 0x63 << 1 = 0xC6, giving
// 0x246. The first of 17 bytes is therefore shifted by 1, the first of 16 by 0.
TEST(Hash, KindsGiveTheDocumentedValues) {
  struct Case {
    const char *what;
    int kind;
    std::vector<uint8_t> key;
    // Signed, because bytes from 0x80 up count as negative in the sums: 0xE9 is -23, so with 'a'
    // raised to 65 the kind 5 row wants 42.
    int32_t want;
  } cases[] = {
      {"abc sum", 1, {'a', 'b', 'c'}, 294},
      {"abc shift-xor", 2, {'a', 'b', 'c'}, 0x246},
      {"abc length", 3, {'a', 'b', 'c'}, 3},
      {"abc sum upper", 5, {'a', 'b', 'c'}, 198},
      {"ABC sum upper", 5, {'A', 'B', 'C'}, 198},
      {"AB sum", 1, {'A', 'B'}, 131},
      {"BA sum", 1, {'B', 'A'}, 131},
      {"AB shift-xor", 2, {'A', 'B'}, (0x41 << 2) ^ (0x42 << 1)},
      {"BA shift-xor", 2, {'B', 'A'}, (0x42 << 2) ^ (0x41 << 1)},
      {"17 bytes: first shifted by 1", 2, with(17, {{0, 1}}), 2},
      {"17 bytes: last shifted by 1", 2, with(17, {{16, 1}}), 2},
      {"16 bytes: first not shifted", 2, with(16, {{0, 1}}), 1},
      {"high byte widens to FF80", 2, {0x80}, 0xFF80 << 1},
      {"all 0xFF sum is negative", 1, {0xFF, 0xFF, 0xFF}, -3},
      {"high bytes count signed", 5, {0xE9, 'a'}, -23 + 'A'},
      {"word32", 4, {1, 2, 3, 4, 5}, 0x04030201},
      {"word32 negative", 4, {0, 0, 0, 0x80}, INT32_MIN},
      {"word32 of a short key reads only its bytes", 4, {1, 2}, 0x0201},
      {"unknown kind", 6, {'a'}, 0},
      {"kind 0 is not defaulted here", 0, {'a'}, 0},
      {"empty key", 1, {}, 0},
  };
  for (const Case &c : cases) {
    Key k(c.key);
    EXPECT_EQ(bt_hash(c.kind, k.p.get(), k.n), c.want) << c.what;
  }
  // Bit 31 of kind 2 is always clear.
  Key ff(std::vector<uint8_t>(40, 0xFF));
  // A byte 0xFF widens to 0xFFFF, and the largest shift, 15, gives 0x7FFF8000. The lengths up to
  // 40 take in every shift from 0 to 15 more than once.
  for (int n = 0; n <= 40; ++n) EXPECT_GE(bt_hash(2, ff.p.get(), n), 0);
}

TEST(Hash, CompareKinds) {
  struct Case {
    const char *what;
    int kind;
    // Both keys of a row need the same size, because the comparison gets one length, taken from a.
    std::vector<uint8_t> a, b;
    bool equal;
  } cases[] = {
      {"bytes equal", 0, {1, 0, 2}, {1, 0, 2}, true},
      {"bytes differ after a zero", 0, {1, 0, 2}, {1, 0, 3}, false},
      {"strn stops at the zero", 2, {'a', 0, 'x'}, {'a', 0, 'y'}, true},
      {"strn differs before it", 2, {'a', 'b'}, {'a', 'c'}, false},
      {"strn case matters", 2, {'a'}, {'A'}, false},
      {"nocase folds letters", 3, {'A', 'b', 'C', 0}, {'a', 'B', 'c', 0}, true},
      {"nocase stops at the zero", 3, {'a', 0, 'x'}, {'A', 0, 'y'}, true},
      {"nocase: [ is not {", 3, {'[', 0}, {'{', 0}, false},
      {"nocase: @ is not `", 3, {'@', 0}, {'`', 0}, false},
      {"nocase: high bytes exact", 3, {0xC9, 0}, {0xE9, 0}, false},
      {"nocase without a zero stays in the key", 3, {'a', 'b'}, {'A', 'B'}, true},
      {"other kinds compare bytes", 7, {'a'}, {'A'}, false},
  };
  for (const Case &c : cases) {
    Key a(c.a), b(c.b);
    EXPECT_EQ(bt_keys_equal(c.kind, a.p.get(), b.p.get(), a.n), c.equal) << c.what;
  }
}

class HashFile : public StorageTest {};

TEST_F(HashFile, IndexKindsDefaultsKeyEqualAndSameRecord) {
  // Two kinds per index, primary then secondary: index 0 has 0 and 0, index 1 has 5 and 2.
  const int16_t hashes[] = {0, 0, 5, 2};
  const int16_t compares[] = {0, 3};
  BTreeFile *f = create(2, 64, 4, 1, hashes, compares);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(bt_primary_hash(f, 0, "abc", 3), 0x246) << "0 means kind 2";
  EXPECT_EQ(bt_secondary_hash(f, 0, "abc", 3), 294) << "0 means kind 1";
  EXPECT_EQ(bt_primary_hash(f, 1, "abc", 3), 198);
  EXPECT_EQ(bt_secondary_hash(f, 1, "abc", 3), 0x246);

  // Reserves key space for exactly both keys and adds them in index order; the caller must release
  // the record.
  auto make = [&](const char *k0, int n0, const char *k1, int n1) {
    BtRecord *r = bt_record_new(f, "d", 1, n0 + n1);
    EXPECT_EQ(bt_record_add_key(f, r, k0, n0), BT_OK);
    EXPECT_EQ(bt_record_add_key(f, r, k1, n1), BT_OK);
    return r;
  };
  // Against a, record b differs only in the letter case of key 1, c in the case of key 0, and d in
  // the length of key 1.
  BtRecord *a = make("id", 2, "Name\0", 5);
  BtRecord *b = make("id", 2, "NAME\0", 5);
  BtRecord *c = make("iD", 2, "Name\0", 5);
  BtRecord *d = make("id", 2, "Name", 4);
  int la = bt_record_size(f, a);
  EXPECT_TRUE(bt_key_equal(f, 1, "nAmE\0", 5, a, la));
  EXPECT_FALSE(bt_key_equal(f, 1, "nAmE", 4, a, la)) << "lengths must match";
  EXPECT_FALSE(bt_key_equal(f, 0, "ID", 2, a, la)) << "index 0 compares bytes";
  EXPECT_FALSE(bt_key_equal(f, 0, "id", 2, a, 10)) << "key outside the given length";
  // Every index must agree under its own compare kind: b passes because index 1 folds case, c
  // fails on the bytes of index 0, and d fails on 4 against 5 bytes.
  EXPECT_TRUE(bt_same_record(f, a, la, b, bt_record_size(f, b)));
  EXPECT_FALSE(bt_same_record(f, a, la, c, bt_record_size(f, c)));
  EXPECT_FALSE(bt_same_record(f, a, la, d, bt_record_size(f, d)));
  // The records go back before the close because bt_release still needs the open file.
  for (BtRecord *r : {a, b, c, d}) bt_release(f, r);
  bt_close(f);
}

}  // namespace
}  // namespace storage_test
