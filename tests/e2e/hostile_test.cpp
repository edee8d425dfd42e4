// Runs on shares with hostile or damaged contents: catalog names that point
// outside the directory, entries DOS cannot see (links, FIFOs, long names,
// case twins), damaged catalogs and tables. Every run must end normally,
// change nothing outside the share, and delete no file a record still needs.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace {

using e2e::World;

// A resource-fork name from a damaged catalog never reaches a file outside
// the directory, whatever its form; the record of the vanished file goes.
TEST(Hostile, ForkNamesPointingOutsideTheDirectoryTouchNothing) {
  const char *names[] = {"..\\ROOT.TXT", "C:\\ROOT.TXT", "\\ROOT.TXT", "/ROOT.TXT",   "../ROOT.TXT",
                         "C:ROOT.TXT",   "SUB\\S.TXT",  "..\\..\\OUT", "*.*",         "R?OT.TXT",
                         "FORKDIR.DBE",  "SUB",         ".",          "..",          "LINKD\\F.TXT"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    World w;
    const Share &s = w.share;
    s.file("ROOT.TXT", "root");
    s.file("D/A.TXT", "a");
    s.file("D/X.TXT", "x");
    s.file("D/SUB/S.TXT", "s");
    ASSERT_EQ(::symlink(w.outside().c_str(), s.host("D/LINKD").c_str()), 0);
    s.catalog("\\D", {"A.TXT||Alpha", std::string("X.TXT|") + name + "|Ex"});
    s.remove("D/X.TXT");
    const auto before = e2e::files_only(s.root());

    AppRunResult r = s.run({"/q", "/s", "/y", "C:\\D"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(e2e::files_only(s.root()), before);
    EXPECT_EQ(e2e::entry_lines(s.dump({"\\D"})), std::vector<std::string>{"A.TXT file data 1 lname \"Alpha\""});
    s.expect_clean({"\\D"});
  }
}

// Entries DOS cannot see are neither followed, deleted nor changed, and a
// FIFO does not stop the run; records that name them count as vanished.
TEST(Hostile, InvisibleEntriesAreLeftAlone) {
  World w;
  const Share &s = w.share;
  s.file("D/A.TXT", "abc");
  s.file("D/R-A", "res");
  s.file("D/README.TXT", "upper");
  s.file("D/readme.txt", "lower twin");
  s.file("D/Long File Name.txt", "long");
  s.file("D/LONGNAMEX.TXT", "nine");
  s.file("D/PIPE.TXT", "");
  s.file("D/LINK.TXT", "");
  s.file("D/GONE.TXT", "");
  s.catalog("\\D", {"A.TXT|R-A|Alpha", "README.TXT||Read Me", "PIPE.TXT||Pipe", "LINK.TXT||Link",
                    "GONE.TXT|LONGNAMEX.TXT|Gone"});
  s.remove("D/PIPE.TXT");
  s.remove("D/LINK.TXT");
  s.remove("D/GONE.TXT");
  ASSERT_EQ(::mkfifo(s.host("D/PIPE.TXT").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((w.outside() + "/SECRET.TXT").c_str(), s.host("D/LINK.TXT").c_str()), 0);
  ASSERT_EQ(::symlink(w.outside().c_str(), s.host("D/LINKD").c_str()), 0);
  // A directory with a lower-case twin that holds a catalog of its own.
  s.file("D/SUB/S.TXT", "s");
  s.catalog("\\D\\SUB", {"S.TXT||Ess"});
  const std::string twin_catalog = app_read_file(s.host("D/SUB/FORKDIR.DBE")).value_or("");
  s.file("D/sub/FORKDIR.DBE", twin_catalog);
  s.file("D/sub/T.TXT", "t");
  s.remove("D/SUB/S.TXT");
  const auto before = e2e::files_only(s.root());

  for (const char *walk : {"/s", "/k"}) {
    AppRunResult r = s.run({"/q", walk, "/y", "/d", "C:\\D"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(e2e::files_only(s.root()), before) << walk;
    EXPECT_EQ(e2e::entry_lines(s.dump({"\\D"})),
              (std::vector<std::string>{"A.TXT file data 3 rsrc 3 in R-A lname \"Alpha\"",
                                        "README.TXT file data 5 lname \"Read Me\""}));
    s.expect_clean({"\\D", "\\D\\SUB"});
    EXPECT_EQ(e2e::entry_lines(s.dump({"\\D\\SUB"})).size(), 0u);
    EXPECT_EQ(app_read_file(s.host("D/sub/FORKDIR.DBE")).value_or(""), twin_catalog);
  }
}

// Damaged catalog files: no crash, no hang, exit status 0, and no data or
// resource-fork file deleted; a catalog that cannot be opened is reported.
TEST(Hostile, DamagedCatalogsLoseNoFile) {
  struct Case {
    const char *what;
    std::function<void(const Share &)> damage;
  };
  auto rewrite = [](const Share &s, const char *rel, auto edit) {
    std::string b = app_read_file(s.host(rel)).value_or("");
    edit(b);
    ASSERT_TRUE(app_write_file(s.host(rel), b));
  };
  const std::vector<Case> cases = {
      {"empty", [&](const Share &s) { rewrite(s, "D/FORKDIR.DBE", [](std::string &b) { b.clear(); }); }},
      {"ten bytes", [&](const Share &s) { rewrite(s, "D/FORKDIR.DBE", [](std::string &b) { b.resize(10); }); }},
      {"half", [&](const Share &s) { rewrite(s, "D/FORKDIR.DBE", [](std::string &b) { b.resize(b.size() / 2); }); }},
      {"garbage", [&](const Share &s) {
         rewrite(s, "D/FORKDIR.DBE", [](std::string &b) {
           uint32_t x = 12345;
           for (char &c : b) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
         });
       }},
      {"garbage after the header", [&](const Share &s) {
         rewrite(s, "D/FORKDIR.DBE", [](std::string &b) {
           uint32_t x = 999;
           for (size_t i = 128; i < b.size(); ++i) b[i] = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
         });
       }},
      {"every page pointer at page 0", [&](const Share &s) {
         rewrite(s, "D/FORKDIR.DBE", [](std::string &b) {
           for (size_t i = 128; i + 4 <= b.size(); i += 4)
             if (b[i] == '\x80' && b[i + 1] == '\x03') b[i] = 0, b[i + 1] = 0;
         });
       }},
      {"drive table garbage", [&](const Share &s) {
         rewrite(s, "FORKDIR.DBD", [](std::string &b) {
           for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7);
         });
       }},
      {"drive table empty", [&](const Share &s) { rewrite(s, "FORKDIR.DBD", [](std::string &b) { b.clear(); }); }},
      // A record whose DOS name is damaged to control characters names no
      // file; its resource fork, still another file's, must stay.
      {"control characters in a name",
       [&](const Share &s) { ASSERT_EQ(e2e::patch_file(s.host("D/FORKDIR.DBE"), std::string("F2.TXT\0", 7),
                                                        std::string("\x17\x1e.TXT\0", 7)), 1); }},
      {"a character DOS refuses in a name",
       [&](const Share &s) { ASSERT_EQ(e2e::patch_file(s.host("D/FORKDIR.DBE"), std::string("F3.TXT\0", 7),
                                                        std::string("F3.T\xE9T\0", 7)), 1); }},
      {"a path in a name",
       [&](const Share &s) { ASSERT_EQ(e2e::patch_file(s.host("D/FORKDIR.DBE"), std::string("F4.TXT\0", 7),
                                                        std::string("S\\.TXT\0", 7)), 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const Share &s = w.share;
    std::vector<std::string> entries;
    for (int i = 1; i <= 12; ++i) {
      const std::string n = std::to_string(i);
      s.file("D/F" + n + ".TXT", "data " + n);
      s.file("D/R-F" + n, "fork " + n);
      entries.push_back("F" + n + ".TXT|R-F" + n + "|Long name " + n);
    }
    s.file("D/S/Z.TXT", "z");
    s.catalog("\\D\\S", {"Z.TXT"});
    entries.push_back("S");
    s.catalog("\\D", entries);
    c.damage(s);
    const auto before = e2e::files_only(s.root());

    AppRunResult r = s.run({"/q", "/s", "/y", "C:\\D"});
    // A damaged catalog is left alone with one warning, and the run says so.
    if (std::string(c.what).starts_with("drive table") || std::string(c.what) == "garbage") {
      EXPECT_TRUE(r.status == 0 || r.status == 3) << r.err;
    } else {
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_NE(r.err.find("C:\\D\\FORKDIR.DBE"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("dirmend-cat check C:\\D"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    const auto after = e2e::files_only(s.root());
    for (const auto &[path, v] : before) EXPECT_TRUE(after.contains(path)) << path << " was deleted";
  }
}

// A share on a tiny file system that is full: no change can be made safely
// (the journal needs room), so the run says so on standard error and ends
// with status 3, and nothing is lost or damaged; once there is room again
// the next run makes the changes. Needs a tmpfs mount (root).
TEST(Hostile, FullFileSystem) {
  AppTempDir tmp;
  const std::string mnt = tmp.sub("MNT");
  ASSERT_TRUE(app_make_dirs(mnt));
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=128k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  {
    AppRunResult r;
    auto tool = [&](std::vector<std::string> a) {
      a.insert(a.begin(), mnt);
      return app_run_program(MKCATALOG_BINARY, a, {});
    };
    std::vector<std::string> entries{"add", "\\D"};
    for (int i = 1; i <= 8; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(app_write_file(mnt + "/D/F" + n + ".TXT", "x"));
      entries.push_back("F" + n + ".TXT||A rather long Macintosh name " + n);
    }
    ASSERT_EQ(tool(entries).status, 0);
    for (int i = 1; i <= 8; i += 2) ::unlink((mnt + "/D/F" + std::to_string(i) + ".TXT").c_str());
    for (int i = 2; i <= 8; i += 2)
      ASSERT_TRUE(app_write_file(mnt + "/D/F" + std::to_string(i) + ".TXT", "grown"));
    // Fill the rest of the file system.
    std::string block(4096, 'f');
    for (int i = 0; i < 64 && app_write_file(mnt + "/FILL" + std::to_string(i), block); ++i) {
    }
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &fs), 0);
    EXPECT_EQ(fs.f_bavail, 0u);

    AppRunOptions o;
    o.cwd = mnt;
    o.dry_twin = false;  // a dry run keeps its changes in memory: the full disk stops none
    r = app_run({"--drive", "C=" + mnt, "--", "/q", "/s", "/y", "C:\\D"}, o);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.err.find("dirmend: C:\\D\\FORKDIR.DBE: "), std::string::npos) << r.err;
    for (int i = 2; i <= 8; i += 2) EXPECT_TRUE(app_path_exists(mnt + "/D/F" + std::to_string(i) + ".TXT"));
    AppRunResult dump = tool({"dump", "\\D"});
    EXPECT_EQ(dump.status, 0) << dump.out << dump.err;
    for (int i = 1; i <= 8; ++i)
      EXPECT_NE(dump.out.find("F" + std::to_string(i) + ".TXT file data 1 lname"), std::string::npos)
          << dump.out;
    EXPECT_EQ(tool({"check", "\\D"}).status, 0);
    for (int i = 0; i < 64; ++i) ::unlink((mnt + "/FILL" + std::to_string(i)).c_str());
    r = app_run({"--drive", "C=" + mnt, "--", "/q", "/s", "/y", "C:\\D"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    dump = tool({"dump", "\\D"});
    EXPECT_EQ(dump.status, 0) << dump.out << dump.err;
    EXPECT_NE(dump.out.find("F2.TXT file data 5"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("F1.TXT"), std::string::npos) << dump.out;
    AppRunResult check = tool({"check", "\\D"});
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

// A resource-fork name in a damaged record that is the data-fork file of
// another record of the catalog: deleting it with the vanished file's record
// throws away a file that the catalog still describes.
TEST(Hostile, ForkNamedLikeAnotherRecordsDataFileIsKept) {
  World w;
  const Share &s = w.share;
  s.file("D/A.TXT", "precious");
  s.file("D/X.TXT", "x");
  s.catalog("\\D", {"A.TXT||Alpha", "X.TXT|A.TXT|Ex"});
  s.remove("D/X.TXT");
  AppRunResult r = s.run({"/q", "/y", "C:\\D"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(s.exists("D/A.TXT"));
  EXPECT_EQ(e2e::entry_lines(s.dump({"\\D"})), std::vector<std::string>{"A.TXT file data 8 lname \"Alpha\""});
}

}  // namespace

namespace {

// A stored DOS name damaged into another valid name (a bit flip on disk):
// the record's key no longer hashes to the index entry that leads to it,
// which the structure check sees. Were the walk to hand the record on, the
// update would find no such file and delete the resource-fork file of a data
// file that is still there; the catalog is left alone (and the walk would
// pass such a record over).
TEST(Hostile, RecordWhoseKeyNoLongerMatchesItsIndexKeepsItsFork) {
  World w;
  const Share &s = w.share;
  s.file("D/A.TXT", "a");
  s.file("D/F2.TXT", "data");
  s.file("D/R-F2", "fork");
  s.catalog("\\D", {"A.TXT||Alpha", "F2.TXT|R-F2|Two"});
  ASSERT_EQ(e2e::patch_file(s.host("D/FORKDIR.DBE"), std::string("F2.TXT\0", 7), std::string("F9.TXT\0", 7)), 1);
  const std::string before = app_read_file(s.host("D/FORKDIR.DBE")).value_or("");
  AppRunResult r = s.run({"/q", "/y", "C:\\D"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("dirmend: C:\\D\\FORKDIR.DBE is damaged (1 problem, first: index 0, node at "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("key hashes to"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("see 'dirmend-cat check C:\\D' and 'dirmend-cat salvage C:\\D'\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(app_read_file(s.host("D/FORKDIR.DBE")).value_or(""), before);
  EXPECT_TRUE(s.exists("D/R-F2"));
}

}  // namespace
