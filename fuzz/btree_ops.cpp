// Fuzz target: arbitrary bytes as a B-tree file, changed by the tree
// operations. The checker runs over it; every index is walked with a
// callback that asks for deletions and rewrites; then a sequence of inserts,
// replacements, deletions and finds (keys aimed at the hashes the file
// holds) runs, and the checker once more. All on a copy of the input.
// Nothing may crash, hang, leak or touch memory outside a buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "btree/internal.h"
#include "dos/dos.h"
#include "btree_fuzz_share.h"

namespace {

using namespace btree_fuzz;


std::minstd_rand g_rng;
int g_calls = 0;

int walk_fn(BTreeFile *, BtRecord *record, int record_len, int *action, int, int) {
  if (++g_calls > 100000) return 1;
  unsigned r = static_cast<unsigned>(g_rng());
  unsigned pick = r % 16;
  if (pick < 6) {
    *action = BT_WALK_DELETE;
  } else if (pick < 10) {
    *action = BT_WALK_REWRITE;
    if (record->data_len > 0 && record->data_offset + record->data_len <= record_len)
      bt_record_data(record)[0] ^= 0x5A;
  } else if (pick == 10) {
    *action = BT_WALK_REWRITE;  // with a changed key slot: must be refused
    reinterpret_cast<uint8_t *>(record)[BT_RECORD_HEADER_SIZE + 2] ^= 1;
  } else {
    *action = BT_WALK_KEEP;
  }
  return (r >> 8) % 64 == 0 ? 1 : 0;
}

// A key aimed at a hash the file holds: the hash words of the roots'
// first entries as 4-byte keys (kind 4 indexes), or short texts.
std::string pick_key(BTreeFile *f, const uint8_t *data, size_t size, int index) {
  unsigned r = static_cast<unsigned>(g_rng());
  uint32_t root = f->indexes[index].root;
  size_t at = static_cast<size_t>(root) + 8 + 8 * (r % 6);
  if (r % 3 == 0 && at + 4 <= size) return std::string(reinterpret_cast<const char *>(data + at), 4);
  static const char *texts[] = {"AB", "BA", "ab", "Read Me", "READ ME", "x", ""};
  std::string k = texts[(r >> 4) % 7];
  if ((r >> 8) % 2) k.push_back('\0');
  return k;
}

void operations(BTreeFile *f, const uint8_t *data, size_t size) {
  const int n = f->header.index_count;
  if (n > 8) return;
  for (int op = 0; op < 24; ++op) {
    std::vector<std::string> keys;
    int total = 0;
    for (int i = 0; i < n; ++i) {
      keys.push_back(pick_key(f, data, size, i));
      total += static_cast<int>(keys.back().size());
    }
    int data_len = static_cast<int>(g_rng() % 200);
    std::vector<uint8_t> body(static_cast<size_t>(data_len), 0x33);
    BtRecord *r = bt_record_new(f, body.data(), data_len, total > 0 ? total : 1);
    if (!r) continue;
    for (const std::string &k : keys) bt_record_add_key(f, r, k.data(), static_cast<int>(k.size()));
    unsigned what = static_cast<unsigned>(g_rng() % 3);
    if (what == 0) {
      bt_insert(f, r);
    } else if (what == 1) {
      bt_delete(f, r);
    } else {
      BtRecord *found = nullptr;
      if (bt_find(f, static_cast<int>(g_rng() % static_cast<unsigned>(n)), keys[0].data(),
                  static_cast<int>(keys[0].size()), &found) == BT_OK) {
        bt_delete(f, found);
        bt_release(f, found);
      }
    }
    bt_release(f, r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup_once("btops");
  {
    std::ofstream out(g_dir + "/OPS.DBE", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  uint32_t seed = 2166136261u;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
  g_rng.seed(seed ? seed : 1);
  g_live = 0;
  BTreeFile *f = nullptr;
  int32_t uv = 0;
  if (bt_open(&f, "OPS.DBE", &uv, 1, &kHooks) != BT_OK) {
    if (g_live != 0) std::abort();
    return 0;
  }
  char report[512];
  bt_check(f, report, sizeof report);
  const int n = f->header.index_count < 4 ? f->header.index_count : 4;
  for (int i = 0; i < n; ++i) {
    g_calls = 0;
    int rc = bt_walk(f, i, walk_fn, 0, 0);
    if (rc < -1 || rc == 1) std::abort();  // 0, -1 or an error code of 2 and up
  }
  operations(f, data, size);
  bt_check(f, report, sizeof report);
  bt_close(f);
  if (g_live != 0) std::abort();  // every buffer given back
  return 0;
}
