// Conversion between stored catalog records and CatalogRecord, and the
// stored bytes of a catalog entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "support/catalog_fixture.h"

namespace {

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b, b + n);
}

CatalogRecord zeroed() {
  CatalogRecord r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// A data part whose every byte is its own offset + 0x40, so that each field
// read back shows where it came from.
std::vector<uint8_t> marked_data() {
  std::vector<uint8_t> d(CAT_DATA_SIZE);
  for (int i = 0; i < CAT_DATA_SIZE; ++i) d[i] = static_cast<uint8_t>(0x40 + i);
  return d;
}

TEST(CatalogFormat, StoredToRecordFollowsTheKind) {
  // Data bytes 16-19 are 0x50..0x53, 52-55 are 0x74..0x77, 56.. are 0x78..
  // Fields that carry no meaning for a kind are not looked at.
  CatalogRecord r;
  for (uint8_t kind :
       {CAT_KIND_FOLDER, CAT_KIND_FILE, static_cast<uint8_t>(CAT_KIND_FILE | CAT_KIND_RSRC_FILE)}) {
    SCOPED_TRACE(kind);
    std::vector<uint8_t> data = marked_data();
    data[CAT_DATA_KIND] = kind;
    r = zeroed();
    cat_record_from_parts(data.data(), CAT_DATA_SIZE, "README.TXT", 11, "Read Me", 8, 77, &r);
    EXPECT_EQ(r.field_mask, 0x4140);
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.attributes, 0x43);
    EXPECT_EQ(r.create_date, 0x47464544);
    EXPECT_EQ(r.modify_date, 0x4B4A4948);
    EXPECT_EQ(r.node_id, 0x4F4E4D4Cu);
    EXPECT_EQ(r.parent_id, 77u);  // always the catalog's own directory
    EXPECT_EQ(r.finder_info[0], 0x54);
    EXPECT_EQ(r.finder_info[31], 0x73);
    EXPECT_STREQ(r.sname, "README.TXT");
    EXPECT_STREQ(r.lname, "Read Me");
    EXPECT_LT(std::strlen(r.rsrc_sname), sizeof r.rsrc_sname);
    if (kind == CAT_KIND_FOLDER) {
      EXPECT_EQ(r.folder_count, 0x7574);
      EXPECT_EQ(r.file_count, 0x7776);
    } else {
      EXPECT_EQ(r.data_length, 0x77767574u);
      EXPECT_EQ(r.rsrc_length, 0x53525150u);
    }
    if (kind & CAT_KIND_RSRC_FILE) {
      EXPECT_EQ(std::string(r.rsrc_sname), "xyz{|}~\x7f\x80\x81\x82\x83\x84");
    }
  }
}

TEST(CatalogFormat, NamesReadFromARecordAreBoundedAndTerminated) {
  const std::string long_key(60, 'K');  // no NUL at all
  struct Row {
    const char *what;
    const char *key;
    int key_len;
    const char *sname;
  };
  const Row rows[] = {
      {"no NUL, longer than the field", long_key.c_str(), 60, "KKKKKKKKKKKKK"},
      {"no NUL, short", "AB", 2, "AB"},
      {"NUL inside", "A\0BC", 4, "A"},
      {"absent", nullptr, 0, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> data(CAT_DATA_SIZE, 0xEE);
    data[CAT_DATA_KIND] = CAT_KIND_FILE | CAT_KIND_RSRC_FILE;  // 56..69 hold no NUL
    CatalogRecord r;
    std::memset(&r, 0x55, sizeof r);
    cat_record_from_parts(data.data(), CAT_DATA_SIZE, row.key, row.key_len, row.key, row.key_len, 2,
                          &r);
    EXPECT_STREQ(r.sname, row.sname);
    EXPECT_LT(std::strlen(r.lname), sizeof r.lname);
    EXPECT_EQ(std::strlen(r.rsrc_sname), 13u);
  }
  // A short data part reads as zero bytes beyond its end, and the single
  // read does not clear what the data part does not cover.
  const uint8_t short_data[4] = {0x06, 0x00, 0x01, 0x02};
  CatalogRecord r;
  std::memset(&r, 0x55, sizeof r);
  cat_record_from_parts(short_data, 4, "A", 2, "B", 2, 9, &r);
  EXPECT_EQ(r.field_mask, 6);
  EXPECT_EQ(r.kind, CAT_KIND_FOLDER);
  EXPECT_EQ(r.folder_count, 0);
  EXPECT_EQ(r.node_id, 0x55555555u);
}

TEST(CatalogFormat, AnyStoredBytesGiveBoundedNames) {
  // Damaged records: random framing and contents, read inside their length
  // only (the sanitizers watch), every name terminated inside its field.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes(rng() % 160);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
    if (bytes.size() >= 14 && round % 2 == 0) {
      // Plausible framing with random lengths, so that parts are taken.
      bytes[2] = 14;
      bytes[3] = 0;
      bytes[4] = static_cast<uint8_t>(rng() % 80);
      bytes[5] = 0;
      bytes[6] = static_cast<uint8_t>(14 + rng() % 100);
      bytes[7] = 0;
      bytes[8] = static_cast<uint8_t>(rng() % 60);
      bytes[9] = 0;
    }
    CatalogRecord r;
    std::memset(&r, 0x5A, sizeof r);
    cat_record_from_stored(reinterpret_cast<const BtRecord *>(bytes.data()),
                           static_cast<int>(bytes.size()), 4, &r);
    ASSERT_LT(strnlen(r.sname, sizeof r.sname), sizeof r.sname);
    ASSERT_LT(strnlen(r.lname, sizeof r.lname), sizeof r.lname);
    ASSERT_LT(strnlen(r.rsrc_sname, sizeof r.rsrc_sname), sizeof r.rsrc_sname);
    ASSERT_EQ(r.parent_id, 4u);
  }
}

TEST(CatalogFormat, RecordToNewDataPlacesCountsLengthsAndResourceName) {
  CatalogRecord folder = zeroed();
  folder.kind = CAT_KIND_FOLDER;
  folder.node_id = 9;
  folder.parent_id = 3;
  folder.data_length = 0xAAAAAAAA;
  folder.folder_count = 0x0102;
  folder.file_count = 0x0304;
  std::snprintf(folder.sname, sizeof folder.sname, "%s", "LETTERS");
  uint8_t data[CAT_DATA_SIZE];
  cat_record_to_new_data(&folder, data);
  EXPECT_EQ(bytes_of(data + 52, 4), (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03}));
  EXPECT_EQ(bytes_of(data + 16, 4), (std::vector<uint8_t>{3, 0, 0, 0}));  // parent_id
  EXPECT_STREQ(folder.lname, "LETTERS");  // empty lname takes sname, in the caller's record

  CatalogRecord file = zeroed();
  file.kind = CAT_KIND_FILE | CAT_KIND_RSRC_FILE;
  file.parent_id = 0xBBBBBBBB;
  file.data_length = 0x11223344;
  file.rsrc_length = 0x55667788;
  std::snprintf(file.rsrc_sname, sizeof file.rsrc_sname, "%s", "READ.RSC");
  std::snprintf(file.sname, sizeof file.sname, "%s", "READ.ME");
  std::snprintf(file.lname, sizeof file.lname, "%s", "Read Me");
  cat_record_to_new_data(&file, data);
  EXPECT_EQ(bytes_of(data + 16, 4), (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55}));
  EXPECT_EQ(bytes_of(data + 52, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_STREQ(reinterpret_cast<const char *>(data + 56), "READ.RSC");
  EXPECT_STREQ(file.lname, "Read Me");
}

TEST(CatalogFormat, RecordToWalkedDataClearsTheResourceNameOfPlainFiles) {
  CatalogRecord file = zeroed();
  file.kind = CAT_KIND_FILE;
  file.data_length = 5;
  file.rsrc_length = 7;
  std::snprintf(file.rsrc_sname, sizeof file.rsrc_sname, "%s", "OLD.RSC");
  uint8_t data[CAT_DATA_SIZE];
  std::memset(data, 0xEE, sizeof data);
  cat_record_to_walked_data(&file, data);
  EXPECT_EQ(data[56], 0);
  EXPECT_EQ(bytes_of(data + 16, 4), (std::vector<uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(bytes_of(data + 52, 4), (std::vector<uint8_t>{5, 0, 0, 0}));

  file.kind = CAT_KIND_FILE | CAT_KIND_RSRC_FILE;
  cat_record_to_walked_data(&file, data);
  EXPECT_STREQ(reinterpret_cast<const char *>(data + 56), "OLD.RSC");

  CatalogRecord folder = zeroed();
  folder.kind = CAT_KIND_FOLDER;
  folder.parent_id = 3;
  folder.folder_count = 1;
  folder.file_count = 2;
  cat_record_to_walked_data(&folder, data);
  EXPECT_EQ(bytes_of(data + 52, 4), (std::vector<uint8_t>{1, 0, 2, 0}));
  EXPECT_EQ(data[56], 0);
}

TEST(CatalogFormat, ReadmeRecordHasTheDocumentedFraming) {
  CatalogShare share;
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(cat_open("\\"), 0);
  CatalogRecord e = zeroed();
  e.kind = CAT_KIND_FILE;
  e.data_length = 1234;
  std::memcpy(e.finder_info, "TEXTQRNC", 8);
  ASSERT_EQ(cat_add_entry(&e, "README.TXT", nullptr, "Read Me"), 0);
  BtRecord *rec = nullptr;
  ASSERT_EQ(cat_find_entry("README.TXT", nullptr, &rec), 0);
  const auto *b = reinterpret_cast<const uint8_t *>(rec);
  EXPECT_EQ(bytes_of(b, 14), (std::vector<uint8_t>{0, 0, 14, 0, 70, 0, 84, 0, 11, 0, 95, 0, 8, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 84), 11),
            std::string("README.TXT\0", 11));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 95), 8), std::string("Read Me\0", 8));
  // Data part: kind 2, node 3 (first identifier of the drive), lengths in place.
  EXPECT_EQ(b[14 + 2], CAT_KIND_FILE);
  EXPECT_EQ(bytes_of(b + 14 + 12, 4), (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(bytes_of(b + 14 + 16, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 14 + 20), 8), "TEXTQRNC");
  EXPECT_EQ(bytes_of(b + 14 + 52, 4), (std::vector<uint8_t>{0xD2, 0x04, 0, 0}));
  bt_release(g_catalog.file, rec);
  cat_close();
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBE"), "");
}

// Blocks of the catalog's allocation hook come cleared also when they are
// blocks released dirty and handed out again (small ones are kept for
// reuse; larger ones and those of 64 KiB and more take other paths).
TEST(CatalogFormat, AllocationHookClearsReusedBlocks) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{108}, size_t{128}, size_t{512}, size_t{513}, size_t{4096},
                      size_t{64 * 1024 - 1}, size_t{64 * 1024}, size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      std::vector<void *> dirty;
      for (int i = 0; i < 8; ++i) {
        void *b = cat_alloc_hook(size);
        ASSERT_NE(b, nullptr);
        std::memset(b, 0xA5, size == 0 ? 1 : size);
        dirty.push_back(b);
      }
      for (void *b : dirty) cat_free_hook(b);
      for (int i = 0; i < 8; ++i) {
        auto *b = static_cast<uint8_t *>(cat_alloc_hook(size));
        ASSERT_NE(b, nullptr);
        const size_t n = size == 0 ? 1 : size;
        EXPECT_EQ(std::count(b, b + n, 0), static_cast<std::ptrdiff_t>(n));
        dirty[i] = b;
      }
      for (void *b : dirty) cat_free_hook(b);
    }
  }
}

}  // namespace
