// Fuzz target: arbitrary bytes as a B-tree file. The file is opened
// read-only, searched and its user area read, and must come out unchanged;
// then it is opened for writing and a small object is stored, read back and
// freed. Nothing may crash, hang, leak or touch memory outside a buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "btree/internal.h"
#include "dos/dos.h"
#include "btree_fuzz_share.h"

namespace {

using namespace btree_fuzz;


std::vector<uint8_t> file_bytes() {
  std::ifstream in(g_dir + "/FUZZ.DBE", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const uint8_t *data, size_t size, size_t at) {
  if (at + 4 > size) return 0;
  return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
         static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

// Keys likely to reach leaf entries: the hash words of the first entries of
// each root (as 4-byte keys they hit kind 4 indexes), and a few fixed keys.
void search(BTreeFile *f, const uint8_t *data, size_t size) {
  int n = f->header.index_count < 4 ? f->header.index_count : 4;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> keys = {"", "abc", std::string("NAME\0", 5), "\xFF\xFF",
                                     std::string(20, 'x')};
    uint32_t root = f->indexes[i].root;
    for (size_t k = 0; k < 3; ++k) {
      uint32_t h = le32(data, size, root + 8 + 8 * k);
      keys.emplace_back(reinterpret_cast<const char *>(&h), 4);
    }
    for (const std::string &key : keys) {
      // An exact-size copy, so that reading past the key is caught.
      std::vector<uint8_t> copy(key.begin(), key.end());
      BtRecord *r = nullptr;
      int rc = bt_find(f, i, copy.data(), static_cast<int>(copy.size()), &r);
      if (rc == BT_OK) {
        if (!r) std::abort();
        bt_release(f, r);
      } else if (r) {
        std::abort();
      }
    }
  }
  std::vector<uint8_t> ua(static_cast<size_t>(f->header.user_area_size));
  int sz = static_cast<int>(ua.size());
  bt_read_user_area(f, ua.data(), &sz);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup_once("btfuzz");
  {
    std::ofstream out(g_dir + "/FUZZ.DBE", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  BTreeFile *f = nullptr;
  int32_t uv = 0;
  if (bt_open(&f, "FUZZ.DBE", &uv, 0, &kHooks) == BT_OK) {
    search(f, data, size);
    bt_close(f);
  }
  if (file_bytes() != std::vector<uint8_t>(data, data + size))
    std::abort();  // reading changed the file

  f = nullptr;
  if (bt_open(&f, "FUZZ.DBE", &uv, 1, &kHooks) == BT_OK) {
    search(f, data, size);
    const char obj[] = "a small object that spans two pages at the smallest page size, 70+";
    uint32_t at = 0;
    if (bt_chain_write(f, obj, sizeof obj, &at) == BT_OK) {
      uint8_t *back = nullptr;
      int len = 0;
      if (bt_chain_read(f, at, &back, &len) == BT_OK) {
        if (len != static_cast<int>(sizeof obj) || std::memcmp(back, obj, sizeof obj) != 0)
          std::abort();
        bt_release(f, back);
      }
      bt_chain_free(f, at, -1);
    }
    bt_close(f);
  }
  if (g_live != 0) std::abort();  // a buffer was not given back
  return 0;
}
