// The conversion of a directory's XDIR into its catalog, end to end: the
// built program converts C:\DOCS, and the resulting records are read back
// through the catalog store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "catalog/catalog.h"
#include "support/keys.h"
#include "xdir_test_util.h"

namespace {

using xdt::XdirImage;

std::vector<CatalogRecord> g_walked;

int16_t collect(int16_t *status, CatalogRecord *entry) {
  g_walked.push_back(*entry);
  *status = 0;
  return 0;
}

struct Catalog {
  bool present = false;
  std::map<std::string, CatalogRecord> records;  // by DOS name
  uint32_t subdir_id = 0;                        // of C:\DOCS\SUB, when registered
};

std::string finder_type(const CatalogRecord &r) {
  return std::string(reinterpret_cast<const char *>(r.finder_info), 8);
}

class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_TRUE(app_make_dirs(host("DOCS")));
    attrs_ = xdt::host_keeps_attributes(tmp_.path());
  }

  std::string host(const std::string &relative) const { return tmp_.sub(relative); }
  void write(const std::string &relative, const std::string &bytes) const {
    ASSERT_TRUE(app_write_file(host(relative), bytes));
  }
  std::string read(const std::string &relative) const {
    auto r = app_read_file(host(relative));
    return r ? *r : std::string();
  }
  bool exists(const std::string &relative) const { return app_path_exists(host(relative)); }
  void hide(const std::string &relative) const {
    ASSERT_TRUE(xdt::set_host_attr(host(relative), FS_ATTR_HIDDEN));
  }
  void status_file(const XdirImage &img) const { write("DOCS/XDIRSTAT.QRN", img.bytes()); }
  // DOCS/LOST-IT.TXT, whose data entry (found by its long name) names
  // GONE.TXT, a file that has gone, and the entry's resource fork R-GONE.TXT
  // (hidden where the host keeps attributes): entries 0 and 1 of block 1.
  void gone_data_entry(XdirImage &img) const {
    write("DOCS/LOST-IT.TXT", "still here");
    write("DOCS/R-GONE.TXT", "fork");
    if (attrs_) hide("DOCS/R-GONE.TXT");
    img.put(1, 0,
            {.dos_name = "GONE.TXT",
             .lname = "Lost-It.Txt",
             .attributes = XD_ATTR_HAS_RSRC,
             .finder = "WDBNMSWD",
             .data_length = 99});
    img.put(1, 1, {.kind = 4, .dos_name = "R-GONE.TXT", .lname = "LOST-IT.TXT", .data_length = 4});
  }

  // Runs dirmend on C:\DOCS with the switches; returns standard output from
  // the conversion's announcement on (everything when there is none).
  std::string run(std::vector<std::string> switches, const std::string &input = "",
                  int *status = nullptr) const {
    std::vector<std::string> args = {"--drive", "C=" + tmp_.path()};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back("C:\\DOCS");
    AppRunOptions options;
    options.cwd = tmp_.path();
    options.input = input;
    const AppRunResult r = app_run(args, options);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.timed_out);
    if (status) *status = r.status;
    const size_t at = r.out.find("DIRMEND: Converting");
    return at == std::string::npos ? r.out : r.out.substr(at);
  }

  // The catalog of C:\DOCS read back through the catalog store.
  Catalog catalog() const {
    Catalog c;
    c.present = exists("DOCS/FORKDIR.DBE");
    if (!c.present) return c;
    fs_reset();
    EXPECT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
    EXPECT_EQ(fs_start_at(2, ""), 0);
    cat_init();
    EXPECT_EQ(ddt_open(2), 0);
    EXPECT_EQ(cat_open("\\DOCS"), 0);
    g_walked.clear();
    EXPECT_EQ(cat_walk(0, collect), 0);
    cat_close();
    c.subdir_id = ddt_lookup_path(0, "C:\\DOCS\\SUB");
    ddt_close();
    fs_reset();
    for (const auto &r : g_walked) {
      EXPECT_EQ(c.records.count(r.sname), 0u) << "two records for " << r.sname;
      c.records[r.sname] = r;
    }
    return c;
  }

  AppTempDir tmp_;
  bool attrs_ = false;
};

const std::string kAnnounce = "DIRMEND: Converting XDIR file for directory: C:\\DOCS\n\r";

TEST_F(Convert, DirectoryHoldingOnlyTheStatusFile) {
  status_file(XdirImage{});
  // /y: the announcement, no question, nothing else.
  EXPECT_EQ(run({"/y"}), kAnnounce);
  EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
  const Catalog c = catalog();
  EXPECT_TRUE(c.present);
  EXPECT_TRUE(c.records.empty());
}

// A conversion interrupted after its last insertion (the status file still
// there) and run again replaces the records it made: the header's counts
// stay those of one conversion.
TEST_F(Convert, RunTwiceKeepsTheCounts) {
  write("DOCS/A.TXT", "a");
  write("DOCS/B.TXT", "bb");
  XdirImage img;
  img.put(1, 0, {.dos_name = "A.TXT", .lname = "Alpha file", .data_length = 1});
  img.put(1, 1, {.dos_name = "B.TXT", .lname = "Beta file", .data_length = 2});
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    status_file(img);
    run({"/y"});
    EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
    const Catalog c = catalog();
    EXPECT_EQ(c.records.size(), 2u);
    fs_reset();
    ASSERT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
    ASSERT_EQ(fs_start_at(2, ""), 0);
    cat_init();
    ASSERT_EQ(ddt_open(2), 0);
    ASSERT_EQ(cat_open("\\DOCS"), 0);
    EXPECT_EQ(g_catalog.header.file_count, 2u);
    EXPECT_EQ(g_catalog.header.folder_count, 0u);
    cat_close();
    ddt_close();
    fs_reset();
  }
}

// README.TXT's entry has no long name, "TEXTQRNC" and no has-resource mark:
// the record takes the entry's values, and no resource fork is looked for
// (a resource entry of the same long name stays unused).
TEST_F(Convert, PlainEntryGivesItsValues) {
  write("DOCS/README.TXT", "abc");
  write("DOCS/R-README", "rr");
  if (attrs_) hide("DOCS/R-README");
  XdirImage img;
  img.put(1, 0,
          {.dos_name = "README.TXT",
           .attributes = 0x02,
           .data_length = 5,
           .rsrc_length = 0,
           .create_date = 123456,
           .modify_date = 654321});
  img.put(1, 1, {.kind = 4, .dos_name = "R-README", .lname = "README.TXT", .data_length = 2});
  status_file(img);
  run({"/y"});
  const Catalog c = catalog();
  ASSERT_EQ(c.records.count("README.TXT"), 1u);
  const CatalogRecord &r = c.records.at("README.TXT");
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.field_mask, 0);
  EXPECT_EQ(r.attributes, 0x02);
  EXPECT_EQ(r.create_date, 123456);
  EXPECT_EQ(r.modify_date, 654321);
  EXPECT_EQ(r.data_length, 5u);
  EXPECT_EQ(r.rsrc_length, 0u);
  EXPECT_STREQ(r.lname, "README.TXT");
  EXPECT_EQ(finder_type(r), "TEXTQRNC");
  EXPECT_TRUE(exists("DOCS/R-README"));
  EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
}

// A long-named file whose resource-fork entry (same long name, another case)
// has its DOS file: kind 6, the fork's DOS name and length, the long name as
// the resource entry stores it. With /r and both lengths 0 the fork file is
// deleted and the record has no fork; without /r it keeps an empty fork.
TEST_F(Convert, ResourceForks) {
  if (!attrs_) GTEST_SKIP() << "host keeps no DOS attributes (hidden fork files)";
  struct Case {
    const char *what;
    std::vector<std::string> switches;
    uint32_t data_rsrc, fork_length;
    uint8_t kind;
    const char *rsrc_sname;
    uint32_t rsrc_length;
    bool fork_kept;
  };
  const Case cases[] = {
      {"fork present", {"/y"}, 7, 7, 6, "R-LETTER.DOC", 7, true},
      {"empty fork, /r", {"/y", "/r"}, 0, 0, 2, "", 0, false},
      {"empty fork kept without /r", {"/y"}, 0, 0, 6, "R-LETTER.DOC", 0, true},
      {"/r keeps a fork that is not empty", {"/y", "/r"}, 0, 9, 6, "R-LETTER.DOC", 9, true},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    write("DOCS/LETTER.DOC", "data");
    write("DOCS/R-LETTER.DOC", std::string(t.fork_length, 'r'));
    hide("DOCS/R-LETTER.DOC");
    std::remove(host("DOCS/FORKDIR.DBE").c_str());
    XdirImage img;
    img.put(1, 0,
            {.dos_name = "LETTER.DOC",
             .lname = "Letter to Mom",
             .attributes = XD_ATTR_HAS_RSRC,
             .finder = "WDBNMSWD",
             .data_length = 4,
             .rsrc_length = t.data_rsrc});
    img.put(1, 1,
            {.kind = 4,
             .dos_name = "R-LETTER.DOC",
             .lname = "LETTER TO MOM",
             .data_length = t.fork_length});
    status_file(img);
    run(t.switches);
    const Catalog c = catalog();
    ASSERT_EQ(c.records.size(), 1u);
    ASSERT_EQ(c.records.count("LETTER.DOC"), 1u);
    const CatalogRecord &r = c.records.at("LETTER.DOC");
    EXPECT_EQ(r.kind, t.kind);
    if (t.kind & CAT_KIND_RSRC_FILE) {
      EXPECT_STREQ(r.rsrc_sname, t.rsrc_sname);
    }
    EXPECT_EQ(r.rsrc_length, t.rsrc_length);
    EXPECT_EQ(r.attributes, 0);  // the has-resource bit never reaches the catalog
    EXPECT_STREQ(r.lname, "LETTER TO MOM");
    EXPECT_EQ(finder_type(r), "WDBNMSWD");
    EXPECT_EQ(exists("DOCS/R-LETTER.DOC"), t.fork_kept);
    EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
  }
}

// The resource entry's DOS file is gone: the has-resource mark is cleared in
// the XDIR (visible in trace mode, which keeps the status file) and the
// record is a plain file with the entry's fork length.
TEST_F(Convert, ResourceEntryWithoutItsFile) {
  write("DOCS/LETTER.DOC", "data");
  XdirImage img;
  img.put(1, 0,
          {.dos_name = "LETTER.DOC",
           .lname = "Letter",
           .attributes = XD_ATTR_HAS_RSRC | 0x01,
           .finder = "WDBNMSWD",
           .data_length = 4,
           .rsrc_length = 3});
  img.put(1, 1, {.kind = 4, .dos_name = "R-LETTER.DOC", .lname = "Letter", .data_length = 8});
  status_file(img);
  const std::string out = run({"/y", "+"});
  const Catalog c = catalog();
  ASSERT_EQ(c.records.count("LETTER.DOC"), 1u);
  const CatalogRecord &r = c.records.at("LETTER.DOC");
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.rsrc_length, 8u);
  EXPECT_EQ(r.attributes, 0x01);
  const std::string kept = read("DOCS/XDIRSTAT.QRN");
  ASSERT_EQ(kept.size(), 1404u);
  EXPECT_EQ(uint8_t(kept[56 + 228 + 1]), 0x01);  // mark cleared
  EXPECT_NE(out.find("inxdir = 6, sname: LETTER.DOC, lname: Letter\n"), std::string::npos) << out;
}

// Files without an XDIR entry, a subdirectory, R- files and names looked up
// by long name, in one directory.
TEST_F(Convert, DosEntriesWithoutXdirInformation) {
  write("DOCS/NEW.TXT", "12345678");
  ASSERT_TRUE(xdt::set_host_stamp(host("DOCS/NEW.TXT"), 0x14CF, 0x63D7));
  ASSERT_TRUE(app_make_dirs(host("DOCS/SUB")));
  write("DOCS/R-NOTES", "notes");
  write("DOCS/R-HIDDEN", "fork");
  if (attrs_) hide("DOCS/R-HIDDEN");
  write("DOCS/MY-FILE.TXT", "mine");
  write("DOCS/NO-LONG.TXT", "x");
  XdirImage img;
  // A resource entry whose long name is NEW.TXT is not attached to it.
  img.put(1, 0, {.kind = 4, .dos_name = "R-HIDDEN", .lname = "NEW.TXT", .data_length = 4});
  // A folder entry of the XDIR is never used.
  img.put(1, 1, {.kind = 1, .dos_name = "SUB", .finder = "FOLDINFO"});
  img.put(
      1, 2,
      {.dos_name = "MY-FILE.TXT", .lname = "mY-fIlE.tXt", .finder = "BINAMINE", .data_length = 4});
  img.put(1, 3, {.dos_name = "NO-LONG.TXT", .finder = "NOTTAKEN", .data_length = 1});
  status_file(img);
  run({"/y"});
  const Catalog c = catalog();

  ASSERT_EQ(c.records.count("NEW.TXT"), 1u);
  const CatalogRecord &n = c.records.at("NEW.TXT");
  EXPECT_EQ(n.field_mask, 0x06FF);
  EXPECT_EQ(n.kind, 2);
  EXPECT_EQ(finder_type(n), "TEXTQRNC");
  EXPECT_EQ(n.create_date, -301231754);
  EXPECT_EQ(n.modify_date, -301231754);
  EXPECT_EQ(n.data_length, 8u);
  EXPECT_STREQ(n.lname, "NEW.TXT");

  ASSERT_EQ(c.records.count("SUB"), 1u);
  const CatalogRecord &s = c.records.at("SUB");
  EXPECT_EQ(s.kind, 1);
  EXPECT_NE(c.subdir_id, 0u);
  EXPECT_EQ(s.node_id, c.subdir_id);
  EXPECT_EQ(std::memcmp(s.finder_info, std::string(32, '\0').data(), 32), 0);

  ASSERT_EQ(c.records.count("R-NOTES"), 1u);
  EXPECT_EQ(c.records.at("R-NOTES").field_mask, 0x06FF);
  if (attrs_) {
    EXPECT_EQ(c.records.count("R-HIDDEN"), 0u);
  }

  ASSERT_EQ(c.records.count("MY-FILE.TXT"), 1u);
  const CatalogRecord &m = c.records.at("MY-FILE.TXT");
  EXPECT_EQ(m.field_mask, 0);
  EXPECT_EQ(finder_type(m), "BINAMINE");
  EXPECT_STREQ(m.lname, "mY-fIlE.tXt");

  ASSERT_EQ(c.records.count("NO-LONG.TXT"), 1u);
  EXPECT_EQ(c.records.at("NO-LONG.TXT").field_mask, 0x06FF);
  EXPECT_EQ(finder_type(c.records.at("NO-LONG.TXT")), "TEXTQRNC");

  EXPECT_EQ(c.records.size(), attrs_ ? 5u : 6u);
  EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
}

// A data entry found by long name whose own DOS file has gone: the data and
// resource entries leave the XDIR, the fork file is deleted even in trace
// mode, and the DOS file is recorded from its directory entry. Trace mode
// keeps the status file and reports its deletion.
TEST_F(Convert, DataEntryWhoseFileIsGoneInTraceMode) {
  XdirImage img;
  gone_data_entry(img);
  status_file(img);
  const std::string out = run({"/y", "+"});
  EXPECT_FALSE(exists("DOCS/R-GONE.TXT"));
  const std::string kept = read("DOCS/XDIRSTAT.QRN");
  ASSERT_EQ(kept.size(), 1404u);
  EXPECT_EQ(xdt::get16(kept, 4), 0);   // entry_count
  EXPECT_EQ(xdt::get16(kept, 56), 0);  // used_count
  EXPECT_EQ(kept[56 + 4 + 1], 0);
  EXPECT_EQ(kept[56 + 4 + 14 + 1], 0);

  const Catalog c = catalog();
  ASSERT_EQ(c.records.count("LOST-IT.TXT"), 1u);
  EXPECT_EQ(c.records.at("LOST-IT.TXT").field_mask, 0x06FF);
  EXPECT_EQ(c.records.at("LOST-IT.TXT").data_length, 10u);

  EXPECT_NE(out.find("DOS returned file: LOST-IT.TXT\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("inxdir"), std::string::npos) << out;
  const std::string deleting = "Deleting file: XDIRSTAT.QRN\n\r";
  EXPECT_NE(out.find(deleting), std::string::npos) << out;
}

TEST_F(Convert, QuestionAndQuiet) {
  write("DOCS/A.TXT", "a");
  status_file(XdirImage{});
  const std::string before = read("DOCS/XDIRSTAT.QRN");

  // Declined: nothing changes.
  std::string out = run({}, "n");
  EXPECT_EQ(out.substr(0, kAnnounce.size() + 26), kAnnounce + "       Proceed?  (y/n) n\r\n");
  EXPECT_EQ(read("DOCS/XDIRSTAT.QRN"), before);
  EXPECT_FALSE(exists("DOCS/FORKDIR.DBE"));

  // Quiet: no announcement, no question, and the conversion goes ahead.
  int status = -1;
  out = run({"/q"}, "", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("DIRMEND: Converting"), std::string::npos) << out;
  EXPECT_EQ(out.find("Proceed"), std::string::npos) << out;
  EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
  EXPECT_EQ(catalog().records.count("A.TXT"), 1u);
}

// None of the three error messages ends its line; /q silences them; nothing
// is changed.
TEST_F(Convert, UnknownVersionMessage) {
  XdirImage img;
  img.version = 0x1011;
  status_file(img);
  const std::string message = "DIRMEND:  Unknown version of XDIRSTAT.QRN file, can't DIRMEND.";
  EXPECT_EQ(run({"/y"}), kAnnounce + message);  // the run's last bytes: no line end
  EXPECT_EQ(read("DOCS/XDIRSTAT.QRN"), img.bytes());
  EXPECT_FALSE(exists("DOCS/FORKDIR.DBE"));

  EXPECT_EQ(run({"/q"}), "");
  EXPECT_EQ(read("DOCS/XDIRSTAT.QRN"), img.bytes());
}

// When entries cannot be added (the drive's identifiers are exhausted), the
// status file is kept and said so; once identifiers are available again the
// next run converts it, without duplicate records.
TEST_F(Convert, FailedAdditionsKeepTheStatusFile) {
  write("DOCS/LETTER.DOC", "data");
  ASSERT_TRUE(app_make_dirs(host("DOCS/SUB")));  // registered below: its addition succeeds
  XdirImage img;
  img.put(
      1, 0,
      {.dos_name = "LETTER.DOC", .lname = "Letter to Mom", .finder = "WDBNMSWD", .data_length = 4});
  status_file(img);

  auto set_next_id = [&](uint32_t next) {
    fs_reset();
    ASSERT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
    ASSERT_EQ(fs_start_at(2, ""), 0);
    cat_init();
    ASSERT_EQ(ddt_open(2), 0);
    uint32_t id = 0;
    if (ddt_lookup_path(0, "C:\\DOCS\\SUB") == 0) {
      ASSERT_EQ(ddt_register_path(0, &id, "C:\\DOCS\\SUB"), 0);
    }
    g_drive_table.next_id = next;
    g_drive_table.next_id_dirty = 1;
    ddt_close();
    fs_reset();
  };
  set_next_id(0x80000000u);
  std::string out = run({"/y"});
  EXPECT_NE(out.find("DIRMEND: Not every entry could be added to FORKDIR.DBE; XDIRSTAT.QRN kept "
                     "for directory: C:\\DOCS\n\r"),
            std::string::npos)
      << out;
  EXPECT_EQ(read("DOCS/XDIRSTAT.QRN"), img.bytes());
  Catalog c = catalog();
  EXPECT_EQ(c.records.count("LETTER.DOC"), 0u);
  EXPECT_EQ(c.records.count("SUB"), 1u);

  set_next_id(100);
  out = run({"/y"});
  EXPECT_EQ(out.find("Not every entry"), std::string::npos) << out;
  EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
  c = catalog();  // SUB added again replaced its record
  ASSERT_EQ(c.records.size(), 2u);
  EXPECT_STREQ(c.records.at("LETTER.DOC").lname, "Letter to Mom");
  EXPECT_EQ(c.records.at("SUB").node_id, c.subdir_id);
}

// Names from the status file are outside input: a fork entry that names the
// very file being recorded, a name that is no DOS name (".."), or the
// catalog itself, is never deleted or recorded as a fork, under /r or when
// its data file has gone.
TEST_F(Convert, HostileForkNamesReachNoFile) {
  write("DOCS/MY-FILE.TXT", "mine");
  write("DOCS/LETTER.DOC", "letter");
  write("DOCS/README.TXT", "readme");
  XdirImage img;
  img.put(1, 0, {.dos_name = "GONE.TXT", .lname = "MY-FILE.TXT", .attributes = XD_ATTR_HAS_RSRC});
  img.put(1, 1, {.kind = 4, .dos_name = "MY-FILE.TXT", .lname = "my-file.txt"});
  img.put(1, 2, {.dos_name = "LETTER.DOC", .lname = "Letter", .attributes = XD_ATTR_HAS_RSRC});
  img.put(1, 3, {.kind = 4, .dos_name = "..         ", .lname = "Letter", .raw = true});
  img.put(1, 4, {.dos_name = "README.TXT", .lname = "Read Me", .attributes = XD_ATTR_HAS_RSRC});
  img.put(1, 5, {.kind = 4, .dos_name = "FORKDIR.DBE", .lname = "Read Me"});
  status_file(img);
  run({"/y", "/r"});
  EXPECT_EQ(read("DOCS/MY-FILE.TXT"), "mine");
  EXPECT_TRUE(exists("DOCS"));
  const Catalog c = catalog();
  ASSERT_TRUE(c.present);
  ASSERT_EQ(c.records.size(), 3u);
  EXPECT_EQ(c.records.at("MY-FILE.TXT").field_mask, 0x06FF);
  for (const char *name : {"LETTER.DOC", "README.TXT"}) {
    EXPECT_EQ(c.records.at(name).kind, 2) << name;
    EXPECT_EQ(c.records.at(name).field_mask, 0) << name;
  }
  EXPECT_STREQ(c.records.at("README.TXT").lname, "Read Me");
}

// A status file cut inside its long entries: the entries it still names
// cannot be read, so their DOS files are recorded from their directory
// entries; every DOS file gets its record.
TEST_F(Convert, CutStatusFileStillRecordsEveryFile) {
  for (const char *name : {"README.TXT", "LETTER.DOC", "OTHER.TXT"})
    write(std::string("DOCS/") + name, "x");
  XdirImage img;
  img.put(1, 0, {.dos_name = "README.TXT", .data_length = 77});
  img.put(1, 1, {.dos_name = "LETTER.DOC", .lname = "Letter", .finder = "WDBNMSWD"});
  img.blocks[0].used_count = 999;
  img.blocks[0].names_used = 60000;
  img.block_count = 400;
  write("DOCS/XDIRSTAT.QRN", img.bytes().substr(0, 56 + 240));
  run({"/y"});
  const Catalog c = catalog();
  ASSERT_EQ(c.records.size(), 3u);
  for (const auto &[name, r] : c.records) {
    EXPECT_EQ(r.field_mask, 0x06FF) << name;
    EXPECT_EQ(r.data_length, 1u) << name;
  }
  EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
}

// A catalog that cannot be opened: its message, without a line end; the
// status file has been opened and closed but not changed.
TEST_F(Convert, CatalogThatCannotBeOpened) {
  write("DOCS/A.TXT", "a");
  write("DOCS/FORKDIR.DBE", std::string(300, '\x5A'));
  XdirImage img;
  img.put(1, 0, {.dos_name = "A.TXT", .lname = "Apple"});
  status_file(img);
  EXPECT_EQ(run({"/y"}), kAnnounce + "DIRMEND:  Unknown error opening FORKDIR.DBE file.");
  EXPECT_EQ(read("DOCS/XDIRSTAT.QRN"), img.bytes());
  EXPECT_EQ(read("DOCS/FORKDIR.DBE"), std::string(300, '\x5A'));
}

// No free handle: the general open error, and nothing changed. (In this
// process, since the program itself never holds both handles.)
TEST_F(Convert, NoFreeHandleGivesTheGeneralOpenError) {
  status_file(XdirImage{});
  fs_reset();
  ASSERT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
  ASSERT_EQ(fs_start_at(2, "\\DOCS"), 0);
  xd_init_tables();
  g_options = RunOptions{};
  g_options.no_confirm = 1;
  XdirFile *a = xd_open();
  XdirFile *b = xd_open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  FindRecord scratch{};
  fs_set_dta(&scratch);
  testing::internal::CaptureStdout();
  const int result = xd_convert_directory(&scratch);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, XD_ERR_NO_HANDLE);
  EXPECT_EQ(out, kAnnounce + "DIRMEND:  Unknown error opening XDIRSTAT.QRN file.");
  xd_release(a);
  xd_release(b);
  g_options = RunOptions{};
  fs_reset();
  EXPECT_EQ(read("DOCS/XDIRSTAT.QRN"), XdirImage{}.bytes());
  EXPECT_FALSE(exists("DOCS/FORKDIR.DBE"));
}

// The data entry whose own DOS file has gone, with the run ended after each
// changing step (killed) or that step failing with EIO, then run again: the
// fork file is gone, nothing names it, and the catalog is the one a run
// without an interruption makes. (Were the entries dropped before the fork,
// a run ended between the two would leave a fork nothing removes.)
TEST_F(Convert, ForkOfAGoneDataFileGoesWhereverTheRunEnds) {
  auto prepare = [this] {
    std::error_code ec;
    std::filesystem::remove_all(host("DOCS"), ec);
    std::filesystem::remove(host("FORKDIR.DBD"), ec);
    ASSERT_TRUE(app_make_dirs(host("DOCS")));
    write("DOCS/KEEP.TXT", "keep");
    XdirImage img;
    gone_data_entry(img);
    img.put(1, 2, {.dos_name = "KEEP.TXT", .lname = "Keep me", .data_length = 4});
    status_file(img);
  };
  auto convert = [this](const char *variable, const std::string &value) {
    if (variable != nullptr) ::setenv(variable, value.c_str(), 1);
    AppRunOptions options;
    options.cwd = tmp_.path();
    options.dry_twin = false;  // the seam acts on the host only
    const AppRunResult r = app_run({"--drive", "C=" + tmp_.path(), "/y", "C:\\DOCS"}, options);
    if (variable != nullptr) ::unsetenv(variable);
    return r;
  };
  auto summary = [this] {
    std::string out = exists("DOCS/R-GONE.TXT") ? "fork kept\n" : "";
    if (exists("DOCS/XDIRSTAT.QRN")) out += "status file kept\n";
    for (const auto &[name, r] : catalog().records)
      out += name + " " + r.lname + " " + std::to_string(r.data_length) + " " + std::to_string(r.kind) + "\n";
    return out;
  };
  prepare();
  const std::string report = host("steps.txt");
  ASSERT_EQ(convert("DIRMEND_SEAM_REPORT", report).status, 0);
  const std::string clean = summary();
  EXPECT_EQ(clean, "KEEP.TXT Keep me 4 2\nLOST-IT.TXT LOST-IT.TXT 10 2\n");
  long steps = 0;
  std::sscanf(app_read_file(report).value_or("").c_str(), "steps %ld", &steps);
  ASSERT_GT(steps, 10);
  for (long n = 1; n <= steps; ++n) {
    for (const char *how : {"kill", "EIO"}) {
      SCOPED_TRACE(testing::Message() << how << " at step " << n);
      prepare();
      const AppRunResult r = std::string(how) == "kill" ? convert("DIRMEND_CRASH_AFTER", std::to_string(n))
                                                        : convert("DIRMEND_FAIL_CHANGE", std::to_string(n) + ":EIO");
      if (std::string(how) == "EIO") {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      }
      EXPECT_EQ(convert(nullptr, "").status, 0);
      EXPECT_EQ(summary(), clean);
    }
  }
}

}  // namespace


// In this process: a declined question answers with the upper-cased key and
// changes nothing; a scratch record that is not the transfer area yet still
// carries the search, and the caller's transfer area is put back.
TEST_F(Convert, DeclinedKeyAndTheCallersTransferArea) {
  write("DOCS/A.TXT", "a");
  status_file(XdirImage{});
  const std::string before = read("DOCS/XDIRSTAT.QRN");
  auto start = [&] {
    fs_reset();
    ASSERT_EQ(fs_map_drive(2, tmp_.path().c_str()), 0);
    ASSERT_EQ(fs_start_at(2, "\\DOCS"), 0);
    xd_init_tables();
    g_options = RunOptions{};
  };

  // ESC and Ctrl-C end the run: the key comes back with the stop set for the
  // levels above, and nothing is echoed or changed either.
  struct Case {
    const char *keys;
    int result;
    const char *echo;
    int stopped;
  } declined[] = {{"n", 'N', "n", 0},     {"x", 'X', "x", 0},       {"\r", '\r', "", 0},
                  {" ", ' ', " ", 0},     {"\x1b", 0x1B, "", 1},   {"\x03", 0x03, "", 1}};
  for (const Case &k : declined) {
    SCOPED_TRACE(static_cast<int>(k.keys[0]));
    start();
    KeysOnStdin keys(k.keys);
    ASSERT_TRUE(keys.ok());
    FindRecord scratch{};
    fs_set_dta(&scratch);
    testing::internal::CaptureStdout();
    const int result = xd_convert_directory(&scratch);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(out, kAnnounce + "       Proceed?  (y/n) " + k.echo + "\r\n");
    EXPECT_EQ(read("DOCS/XDIRSTAT.QRN"), before);
    EXPECT_FALSE(exists("DOCS/FORKDIR.DBE"));
    EXPECT_EQ(g_options.stopped, k.stopped);
  }

  // Yes, with the caller's own record still the transfer area.
  start();
  ASSERT_EQ(cat_init(), 0);
  ASSERT_EQ(ddt_open(2), 0);
  FindRecord callers{};
  fs_set_dta(&callers);
  FindRecord scratch{};
  int result = -2;
  {
    KeysOnStdin keys("y");
    ASSERT_TRUE(keys.ok());
    testing::internal::CaptureStdout();
    result = xd_convert_directory(&scratch);
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(fs_get_dta_far(), &callers);
  ddt_close();
  g_options = RunOptions{};
  fs_reset();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(exists("DOCS/XDIRSTAT.QRN"));
  const Catalog c = catalog();
  EXPECT_EQ(c.records.count("A.TXT"), 1u);
  EXPECT_EQ(c.records.size(), 1u);
}
