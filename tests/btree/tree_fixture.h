#pragma once
// Fixture of the tree-operation tests: a temporary host directory mapped as
// drive C:, counting allocation hooks, record builders, and helpers that read
// nodes and collision lists back so tests can look at the stored structure.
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

namespace tree_test {

inline long g_live = 0;
inline void *tt_alloc(unsigned size, BTreeFile *) {
  void *p = std::malloc(size ? size : 1);
  std::memset(p, 0xA5, size ? size : 1);  // nothing may count on zeroed memory
  ++g_live;
  return p;
}
inline void tt_release(void *p, BTreeFile *) {
  --g_live;
  std::free(p);
}
inline const BtAllocHooks kTreeHooks{tt_alloc, tt_release};

// A 4-byte key whose WORD32 hash (kind 4) is h, followed by a tag.
inline std::string hkey(int32_t h, const std::string &tag = "") {
  std::string k(4, '\0');
  std::memcpy(k.data(), &h, 4);
  return k + tag;
}

// A node as stored: level, count, link and entries.
struct Node {
  int level = 0, count = 0;
  uint32_t link = 0;
  std::vector<std::pair<int32_t, uint32_t>> entries;
};

struct ListGroup {
  int32_t hash;
  int offset;
  std::vector<uint32_t> positions;
};

class TreeTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  BTreeFile *f = nullptr;

  void SetUp() override {
    fs_reset();
    g_live = 0;
    char tmpl[] = "/tmp/bttree.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(fs_map_drive(2, dir.c_str()), 0);
    ASSERT_EQ(fs_start_at(2, ""), 0);
  }
  void TearDown() override {
    if (f) bt_close(f);
    f = nullptr;
    fs_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ(g_live, 0) << "buffers not given back";
  }

  // Creates T.DBE; hashes holds (primary, secondary) per index.
  void create(int index_count, int page_size, std::vector<int16_t> hashes = {}, std::vector<int16_t> compares = {},
              int flags = 1) {
    ASSERT_EQ(bt_create(&f, "T.DBE", &kTreeHooks, index_count, page_size, 4, flags, 1,
                        hashes.empty() ? nullptr : hashes.data(), compares.empty() ? nullptr : compares.data()),
              BT_OK);
  }
  void reopen(int writable = 1) {
    bt_flush(f);
    bt_close(f);
    f = nullptr;
    int32_t uv = 0;
    ASSERT_EQ(bt_open(&f, "T.DBE", &uv, writable, &kTreeHooks), BT_OK);
  }
  std::vector<uint8_t> bytes() {
    std::ifstream in(dir / "T.DBE", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void write_bytes(const std::vector<uint8_t> &b) {
    std::ofstream out(dir / "T.DBE", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // A record with the given data and one key per index ("" = no key).
  BtRecord *make(const std::string &data, const std::vector<std::string> &keys) {
    int total = 0;
    for (auto &k : keys) total += static_cast<int>(k.size());
    BtRecord *r = bt_record_new(f, data.data(), static_cast<int>(data.size()), total > 0 ? total : 1);
    EXPECT_NE(r, nullptr);
    for (auto &k : keys) EXPECT_EQ(bt_record_add_key(f, r, k.data(), static_cast<int>(k.size())), BT_OK);
    return r;
  }
  int insert(const std::string &data, const std::vector<std::string> &keys) {
    BtRecord *r = make(data, keys);
    int rc = bt_insert(f, r);
    bt_release(f, r);
    return rc;
  }
  int remove(const std::string &data, const std::vector<std::string> &keys) {
    BtRecord *r = make(data, keys);
    int rc = bt_delete(f, r);
    bt_release(f, r);
    return rc;
  }
  // Data of the record found by key in index, or "<rc>" on failure.
  std::string find(int index, const std::string &key) {
    BtRecord *r = nullptr;
    int rc = bt_find(f, index, key.data(), static_cast<int>(key.size()), &r);
    if (rc != BT_OK) return "<" + std::to_string(rc) + ">";
    std::string data(reinterpret_cast<const char *>(bt_record_data(r)), static_cast<size_t>(r->data_len));
    bt_release(f, r);
    return data;
  }
  // Runs bt_check; returns the report (empty when clean).
  std::string check() {
    std::vector<char> report(8192);
    int n = bt_check(f, report.data(), static_cast<int>(report.size()));
    std::string text = report.data();
    if (n != 0 && text.empty()) text = "problems: " + std::to_string(n);
    return text;
  }

  Node node(uint32_t position) {
    uint8_t *raw = nullptr;
    Node n;
    EXPECT_EQ(bt_node_read(f, position, 0, &raw), BT_OK);
    if (!raw) return n;
    n.level = bt_node_level(raw);
    n.count = bt_node_count(raw);
    n.link = bt_node_link(raw);
    for (int k = 0; k < n.count; ++k) n.entries.emplace_back(bt_node_hash(raw, k), bt_node_ptr(raw, k));
    bt_release(f, raw);
    return n;
  }
  Node root(int index) { return node(f->indexes[index].root); }
  // The object (record or list) at a leaf entry, found by primary hash.
  std::vector<uint8_t> object_at_hash(int index, int32_t h, uint32_t *position = nullptr) {
    uint32_t p = 0;
    EXPECT_EQ(bt_descend_hash(f, index, h, &p), BT_OK);
    if (position) *position = p;
    uint8_t *raw = nullptr;
    int len = 0;
    if (p == 0 || bt_chain_read(f, p, &raw, &len) != BT_OK) return {};
    std::vector<uint8_t> out(raw, raw + len);
    bt_release(f, raw);
    return out;
  }
  static std::vector<ListGroup> groups(const std::vector<uint8_t> &list) {
    std::vector<ListGroup> out;
    if (list.empty() || list[0] != BT_OBJ_LIST) return out;
    for (int g = 0; g < bt_list_group_count(list.data()); ++g) {
      ListGroup lg{bt_list_group_hash(list.data(), g), bt_list_group_offset(list.data(), g), {}};
      for (int j = 0; j < bt_list_group_size(list.data(), g); ++j)
        lg.positions.push_back(bt_list_position(list.data(), g, j));
      out.push_back(lg);
    }
    return out;
  }
  // Position of the record whose index-i key is key (via bt_find's path for a direct entry).
  uint32_t direct(int index, const std::string &key) {
    uint32_t p = 0;
    EXPECT_EQ(bt_descend(f, index, key.data(), static_cast<int>(key.size()), &p), BT_OK);
    return p;
  }
  // True when position is in the free list.
  bool is_free(uint32_t position) {
    uint32_t at = f->header.free_list_head;
    std::vector<uint8_t> page(static_cast<size_t>(f->header.page_size));
    while (at != 0) {
      int s = -1;
      for (int t = 0; t < BT_CACHE_SLOTS; ++t)
        if (f->free_list_cache[t].position == at) s = t;
      if (s >= 0) std::memcpy(page.data(), f->free_list_cache[s].buffer, page.size());
      else EXPECT_EQ(bt_read_at(f, at, page.data(), static_cast<unsigned>(page.size())), BT_OK);
      for (int k = 0; k < bt_get_i16(page.data() + 4); ++k)
        if (bt_get_u32(page.data() + 8 + 4 * k) == position) return true;
      at = bt_get_u32(page.data());
    }
    return false;
  }
};

}  // namespace tree_test
