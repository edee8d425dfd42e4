// The conversion under injected DOS failures: whichever call fails, either
// the status file is still there for the next run, or the catalog holds
// everything a fault-free conversion gives. Nothing is lost either way.
// Reads and seeks are shared with the catalog's own B-tree files, so their
// faults are injected into the status-file library alone: whatever it reads
// under a fault is either what a sound read gives or reported as a failed
// read, and the file is not damaged by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "catalog/catalog.h"
#include "xdir_test_util.h"

namespace {

using xdt::XdirImage;

std::vector<CatalogRecord> g_records;

int16_t keep_record(int16_t *status, CatalogRecord *entry) {
  g_records.push_back(*entry);
  *status = 0;
  return 0;
}

// What matters of a record for "nothing lost".
std::string summary(const CatalogRecord &r) {
  char text[200];
  std::snprintf(text, sizeof text, "%s|%s|k%u|a%u|%.8s|d%u|r%u|%s|m%04x", r.sname, r.lname, r.kind,
                r.attributes, reinterpret_cast<const char *>(r.finder_info), r.data_length,
                r.rsrc_length, (r.kind & CAT_KIND_RSRC_FILE) ? r.rsrc_sname : "", r.field_mask);
  return text;
}

class ConvertFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    attrs_ = xdt::host_keeps_attributes(tmp_.path());
  }

  void prepare() {
    std::error_code ec;
    std::filesystem::remove_all(tmp_.sub("DOCS"), ec);
    std::filesystem::remove(tmp_.sub("FORKDIR.DBD"), ec);
    std::filesystem::remove(tmp_.sub("FORKDIR.DBE"), ec);
    ASSERT_TRUE(app_make_dirs(tmp_.sub("DOCS/SUB")));
    XdirImage img;
    for (int i = 0; i < 18; ++i) {
      const std::string name = "F" + std::to_string(10 + i) + ".DAT";
      ASSERT_TRUE(app_write_file(tmp_.sub("DOCS/" + name), "data"));
      img.put(1 + i / 16, i % 16,
              {.dos_name = name,
               .lname = "File number " + std::to_string(i),
               .finder = "BINAFILE",
               .data_length = 4});
    }
    ASSERT_TRUE(app_write_file(tmp_.sub("DOCS/LETTER.DOC"), "letter"));
    ASSERT_TRUE(app_write_file(tmp_.sub("DOCS/R-LETTER.DOC"), "fork"));
    if (attrs_) {
      ASSERT_TRUE(xdt::set_host_attr(tmp_.sub("DOCS/R-LETTER.DOC"), FS_ATTR_HIDDEN));
    }
    img.put(2, 5,
            {.dos_name = "LETTER.DOC",
             .lname = "Letter to Mom",
             .attributes = XD_ATTR_HAS_RSRC,
             .finder = "WDBNMSWD",
             .data_length = 6,
             .rsrc_length = 4});
    img.put(2, 6,
            {.kind = 4, .dos_name = "R-LETTER.DOC", .lname = "Letter to Mom", .data_length = 4});
    ASSERT_TRUE(app_write_file(tmp_.sub("DOCS/XDIRSTAT.QRN"), img.bytes()));
  }

  // Converts C:\DOCS in this process with op's n-th call failing (n 0: no
  // fault; op FS_OP_ANY: the n-th changing step fails with EIO). Returns how
  // many calls of op (changing steps) were made.
  long convert(FsOp op, int n) {
    fs_reset();
    EXPECT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
    EXPECT_EQ(fs_start_at(2, ""), 0);
    cat_init();
    xd_init_tables();
    g_options = RunOptions{};
    g_options.no_confirm = 1;
    g_options.quiet = 1;
    EXPECT_EQ(ddt_open(2), 0);
    EXPECT_EQ(fs_chdir("\\DOCS"), 0);
    FindRecord scratch{};
    fs_set_dta(&scratch);
    fs_seam_reset();
    if (n > 0 && op != FS_OP_ANY) fs_seam_fail(op, n, FS_ERR_GENERAL, false);
    if (n > 0 && op == FS_OP_ANY) fs_seam_fail_change(n, EIO);  // the n-th changing step
    xd_convert_directory(&scratch);
    const long calls = op == FS_OP_ANY ? fs_seam_steps(FS_OP_ANY) : fs_seam_calls(op);
    fs_seam_reset();
    ddt_close();
    fs_reset();
    g_options = RunOptions{};
    return calls;
  }

  // Walks the catalog of C:\DOCS into g_records, its header into *header;
  // false when there is none.
  bool walk_catalog(CatalogHeader *header) {
    g_records.clear();
    if (!app_path_exists(tmp_.sub("DOCS/FORKDIR.DBE"))) return false;
    fs_reset();
    EXPECT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
    EXPECT_EQ(fs_start_at(2, ""), 0);
    cat_init();
    EXPECT_EQ(ddt_open(2), 0);
    EXPECT_EQ(cat_open("\\DOCS"), 0);
    *header = g_catalog.header;
    cat_walk(0, keep_record);
    cat_close();
    ddt_close();
    fs_reset();
    return true;
  }

  std::vector<std::string> catalog() {
    std::vector<std::string> out;
    CatalogHeader header{};
    if (!walk_catalog(&header)) return out;
    for (const auto &r : g_records) out.push_back(summary(r));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The header's file and folder counts next to the records it holds.
  struct Counts {
    int header_files = -1, header_folders = -1, files = 0, folders = 0;
  };
  Counts counts() {
    Counts c;
    CatalogHeader header{};
    if (!walk_catalog(&header)) return c;
    c.header_files = header.file_count;
    c.header_folders = header.folder_count;
    for (const auto &r : g_records) ++(r.kind == CAT_KIND_FOLDER ? c.folders : c.files);
    return c;
  }

  AppTempDir tmp_;
  bool attrs_ = false;
};

TEST_F(ConvertFaults, EveryFailureLeavesTheStatusFileOrACompleteCatalog) {
  prepare();
  convert(FS_OP_ANY, 0);
  const std::vector<std::string> expected = catalog();
  ASSERT_EQ(expected.size(), attrs_ ? 20u : 21u);  // 18 files, LETTER.DOC, SUB (and R-LETTER.DOC)
  ASSERT_FALSE(app_path_exists(tmp_.sub("DOCS/XDIRSTAT.QRN")));

  for (FsOp op : {FS_OP_GET_ATTR, FS_OP_FIND_NEXT, FS_OP_OPEN}) {
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE(testing::Message() << "op " << op << ", call " << n);
      prepare();
      const long calls = convert(op, n);
      if (app_path_exists(tmp_.sub("DOCS/XDIRSTAT.QRN"))) {
        // Kept: it still holds everything. Converted into a fresh catalog
        // (whatever the fault did to the catalog files), it gives it all.
        std::error_code ec;
        std::filesystem::remove(tmp_.sub("DOCS/FORKDIR.DBE"), ec);
        std::filesystem::remove(tmp_.sub("FORKDIR.DBD"), ec);
        std::filesystem::remove(tmp_.sub("FORKDIR.DBE"), ec);
        convert(FS_OP_ANY, 0);
        EXPECT_FALSE(app_path_exists(tmp_.sub("DOCS/XDIRSTAT.QRN")));
      }
      EXPECT_EQ(catalog(), expected);
      if (calls < n) break;  // the fault was not reached: every call has been tried
    }
  }
}

// Every changing step of the conversion failing with EIO in turn: the
// header's counts always match the records the catalog holds (they are
// committed together), and the next run, converting the kept status file
// into that catalog, ends with the records and counts of a run without a
// fault. The steps of the first records and of the last ones with the end
// of the conversion are tried (the records between repeat the pattern).
TEST_F(ConvertFaults, CountsStayWithTheRecordsThroughAFailureAndAConversionRunAgain) {
  prepare();
  const long steps = convert(FS_OP_ANY, 0);
  const std::vector<std::string> expected = catalog();
  const Counts clean = counts();
  ASSERT_EQ(clean.header_files, clean.files);
  ASSERT_EQ(clean.header_folders, clean.folders);
  ASSERT_GT(steps, 20);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  constexpr long kEachEnd = 50;
  for (long n = 1; n <= steps; n = (n == kEachEnd && steps > 2 * kEachEnd) ? steps - kEachEnd + 1 : n + 1) {
    SCOPED_TRACE(testing::Message() << "step " << n);
    prepare();
    convert(FS_OP_ANY, static_cast<int>(n));
    const Counts after = counts();
    EXPECT_EQ(after.header_files, after.header_files < 0 ? -1 : after.files);
    EXPECT_EQ(after.header_folders, after.header_folders < 0 ? -1 : after.folders);
    if (app_path_exists(tmp_.sub("DOCS/XDIRSTAT.QRN"))) convert(FS_OP_ANY, 0);
    EXPECT_FALSE(app_path_exists(tmp_.sub("DOCS/XDIRSTAT.QRN")));
    EXPECT_EQ(catalog(), expected);
    const Counts again = counts();
    EXPECT_EQ(again.header_files, clean.header_files);
    EXPECT_EQ(again.header_folders, clean.header_folders);
  }
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
}

// What the conversion reads of the status file for each DOS file, through
// the library alone, with op's n-th call failing. Returns the calls of op
// made; `failed` tells whether the library reported a failed read or open.
long read_all(FsOp op, int n, std::vector<std::string> *out, bool *failed) {
  out->clear();
  *failed = false;
  fs_seam_reset();
  if (n > 0) fs_seam_fail(op, n, FS_ERR_GENERAL, false);
  XdirFile *file = xd_open();
  if (!file) {
    *failed = true;
  } else {
    for (const char *name : {"F10.DAT", "F25.DAT", "LETTER.DOC", "MISSING.TXT"}) {
      XdirIndex data = 0, rsrc = 0;
      const int m = xd_match_dos_file(file, name, &data, &rsrc);
      XdirEntryInfo info{}, fork{};
      char s1[XD_SHORT_NAME_SIZE] = {}, l1[XD_LONG_NAME_SIZE] = {};
      char s2[XD_SHORT_NAME_SIZE] = {}, l2[XD_LONG_NAME_SIZE] = {};
      if (data) {
        xd_get_entry_info(file, data, &info);
        xd_get_entry_names(file, data, s1, l1);
      }
      if (rsrc) {
        xd_get_entry_info(file, rsrc, &fork);
        xd_get_entry_names(file, rsrc, s2, l2);
      }
      char text[200];
      std::snprintf(text, sizeof text, "%s m%d %04x %04x %s/%s a%u %.8s d%u r%u | %s/%s d%u", name,
                    m, data, rsrc, s1, l1, info.attributes,
                    reinterpret_cast<const char *>(info.finder_info), info.data_length,
                    info.rsrc_length, s2, l2, fork.data_length);
      out->push_back(text);
    }
    *failed = xd_read_failed(file) > 0;
    xd_release(file);
  }
  const long calls = fs_seam_calls(op);
  fs_seam_reset();
  return calls;
}

TEST_F(ConvertFaults, FailedReadsOfTheStatusFileAreReportedNeverGuessed) {
  prepare();
  fs_reset();
  ASSERT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
  ASSERT_EQ(fs_start_at(2, "\\DOCS"), 0);
  xd_init_tables();
  std::vector<std::string> expected, got;
  bool failed = false;
  read_all(FS_OP_ANY, 0, &expected, &failed);
  ASSERT_FALSE(failed);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_NE(expected[2].find("m6"), std::string::npos) << expected[2];
  const std::string sound = app_read_file(tmp_.sub("DOCS/XDIRSTAT.QRN")).value_or("");

  for (FsOp op : {FS_OP_READ, FS_OP_SEEK}) {
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE(testing::Message() << "op " << op << ", call " << n);
      const long calls = read_all(op, n, &got, &failed);
      if (!failed) {
        EXPECT_EQ(got, expected);
      }
      // The status file holds what it held: a fault never writes guesses.
      std::string now = app_read_file(tmp_.sub("DOCS/XDIRSTAT.QRN")).value_or("");
      ASSERT_EQ(now.size(), sound.size());
      now.replace(24, 4, sound.substr(24, 4));
      EXPECT_EQ(now, sound);
      read_all(FS_OP_ANY, 0, &got, &failed);
      EXPECT_EQ(got, expected);
      if (calls < n) break;
    }
  }
  fs_reset();
}

}  // namespace
