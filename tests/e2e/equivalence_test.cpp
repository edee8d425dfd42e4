// Runs of the real program on small shares, compared with results kept in
// tests/e2e/equivalence/: standard output and error, exit status, the files
// left in the share and the meaning of every catalog and of the drive table
// (each record as each index walks it, header counts and identifiers). The
// kept results are what the program gave when they were recorded; any change
// in what a run shows or stores shows up here, while the catalogs' byte
// layout may differ where fewer operations are made.
//
// DIRMEND_EQUIVALENCE_RECORD=1 rewrites the kept results from the current
// program (only for a deliberate change of behaviour).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "e2e/e2e.h"

namespace {

namespace fsys = std::filesystem;

// Zeroed memory for the B-tree code. A request for 0 bytes asks for 1, since calloc may answer a
// zero size with null, which a caller could take for a failed allocation.
void *dump_alloc(unsigned size, BTreeFile *) { return std::calloc(1, size ? size : 1); }
void dump_release(void *p, BTreeFile *) { std::free(p); }
const BtAllocHooks kDumpHooks{dump_alloc, dump_release};

// Printable ASCII passes through and other bytes become \xNN, so a kept result is plain text that
// compares line by line. The bytes are read as unsigned: a signed 0x80 would print as FFFFFF80.
std::string escaped(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      // The newline stays visible as \n and also breaks the line, so "a\r\nb" becomes the line
      // a\r\n followed by the line b.
      out += "\\n\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Text that lacks a final newline gets a bare line break, which still reads differently from a
  // real newline because that one shows its \n first. Empty text stays empty.
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out;
}

// A name field as visible text, never read past the field.
template <size_t N>
std::string field(const char (&f)[N]) {
  // strnlen stops at N when the field has no terminator, as can happen in a damaged record. The
  // pop_back below takes off the line break that escaped() adds, so the name can stand inside a
  // longer line.
  std::string e = escaped(std::string(f, strnlen(f, N)));
  if (!e.empty()) e.pop_back();
  return e;
}

// Carries the lines from collect(), which bt_walk calls back, to dump_catalog(). It must be
// cleared before a walk, or the lines of the previous index would be counted again.
std::vector<std::string> g_lines;

// Walk callback that turns one stored record into one line of text. The action and the result are
// 0 whatever the record holds, so the dump asks for the same thing at damaged and sound records
// alike.
int collect(BTreeFile *, BtRecord *record, int record_len, int *action, int, int) {
  *action = 0;
  // Zeroed first, so a field the conversion does not fill prints as 0 or as an empty name and not
  // as stack contents that vary between runs.
  CatalogRecord e{};
  cat_record_from_stored(record, record_len, 0, &e);
  char line[512];
  std::string finder;
  for (uint8_t b : e.finder_info) {
    char h[4];
    std::snprintf(h, sizeof h, "%02x", b);
    finder += h;
  }
  std::snprintf(line, sizeof line,
                "  [%s] long [%s] kind %u attr %u created %d modified %d node %u finder %s data %u rsrc %u in [%s] "
                "files %u folders %u",
                field(e.sname).c_str(), field(e.lname).c_str(), e.kind, e.attributes, static_cast<int>(e.create_date),
                static_cast<int>(e.modify_date), static_cast<unsigned>(e.node_id), finder.c_str(),
                static_cast<unsigned>(e.data_length), static_cast<unsigned>(e.rsrc_length),
                field(e.rsrc_sname).c_str(), e.file_count, e.folder_count);
  g_lines.push_back(line);
  return 0;
}

// The catalog at a DOS path: header (without its dates, which are the time
// a catalog was made), then each index's records in sorted order.
std::string dump_catalog(const std::string &dos_path) {
  std::string out = dos_path + "\n";
  BTreeFile *file = nullptr;
  int32_t user_value = 0;
  int r = bt_open(&file, dos_path.c_str(), &user_value, 0, &kDumpHooks);
  // A catalog that does not open is a result too: the error code goes into the dump and is
  // compared, which the damaged cases may depend on. Nothing is walked or closed on this path.
  if (r != 0) return out + "  cannot open (" + std::to_string(r) + ")\n";
  CatalogHeader h{};
  int size = sizeof h;
  r = bt_read_user_area(file, &h, &size);
  char line[256];
  if (r == 0) {
    std::snprintf(line, sizeof line, "  version %d dir %u parent %u files %u folders %u name [%s]\n",
                  static_cast<int>(user_value), static_cast<unsigned>(h.dir_id), static_cast<unsigned>(h.parent_id),
                  h.file_count, h.folder_count, field(h.dir_name).c_str());
    out += line;
  } else {
    // An unreadable header does not end the dump. The indexes are still walked, so their records
    // stay comparable.
    out += "  header unreadable (" + std::to_string(r) + ")\n";
  }
  for (int index = 0; index < 2; ++index) {
    g_lines.clear();
    int w = bt_walk(file, index, collect, 0, 0);
    // Sorting hides the order in which the tree yields records, so a different page layout gives
    // the same text. Duplicates are kept, so a record met twice by a walk still shows.
    std::sort(g_lines.begin(), g_lines.end());
    out += " index " + std::to_string(index) + " walk " + std::to_string(w) + "\n";
    for (const auto &l : g_lines) out += l + "\n";
  }
  bt_close(file);
  return out;
}

// Every entry of the share (sizes and DOS attributes) and every catalog.
std::string dump_share(const Share &s) {
  std::string out = "files\n";
  std::vector<std::string> catalogs;
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(s.root(), ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    // The extra 1 skips the separator: with root /tmp/x, the path /tmp/x/D/A.TXT becomes D/A.TXT,
    // which keeps the temporary directory's name out of the result.
    const std::string rel = it->path().string().substr(s.root().size() + 1);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line = "  " + rel;
    if (S_ISDIR(st.st_mode)) line += "/";
    // Sizes are given for regular files alone, because the size of a directory depends on the host
    // file system. A link likewise shows a fixed text, as its target could hold a host path.
    if (S_ISREG(st.st_mode)) line += " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) line += " -> link";
    const std::string attr = s.dos_attr(rel);
    if (!attr.empty()) line += " attr " + attr;
    lines.push_back(line);
    if (it->path().filename() == "FORKDIR.DBE" && S_ISREG(st.st_mode)) {
      // bt_open takes DOS paths, so D/FORKDIR.DBE becomes C:\D\FORKDIR.DBE. This relies on the
      // share being mapped as drive 2, which is C:, further down.
      std::string dos = "C:\\" + rel;
      std::replace(dos.begin(), dos.end(), '/', '\\');
      catalogs.push_back(dos);
    }
  }
  // Directory iteration has no defined order, so both lists are sorted to make the dump
  // repeatable.
  std::sort(lines.begin(), lines.end());
  std::sort(catalogs.begin(), catalogs.end());
  for (const auto &l : lines) out += escaped(l);
  fs_reset();
  // The catalogs are read in this process through the DOS layer, so the share has to be mapped
  // before the first dump_catalog(). A failure is written into the text and so shows up as a
  // difference.
  if (fs_map_drive(2, s.root().c_str()) != 0 || fs_start_at(2, "\\") != 0) return out + "cannot map the share\n";
  for (const auto &c : catalogs) out += dump_catalog(c);
  fs_reset();
  out += "table\n" + s.tool({"table"}, false);
  return out;
}

// Same date for every entry, so that records made from them do not depend
// on when the test runs.
void settle_times(const Share &s) {
  std::error_code ec;
  // The two elements are the access time and the modification time, in the order utimensat
  // expects.
  struct timespec times[2] = {{1622548800, 0}, {1622548800, 0}};  // 2021-06-01 12:00 UTC
  for (auto it = fsys::recursive_directory_iterator(s.root(), ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec))
    ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Makes a catalog, then settles the dates again (the new catalog file has
// just changed its directory's).
void catalog(const Share &s, const std::string &dos_dir, const std::vector<std::string> &entries) {
  s.catalog(dos_dir, entries);
  settle_times(s);
}

// One call of the program. The runs without /y carry a string of y and n as input; the others pass
// an empty one.
struct Run {
  std::vector<std::string> args;
  std::string input;
};

// The test calls build, then change, then the runs in order on the same share, so a second run
// starts from what the first one left. The name is also the file name of the kept result and must
// be unique.
struct Case {
  const char *name;
  std::function<void(const Share &)> build;   // files, then catalogs
  std::function<void(const Share &)> change;  // behind the catalogs' back
  std::vector<Run> runs;
};

std::string record_of(const Share &s, const Case &c) {
  std::string out;
  for (const Run &run : c.runs) {
    out += "run";
    for (const auto &a : run.args) out += " " + a;
    out += "\n";
    AppRunResult r = s.run(run.args, run.input);
    // escaped() ends non-empty text with a line break, so the stderr heading and the dump begin on
    // lines of their own even when the program's output does not end in a newline.
    out += "status " + std::to_string(r.status) + "\nstdout\n" + escaped(r.out) + "stderr\n" + escaped(r.err);
    out += dump_share(s);
  }
  return out;
}

// Covers from up to but not including to. The sizes cycle through 0 to 6 bytes: F0000.TXT and
// F0007.TXT are empty, F0008.TXT holds one x.
void files(const Share &s, const std::string &dir, int from, int to, const char *prefix = "F") {
  for (int i = from; i < to; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d.TXT", prefix, i);
    s.file(dir + "/" + name, std::string(static_cast<size_t>(i % 7), 'x'));
  }
}
// Catalog entries for the files that files() makes; range and prefix must match that call. The
// fields are name, fork and long name, so number 3 gives F0003.TXT||Long name 3, with no fork.
std::vector<std::string> entries(int from, int to, const char *prefix = "F") {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d.TXT", prefix, i);
    v.push_back(std::string(name) + "||Long name " + std::to_string(i));
  }
  return v;
}

void docs(const Share &s) {
  s.dir("DOCS/LETTERS");
  s.dir("DOCS/ART");
  s.dir("DOCS/OLD/DEEP");
  s.file("DOCS/README.TXT", "hello");
  s.file("DOCS/LETTERS/MOM.TXT", "dear mom");
  s.file("DOCS/LETTERS/DAD.TXT", "dear dad");
  s.file("DOCS/LETTERS/R-DAD", "icon");
  s.file("DOCS/ART/LOGO.PIC", "pixels");
  s.file("DOCS/ART/R-LOGO", "res");
  s.file("DOCS/ART/EMPTY.PIC", "e");
  s.file("DOCS/ART/R-EMPTY", "");
  s.file("DOCS/OLD/ARCH.TXT", "old");
  s.file("DOCS/OLD/DEEP/X.TXT", "x");
  settle_times(s);
  // Subdirectories get their catalogs before their parents. Making a catalog changes the date of
  // its directory, and catalog() settles that again before the parent's record of the directory is
  // made.
  catalog(s, "\\DOCS\\LETTERS", {"MOM.TXT||Letter to Mom", "DAD.TXT|R-DAD|Letter to Dad"});
  catalog(s, "\\DOCS\\ART", {"LOGO.PIC|R-LOGO|Company Logo", "EMPTY.PIC|R-EMPTY|Empty fork"});
  catalog(s, "\\DOCS\\OLD\\DEEP", {"X.TXT"});
  catalog(s, "\\DOCS\\OLD", {"ARCH.TXT||Archive", "DEEP"});
  catalog(s, "\\DOCS", {"README.TXT||Read Me First", "LETTERS", "ART", "OLD"});
}

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"docs",
               docs,
               [](const Share &s) {
                 // The data file goes while its fork R-DAD stays on disk, so the run meets a
                 // record whose fork has outlived its file.
                 s.remove("DOCS/LETTERS/DAD.TXT");
                 s.file("DOCS/ART/LOGO.PIC", "pixels and more");
                 s.remove("DOCS/OLD/DEEP");
               },
               {{{"/s", "/y", "C:\\DOCS"}, ""}, {{"/s", "/y", "C:\\DOCS"}, ""}}});
  v.push_back({"docs-questions",
               docs,
               [](const Share &s) {
                 s.remove("DOCS/LETTERS/MOM.TXT");
                 // The reverse of a lost data file: LOGO.PIC is still there, but the fork its
                 // record names is gone.
                 s.remove("DOCS/ART/R-LOGO");
               },
               {{{"/s", "C:\\DOCS"}, "yyyynyy"}, {{"/k", "C:\\DOCS"}, "yy"}}});
  v.push_back({"root",
               [](const Share &s) {
                 s.dir("A");
                 s.dir("B/C");
                 files(s, "A", 0, 6);
                 files(s, "B", 0, 4);
                 files(s, "B/C", 0, 3);
                 s.file("TOP.TXT", "top");
                 settle_times(s);
                 catalog(s, "\\A", entries(0, 6));
                 auto b = entries(0, 4);
                 b.push_back("C");
                 catalog(s, "\\B\\C", entries(0, 3));
                 catalog(s, "\\B", b);
                 catalog(s, "\\", {"A", "B", "TOP.TXT||Top"});
               },
               [](const Share &s) {
                 s.remove("A/F0001.TXT");
                 s.remove("B/C/F0002.TXT");
               },
               {{{"/s", "/y", "C:\\"}, ""}, {{"/s", "/y", "/k", "C:\\"}, ""}}});
  v.push_back({"names",
               [](const Share &s) {
                 s.file("D/HID.TXT", "hidden");
                 s.file("D/SYS.TXT", "system");
                 s.file("D/RO.TXT", "read only");
                 s.file("D/README.TXT", "upper");
                 s.file("D/Long File Name.txt", "long");
                 s.file("D/R-HID", "");
                 s.file("D/HSUB/IN.TXT", "in");
                 s.file("D/ASUB/IN.TXT", "in");
                 s.file("D/SUB/IN.TXT", "in");
                 settle_times(s);
                 ASSERT_TRUE(s.set_dos_attr("D/HID.TXT", 0x02));
                 ASSERT_TRUE(s.set_dos_attr("D/SYS.TXT", 0x04));
                 ASSERT_TRUE(s.set_dos_attr("D/RO.TXT", 0x01));
                 catalog(s, "\\D\\HSUB", {"IN.TXT"});
                 catalog(s, "\\D\\ASUB", {"IN.TXT"});
                 catalog(s, "\\D\\SUB", {"IN.TXT"});
                 catalog(s, "\\D", {"HID.TXT|R-HID|Hidden", "SYS.TXT||System", "RO.TXT||Read only",
                                   "README.TXT||Read Me", "HSUB", "ASUB", "SUB"});
                 // 0x12 is directory plus hidden, 0x30 directory plus archive. They are set after
                 // the catalog of \D was made, so its records were built before these attributes
                 // existed.
                 ASSERT_TRUE(s.set_dos_attr("D/HSUB", 0x12));
                 ASSERT_TRUE(s.set_dos_attr("D/ASUB", 0x30));
               },
               [](const Share &s) {
                 // Host names differ by case, so this makes a second file beside README.TXT; the
                 // removal that follows leaves the lower-case one alone in its place.
                 s.file("D/readme.txt", "lower twin");
                 s.remove("D/README.TXT");
                 s.file("D/SYS.TXT", "system grown");
                 // HSUB and SUB lose their listed file while ASUB keeps it, so the dump tells
                 // whether the run went into a hidden and into a plain subdirectory.
                 s.remove("D/HSUB/IN.TXT");
                 s.remove("D/SUB/IN.TXT");
               },
               {{{"/s", "/y", "C:\\D"}, ""}}});
  // Builds a case around one byte patch: twelve files with forks and a subdirectory S. The strings
  // are captured by value because the returned Case is used after this call has ended.
  auto damaged = [](const char *name, std::string from, std::string to) {
    return Case{name,
                [](const Share &s) {
                  std::vector<std::string> e;
                  for (int i = 1; i <= 12; ++i) {
                    const std::string n = std::to_string(i);
                    s.file("D/F" + n + ".TXT", "data " + n);
                    s.file("D/R-F" + n, "fork " + n);
                    e.push_back("F" + n + ".TXT|R-F" + n + "|Long name " + n);
                  }
                  s.file("D/S/Z.TXT", "z");
                  settle_times(s);
                  catalog(s, "\\D\\S", {"Z.TXT"});
                  e.push_back("S");
                  catalog(s, "\\D", e);
                },
                [from, to](const Share &s) {
                  // No patch names F5.TXT, so besides the damage the run also faces ordinary
                  // vanished files, here and in S.
                  s.remove("D/F5.TXT");
                  s.remove("D/S/Z.TXT");
                  // At least one match is required; otherwise a changed catalog format would leave
                  // the file undamaged and the case would test nothing.
                  ASSERT_GE(e2e::patch_file(s.host("D/FORKDIR.DBE"), from, to), 1);
                },
                {{{"/q", "/s", "/y", "C:\\D"}, ""}}};
  };
  // The explicit length 7 keeps the terminating zero in the pattern, so a match has to reach the
  // end of the stored name. Both strings must be equally long, as the patch may not shift the
  // bytes after it.
  v.push_back(damaged("damaged-control", std::string("F2.TXT\0", 7), std::string("\x17\x1e.TXT\0", 7)));
  v.push_back(damaged("damaged-path", std::string("F4.TXT\0", 7), std::string("S\\.TXT\0", 7)));
  // The new name is valid and belongs to another record as well, so the damage cannot be seen from
  // the name's form.
  v.push_back(damaged("damaged-key", std::string("F2.TXT\0", 7), std::string("F9.TXT\0", 7)));
  v.push_back(damaged("damaged-fork", std::string("R-F3\0", 5), std::string("F7.T\0", 5)));
  v.push_back({"damaged-pages",
               [](const Share &s) {
                 files(s, "D", 0, 40);
                 s.file("D/S/Z.TXT", "z");
                 settle_times(s);
                 catalog(s, "\\D\\S", {"Z.TXT"});
                 auto e = entries(0, 40);
                 e.push_back("S");
                 catalog(s, "\\D", e);
               },
               [](const Share &s) {
                 s.remove("D/F0003.TXT");
                 s.remove("D/S/Z.TXT");
                 std::string b = app_read_file(s.host("D/FORKDIR.DBE")).value_or("");
                 uint32_t x = 999;
                 // Overwrites every 37th byte of the second half: in a file of 1000 bytes, offsets
                 // 500, 537 and so on up to 981. The fixed seed and the wrapping 32-bit arithmetic
                 // give the same damage each time.
                 for (size_t i = b.size() / 2; i < b.size(); i += 37) b[i] = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
                 ASSERT_TRUE(app_write_file(s.host("D/FORKDIR.DBE"), b));
               },
               {{{"/q", "/s", "/y", "C:\\D"}, ""}}});
  v.push_back({"many",
               [](const Share &s) {
                 files(s, "M", 0, 200);
                 for (int d = 0; d < 4; ++d) files(s, "M/S" + std::to_string(d), 0, 30, "G");
                 settle_times(s);
                 auto e = entries(0, 200);
                 for (int d = 0; d < 4; ++d) {
                   catalog(s, "\\M\\S" + std::to_string(d), entries(0, 30, "G"));
                   e.push_back("S" + std::to_string(d));
                 }
                 catalog(s, "\\M", e);
               },
               [](const Share &s) {
                 // Removes the even numbers, 100 of the 200 files, so F0001.TXT is still there to
                 // grow from 1 byte to 12 below.
                 for (int i = 0; i < 200; i += 2) {
                   char name[16];
                   std::snprintf(name, sizeof name, "F%04d.TXT", i);
                   s.remove(std::string("M/") + name);
                 }
                 // Takes three files from each subdirectory, shifted by its number: S1 loses
                 // G0001, G0011 and G0021.
                 for (int d = 0; d < 4; ++d)
                   for (int i = d; i < 30; i += 10) {
                     char name[16];
                     std::snprintf(name, sizeof name, "G%04d.TXT", i);
                     s.remove("M/S" + std::to_string(d) + "/" + name);
                   }
                 s.file("M/F0001.TXT", "grown beyond");
                 // The record for S3 in \M now names a directory that is gone, together with the
                 // catalog inside it.
                 s.remove("M/S3");
               },
               {{{"/q", "/s", "/y", "C:\\M"}, ""}, {{"/q", "/s", "/y", "/k", "C:\\M"}, ""}}});
  return v;
}

// The time zone is fixed before any share is built, so that dates converted to local time do not
// depend on the machine's zone.
TEST(Equivalence, RunsGiveTheKeptOutputAndCatalogs) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Being set is what counts: any value, even 0 or an empty one, turns recording on.
  const bool record = std::getenv("DIRMEND_EQUIVALENCE_RECORD") != nullptr;
  const std::string dir = std::string(DIRMEND_SOURCE_DIR) + "/tests/e2e/equivalence/";
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh share for each case. Its destructor runs at the end of the pass, also after the
    // continue below, and checks the sentinel tree.
    e2e::World w;
    const Share &s = w.share;
    c.build(s);
    c.change(s);
    std::string got = record_of(s, c);
    // Host paths of the temporary share never reach the record.
    ASSERT_EQ(got.find(s.root()), std::string::npos);
    const std::string path = dir + c.name + ".txt";
    if (record) {
      ASSERT_TRUE(app_write_file(path, got)) << path;
      continue;
    }
    std::optional<std::string> kept = app_read_file(path);
    // A case without a kept result fails and ends the test, so a new case has to be recorded
    // first. A mere difference is reported and the loop goes on to the next case.
    ASSERT_TRUE(kept.has_value()) << path << " missing";
    EXPECT_EQ(got, *kept) << c.name;
  }
}

}  // namespace
