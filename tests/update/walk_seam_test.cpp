// The directory walk in this process, with the DOS seam failing a change of
// directory: the walk never updates a directory twice or one it did not mean
// to be in, and never writes counts into the wrong catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "support/catalog_fixture.h"
#include "update/update.h"

namespace {

const std::string kUpdating = "DIRMEND: Updating FORKDIR.DBE file for directory: ";

// Counts kept in one catalog's folder records: "\A\B" -> "C" -> (files, folders).
using Counts = std::map<std::string, std::map<std::string, std::pair<int, int>>>;

std::vector<CatalogRecord> g_records;
int16_t keep_record(int16_t *action, CatalogRecord *entry) {
  g_records.push_back(*entry);
  *action = 0;
  return 0;
}

struct WalkRun {
  std::vector<std::string> updated;  // directories announced, in order
  std::string err;                   // standard error
  bool stopped = false;
  int problem = 0;
  long chdirs = 0;    // changes of directory the walk asked for
  long searches = 0;  // searches begun (fs_find_first)
  Counts counts;
  std::map<std::string, std::pair<int, int>> headers;  // "\A\B" -> its catalog's (files, folders)
};

// Builds the tree (every directory with a catalog holding its subdirectories'
// folder records; the last of dirs, and every directory of gone, also a file
// record whose file is gone, so that the count pass runs), then runs /y /s on
// C:\A with the seam set by arm().
template <typename Arm>
WalkRun run_walk(const std::vector<std::string> &dirs, Arm arm, const std::vector<std::string> &gone = {}) {
  CatalogShare share;
  std::map<std::string, std::vector<std::string>> children;
  for (const std::string &d : dirs) {
    std::string host = d.substr(1);
    std::replace(host.begin(), host.end(), '\\', '/');
    share.make_dir(host);
    const size_t cut = d.rfind('\\');
    children[d.substr(0, cut)].push_back(d.substr(cut + 1));
  }
  for (const std::string &d : dirs) {
    std::vector<CatalogFixtureEntry> entries;
    for (const std::string &c : children[d])
      entries.push_back({CAT_KIND_FOLDER, c.c_str(), nullptr, 0, 0, nullptr});
    if (d == dirs.back() || std::find(gone.begin(), gone.end(), d) != gone.end()) entries.push_back({CAT_KIND_FILE, "GONE.TXT", nullptr, 1, 0, nullptr});
    EXPECT_EQ(catalog_build(d.c_str(), entries), 0) << d;
  }

  fs_host_diagnostics_reset();
  g_options = RunOptions{};
  g_options.recurse = 1;
  g_options.no_confirm = 1;
  share.chdir("\\A");
  EXPECT_EQ(ddt_open(2), 0);
  fs_seam_reset();
  arm();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  upd_walk();
  WalkRun run;
  run.chdirs = fs_seam_calls(FS_OP_CHDIR);
  run.searches = fs_seam_calls(FS_OP_FIND_FIRST);
  run.err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  fs_seam_reset();
  ddt_close();
  run.stopped = g_options.stopped != 0;
  run.problem = fs_host_problem_level();
  g_options = RunOptions{};
  fs_host_diagnostics_reset();

  for (size_t at = out.find(kUpdating); at != std::string::npos; at = out.find(kUpdating, at + 1)) {
    const size_t from = at + kUpdating.size();
    run.updated.push_back(out.substr(from, out.find("\n\r", from) - from));
  }
  for (const std::string &d : dirs) {
    EXPECT_EQ(ddt_open(2), 0);
    EXPECT_EQ(cat_open(d.c_str()), 0) << d;
    g_records.clear();
    cat_walk(0, keep_record);
    run.headers[d] = {g_catalog.header.file_count, g_catalog.header.folder_count};
    cat_close();
    ddt_close();
    for (const CatalogRecord &r : g_records)
      if (r.kind == CAT_KIND_FOLDER) run.counts[d][r.sname] = {r.file_count, r.folder_count};
  }
  return run;
}

bool is_subsequence(const std::vector<std::string> &part, const std::vector<std::string> &whole) {
  size_t i = 0;
  for (const std::string &w : whole)
    if (i < part.size() && part[i] == w) ++i;
  return i == part.size();
}

// /y /s C:\A over A\B and A\C with the first ".." failing once: each
// directory is updated once, the top last, as without the failure.
TEST(WalkSeam, FailedBackUpOnceIsRecoveredByTheFullPath) {
  const std::vector<std::string> dirs = {"\\A", "\\A\\B", "\\A\\C"};
  const WalkRun clean = run_walk(dirs, [] {});
  ASSERT_EQ(clean.updated.size(), 3u);
  EXPECT_EQ(clean.updated.back(), "C:\\A");

  // The first change of directory enters a subdirectory, the second leaves it.
  const WalkRun failed = run_walk(dirs, [] { fs_seam_fail(FS_OP_CHDIR, 2, FS_ERR_PATH_NOT_FOUND, false); });
  EXPECT_EQ(failed.updated, clean.updated);
  EXPECT_EQ(failed.counts, clean.counts);
  EXPECT_EQ(failed.err, "");
  EXPECT_FALSE(failed.stopped);
}

// When the way back by the full path fails too, the run stops with a warning
// (exit status 3) and updates nothing more.
TEST(WalkSeam, LostWalkStopsWithAWarning) {
  const std::vector<std::string> dirs = {"\\A", "\\A\\B", "\\A\\C"};
  const WalkRun clean = run_walk(dirs, [] {});
  const WalkRun lost = run_walk(dirs, [] { fs_seam_fail(FS_OP_CHDIR, 2, FS_ERR_PATH_NOT_FOUND, true); });
  ASSERT_EQ(lost.updated.size(), 1u);
  EXPECT_EQ(lost.updated[0], clean.updated[0]);
  const std::string sub = lost.updated[0].substr(lost.updated[0].rfind('\\') + 1);
  EXPECT_EQ(lost.err, "dirmend: cannot go back to C:\\A from its subdirectory " + sub + "; the run stops here\n");
  EXPECT_TRUE(lost.stopped);
  EXPECT_EQ(lost.problem, FS_PROBLEM_UNSAFE);
}

// Every change of directory of both passes failing in turn, once or for good:
// no directory is updated twice or outside the clean run's list, the order
// stays, and a catalog's folder counts are the clean run's, untouched, or
// those its subdirectory's catalog holds (carried from a subdirectory the
// failure kept from being updated: the fixture's folder records do not hold
// the counts of their subdirectories, so a later update finds the count
// pass owed).
TEST(WalkSeam, AnyFailedChangeOfDirectoryKeepsTheWalkInPlace) {
  // A\B\C exists beside A\C: a walk left in A\B would find a "C" there.
  const std::vector<std::string> dirs = {"\\A", "\\A\\B", "\\A\\C", "\\A\\B\\C"};
  const WalkRun clean = run_walk(dirs, [] {});
  ASSERT_EQ(clean.updated.size(), 4u);
  const WalkRun untouched = run_walk(dirs, [] { fs_seam_fail(FS_OP_CHDIR, 1, FS_ERR_PATH_NOT_FOUND, true); });
  ASSERT_GT(clean.chdirs, 10);  // both passes, over three subdirectories
  for (bool persistent : {false, true}) {
    for (int n = 1; n <= clean.chdirs; ++n) {
      SCOPED_TRACE(std::string(persistent ? "from call " : "call ") + std::to_string(n));
      const WalkRun r = run_walk(dirs, [&] { fs_seam_fail(FS_OP_CHDIR, n, FS_ERR_PATH_NOT_FOUND, persistent); });
      std::vector<std::string> sorted = r.updated;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
          << "a directory updated twice: " << testing::PrintToString(r.updated);
      EXPECT_TRUE(is_subsequence(r.updated, clean.updated)) << testing::PrintToString(r.updated);
      for (const auto &[dir, records] : r.counts) {
        for (const auto &[name, counts] : records) {
          SCOPED_TRACE(dir + "\\" + name);
          EXPECT_TRUE(counts == clean.counts.at(dir).at(name) || counts == untouched.counts.at(dir).at(name) ||
                      counts == r.headers.at(dir + "\\" + name));
        }
      }
      // One failure is always recovered from, or skips a subdirectory (with
      // a warning that names it); only a walk that cannot get back stops.
      const bool stop_warned = r.err.find("; the run stops here\n") != std::string::npos;
      if (!persistent) {
        EXPECT_FALSE(stop_warned) << r.err;
        EXPECT_TRUE(r.err.empty() || (r.err.starts_with("dirmend: cannot enter C:\\A\\") &&
                                      r.err.ends_with(": DOS error 3 (path not found); skipped\n")))
            << r.err;
      }
      EXPECT_EQ(r.stopped, stop_warned);
      if (r.stopped) {
        EXPECT_EQ(r.problem, FS_PROBLEM_UNSAFE);
      }
    }
  }
}

// Every search of both passes failing once in turn: when the update pass
// could not list A\B (its subdirectory skipped, with a warning), the count
// pass that A\C's update owes lists A\B again and stores A\B\C's counts.
TEST(WalkSeam, ADirectoryWhoseListingFailedIsCountedByTheCountPass) {
  const std::vector<std::string> dirs = {"\\A", "\\A\\B", "\\A\\C", "\\A\\B\\C"};
  const std::vector<std::string> gone = {"\\A\\C"};
  const WalkRun clean = run_walk(dirs, [] {}, gone);
  ASSERT_GT(clean.searches, 8);
  ASSERT_EQ(clean.counts.at("\\A\\B").at("C"), clean.headers.at("\\A\\B\\C"));
  int failed_in_b = 0;
  for (int n = 1; n <= clean.searches; ++n) {
    SCOPED_TRACE("search " + std::to_string(n));
    const WalkRun r = run_walk(dirs, [&] { fs_seam_fail(FS_OP_FIND_FIRST, n, FS_ERR_ACCESS, false); }, gone);
    if (r.err.find("dirmend: cannot list C:\\A\\B:") == std::string::npos) continue;
    ++failed_in_b;
    EXPECT_EQ(r.updated, (std::vector<std::string>{"C:\\A\\B", "C:\\A\\C", "C:\\A"}));
    EXPECT_EQ(r.counts.at("\\A\\B").at("C"), r.headers.at("\\A\\B\\C"));
    EXPECT_EQ(r.counts.at("\\A").at("B"), r.headers.at("\\A\\B"));
  }
  EXPECT_EQ(failed_in_b, 1);
}

}  // namespace
