// dirmend-cat salvage: a new catalog from every record still readable in a
// damaged one. The damaged file's bytes are read once and looked at as they
// are: nothing in them is trusted before it has been checked.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "cattool/internal.h"
#include "dos/dos.h"
#include "xdir/xdir.h"

namespace {

// Recovers records from a damaged catalog and, unless --dry-run is given, builds a new catalog
// from them. scan_with views the bytes as Pages, and Scan gathers the free list, follows both
// indexes and then sweeps the remaining pages; read_chain and catalog_record must both accept a
// candidate before it is kept. The sweep has to come last, since it skips pages the earlier steps
// claimed and yields to names they recovered. ct_salvage then fills the new catalog aside, saves a
// copy of the damaged bytes, and only after that puts the new one in place.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Bytes FF FF give -1, which is why the callers test lengths and counts for negative values.
int16_t geti16(const uint8_t *p) { return static_cast<int16_t>(get16(p)); }
// The casts come before the shifts because a top byte of 0x80 or more, shifted by 24 as an int,
// would run into the sign bit.
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr int kHeadSize = BT_RECORD_HEADER_SIZE + BT_KEY_SLOT_SIZE * CAT_INDEX_COUNT;  // 14
// The first name starts right after the fixed data: 14 + 70 = 84. This is also the least size at
// which the fixed fields can be read.
constexpr int kKey0At = kHeadSize + CAT_DATA_SIZE;                                      // 84

// The file as pages of the catalog's page size (the header's when it is
// plausible, else the size every catalog is made with).
struct Pages {
  // Held by reference, so the vector must outlive this object.
  const std::vector<uint8_t> &b;
  uint32_t ps = CAT_PAGE_SIZE;
  uint32_t head_area = 0;
  uint32_t free_head = 0, user_area = 0, roots[CAT_INDEX_COUNT] = {};

  Pages(const std::vector<uint8_t> &bytes, uint32_t page_size) : b(bytes), ps(page_size) {
    const uint32_t need = BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * CAT_INDEX_COUNT;
    // Rounds the header and index descriptors up to whole pages; with 512-byte pages, a need of
    // 100 bytes gives 512. It must be set before pick runs, because page_ok compares against it.
    head_area = (need + ps - 1) / ps * ps;
    // Where the fixed pages are by the header, when it names pages of the
    // file, else where every catalog has them.
    auto pick = [&](size_t at, uint32_t usual) {
      // A field cut off by the end of the file, or one that names no page, falls back to the usual
      // position. That position may itself lie past the end of a short file, so users of these
      // fields call page_ok again.
      if (b.size() >= at + 4) {
        const uint32_t v = get32(b.data() + at);
        if (page_ok(v)) return v;
      }
      return usual;
    };
    // The usual order after the header is free list, user area, then one root per index. With
    // 512-byte pages and head_area 512 these are 512, 1024, 1536 and 2048.
    free_head = pick(14, head_area);
    user_area = pick(18, head_area + ps);
    for (int i = 0; i < CAT_INDEX_COUNT; ++i)
      roots[i] = pick(static_cast<size_t>(BT_HEADER_SIZE + BT_INDEX_DESC_SIZE * i), head_area + (2u + i) * ps);
  }
  bool page_ok(uint32_t p) const {
    // The sum is made in 64 bits because 0xFFFFFE00 + 512 would wrap to 0 in 32 bits and pass as
    // inside the file.
    return p != 0 && p % ps == 0 && p >= head_area && static_cast<uint64_t>(p) + ps <= b.size();
  }
  // Does no check of its own; p must have passed page_ok.
  const uint8_t *at(uint32_t p) const { return b.data() + p; }
  uint32_t payload() const { return ps - BT_CHAIN_TRAILER_SIZE; }
};

// The object whose chain starts at p, with every link and length checked.
bool read_chain(const Pages &pg, uint32_t p, std::vector<uint8_t> *out, std::vector<uint32_t> *pages,
                std::string *why) {
  char text[120];
  if (!pg.page_ok(p)) {
    std::snprintf(text, sizeof text, "position %u is not a page of the file", p);
    *why = text;
    return false;
  }
  const uint32_t pay = pg.payload();
  // The trailer after the payload holds the next page's position in four bytes, then the length of
  // the whole object, which only the first page carries. A continuation page has 0 there, so a
  // chain cannot be read starting from its middle.
  const int len = geti16(pg.at(p) + pay + 4);
  // Rounds up to whole pages: with a payload of 506, a length of 506 takes one page and 507 takes
  // two.
  const uint64_t count = len > 0 ? (static_cast<uint64_t>(len) + pay - 1) / pay : 0;
  // A length needing more pages than the file has is refused before anything is copied.
  if (len < 1 || count * pg.ps > pg.b.size()) {
    std::snprintf(text, sizeof text, "chain at %u has length %d", p, len);
    *why = text;
    return false;
  }
  // From here a failure can leave part of the object in out and pages, so callers must go by the
  // return value.
  out->clear();
  pages->clear();
  uint32_t at = p;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *page = pg.at(at);
    // A length on a later page means the link has run into the start of another object.
    if (i > 0 && geti16(page + pay + 4) != 0) {
      std::snprintf(text, sizeof text, "chain at %u: page at %u carries a length", p, at);
      *why = text;
      return false;
    }
    pages->push_back(at);
    // The last page gives only what is left: for length 507 and payload 506 the takes are 506 and
    // 1.
    const size_t take = std::min<size_t>(pay, static_cast<size_t>(len) - out->size());
    out->insert(out->end(), page, page + take);
    const uint32_t next = get32(page + pay);
    // The length and the links must agree on where the chain ends, so the last page has to link to
    // 0.
    if (i + 1 == count) {
      if (next != 0) {
        std::snprintf(text, sizeof text, "chain at %u: its last page at %u links on to %u", p, at, next);
        *why = text;
        return false;
      }
      break;
    }
    // A link of 0 fails page_ok, so a chain that ends too early is refused here, as is one that
    // loops back. The search is linear, but a 16-bit length keeps the list of pages short.
    if (!pg.page_ok(next) || std::find(pages->begin(), pages->end(), next) != pages->end()) {
      std::snprintf(text, sizeof text, "chain at %u: page at %u links to %u, not a page of the chain", p, at, next);
      *why = text;
      return false;
    }
    at = next;
  }
  return true;
}

// A key that is a name with its NUL (and no NUL before it) of at most size bytes.
bool name_key(const uint8_t *k, int len, int size) {
  // len counts the NUL, so the shortest key is one character and its NUL. The caller must have
  // shown that len bytes from k lie inside the record.
  return len >= 2 && len <= size && k[len - 1] == 0 && std::memchr(k, 0, static_cast<size_t>(len - 1)) == nullptr;
}

// A stored catalog record as the catalog store writes one.
bool catalog_record(const std::vector<uint8_t> &r, std::string *why) {
  const int n = static_cast<int>(r.size());
  // The size test comes first, so the fixed fields read here and below lie inside the record.
  if (n < kKey0At || r[0] != BT_OBJ_RECORD || geti16(r.data() + 2) != kHeadSize ||
      geti16(r.data() + 4) != CAT_DATA_SIZE) {
    *why = "not framed as a catalog record";
    return false;
  }
  // One slot per index, each an offset and a length: the DOS name's at 6, the long name's at 10.
  const int o0 = geti16(r.data() + 6), l0 = geti16(r.data() + 8), o1 = geti16(r.data() + 10),
            l1 = geti16(r.data() + 12);
  // The two names must fill the rest of the record without a gap. With names of 6 and 9 bytes,
  // NULs included, the offsets are 84 and 90 and the record is 99 bytes long. These sums are
  // tested before name_key, since they prove that its reads stay inside the record.
  if (o0 != kKey0At || l0 < 2 || o1 != o0 + l0 || l1 < 2 || o1 + l1 != n ||
      !name_key(r.data() + o0, l0, CAT_SNAME_SIZE) || !name_key(r.data() + o1, l1, CAT_LNAME_SIZE)) {
    *why = "its names are not where a catalog record has them";
    return false;
  }
  const uint8_t kind = r[kHeadSize + CAT_DATA_KIND];
  if (kind != CAT_KIND_FOLDER && kind != CAT_KIND_FILE && kind != (CAT_KIND_FILE | CAT_KIND_RSRC_FILE)) {
    *why = "kind " + std::to_string(kind);
    return false;
  }
  // Only this kind carries a resource-fork file name; it must be non-empty and end inside its
  // field.
  if (kind == (CAT_KIND_FILE | CAT_KIND_RSRC_FILE)) {
    const uint8_t *rsrc = r.data() + kHeadSize + CAT_DATA_RSRC_SNAME;
    const void *nul = std::memchr(rsrc, 0, CAT_SNAME_SIZE);
    if (nul == nullptr || nul == rsrc) {
      *why = "its resource-fork file name has no end";
      return false;
    }
  }
  return true;
}

// Reads up to the NUL, so it may be called only on a record catalog_record has accepted.
std::string sname_of(const std::vector<uint8_t> &r) {
  return std::string(reinterpret_cast<const char *>(r.data() + kKey0At));
}

// The state of one scan, shared by its steps. seen and names apply to every candidate, while used
// and free only hold back chains that no index led to.
struct Scan {
  const Pages &pg;
  CtSalvage &out;
  std::set<uint32_t> used;     // pages of the tree, the free list, the recovered chains
  std::set<uint32_t> free;     // pages the free list holds
  std::set<uint32_t> seen;     // record positions already looked at
  std::set<std::string> names; // DOS names recovered

  // Tries the chain at p as a record and keeps it if it passes. A failure is reported only when an
  // index pointed here; a leftover page that holds no record is no sign of a loss.
  void take(uint32_t p, bool reached, const std::string &how) {
    // Both indexes normally lead to the same record, so the second visit ends here instead of
    // being reported as a duplicate name.
    if (!seen.insert(p).second) return;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> pages;
    std::string why;
    char where[64];
    std::snprintf(where, sizeof where, "record at %u", p);
    if (!read_chain(pg, p, &bytes, &pages, &why) || !catalog_record(bytes, &why)) {
      if (reached) out.lost.push_back(std::string(where) + " (" + how + "): " + why);
      return;
    }
    // An unreached chain is dropped if even one of its pages is claimed or free. A reached one is
    // kept in spite of such an overlap.
    for (uint32_t q : pages)
      if (!reached && (used.count(q) || free.count(q))) return;  // part of something else
    const std::string name = sname_of(bytes);
    // The first record with a name wins. As the indexes are followed before the sweep, a reached
    // record beats a stray copy.
    if (!names.insert(name).second) {
      out.lost.push_back(std::string(where) + " (" + ct_text(name) + "): the same DOS name as a record kept");
      return;
    }
    used.insert(pages.begin(), pages.end());
    out.records.push_back({p, reached, std::move(bytes)});
  }

  // Every record an index leads to, node by node (each node once, at most
  // the deepest a tree can be).
  void index(int i) {
    // Bounds the entries so that their links stay in the page. For 512 bytes: 504 / 16 = 31,
    // doubled 62; the last link starts at 12 + 8 * 61 = 500 and ends at 504.
    const int cap = 2 * ((static_cast<int>(pg.ps) - 8) / 16);
    std::vector<std::pair<uint32_t, int>> todo{{pg.roots[i], 0}};
    std::set<uint32_t> nodes;
    while (!todo.empty()) {
      const auto [p, depth] = todo.back();
      todo.pop_back();
      // The set of visited nodes makes the walk end even when damaged links form a loop.
      if (!pg.page_ok(p) || depth > 32 || !nodes.insert(p).second) continue;
      const uint8_t *node = pg.at(p);
      const int level = geti16(node), count = geti16(node + 2);
      // A node with an impossible level or count is passed over without a report; records below it
      // can still turn up through the other index or the sweep.
      if (level < 1 || count < 0 || count > cap) continue;
      used.insert(p);
      // An inner node has one child more than it has entries: with a count of 2 the links are at
      // 4, 12 and 20.
      if (level > 1) {
        todo.push_back({get32(node + 4), depth + 1});
        for (int k = 0; k < count; ++k) todo.push_back({get32(node + 12 + 8 * k), depth + 1});
        continue;
      }
      for (int k = 0; k < count; ++k) {
        const uint32_t q = get32(node + 12 + 8 * k);
        char how[64];
        std::snprintf(how, sizeof how, "index %d, node at %u, entry %d", i, p, k);
        list_or_record(q, how);
      }
    }
  }

  // A leaf entry may lead to a record or to a list of records sharing a key, and the object's
  // first byte tells which. A chain that cannot be read goes to take as well, which reports it as
  // lost.
  void list_or_record(uint32_t q, const std::string &how) {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> pages;
    std::string why;
    if (read_chain(pg, q, &bytes, &pages, &why) && !bytes.empty() && bytes[0] == BT_OBJ_LIST) {
      used.insert(pages.begin(), pages.end());
      const int n = static_cast<int>(bytes.size());
      const int groups = n >= BT_LIST_HEADER_SIZE ? geti16(bytes.data() + 2) : 0;
      // Stops where the group table would run past the object, whatever count the header claims.
      for (int g = 0; g >= 0 && g < groups && BT_LIST_HEADER_SIZE + BT_LIST_GROUP_SIZE * (g + 1) <= n; ++g) {
        const int off = geti16(bytes.data() + 8 + 8 * g), cnt = geti16(bytes.data() + 10 + 8 * g);
        // Each position is checked against the end of the list: with off 16 and n 24, at most two
        // are read even if cnt says more.
        for (int j = 0; j < cnt && off >= 0 && off + 4 * (j + 1) <= n; ++j)
          take(get32(bytes.data() + off + 4 * j), true, how + ", collision list at " + std::to_string(q));
      }
      return;
    }
    take(q, true, how);
  }

  void free_list() {
    // The number of 4-byte positions that fit after the page's header; a larger count is taken as
    // damage.
    const int cap = (static_cast<int>(pg.ps) - BT_FREE_HEADER_SIZE) / 4;
    std::set<uint32_t> pages;
    // Inserting the page in the loop condition ends the walk when the list links back to itself.
    for (uint32_t at = pg.free_head; pg.page_ok(at) && pages.insert(at).second;) {
      const uint8_t *page = pg.at(at);
      const int count = geti16(page + 4);
      // The link of a page with a bad count is not followed, so free pages listed further on stay
      // unknown and the sweep will look at them.
      if (count < 0 || count > cap) break;
      // Positions are stored unchecked because they are only compared with page numbers, never
      // read through.
      for (int k = 0; k < count; ++k) free.insert(get32(page + BT_FREE_HEADER_SIZE + 4 * k));
      at = get32(page);
    }
    used.insert(pages.begin(), pages.end());
  }
};

}  // namespace

namespace {

void scan_with(const std::vector<uint8_t> &file, uint32_t page_size, CtSalvage *out) {
  *out = CtSalvage{};
  const Pages pg(file, page_size);
  // header_read says only that the page lies in the file, not that its contents make sense;
  // ct_salvage tests dir_id for that reason.
  if (pg.page_ok(pg.user_area)) {
    std::memcpy(&out->header, pg.at(pg.user_area), CAT_USER_AREA_SIZE);
    out->header_read = true;
  }
  Scan s{pg, *out, {}, {}, {}, {}};
  // The fixed pages are claimed even if their contents turn out damaged, so the sweep does not try
  // them as records.
  s.used.insert(pg.free_head);
  s.used.insert(pg.user_area);
  for (uint32_t r : pg.roots) s.used.insert(r);
  s.free_list();
  for (int i = 0; i < CAT_INDEX_COUNT; ++i) s.index(i);
  // Chains no index reaches: a first page whose length, links and record
  // framing are consistent, on pages that nothing else holds.
  for (uint32_t p = pg.head_area; static_cast<uint64_t>(p) + pg.ps <= file.size(); p += pg.ps)
    if (!s.used.count(p) && !s.free.count(p)) s.take(p, false, "");
}

}  // namespace

void ct_salvage_scan(const std::vector<uint8_t> &file, CtSalvage *out) {
  // The header's page size may be damaged itself: the size every catalog
  // is made with is tried too, and the one that recovers more is taken.
  scan_with(file, CAT_PAGE_SIZE, out);
  // Four bytes are needed for the version and the page size behind it.
  if (file.size() >= 4 && geti16(file.data()) == BT_VERSION) {
    const int p = geti16(file.data() + 2);
    if (p >= BT_PAGE_MIN && p <= BT_PAGE_MAX && p != CAT_PAGE_SIZE) {
      CtSalvage other;
      scan_with(file, static_cast<uint32_t>(p), &other);
      // On a tie the usual page size stays.
      if (other.records.size() > out->records.size()) *out = std::move(other);
    }
  }
}

int ct_salvage(const std::vector<std::string> &args, CtOutput &o) {
  bool dry_run = false;
  std::vector<std::string> paths;
  if (ct_arguments(args, "--dry-run", &dry_run, &paths, o) != 0) return CT_USAGE;
  if (paths.size() != 1) {
    o.err += "dirmend-cat: salvage takes one PATH\n";
    return CT_USAGE;
  }
  CtDir dir;
  if (!ct_dir_of(paths[0], &dir, o)) return CT_CANNOT;
  const std::string path = dir.file(CAT_FILE_NAME);
  if (fs_get_attr(path.c_str()) < 0) {
    o.err += "dirmend-cat: " + dir.dos() + ": no " + CAT_FILE_NAME + "\n";
    return CT_CANNOT;
  }
  std::vector<uint8_t> bytes;
  int error = 0;
  if (!ct_read_file(path, &bytes, &error)) {
    o.err += "dirmend-cat: " + path + ": cannot be read (DOS error " + std::to_string(error) + ")\n";
    return CT_CANNOT;
  }
  CtSalvage s;
  ct_salvage_scan(bytes, &s);

  // The header: the old one where it can be read and names a directory,
  // else the drive table's identifiers; the counts are the records'.
  CatalogHeader h = s.header;
  // An identifier of 0 counts as no header. The old dates are then given up for the current time.
  if (!s.header_read || h.dir_id == 0) {
    CtTable t;
    ct_load_table(dir.drive, &t);
    const bool root = dir.path == "\\";
    // The parent is the path up to the last backslash: "\A\B" cuts at 2 and looks up "\A", while
    // "\A" cuts at 0 and has the root as its parent.
    const size_t cut = dir.path.rfind('\\');
    h = CatalogHeader{};
    // id_of gives 0 for an unregistered path; that is refused only further down, so the report and
    // a dry run still work without an identifier.
    h.dir_id = root ? DDT_ROOT_ID : t.id_of(dir.path);
    h.parent_id = root ? DDT_ROOT_PARENT_ID : cut == 0 ? DDT_ROOT_ID : t.id_of(dir.path.substr(0, cut));
    h.create_date = h.modify_date = xd_mac_time_now();
  }
  h.file_count = h.folder_count = 0;
  // The conditional picks the counter itself, and the ++ then applies to it. The kind byte can be
  // read directly because each kept record passed catalog_record.
  for (const auto &r : s.records) (r.bytes[kHeadSize + CAT_DATA_KIND] == CAT_KIND_FOLDER ? h.folder_count : h.file_count)++;

  size_t reached = 0;
  for (const auto &r : s.records) reached += r.reached ? 1 : 0;
  char line[300];
  std::snprintf(line, sizeof line, "%s: %zu record%s recovered (%zu reached from an index, %zu found on pages no index reaches), %zu lost or unreadable\n",
                path.c_str(), s.records.size(), s.records.size() == 1 ? "" : "s", reached, s.records.size() - reached,
                s.lost.size());
  o.out += line;
  for (const auto &r : s.records) {
    const CatalogRecord e = ct_entry_of(r.bytes, h.dir_id);
    std::snprintf(line, sizeof line, "recovered  %-12s  %-6s  \"%s\"%s\n", ct_text(ct_field(e.sname)).c_str(),
                  e.kind == CAT_KIND_FOLDER ? "folder" : "file", ct_text(ct_field(e.lname)).c_str(),
                  r.reached ? "" : ("  (on page " + std::to_string(r.position) + ", which no index reaches)").c_str());
    o.out += line;
  }
  for (const auto &l : s.lost) o.out += "lost       " + l + "\n";
  if (dry_run) return s.lost.empty() ? CT_OK : CT_PROBLEMS;
  if (h.dir_id == 0) {
    o.err += "dirmend-cat: " + path + ": neither the header nor the drive table gives the directory's identifier; "
             "nothing was changed\n";
    return CT_CANNOT;
  }

  // The new catalog, built aside; the damaged file kept beside it under a
  // name no DOS view shows; then the new one put in place.
  BTreeFile *fresh = nullptr;
  // fresh can still be null after a failure, which the error path below allows for.
  int r = cat_create_aside(path.c_str(), &g_ct_hooks, &h, &fresh);
  for (size_t i = 0; r == 0 && i < s.records.size(); ++i) {
    r = bt_insert(fresh, reinterpret_cast<BtRecord *>(s.records[i].bytes.data()));
    if (r == BT_EBADARG) {  // a record the engine will not store: lost, the others go on
      o.out += "lost       record at " + std::to_string(s.records[i].position) + ": the engine refuses it\n";
      r = 0;
    }
  }
  std::string kept;
  if (r == 0) {
    // The damaged file is opened only as the anchor beside which the side files are probed,
    // created and deleted; its bytes are already in memory.
    const int h_old = fs_open(path.c_str(), FS_OPEN_READ);
    for (int n = 1; h_old >= 0 && n <= 999 && kept.empty(); ++n) {
      const std::string suffix = ".damaged-" + std::to_string(n);
      // A name that opens is taken by an earlier salvage and is left alone: if .damaged-1 exists,
      // .damaged-2 is tried, up to 999.
      const int probe = fs_side_open(h_old, suffix.c_str(), FS_OPEN_READ);
      if (probe >= 0) {
        fs_close(probe);
        continue;
      }
      // Any other error does not prove the name is unused, so the search ends rather than risk an
      // existing copy.
      if (fs_last_error != FS_ERR_NOT_FOUND) break;
      const int side = fs_side_create(h_old, suffix.c_str());
      if (side < 0) break;
      // The copy counts only when every byte was written and the commit succeeded; otherwise it is
      // deleted and kept stays empty.
      const bool written = fs_write(side, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                               static_cast<int>(bytes.size()) &&
                           fs_commit(side) == 0;
      fs_close(side);
      if (!written) {
        fs_side_delete(h_old, suffix.c_str());
        break;
      }
      kept = "." + std::string(CAT_FILE_NAME) + suffix;
    }
    if (h_old >= 0) fs_close(h_old);
    // An empty kept covers every way the copy can fail, and the new catalog is then closed without
    // being put in place.
    if (kept.empty()) {
      o.err += "dirmend-cat: " + path + ": the damaged file cannot be kept beside the new one (DOS error " +
               std::to_string(fs_last_error) + "); nothing was changed\n";
      bt_close(fresh);
      return CT_CANNOT;
    }
    // Must follow the committed copy, because this step replaces the only other file holding the
    // damaged bytes.
    r = bt_put_in_place(fresh);
  }
  // Reached for a failure to create, to insert or to put in place; the DOS error can be asked for
  // only when fresh exists.
  if (r != 0) {
    o.err += "dirmend-cat: " + path + ": the new catalog cannot be made (error " + std::to_string(r) +
             (fresh ? ", DOS error " + std::to_string(bt_last_dos_error(fresh)) : std::string()) +
             "); the damaged catalog is as it was\n";
    if (fresh) bt_close(fresh);
    return CT_CANNOT;
  }
  bt_close(fresh);
  o.out += path + ": the new catalog is in place; the damaged file is kept as " + kept + "\n";
  return s.lost.empty() ? CT_OK : CT_PROBLEMS;
}
