// Structural checker: reads the whole file (through the caches, without
// changing them) and reports every broken invariant of the format with its
// location. Its own bookkeeping (one byte per page, a table of records)
// lives on the C++ heap, not in buffers from the caller's hooks.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "btree/tree_ops.h"

namespace {

enum PageUse : uint8_t {
  kUnused = 0,
  kHeader,
  kUserArea,
  kRoot,
  kFreeListPage,
  kNode,
  kChain,
  kFree,
};

const char *use_name(uint8_t use) {
  switch (use) {
    case kHeader: return "header";
    case kUserArea: return "user area";
    case kRoot: return "root";
    case kFreeListPage: return "free-list page";
    case kNode: return "node";
    case kChain: return "chain page";
    case kFree: return "free page";
    default: return "unused";
  }
}

// What the checker learned of one stored record.
struct RecordInfo {
  bool valid = false;
  std::vector<int32_t> primary, secondary;  // per index (with a key)
  std::vector<uint8_t> has_key;
  std::vector<uint16_t> refs;  // leaf references per index
};

struct Checker {
  BTreeFile *file = nullptr;
  BtCheckFn fn = nullptr;
  void *context = nullptr;
  int problems = 0;
  uint32_t ps = 0, length = 0, header_area = 0;
  int n = 0, half = 0;
  std::vector<uint8_t> use;  // per page
  std::unordered_map<uint32_t, RecordInfo> records;
  std::vector<uint8_t> page;

  __attribute__((format(printf, 3, 4))) void problem(const std::string &where, const char *format, ...) {
    ++problems;
    if (!fn || problems > BT_CHECK_MAX_PROBLEMS) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string line = where.empty() ? std::string(text) : where + ": " + text;
    fn(line.c_str(), context);
  }

  bool on_grid(uint32_t position) const {
    return position != 0 && position % ps == 0 && position >= header_area && position < length &&
           length - position >= ps;
  }

  // Claims the page at position for a use; false (and a problem) when it
  // is off the grid or already claimed.
  bool claim(const std::string &where, uint32_t position, uint8_t what) {
    if (!on_grid(position)) {
      problem(where, "position %u is not a page of the file", position);
      return false;
    }
    uint8_t &u = use[position / ps];
    if (u != kUnused) {
      problem(where, "page at %u used as %s is already in use as %s", position, use_name(what), use_name(u));
      return false;
    }
    u = what;
    return true;
  }

  // One page as the engine sees it: a cached copy first, else the file.
  bool read_page(const std::string &where, uint32_t position) {
    page.assign(ps, 0);
    for (const BtCacheSlot &slot : file->node_cache)
      if (slot.position == position && slot.buffer) {
        std::memcpy(page.data(), slot.buffer, ps);
        return true;
      }
    for (const BtCacheSlot &slot : file->free_list_cache)
      if (slot.position == position && slot.buffer) {
        std::memcpy(page.data(), slot.buffer, ps);
        return true;
      }
    if (bt_read_at(file, position, page.data(), ps) != BT_OK) {
      problem(where, "page at %u cannot be read", position);
      return false;
    }
    return true;
  }

  // Reads the chain at position into out, claiming its pages when claim is set.
  bool read_chain(const std::string &where, uint32_t position, bool claim_pages, std::vector<uint8_t> &out) {
    const int payload = static_cast<int>(ps) - BT_CHAIN_TRAILER_SIZE;
    if (claim_pages ? !claim(where, position, kChain) : !on_grid(position)) {
      if (!claim_pages) problem(where, "position %u is not a page of the file", position);
      return false;
    }
    if (!read_page(where, position)) return false;
    int len = bt_get_i16(page.data() + payload + 4);
    if (len < 1) {
      problem(where, "chain at %u has length %d", position, len);
      return false;
    }
    out.assign(static_cast<std::size_t>(len), 0);
    int done = 0;
    uint32_t at = position;
    for (int i = 0;; ++i) {
      int take = std::min(payload, len - done);
      std::memcpy(out.data() + done, page.data(), static_cast<std::size_t>(take));
      done += take;
      uint32_t next = bt_get_u32(page.data() + payload);
      if (i > 0 && bt_get_i16(page.data() + payload + 4) != 0)
        problem(where, "chain at %u: page at %u carries a length", position, at);
      if (done == len) {
        if (next != 0) problem(where, "chain at %u: its last page at %u links on to %u", position, at, next);
        return true;
      }
      if (next == 0) {
        problem(where, "chain at %u ends after %d of its %d bytes", position, done, len);
        return false;
      }
      if (claim_pages ? !claim(where, next, kChain) : !on_grid(next)) {
        if (!claim_pages) problem(where, "position %u is not a page of the file", next);
        return false;
      }
      at = next;
      if (!read_page(where, at)) return false;
    }
  }

  // Checks a stored record's framing; fills info.
  bool check_record(const std::string &where, uint32_t position, const std::vector<uint8_t> &bytes,
                    RecordInfo &info) {
    const int len = static_cast<int>(bytes.size());
    const int head = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * n;
    char at[48];
    std::snprintf(at, sizeof at, "record at %u", position);
    std::string loc = where + ", " + at;
    if (len < head) {
      problem(loc, "%d bytes, shorter than a record header (%d)", len, head);
      return false;
    }
    const auto *rec = reinterpret_cast<const BtRecord *>(bytes.data());
    bool ok = true;
    if (rec->object_kind != BT_OBJ_RECORD) {
      problem(loc, "object kind %u", rec->object_kind);
      return false;
    }
    if (rec->reserved != 0) problem(loc, "reserved byte is %u", rec->reserved);
    if (rec->data_offset != head) {
      problem(loc, "data offset %d, expected %d", rec->data_offset, head);
      ok = false;
    }
    if (rec->data_len < 0 || head + rec->data_len > len) {
      problem(loc, "data length %d does not fit in %d bytes", rec->data_len, len);
      return false;
    }
    long size = head + rec->data_len;
    int running = head + rec->data_len;
    info.primary.assign(static_cast<std::size_t>(n), 0);
    info.secondary.assign(static_cast<std::size_t>(n), 0);
    info.has_key.assign(static_cast<std::size_t>(n), 0);
    info.refs.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      int off = bt_record_key_offset(rec, i), klen = bt_record_key_len(rec, i);
      if (klen < 0) {
        problem(loc, "key %d has length %d", i, klen);
        ok = false;
        continue;
      }
      size += klen;
      if (klen == 0) continue;
      if (off != running || off + klen > len) {
        problem(loc, "key %d at %d (%d bytes) is not where the previous key ends (%d)", i, off, klen, running);
        ok = false;
        if (off < head || off + klen > len) continue;
      }
      running = off + klen;
      info.has_key[static_cast<std::size_t>(i)] = 1;
      info.primary[static_cast<std::size_t>(i)] = bt_primary_hash(file, i, bytes.data() + off, klen);
      info.secondary[static_cast<std::size_t>(i)] = bt_secondary_hash(file, i, bytes.data() + off, klen);
    }
    if (size != len) {
      problem(loc, "record size %ld differs from the chain length %d", size, len);
      ok = false;
    }
    return ok;
  }

  // A leaf (or list) reference from index to the record at position whose
  // key must hash to h (and to group hash s when in_group).
  void reference(const std::string &where, int index, uint32_t position, int32_t h, bool in_group, int32_t s) {
    auto it = records.find(position);
    if (it == records.end()) {
      std::vector<uint8_t> bytes;
      RecordInfo info;
      if (read_chain(where, position, true, bytes)) {
        if (!bytes.empty() && bytes[0] == BT_OBJ_LIST)
          problem(where, "position %u is a collision list where a record belongs", position);
        else
          info.valid = check_record(where, position, bytes, info);
      }
      it = records.emplace(position, std::move(info)).first;
    }
    RecordInfo &info = it->second;
    if (!info.valid) return;
    const auto i = static_cast<std::size_t>(index);
    char at[48];
    std::snprintf(at, sizeof at, "record at %u", position);
    std::string loc = where + ", " + at;
    if (++info.refs[i] == 2) problem(loc, "referred to more than once by index %d", index);
    if (!info.has_key[i]) {
      problem(loc, "has no key in index %d", index);
      return;
    }
    if (info.primary[i] != h) problem(loc, "key hashes to %d, not to the leaf hash %d", info.primary[i], h);
    if (in_group && info.secondary[i] != s)
      problem(loc, "key's secondary hash %d differs from its group's %d", info.secondary[i], s);
  }

  void check_list(const std::string &where, int index, uint32_t position, int32_t h,
                  const std::vector<uint8_t> &bytes) {
    char at[48];
    std::snprintf(at, sizeof at, "list at %u", position);
    std::string loc = where + ", " + at;
    const int len = static_cast<int>(bytes.size());
    const uint8_t *list = bytes.data();
    if (len < BT_LIST_HEADER_SIZE) {
      problem(loc, "%d bytes, too short for a collision list", len);
      return;
    }
    if (list[1] != 0) problem(loc, "reserved byte is %u", list[1]);
    int groups = bt_list_group_count(list);
    if (groups < 1 || BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups > len) {
      problem(loc, "%d groups do not fit in %d bytes", groups, len);
      return;
    }
    int expected = BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups;
    int total = 0;
    std::vector<uint32_t> members;
    for (int g = 0; g < groups; ++g) {
      int off = bt_list_group_offset(list, g), count = bt_list_group_size(list, g);
      int32_t s = bt_list_group_hash(list, g);
      if (count < 1 || off < BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups || off + 4 * count > len) {
        problem(loc, "group %d (offset %d, %d positions) does not fit", g, off, count);
        return;
      }
      if (off != expected) problem(loc, "group %d starts at %d, expected %d", g, off, expected);
      expected = off + 4 * count;
      total += count;
      for (int e = 0; e < g; ++e)
        if (bt_list_group_hash(list, e) == s) problem(loc, "groups %d and %d share hash %d", e, g, s);
      for (int j = 0; j < count; ++j) {
        uint32_t q = bt_list_position(list, g, j);
        for (uint32_t m : members)
          if (m == q) problem(loc, "group %d, position %d: record at %u listed twice", g, j, q);
        members.push_back(q);
        reference(loc, index, q, h, true, s);
      }
    }
    if (len != BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups + 4 * total)
      problem(loc, "length %d, expected %d", len, BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups + 4 * total);
    if (total < 2) problem(loc, "refers to %d record(s); a list holds at least two", total);
    // No two records of a list may have all the same keys.
    std::vector<std::vector<uint8_t>> bodies(members.size());
    for (std::size_t a = 0; a < members.size(); ++a) {
      auto it = records.find(members[a]);
      if (it == records.end() || !it->second.valid) continue;
      if (!read_chain(loc, members[a], false, bodies[a])) continue;
      for (std::size_t b = 0; b < a; ++b) {
        if (bodies[b].empty()) continue;
        if (bt_same_record(file, reinterpret_cast<const BtRecord *>(bodies[a].data()),
                           static_cast<int>(bodies[a].size()), reinterpret_cast<const BtRecord *>(bodies[b].data()),
                           static_cast<int>(bodies[b].size())))
          problem(loc, "records at %u and %u have all the same keys", members[b], members[a]);
      }
    }
  }

  void check_entry(const std::string &where, int index, int32_t h, uint32_t p) {
    auto it = records.find(p);
    if (it != records.end()) {  // a record already seen through another index
      reference(where, index, p, h, false, 0);
      return;
    }
    std::vector<uint8_t> bytes;
    if (!read_chain(where, p, true, bytes)) {
      records.emplace(p, RecordInfo{});
      return;
    }
    if (bytes[0] == BT_OBJ_LIST) {
      check_list(where, index, p, h, bytes);
      return;
    }
    RecordInfo info;
    info.valid = check_record(where, p, bytes, info);
    records.emplace(p, std::move(info));
    reference(where, index, p, h, false, 0);
  }

  struct Leaf {
    uint32_t position, link;
  };

  // Checks the node at position and its subtree; hashes must lie in [lo, hi).
  void check_node(int index, uint32_t position, int expected_level, int64_t lo, int64_t hi,
                  std::vector<Leaf> &leaves) {
    const bool root = expected_level == 0;
    char at[64];
    std::snprintf(at, sizeof at, "index %d, node at %u", index, position);
    const std::string where = at;
    if (!claim(where, position, root ? kRoot : kNode)) return;
    if (!read_page(where, position)) return;
    const std::vector<uint8_t> node = page;
    const int level = bt_node_level(node.data()), count = bt_node_count(node.data());
    if (level < 1 || (root && level > BT_TREE_MAX_LEVEL) || (!root && level != expected_level)) {
      problem(where, "level %d, expected %s%d", level, root ? "at most " : "", root ? BT_TREE_MAX_LEVEL : expected_level);
      return;
    }
    if (count < 0 || count > 2 * half) {
      problem(where, "count %d outside 0 .. %d", count, 2 * half);
      return;
    }
    if (!root && count < half) problem(where, "holds %d entries, fewer than %d", count, half);
    if (level > 1 && count == 0) {
      problem(where, "internal node without entries");
      return;
    }
    for (int k = 0; k < count; ++k) {
      int32_t h = bt_node_hash(node.data(), k);
      char e[96];
      std::snprintf(e, sizeof e, "%s, entry %d", at, k);
      if (k > 0 && h <= bt_node_hash(node.data(), k - 1))
        problem(e, "hash %d not above the previous entry's %d", h, bt_node_hash(node.data(), k - 1));
      if (h < lo || h >= hi)
        problem(e, "hash %d outside the range %lld .. %lld its parent gives", h, static_cast<long long>(lo),
                static_cast<long long>(hi) - 1);
    }
    if (level == 1) {
      leaves.push_back({position, bt_node_link(node.data())});
      for (int k = 0; k < count; ++k) {
        char e[96];
        std::snprintf(e, sizeof e, "%s, entry %d", at, k);
        check_entry(e, index, bt_node_hash(node.data(), k), bt_node_ptr(node.data(), k));
      }
      return;
    }
    check_node(index, bt_node_link(node.data()), level - 1, lo, bt_node_hash(node.data(), 0), leaves);
    for (int k = 0; k < count; ++k) {
      int64_t next = k + 1 < count ? bt_node_hash(node.data(), k + 1) : hi;
      check_node(index, bt_node_ptr(node.data(), k), level - 1, bt_node_hash(node.data(), k), next, leaves);
    }
  }

  void check_index(int index) {
    std::vector<Leaf> leaves;
    check_node(index, file->indexes[index].root, 0, INT32_MIN, static_cast<int64_t>(INT32_MAX) + 1, leaves);
    for (std::size_t l = 0; l < leaves.size(); ++l) {
      uint32_t want = l + 1 < leaves.size() ? leaves[l + 1].position : 0;
      if (leaves[l].link != want) {
        char at[64];
        std::snprintf(at, sizeof at, "index %d, node at %u", index, leaves[l].position);
        problem(at, "leaf links to %u, the next leaf is %u", leaves[l].link, want);
      }
    }
  }

  void check_free_list() {
    const int capacity = (static_cast<int>(ps) - BT_FREE_HEADER_SIZE) / 4;
    uint32_t at = file->header.free_list_head;
    int64_t previous = -1;
    for (int p = 0; at != 0; ++p) {
      char where[64];
      std::snprintf(where, sizeof where, "free list, page at %u", at);
      if (!claim(where, at, kFreeListPage)) return;
      if (!read_page(where, at)) return;
      const std::vector<uint8_t> list = page;
      uint32_t next = bt_get_u32(list.data());
      int count = bt_get_i16(list.data() + 4);
      if (bt_get_i16(list.data() + 6) != 0) problem(where, "reserved word is %d", bt_get_i16(list.data() + 6));
      if (count < 0 || count > capacity) {
        problem(where, "count %d outside 0 .. %d", count, capacity);
        return;
      }
      if (count == 0 && (p > 0 || next != 0)) problem(where, "empty, but not the only page of the list");
      for (int k = 0; k < count; ++k) {
        uint32_t q = bt_get_u32(list.data() + BT_FREE_HEADER_SIZE + 4 * k);
        char e[96];
        std::snprintf(e, sizeof e, "%s, entry %d", where, k);
        if (static_cast<int64_t>(q) <= previous)
          problem(e, "position %u not above the previous entry %lld", q, static_cast<long long>(previous));
        previous = q;
        claim(e, q, kFree);
      }
      at = next;
    }
  }

  void run() {
    const BtHeader &h = file->header;
    n = h.index_count;
    half = h.half_capacity;
    if (h.version != BT_VERSION) problem("header", "version %d", h.version);
    if (h.page_size < BT_PAGE_MIN || h.page_size > BT_PAGE_MAX || n < 1) {
      problem("header", "page size %d, index count %d: nothing more can be checked", h.page_size, n);
      return;
    }
    ps = static_cast<uint32_t>(h.page_size);
    if (half != (h.page_size - 8) / 16) {
      problem("header", "half capacity %d, expected %d", half, (h.page_size - 8) / 16);
      if (half < 1 || 2 * half > (h.page_size - 8) / 8) return;
    }
    header_area = bt_header_area(file);
    if (bt_file_length(file, &length) != BT_OK) {
      problem("file", "length cannot be had");
      return;
    }
    if (length % ps != 0) problem("file", "length %u is not a multiple of the page size %u", length, ps);
    if (length < header_area + (2u + static_cast<uint32_t>(n)) * ps) {
      problem("file", "length %u is below the fixed pages' end", length);
      return;
    }
    if (h.free_list_head != header_area) problem("header", "free-list head at %u, expected %u", h.free_list_head, header_area);
    if (h.user_area_pos != header_area + ps)
      problem("header", "user area at %u, expected %u", h.user_area_pos, header_area + ps);
    if (h.user_area_size < 0 || h.user_area_size > h.page_size)
      problem("header", "user area size %d outside 0 .. %d", h.user_area_size, h.page_size);
    for (int i = 0; i < n; ++i)
      if (file->indexes[i].root != header_area + (2u + static_cast<uint32_t>(i)) * ps) {
        char at[32];
        std::snprintf(at, sizeof at, "index %d", i);
        problem(at, "root at %u, expected %u", file->indexes[i].root, header_area + (2u + static_cast<uint32_t>(i)) * ps);
      }
    use.assign(length / ps, kUnused);
    for (uint32_t p = 0; p < header_area / ps; ++p) use[p] = kHeader;
    check_stored_header();
    if (claim("user area", h.user_area_pos, kUserArea) && read_page("user area", h.user_area_pos) &&
        h.user_area_size >= 0 && h.user_area_size <= h.page_size) {
      for (uint32_t b = static_cast<uint32_t>(h.user_area_size); b < ps; ++b)
        if (page[b] != 0) {
          problem("user area", "byte %u after the user area is not zero", b);
          break;
        }
    }
    for (int i = 0; i < n; ++i) check_index(i);
    for (auto &[position, info] : records) {
      if (!info.valid) continue;
      for (int i = 0; i < n; ++i)
        if (info.has_key[static_cast<std::size_t>(i)] && info.refs[static_cast<std::size_t>(i)] == 0) {
          char at[48];
          std::snprintf(at, sizeof at, "record at %u", position);
          problem(at, "has a key in index %d, but index %d does not refer to it", i, i);
        }
    }
    check_free_list();
    for (uint32_t p = 0; p < use.size();) {
      if (use[p] != kUnused) {
        ++p;
        continue;
      }
      uint32_t q = p;
      while (q < use.size() && use[q] == kUnused) ++q;
      char at[32];
      std::snprintf(at, sizeof at, "page at %u", p * ps);
      if (q - p == 1) problem(at, "not accounted for (neither in use nor free)");
      else problem(at, "and the %u pages after it are not accounted for (neither in use nor free)", q - p - 1);
      p = q;
    }
  }

  // The header on disk is written only at create: it must match the copy
  // the handle holds, and the rest of the header area must be zero.
  void check_stored_header() {
    std::vector<uint8_t> bytes(header_area);
    if (bt_read_at(file, 0, bytes.data(), header_area) != BT_OK) {
      problem("header", "cannot be read");
      return;
    }
    const BtHeader &h = file->header;
    const uint8_t *b = bytes.data();
    if (bt_get_i16(b) != h.version || bt_get_i16(b + 2) != h.page_size || bt_get_i16(b + 4) != h.half_capacity ||
        bt_get_i16(b + 6) != h.index_count || bt_get_i16(b + 8) != h.flags || bt_get_u32(b + 10) != h.user_value ||
        bt_get_u32(b + 14) != h.free_list_head || bt_get_u32(b + 18) != h.user_area_pos ||
        bt_get_i16(b + 22) != h.user_area_size)
      problem("header", "stored header differs from the open file's copy");
    for (int i = 0; i < n; ++i) {
      const uint8_t *d = b + BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * i;
      const BtIndexDesc &x = file->indexes[i];
      if (bt_get_u32(d) != x.root || bt_get_i16(d + 4) != x.primary_hash || bt_get_i16(d + 6) != x.secondary_hash ||
          bt_get_i16(d + 8) != x.compare_kind) {
        char at[32];
        std::snprintf(at, sizeof at, "index %d", i);
        problem(at, "stored descriptor differs from the open file's copy");
      }
    }
    for (uint32_t k = static_cast<uint32_t>(BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * n); k < header_area; ++k)
      if (b[k] != 0) {
        problem("header", "byte %u after the descriptors is not zero", k);
        break;
      }
  }
};

struct ReportSink {
  char *report;
  int size;
  int used;
};

void append_line(const char *problem, void *context) {
  auto *sink = static_cast<ReportSink *>(context);
  if (!sink->report || sink->size <= 0) return;
  int room = sink->size - sink->used;
  if (room <= 1) return;
  int wrote = std::snprintf(sink->report + sink->used, static_cast<std::size_t>(room), "%s\n", problem);
  sink->used += wrote < room ? wrote : room - 1;
}

}  // namespace

int bt_check_each(BTreeFile *file, BtCheckFn fn, void *context) {
  if (!file) return -1;
  Checker checker;
  checker.file = file;
  checker.fn = fn;
  checker.context = context;
  checker.run();
  return checker.problems;
}

int bt_check(BTreeFile *file, char *report, int report_size) {
  if (report && report_size > 0) report[0] = '\0';
  ReportSink sink{report, report_size, 0};
  return bt_check_each(file, append_line, &sink);
}
