// Structural checker: reads the whole file (through the caches, without
// changing them) and reports every broken invariant of the format with its
// location. The file is read once, in one piece when it can be, and every
// page is looked at in that image (cached pages as the engine holds them);
// its bookkeeping (one byte per page, flat tables of records) lives on the
// C++ heap, not in buffers from the caller's hooks, and grows with the file,
// not with each record. Locations are put into words only for a problem.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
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

// Where a problem lies: "index 0, node at 448, entry 3", "free list, page at
// 64, entry 1", "header", ..., then ", list at L" and ", record at R" when set.
struct Loc {
  const char *text = nullptr;  // a part of the file named by a word
  int index = -1;              // "index I" (with node: ", node at N")
  uint32_t node = 0;
  int entry = -1;              // ", entry E" after a node or a free-list page
  uint32_t free_page = 0;      // "free list, page at P"
  uint32_t page = 0;           // "page at P"
  uint32_t list = 0;           // ", list at L"
  uint32_t record = 0;         // ", record at R" ("record at R" alone)

  Loc with_record(uint32_t r) const {
    Loc l = *this;
    l.record = r;
    return l;
  }
  std::string words() const {
    std::string w;
    auto part = [&w](const char *first, const char *later, uint32_t v) {
      w += w.empty() ? first : later;
      w += std::to_string(v);
    };
    if (text) w = text;
    if (index >= 0) part("index ", ", index ", static_cast<uint32_t>(index));
    if (index >= 0 && node != 0) part("node at ", ", node at ", node);
    if (free_page != 0) part("free list, page at ", ", free list, page at ", free_page);
    if (page != 0) part("page at ", ", page at ", page);
    if (entry >= 0) part("entry ", ", entry ", static_cast<uint32_t>(entry));
    if (list != 0) part("list at ", ", list at ", list);
    if (record != 0) part("record at ", ", record at ", record);
    return w;
  }
};

constexpr int32_t kNoRecord = -1;

struct Checker {
  BTreeFile *file = nullptr;
  BtCheckFn fn = nullptr;
  BtCheckRecordFn record_fn = nullptr;
  void *context = nullptr;
  int problems = 0;
  uint32_t ps = 0, length = 0, header_area = 0;
  int n = 0, half = 0;
  std::vector<uint8_t> use;       // per page
  std::unique_ptr<uint8_t[]> image;  // the whole file (length bytes), cached pages laid over it
  std::vector<uint8_t> readable;  // per page, when the file had to be read page by page
  bool whole = false;             // image holds every page
  // Records by the page they start on: their ordinal in the flat tables.
  std::vector<int32_t> record_of_page;
  std::unordered_map<uint32_t, int32_t> record_off_grid;
  std::vector<uint32_t> rec_position;
  std::vector<uint8_t> rec_valid;
  std::vector<int32_t> rec_primary, rec_secondary;  // n per record
  std::vector<uint8_t> rec_has_key;
  std::vector<uint16_t> rec_refs;
  // Per record: a print of all its keys as their compare kinds see them
  // (records with all the same keys have equal prints), and whether reading
  // its chain, though it succeeded, reported problems.
  std::vector<uint32_t> rec_print;
  std::vector<uint8_t> rec_noisy;
  std::vector<uint8_t> chain_scratch, other_scratch;
  // A list being checked and what checking it needs (a list holds no
  // lists, so one of each serves every list; each keeps its room).
  struct Member {
    uint32_t position;
    int group, at;
  };
  std::vector<uint8_t> list_copy;
  std::vector<Member> list_members, list_sorted;
  std::vector<int32_t> list_valid;

  __attribute__((format(printf, 3, 4))) void problem(const Loc &where, const char *format, ...) {
    ++problems;
    if (!fn || problems > BT_CHECK_MAX_PROBLEMS) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string w = where.words();
    std::string line = w.empty() ? std::string(text) : w + ": " + text;
    fn(line.c_str(), context);
  }

  bool on_grid(uint32_t position) const {
    return position != 0 && position % ps == 0 && position >= header_area && position < length &&
           length - position >= ps;
  }

  // Claims the page at position for a use; false (and a problem) when it
  // is off the grid or already claimed.
  bool claim(const Loc &where, uint32_t position, uint8_t what) {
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

  // The file as the engine sees it: read once, then every cached copy over it.
  void load_image() {
    // Every byte is read or laid over below (an unreadable page is never
    // looked at), so the image need not be cleared first.
    image = std::make_unique_for_overwrite<uint8_t[]>(length);
    whole = length == 0 || bt_read_at(file, 0, image.get(), length) == BT_OK;
    if (!whole) {
      readable.assign(length / ps, 0);
      for (uint32_t p = 0; p < length / ps; ++p)
        readable[p] = bt_read_at(file, p * ps, image.get() + static_cast<std::size_t>(p) * ps, ps) == BT_OK;
    }
    auto overlay = [&](const BtCacheSlot &slot) {
      if (slot.position == 0 || !slot.buffer || slot.position % ps != 0 || slot.position >= length ||
          length - slot.position < ps)
        return;
      std::memcpy(image.get() + slot.position, slot.buffer, ps);
      if (!whole) readable[slot.position / ps] = 1;
    };
    for (const BtCacheSlot &slot : file->free_list_cache) overlay(slot);
    for (const BtCacheSlot &slot : file->node_cache) overlay(slot);
  }

  // One page as the engine sees it, or null (and a problem) when unreadable.
  const uint8_t *page_at(const Loc &where, uint32_t position) {
    if (!whole && !readable[position / ps]) {
      problem(where, "page at %u cannot be read", position);
      return nullptr;
    }
    return image.get() + position;
  }

  // The chain at position, its pages claimed when claim_pages is set: its
  // bytes in *data (in the image for a one-page chain, else in scratch).
  bool read_chain(const Loc &where, uint32_t position, bool claim_pages, std::vector<uint8_t> &scratch,
                  const uint8_t **data, int *data_len) {
    const int payload = static_cast<int>(ps) - BT_CHAIN_TRAILER_SIZE;
    if (claim_pages ? !claim(where, position, kChain) : !on_grid(position)) {
      if (!claim_pages) problem(where, "position %u is not a page of the file", position);
      return false;
    }
    const uint8_t *page = page_at(where, position);
    if (!page) return false;
    int len = bt_get_i16(page + payload + 4);
    if (len < 1) {
      problem(where, "chain at %u has length %d", position, len);
      return false;
    }
    uint32_t next = bt_get_u32(page + payload);
    if (len <= payload) {
      if (next != 0) problem(where, "chain at %u: its last page at %u links on to %u", position, position, next);
      *data = page;
      *data_len = len;
      return true;
    }
    scratch.assign(static_cast<std::size_t>(len), 0);
    int done = 0;
    uint32_t at = position;
    for (int i = 0;; ++i) {
      int take = std::min(payload, len - done);
      std::memcpy(scratch.data() + done, page, static_cast<std::size_t>(take));
      done += take;
      next = bt_get_u32(page + payload);
      if (i > 0 && bt_get_i16(page + payload + 4) != 0)
        problem(where, "chain at %u: page at %u carries a length", position, at);
      if (done == len) {
        if (next != 0) problem(where, "chain at %u: its last page at %u links on to %u", position, at, next);
        *data = scratch.data();
        *data_len = len;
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
      page = page_at(where, at);
      if (!page) return false;
    }
  }

  // The ordinal of the record at position, a new (invalid) entry when it
  // was not seen before (*fresh then set).
  int32_t record_slot(uint32_t position, bool *fresh) {
    int32_t *slot;
    if (on_grid(position)) {
      slot = &record_of_page[position / ps];
    } else {
      auto it = record_off_grid.emplace(position, kNoRecord).first;
      slot = &it->second;
    }
    *fresh = *slot == kNoRecord;
    if (*fresh) {
      *slot = static_cast<int32_t>(rec_position.size());
      rec_position.push_back(position);
      rec_valid.push_back(0);
      for (int i = 0; i < n; ++i) {
        rec_primary.push_back(0);
        rec_secondary.push_back(0);
        rec_has_key.push_back(0);
        rec_refs.push_back(0);
      }
      rec_print.push_back(0);
      rec_noisy.push_back(0);
    }
    return *slot;
  }

  // read_chain without a word or a count of what it finds: for chains read
  // successfully before, whose problems were reported then.
  bool read_chain_again(uint32_t position, std::vector<uint8_t> &scratch, const uint8_t **data, int *data_len) {
    const int counted = problems;
    const BtCheckFn saved = fn;
    fn = nullptr;
    const bool ok = read_chain(Loc{}, position, false, scratch, data, data_len);
    fn = saved;
    problems = counted;
    return ok;
  }
  std::size_t at(int32_t r, int i) const { return static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(i); }

  // Checks a stored record's framing; fills the tables of record r.
  bool check_record(const Loc &where, uint32_t position, const uint8_t *bytes, int len, int32_t r) {
    const int head = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * n;
    const Loc loc = where.with_record(position);
    if (len < head) {
      problem(loc, "%d bytes, shorter than a record header (%d)", len, head);
      return false;
    }
    const auto *rec = reinterpret_cast<const BtRecord *>(bytes);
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
    uint32_t print = 2166136261u;
    for (int i = 0; i < n; ++i) {
      int off = bt_record_key_offset(rec, i), klen = bt_record_key_len(rec, i);
      if (klen < 0) {
        problem(loc, "key %d has length %d", i, klen);
        ok = false;
        continue;
      }
      size += klen;
      if (klen == 0) {
        print = (print ^ bt_key_print(file->indexes[i].compare_kind, bytes, 0)) * 16777619u;
        continue;
      }
      if (off != running || off + klen > len) {
        problem(loc, "key %d at %d (%d bytes) is not where the previous key ends (%d)", i, off, klen, running);
        ok = false;
        if (off < head || off + klen > len) continue;
      }
      running = off + klen;
      print = (print ^ bt_key_print(file->indexes[i].compare_kind, bytes + off, klen)) * 16777619u;
      rec_has_key[at(r, i)] = 1;
      rec_primary[at(r, i)] = bt_primary_hash(file, i, bytes + off, klen);
      rec_secondary[at(r, i)] = bt_secondary_hash(file, i, bytes + off, klen);
    }
    if (size != len) {
      problem(loc, "record size %ld differs from the chain length %d", size, len);
      ok = false;
    }
    rec_print[static_cast<std::size_t>(r)] = print;
    return ok;
  }

  // A leaf (or list) reference from index to the record at position whose
  // key must hash to h (and to group hash s when in_group).
  void reference(const Loc &where, int index, uint32_t position, int32_t h, bool in_group, int32_t s) {
    bool fresh = false;
    const int32_t r = record_slot(position, &fresh);
    if (fresh) {
      const uint8_t *bytes = nullptr;
      int len = 0;
      const int before = problems;
      if (read_chain(where, position, true, chain_scratch, &bytes, &len)) {
        rec_noisy[static_cast<std::size_t>(r)] = problems != before;
        if (bytes[0] == BT_OBJ_LIST)
          problem(where, "position %u is a collision list where a record belongs", position);
        else
          rec_valid[static_cast<std::size_t>(r)] = check_record(where, position, bytes, len, r) ? 1 : 0;
        if (rec_valid[static_cast<std::size_t>(r)]) visit_record(position, bytes, len);
      }
    }
    if (!rec_valid[static_cast<std::size_t>(r)]) return;
    const Loc loc = where.with_record(position);
    if (++rec_refs[at(r, index)] == 2) problem(loc, "referred to more than once by index %d", index);
    if (!rec_has_key[at(r, index)]) {
      problem(loc, "has no key in index %d", index);
      return;
    }
    if (rec_primary[at(r, index)] != h)
      problem(loc, "key hashes to %d, not to the leaf hash %d", rec_primary[at(r, index)], h);
    if (in_group && rec_secondary[at(r, index)] != s)
      problem(loc, "key's secondary hash %d differs from its group's %d", rec_secondary[at(r, index)], s);
  }

  void check_list(const Loc &where, int index, uint32_t position, int32_t h, const std::vector<uint8_t> &bytes) {
    Loc loc = where;
    loc.list = position;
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
    std::vector<Member> &members = list_members;
    members.clear();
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
        members.push_back({q, g, j});
        reference(loc, index, q, h, true, s);
      }
    }
    // A position listed twice: each later listing is reported (sorted, so a
    // long list costs no more than its sorting).
    std::vector<Member> &sorted = list_sorted;
    sorted.assign(members.begin(), members.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Member &x, const Member &y) { return x.position < y.position; });
    for (std::size_t k = 1; k < sorted.size(); ++k)
      if (sorted[k].position == sorted[k - 1].position)
        problem(loc, "group %d, position %d: record at %u listed twice", sorted[k].group, sorted[k].at,
                sorted[k].position);
    if (len != BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups + 4 * total)
      problem(loc, "length %d, expected %d", len, BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * groups + 4 * total);
    if (total < 2) problem(loc, "refers to %d record(s); a list holds at least two", total);
    // No two records of a list may have all the same keys. Equal keys have
    // equal secondary hashes, so only records of one group are compared,
    // and only those whose key prints are equal are read for it. (The
    // chain of a record whose earlier read reported problems is read and
    // reported again here, as every member's once was.)
    std::vector<int32_t> &valid = list_valid;  // per member of the group: its record, or -1
    for (std::size_t first = 0; first < members.size();) {
      std::size_t end = first;
      while (end < members.size() && members[end].group == members[first].group) ++end;
      valid.assign(end - first, -1);
      for (std::size_t a = first; a < end; ++a) {
        bool fresh = false;
        const int32_t r = record_slot(members[a].position, &fresh);
        if (fresh || !rec_valid[static_cast<std::size_t>(r)]) continue;
        const uint8_t *data = nullptr;
        int data_len = 0;
        if (rec_noisy[static_cast<std::size_t>(r)] &&
            !read_chain(loc, members[a].position, false, chain_scratch, &data, &data_len))
          continue;
        valid[a - first] = r;
        bool read = false;
        for (std::size_t b = first; b < a; ++b) {
          const int32_t rb = valid[b - first];
          if (rb < 0 || rec_print[static_cast<std::size_t>(rb)] != rec_print[static_cast<std::size_t>(r)]) continue;
          if (!read && !read_chain_again(members[a].position, chain_scratch, &data, &data_len)) break;
          read = true;
          const uint8_t *other = nullptr;
          int other_len = 0;
          if (!read_chain_again(members[b].position, other_scratch, &other, &other_len)) continue;
          if (bt_same_record(file, reinterpret_cast<const BtRecord *>(data), data_len,
                             reinterpret_cast<const BtRecord *>(other), other_len))
            problem(loc, "records at %u and %u have all the same keys", members[b].position, members[a].position);
        }
      }
      first = end;
    }
  }

  void check_entry(const Loc &where, int index, int32_t h, uint32_t p) {
    bool seen = false;
    if (on_grid(p)) {
      seen = record_of_page[p / ps] != kNoRecord;
    } else {
      seen = record_off_grid.count(p) != 0;
    }
    if (seen) {  // a record already seen through another index
      reference(where, index, p, h, false, 0);
      return;
    }
    const uint8_t *bytes = nullptr;
    int len = 0;
    const int before = problems;
    if (!read_chain(where, p, true, chain_scratch, &bytes, &len)) {
      bool fresh = false;
      record_slot(p, &fresh);
      return;
    }
    if (bytes[0] == BT_OBJ_LIST) {
      list_copy.assign(bytes, bytes + len);
      check_list(where, index, p, h, list_copy);
      return;
    }
    const bool noisy = problems != before;
    bool fresh = false;
    const int32_t r = record_slot(p, &fresh);
    rec_noisy[static_cast<std::size_t>(r)] = noisy;
    rec_valid[static_cast<std::size_t>(r)] = check_record(where, p, bytes, len, r) ? 1 : 0;
    if (rec_valid[static_cast<std::size_t>(r)]) visit_record(p, bytes, len);
    reference(where, index, p, h, false, 0);
  }

  void visit_record(uint32_t position, const uint8_t *bytes, int len) {
    if (!record_fn) return;
    const int found = record_fn(reinterpret_cast<const BtRecord *>(bytes), len, position, context);
    if (found > 0) problems += found;
  }

  struct Leaf {
    uint32_t position, link;
  };

  // Checks the node at position and its subtree; hashes must lie in [lo, hi).
  void check_node(int index, uint32_t position, int expected_level, int64_t lo, int64_t hi,
                  std::vector<Leaf> &leaves) {
    const bool root = expected_level == 0;
    Loc where;
    where.index = index;
    where.node = position;
    if (!claim(where, position, root ? kRoot : kNode)) return;
    const uint8_t *node = page_at(where, position);
    if (!node) return;
    const int level = bt_node_level(node), count = bt_node_count(node);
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
    Loc e = where;
    for (int k = 0; k < count; ++k) {
      int32_t h = bt_node_hash(node, k);
      e.entry = k;
      if (k > 0 && h <= bt_node_hash(node, k - 1))
        problem(e, "hash %d not above the previous entry's %d", h, bt_node_hash(node, k - 1));
      if (h < lo || h >= hi)
        problem(e, "hash %d outside the range %lld .. %lld its parent gives", h, static_cast<long long>(lo),
                static_cast<long long>(hi) - 1);
    }
    if (level == 1) {
      leaves.push_back({position, bt_node_link(node)});
      for (int k = 0; k < count; ++k) {
        e.entry = k;
        check_entry(e, index, bt_node_hash(node, k), bt_node_ptr(node, k));
      }
      return;
    }
    check_node(index, bt_node_link(node), level - 1, lo, bt_node_hash(node, 0), leaves);
    for (int k = 0; k < count; ++k) {
      int64_t next = k + 1 < count ? bt_node_hash(node, k + 1) : hi;
      check_node(index, bt_node_ptr(node, k), level - 1, bt_node_hash(node, k), next, leaves);
    }
  }

  void check_index(int index, std::vector<Leaf> &leaves) {
    leaves.clear();
    check_node(index, file->indexes[index].root, 0, INT32_MIN, static_cast<int64_t>(INT32_MAX) + 1, leaves);
    for (std::size_t l = 0; l < leaves.size(); ++l) {
      uint32_t want = l + 1 < leaves.size() ? leaves[l + 1].position : 0;
      if (leaves[l].link != want) {
        Loc where;
        where.index = index;
        where.node = leaves[l].position;
        problem(where, "leaf links to %u, the next leaf is %u", leaves[l].link, want);
      }
    }
  }

  void check_free_list() {
    const int capacity = (static_cast<int>(ps) - BT_FREE_HEADER_SIZE) / 4;
    uint32_t at = file->header.free_list_head;
    int64_t previous = -1;
    for (int p = 0; at != 0; ++p) {
      Loc where;
      where.free_page = at;
      if (!claim(where, at, kFreeListPage)) return;
      const uint8_t *list = page_at(where, at);
      if (!list) return;
      uint32_t next = bt_get_u32(list);
      int count = bt_get_i16(list + 4);
      if (bt_get_i16(list + 6) != 0) problem(where, "reserved word is %d", bt_get_i16(list + 6));
      if (count < 0 || count > capacity) {
        problem(where, "count %d outside 0 .. %d", count, capacity);
        return;
      }
      if (count == 0 && (p > 0 || next != 0)) problem(where, "empty, but not the only page of the list");
      Loc e = where;
      for (int k = 0; k < count; ++k) {
        uint32_t q = bt_get_u32(list + BT_FREE_HEADER_SIZE + 4 * k);
        e.entry = k;
        if (static_cast<int64_t>(q) <= previous)
          problem(e, "position %u not above the previous entry %lld", q, static_cast<long long>(previous));
        previous = q;
        claim(e, q, kFree);
      }
      at = next;
    }
  }

  static Loc named(const char *text) {
    Loc l;
    l.text = text;
    return l;
  }

  void run() {
    const BtHeader &h = file->header;
    n = h.index_count;
    half = h.half_capacity;
    const Loc header = named("header"), file_loc = named("file"), user_area = named("user area");
    if (h.version != BT_VERSION) problem(header, "version %d", h.version);
    if (h.page_size < BT_PAGE_MIN || h.page_size > BT_PAGE_MAX || n < 1) {
      problem(header, "page size %d, index count %d: nothing more can be checked", h.page_size, n);
      return;
    }
    ps = static_cast<uint32_t>(h.page_size);
    if (half != (h.page_size - 8) / 16) {
      problem(header, "half capacity %d, expected %d", half, (h.page_size - 8) / 16);
      if (half < 1 || 2 * half > (h.page_size - 8) / 8) return;
    }
    header_area = bt_header_area(file);
    if (bt_file_length(file, &length) != BT_OK) {
      problem(file_loc, "length cannot be had");
      return;
    }
    if (length % ps != 0) problem(file_loc, "length %u is not a multiple of the page size %u", length, ps);
    if (length < header_area + (2u + static_cast<uint32_t>(n)) * ps) {
      problem(file_loc, "length %u is below the fixed pages' end", length);
      return;
    }
    if (h.free_list_head != header_area) problem(header, "free-list head at %u, expected %u", h.free_list_head, header_area);
    if (h.user_area_pos != header_area + ps)
      problem(header, "user area at %u, expected %u", h.user_area_pos, header_area + ps);
    if (h.user_area_size < 0 || h.user_area_size > h.page_size)
      problem(header, "user area size %d outside 0 .. %d", h.user_area_size, h.page_size);
    for (int i = 0; i < n; ++i)
      if (file->indexes[i].root != header_area + (2u + static_cast<uint32_t>(i)) * ps) {
        Loc at;
        at.index = i;
        problem(at, "root at %u, expected %u", file->indexes[i].root, header_area + (2u + static_cast<uint32_t>(i)) * ps);
      }
    load_image();
    use.assign(length / ps, kUnused);
    record_of_page.assign(length / ps, kNoRecord);
    // Every record starts on a page of its own: the tables never outgrow
    // the page count (records off the grid are damage, and few).
    const std::size_t pages = length / ps;
    rec_position.reserve(pages);
    rec_valid.reserve(pages);
    rec_primary.reserve(pages * static_cast<std::size_t>(n));
    rec_secondary.reserve(pages * static_cast<std::size_t>(n));
    rec_has_key.reserve(pages * static_cast<std::size_t>(n));
    rec_refs.reserve(pages * static_cast<std::size_t>(n));
    rec_print.reserve(pages);
    rec_noisy.reserve(pages);
    for (uint32_t p = 0; p < header_area / ps; ++p) use[p] = kHeader;
    check_stored_header();
    if (claim(user_area, h.user_area_pos, kUserArea) && h.user_area_size >= 0 && h.user_area_size <= h.page_size) {
      if (const uint8_t *page = page_at(user_area, h.user_area_pos)) {
        for (uint32_t b = static_cast<uint32_t>(h.user_area_size); b < ps; ++b)
          if (page[b] != 0) {
            problem(user_area, "byte %u after the user area is not zero", b);
            break;
          }
      }
    }
    std::vector<Leaf> leaves;
    for (int i = 0; i < n; ++i) check_index(i, leaves);
    for (std::size_t r = 0; r < rec_position.size(); ++r) {
      if (!rec_valid[r]) continue;
      for (int i = 0; i < n; ++i)
        if (rec_has_key[at(static_cast<int32_t>(r), i)] && rec_refs[at(static_cast<int32_t>(r), i)] == 0) {
          Loc where;
          where.record = rec_position[r];
          problem(where, "has a key in index %d, but index %d does not refer to it", i, i);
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
      Loc where;
      where.page = p * ps;
      if (p == 0) where = named("page at 0");
      if (q - p == 1) problem(where, "not accounted for (neither in use nor free)");
      else problem(where, "and the %u pages after it are not accounted for (neither in use nor free)", q - p - 1);
      p = q;
    }
  }

  // The header on disk is written only at create: it must match the copy
  // the handle holds, and the rest of the header area must be zero.
  void check_stored_header() {
    const Loc header = named("header");
    if (!whole) {
      for (uint32_t p = 0; p < header_area / ps; ++p)
        if (!readable[p]) {
          problem(header, "cannot be read");
          return;
        }
    }
    const BtHeader &h = file->header;
    const uint8_t *b = image.get();
    if (bt_get_i16(b) != h.version || bt_get_i16(b + 2) != h.page_size || bt_get_i16(b + 4) != h.half_capacity ||
        bt_get_i16(b + 6) != h.index_count || bt_get_i16(b + 8) != h.flags || bt_get_u32(b + 10) != h.user_value ||
        bt_get_u32(b + 14) != h.free_list_head || bt_get_u32(b + 18) != h.user_area_pos ||
        bt_get_i16(b + 22) != h.user_area_size)
      problem(header, "stored header differs from the open file's copy");
    for (int i = 0; i < n; ++i) {
      const uint8_t *d = b + BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * i;
      const BtIndexDesc &x = file->indexes[i];
      if (bt_get_u32(d) != x.root || bt_get_i16(d + 4) != x.primary_hash || bt_get_i16(d + 6) != x.secondary_hash ||
          bt_get_i16(d + 8) != x.compare_kind) {
        Loc at;
        at.index = i;
        problem(at, "stored descriptor differs from the open file's copy");
      }
    }
    for (uint32_t k = static_cast<uint32_t>(BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * n); k < header_area; ++k)
      if (b[k] != 0) {
        problem(header, "byte %u after the descriptors is not zero", k);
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

int bt_check_records(BTreeFile *file, BtCheckFn fn, BtCheckRecordFn record_fn, void *context) {
  if (!file) return -1;
  Checker checker;
  checker.file = file;
  checker.fn = fn;
  checker.record_fn = record_fn;
  checker.context = context;
  checker.run();
  return checker.problems;
}

int bt_check_each(BTreeFile *file, BtCheckFn fn, void *context) {
  return bt_check_records(file, fn, nullptr, context);
}

int bt_check(BTreeFile *file, char *report, int report_size) {
  if (report && report_size > 0) report[0] = '\0';
  ReportSink sink{report, report_size, 0};
  return bt_check_each(file, append_line, &sink);
}
