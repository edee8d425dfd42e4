// Damage at every byte of a small catalog, each byte flipped in turn, and
// the file cut at every page boundary: the check reports a problem whenever
// a walk of the file fails or the records it holds differ in meaning,
// dirmend's structure check refuses every file whose walk fails, nothing
// crashes, and salvage recovers every record whose own chain is intact.
// Runs in this process: one case is a few file operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "cattool/cattool.h"
#include "cattool/internal.h"
#include "support/catalog_fixture.h"

namespace {

namespace fsys = std::filesystem;
using Bytes = std::vector<uint8_t>;

void put(const CatalogShare &share, const std::string &rel, const std::string &bytes) {
  fsys::create_directories(fsys::path(share.host(rel)).parent_path());
  std::ofstream(share.host(rel), std::ios::binary) << bytes;
}

// What a file means: its records as each index walks them (sorted), or
// nothing when it cannot be opened or a walk fails.
struct Meaning {
  bool readable = false;
  std::vector<Bytes> by_name, by_long;
  int structure = 0;  // problems of dirmend's check before a walk
};

Meaning meaning_of(const std::string &path) {
  Meaning m;
  CtFile f;
  if (f.open(path) != 0) return m;
  m.structure = cat_check_structure(f.get(), nullptr, nullptr);
  const int w0 = ct_walk_records(f.get(), CAT_INDEX_SNAME, &m.by_name);
  const int w1 = ct_walk_records(f.get(), CAT_INDEX_LNAME, &m.by_long);
  std::sort(m.by_name.begin(), m.by_name.end());
  std::sort(m.by_long.begin(), m.by_long.end());
  m.readable = w0 == 0 && w1 == 0;
  return m;
}

// A record with the bytes no check can tell from others blanked: its data
// part (lengths, dates, Finder information) and the letter case of its
// Macintosh name, which its index ignores.
Bytes shape(Bytes r) {
  for (size_t i = 14; i < 84 && i < r.size(); ++i) r[i] = 0;
  if (r.size() > 12) {
    const size_t at = static_cast<size_t>(r[10] | r[11] << 8);
    for (size_t i = at; i < r.size(); ++i)
      if (r[i] >= 'a' && r[i] <= 'z') r[i] = static_cast<uint8_t>(r[i] - 'a' + 'A');
  }
  return r;
}

// The pages of every record's chain in the healthy file.
std::vector<std::vector<uint32_t>> chain_pages(const Bytes &file, const std::vector<CtSalvaged> &records) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto &r : records) {
    std::vector<uint32_t> pages;
    uint32_t at = r.position;
    for (size_t done = 0; done < r.bytes.size(); done += 122) {
      pages.push_back(at);
      at = static_cast<uint32_t>(file[at + 122]) | file[at + 123] << 8 | file[at + 124] << 16 |
           static_cast<uint32_t>(file[at + 125]) << 24;
    }
    out.push_back(pages);
  }
  return out;
}

TEST(CatDamage, EveryByteAndEveryCut) {
  CatalogShare share;
  std::vector<CatalogFixtureEntry> entries;
  static const char *names[] = {"F1.TXT", "F2.TXT", "F3.TXT", "F4.TXT", "F5.TXT", "F6.TXT"};
  static const char *forks[] = {"R-F1", nullptr, "R-F3", nullptr, "R-F5", nullptr};
  static const char *longs[] = {"Long name one", "Two", nullptr, "A Macintosh name of thirty chars", "Five", "Six"};
  for (int i = 0; i < 6; ++i) {
    put(share, std::string("D/") + names[i], std::string(static_cast<size_t>(i + 1), 'x'));
    if (forks[i]) put(share, std::string("D/") + forks[i], "fork");
    entries.push_back({static_cast<uint8_t>(forks[i] ? CAT_KIND_FILE | CAT_KIND_RSRC_FILE : CAT_KIND_FILE), names[i],
                       longs[i], static_cast<uint32_t>(i + 1), forks[i] ? 4u : 0u, forks[i]});
  }
  fsys::create_directories(share.host("D/S"));
  entries.push_back({CAT_KIND_FOLDER, "S", nullptr, 0, 0, nullptr});
  ASSERT_EQ(catalog_build("\\D", entries), 0);

  const std::string path = "C:\\D\\FORKDIR.DBE";
  const Bytes healthy = share.read("D/FORKDIR.DBE");
  const Meaning pristine = meaning_of(path);
  ASSERT_TRUE(pristine.readable);
  ASSERT_EQ(pristine.by_name.size(), entries.size());
  ASSERT_EQ(pristine.by_name, pristine.by_long);
  CtOutput clean;
  ASSERT_EQ(ct_run({"check", "C:\\D"}, clean), CT_OK) << clean.out;
  CtSalvage first;
  ct_salvage_scan(healthy, &first);
  ASSERT_EQ(first.records.size(), entries.size());
  const auto chains = chain_pages(healthy, first.records);
  std::vector<Bytes> healthy_shapes;
  for (const auto &r : pristine.by_name) healthy_shapes.push_back(shape(r));
  std::sort(healthy_shapes.begin(), healthy_shapes.end());

  long cases = 0, reported = 0, walk_failed = 0, value_only = 0, intact = 0, recovered = 0, extra = 0;
  auto one_case = [&](const Bytes &damaged, const std::string &what, const std::set<uint32_t> &touched_pages) {
    SCOPED_TRACE(what);
    ++cases;
    share.write("D/FORKDIR.DBE", damaged);
    CtOutput o;
    const int status = ct_run({"check", "C:\\D"}, o);
    EXPECT_TRUE(status == CT_OK || status == CT_PROBLEMS) << o.err;
    const Meaning m = meaning_of(path);
    if (status != CT_OK) ++reported;
    if (!m.readable) {
      ++walk_failed;
      EXPECT_EQ(status, CT_PROBLEMS) << "a file whose walk fails was reported clean";
      // dirmend's own check before the walk refuses it too (or it does not open).
      CtFile f;
      if (f.open(path) == 0) {
        EXPECT_GT(m.structure, 0) << "dirmend would walk a file whose walk fails";
      }
    } else if (m.by_name != pristine.by_name || m.by_long != pristine.by_long) {
      std::vector<Bytes> shapes;
      for (const auto &r : m.by_name) shapes.push_back(shape(r));
      std::sort(shapes.begin(), shapes.end());
      if (shapes == healthy_shapes && m.by_name.size() == m.by_long.size()) {
        ++value_only;  // a length, date or letter case changed: nothing can tell
      } else {
        EXPECT_EQ(status, CT_PROBLEMS) << "records changed in meaning, reported clean:\n" << o.out;
      }
    }
    if (m.structure > 0) {
      EXPECT_EQ(status, CT_PROBLEMS);
    }
    // Salvage keeps every record whose own chain the damage did not touch.
    CtSalvage s;
    ct_salvage_scan(damaged, &s);
    std::set<Bytes> got;
    for (const auto &r : s.records) got.insert(r.bytes);
    for (size_t k = 0; k < first.records.size(); ++k) {
      bool whole = true;
      for (uint32_t p : chains[k]) whole = whole && !touched_pages.count(p);
      if (!whole) continue;
      ++intact;
      if (got.count(first.records[k].bytes)) ++recovered;
      else ADD_FAILURE() << "salvage lost the intact record at " << first.records[k].position;
    }
    for (const auto &r : s.records)
      if (!std::count(pristine.by_name.begin(), pristine.by_name.end(), r.bytes)) ++extra;
  };

  for (size_t i = 0; i < healthy.size(); ++i) {
    Bytes b = healthy;
    b[i] ^= 0xFF;
    one_case(b, "byte " + std::to_string(i) + " flipped", {static_cast<uint32_t>(i / 128 * 128)});
  }
  for (size_t cut = 0; cut < healthy.size(); cut += 128) {
    Bytes b(healthy.begin(), healthy.begin() + static_cast<long>(cut));
    std::set<uint32_t> gone;
    for (size_t p = cut; p < healthy.size(); p += 128) gone.insert(static_cast<uint32_t>(p));
    one_case(b, "cut at " + std::to_string(cut), gone);
  }
  std::printf("damage cases %ld (%zu bytes, %zu cuts): reported %ld, walk failed %ld, value-only changes %ld; "
              "salvage recovered %ld of %ld intact records (%ld other records)\n",
              cases, healthy.size(), (healthy.size() + 127) / 128, reported, walk_failed, value_only, recovered,
              intact, extra);
  EXPECT_EQ(recovered, intact);
}

}  // namespace
