// The bytes of files after long, fixed sequences of operations on the
// catalog's own layout (page 128; DOS name hashed by byte sum, Macintosh name
// by upper-cased byte sum, so names crowd into long collision lists): every
// insert, find, delete and walk must leave exactly the bytes that were kept
// when these fingerprints were recorded. Whatever the engine keeps in memory
// to go faster, the file must not tell.
#include <cstdio>
#include <random>

#include "tree_fixture.h"

namespace {

using tree_test::TreeTest;

uint64_t fnv(const std::vector<uint8_t> &b) {
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ULL;
  return h;
}

std::string dos_name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "F%05d.TXT", i);
  return std::string(b, std::strlen(b) + 1);
}
std::string mac_name(int i) {
  char b[48];
  std::snprintf(b, sizeof b, "Macintosh file number %d", i);
  return std::string(b, std::strlen(b) + 1);
}
std::string data_of(int i, int version) {
  std::string d(70, '\0');
  std::snprintf(d.data(), d.size(), "record %d version %d", i, version);
  return d;
}

class BytesKept : public TreeTest {
 protected:
  // Fingerprint of the file after a flush (the caches written back).
  uint64_t print() {
    bt_flush(f);
    return fnv(bytes());
  }
};

TEST_F(BytesKept, CatalogLayoutThroughInsertsDeletesAndWalks) {
  create(2, 128, {1, 2, 5, 2}, {2, 3});
  std::vector<uint64_t> got;
  std::mt19937 rng(16);
  std::vector<int> version(3000, -1);
  // Fill, in a shuffled order.
  std::vector<int> order(3000);
  for (int i = 0; i < 3000; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    ASSERT_EQ(insert(data_of(i, 0), {dos_name(i), mac_name(i)}), BT_OK) << i;
    version[static_cast<size_t>(i)] = 0;
  }
  got.push_back(print());
  // Delete half of them at random, with finds in between.
  for (int n = 0; n < 1500; ++n) {
    int i = static_cast<int>(rng() % 3000);
    if (version[static_cast<size_t>(i)] < 0) continue;
    ASSERT_EQ(find(n % 2, n % 2 ? mac_name(i) : dos_name(i)), data_of(i, version[static_cast<size_t>(i)]));
    ASSERT_EQ(remove(data_of(i, version[static_cast<size_t>(i)]), {dos_name(i), mac_name(i)}), BT_OK) << i;
    version[static_cast<size_t>(i)] = -1;
  }
  got.push_back(print());
  // Replace some, put some back.
  for (int n = 0; n < 800; ++n) {
    int i = static_cast<int>(rng() % 3000);
    int v = version[static_cast<size_t>(i)] + 1;
    ASSERT_EQ(insert(data_of(i, v), {dos_name(i), mac_name(i)}), BT_OK) << i;
    version[static_cast<size_t>(i)] = v;
  }
  got.push_back(print());
  // A walk that deletes every third record and rewrites every fifth.
  static int calls;
  calls = 0;
  ASSERT_EQ(bt_walk(
                f, 0,
                [](BTreeFile *, BtRecord *r, int, int *action, int, int) {
                  ++calls;
                  if (calls % 3 == 0) {
                    *action = BT_WALK_DELETE;
                  } else if (calls % 5 == 0) {
                    bt_record_data(r)[69] = 'W';
                    *action = BT_WALK_REWRITE;
                  } else {
                    *action = BT_WALK_KEEP;
                  }
                  return 0;
                },
                0, 0),
            0);
  got.push_back(print());
  reopen();
  // Finds of everything still there after the reopen, then empty the file.
  int present = 0;
  for (int i = 0; i < 3000; ++i) {
    if (find(0, dos_name(i))[0] != '<') ++present;
  }
  EXPECT_GT(present, 0);
  ASSERT_EQ(bt_walk(
                f, 1,
                [](BTreeFile *, BtRecord *, int, int *action, int, int) {
                  *action = BT_WALK_DELETE;
                  return 0;
                },
                0, 0),
            0);
  got.push_back(print());
  EXPECT_EQ(check(), "");
  const std::vector<uint64_t> kept = {
#include "bytes_kept.inc"
  };
  if (std::getenv("DIRMEND_BYTES_RECORD")) {
    for (uint64_t h : got) std::printf("0x%016llxULL,\n", static_cast<unsigned long long>(h));
    return;
  }
  EXPECT_EQ(got, kept);
}

}  // namespace
