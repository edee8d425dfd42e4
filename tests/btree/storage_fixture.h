#pragma once
// Test fixture of the B-tree storage tests: a temporary host directory
// mapped as drive C:, allocation hooks that count live buffers, poison new
// memory and can be made to fail, and host-side access to the file bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "btree/internal.h"
#include "dos/dos.h"

namespace storage_test {

struct AllocState {
  long live = 0;
  long calls = 0;
  long fail_next = 0;  // this many coming calls fail
  long fail_at = 0;    // calls fail_at .. fail_at + fail_span - 1 fail (numbered from 1)
  long fail_span = 0;
  bool always_fail = false;
};
inline AllocState g_alloc;

inline void *test_alloc(unsigned size, BTreeFile *) {
  ++g_alloc.calls;
  if (g_alloc.always_fail) return nullptr;
  if (g_alloc.fail_at > 0 && g_alloc.calls >= g_alloc.fail_at &&
      g_alloc.calls < g_alloc.fail_at + g_alloc.fail_span)
    return nullptr;
  if (g_alloc.fail_next > 0) {
    --g_alloc.fail_next;
    return nullptr;
  }
  void *p = std::malloc(size ? size : 1);
  std::memset(p, 0xA5, size);  // the engine must not count on zeroed memory
  ++g_alloc.live;
  return p;
}
inline void test_release(void *p, BTreeFile *) {
  --g_alloc.live;
  std::free(p);
}
inline const BtAllocHooks kHooks{test_alloc, test_release};

inline uint16_t le16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
inline uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
         static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
inline void put16(std::vector<uint8_t> &b, size_t at, int v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

class StorageTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    fs_reset();
    g_alloc = AllocState{};
    char tmpl[] = "/tmp/btstore.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(fs_map_drive(2, dir.c_str()), 0);
    ASSERT_EQ(fs_start_at(2, ""), 0);
  }
  void TearDown() override {
    fs_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ(g_alloc.live, 0) << "buffers not given back";
  }

  std::filesystem::path host(const std::string &name) const { return dir / name; }
  std::vector<uint8_t> bytes(const std::string &name = "T.DBE") const {
    std::ifstream in(host(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // The file as the open handle f sees it: the disk's bytes with the
  // transaction's writes not yet committed over them (pages in the node and
  // free-list caches not included).
  static std::vector<uint8_t> seen(BTreeFile *f) {
    uint32_t len = 0;
    EXPECT_EQ(bt_file_length(f, &len), BT_OK);
    std::vector<uint8_t> v(len);
    if (len > 0) {
      EXPECT_EQ(bt_read_at(f, 0, v.data(), len), BT_OK);
    }
    return v;
  }
  void write_bytes(const std::vector<uint8_t> &b, const std::string &name = "T.DBE") const {
    std::ofstream out(host(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // A fresh file T.DBE; fails the test unless bt_create succeeds.
  BTreeFile *create(int index_count = 2, int page_size = 64, int user_area = 4, int flags = 1,
                    const int16_t *hashes = nullptr, const int16_t *compares = nullptr) {
    BTreeFile *f = nullptr;
    int rc = bt_create(&f, "T.DBE", &kHooks, index_count, page_size, user_area, flags, 1, hashes,
                       compares);
    EXPECT_EQ(rc, BT_OK);
    return f;
  }
  BTreeFile *open(int writable = 1, int *rc_out = nullptr) {
    BTreeFile *f = nullptr;
    int32_t uv = 0;
    int rc = bt_open(&f, "T.DBE", &uv, writable, &kHooks);
    if (rc_out)
      *rc_out = rc;
    else
      EXPECT_EQ(rc, BT_OK);
    return f;
  }
};

// A StorageTest with a fresh file (2 indexes, page size 64, user area 4)
// open as f for the whole test.
class StorageFileTest : public StorageTest {
 protected:
  BTreeFile *f = nullptr;
  void SetUp() override {
    StorageTest::SetUp();
    f = create(2, 64, 4, 1);
    ASSERT_NE(f, nullptr);
  }
  void TearDown() override {
    if (f) bt_close(f);
    StorageTest::TearDown();
  }
};

}  // namespace storage_test
