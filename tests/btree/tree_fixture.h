#pragma once
// Fixture of the tree-operation tests: a temporary host directory mapped as
// drive C:, counting allocation hooks, record builders, and helpers that read
// nodes and collision lists back so tests can look at the stored structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// The expected bytes of a whole file, built page by page from what the
// operations must have written, for comparison with the file after a flush.
struct Image {
  int ps;
  std::vector<uint8_t> b;
  Image(int page_size, uint32_t length) : ps(page_size), b(length, 0) {}
  void i16(uint32_t at, int v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
  }
  void u32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  // Header page(s) of a file made by the fixture's create (user area 4,
  // user value 1); kinds holds (primary, secondary, compare) per index.
  void header(int flags, const std::vector<std::array<int16_t, 3>> &kinds) {
    const int n = static_cast<int>(kinds.size());
    const uint32_t h = static_cast<uint32_t>((24 + 10 * n + ps - 1) / ps * ps);
    i16(0, 2);
    i16(2, ps);
    i16(4, (ps - 8) / 16);
    i16(6, n);
    i16(8, flags);
    u32(10, 1);
    u32(14, h);
    u32(18, h + static_cast<uint32_t>(ps));
    i16(22, 4);
    for (int i = 0; i < n; ++i) {
      const uint32_t d = 24 + 10 * static_cast<uint32_t>(i);
      u32(d, h + static_cast<uint32_t>((2 + i) * ps));
      i16(d + 4, kinds[static_cast<size_t>(i)][0]);
      i16(d + 6, kinds[static_cast<size_t>(i)][1]);
      i16(d + 8, kinds[static_cast<size_t>(i)][2]);
    }
  }
  // A node page as a whole: entries in slots 0.., count may be lower than
  // the slots given (the bytes after the last entry are what is left there).
  void node(uint32_t at, int level, int count, uint32_t link, const std::vector<std::pair<int32_t, uint32_t>> &slots) {
    std::fill(b.begin() + at, b.begin() + at + static_cast<uint32_t>(ps), 0);
    i16(at, level);
    i16(at + 2, count);
    u32(at + 4, link);
    for (size_t k = 0; k < slots.size(); ++k) {
      u32(at + 8 + 8 * static_cast<uint32_t>(k), static_cast<uint32_t>(slots[k].first));
      u32(at + 12 + 8 * static_cast<uint32_t>(k), slots[k].second);
    }
  }
  // An object of one page: its bytes, zeros, next 0, its length.
  void object(uint32_t at, const std::vector<uint8_t> &bytes) {
    std::fill(b.begin() + at, b.begin() + at + static_cast<uint32_t>(ps), 0);
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    i16(at + static_cast<uint32_t>(ps) - 2, static_cast<int>(bytes.size()));
  }
  // A free-list page holding exactly these entries (zeros after them).
  void free_list(uint32_t at, uint32_t next, const std::vector<uint32_t> &entries) {
    std::fill(b.begin() + at, b.begin() + at + static_cast<uint32_t>(ps), 0);
    u32(at, next);
    i16(at + 4, static_cast<int>(entries.size()));
    for (size_t k = 0; k < entries.size(); ++k) u32(at + 8 + 4 * static_cast<uint32_t>(k), entries[k]);
  }
};

// Stored form of a record of an index_count-index file.
inline std::vector<uint8_t> record_bytes(int index_count, const std::string &data,
                                         const std::vector<std::string> &keys) {
  std::vector<uint8_t> r(6 + 4 * static_cast<size_t>(index_count));
  auto put16 = [&](size_t at, int v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(2, static_cast<int>(r.size()));
  put16(4, static_cast<int>(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    put16(6 + 4 * i, static_cast<int>(r.size()));
    put16(8 + 4 * i, static_cast<int>(keys[i].size()));
    r.insert(r.end(), keys[i].begin(), keys[i].end());
  }
  return r;
}

// Collision list bytes: groups of (secondary hash, positions), laid out in order.
inline std::vector<uint8_t> list_bytes(const std::vector<std::pair<int32_t, std::vector<uint32_t>>> &groups) {
  size_t total = 0;
  for (auto &g : groups) total += g.second.size();
  std::vector<uint8_t> l(4 + 8 * groups.size() + 4 * total, 0);
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) l[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  l[0] = 1;
  put(2, static_cast<uint32_t>(groups.size()), 2);
  size_t at = 4 + 8 * groups.size();
  for (size_t g = 0; g < groups.size(); ++g) {
    put(4 + 8 * g, static_cast<uint32_t>(groups[g].first), 4);
    put(8 + 8 * g, static_cast<uint32_t>(at), 2);
    put(10 + 8 * g, static_cast<uint32_t>(groups[g].second.size()), 2);
    for (uint32_t q : groups[g].second) {
      put(at, q, 4);
      at += 4;
    }
  }
  return l;
}

// The bytes after the last entry of a free-list page are what earlier
// contents left there: the image takes them from the file.
inline void adopt_free_tail(Image &want, const std::vector<uint8_t> &got, uint32_t at) {
  if (got.size() < at + static_cast<uint32_t>(want.ps)) return;
  const int count = got[at + 4] | got[at + 5] << 8;
  for (uint32_t i = at + 8 + 4 * static_cast<uint32_t>(std::max(count, 0)); i < at + static_cast<uint32_t>(want.ps); ++i)
    want.b.at(i) = got[i];
}

// First difference between two files, as "offset N (page at P): got X, want Y".
inline std::string first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int ps) {
  if (got.size() != want.size())
    return "length " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "offset " + std::to_string(i) + " (page at " + std::to_string(i / static_cast<size_t>(ps) * static_cast<size_t>(ps)) +
             "): got " + std::to_string(got[i]) + ", want " + std::to_string(want[i]);
  return "";
}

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
