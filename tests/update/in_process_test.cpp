// The update, the conversion's hand-over and the table cleanup in this
// process: ESC and Ctrl-C end the walk where it is and climb out as a stop
// that the driver acts on, and the cleanup collects any number of
// identifiers into its own list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "catalog/catalog.h"
#include "dos/dos.h"
#include "support/catalog_fixture.h"
#include "support/keys.h"
#include "update/update.h"

namespace {

std::string updating(const std::string &dir) {
  return "DIRMEND: Updating FORKDIR.DBE file for directory: C:" + dir + "\n\r";
}
const std::string kAskedNoEcho = "       Proceed?  (y/n) \r\n";

class UpdateInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options = RunOptions{};
    fs_host_diagnostics_reset();
  }
  void TearDown() override {
    g_options = RunOptions{};
    fs_host_diagnostics_reset();
  }

  // A directory (DOS path) with KEEP.TXT on the disk and a catalog that also
  // records GONE.TXT, which is not: an update drops it and changes the counts.
  void directory(const std::string &dos, const std::vector<std::string> &subdirs = {}) {
    std::string host = dos.substr(1);
    for (char &c : host)
      if (c == '\\') c = '/';
    share_.make_dir(host);
    ASSERT_TRUE(app_file(host + "/KEEP.TXT"));
    std::vector<CatalogFixtureEntry> entries = {{CAT_KIND_FILE, "KEEP.TXT", nullptr, 1, 0, nullptr},
                                                {CAT_KIND_FILE, "GONE.TXT", nullptr, 1, 0, nullptr}};
    for (const std::string &s : subdirs) entries.push_back({CAT_KIND_FOLDER, s.c_str(), nullptr, 0, 0, nullptr});
    ASSERT_EQ(catalog_build(dos.c_str(), entries), 0) << dos;
  }
  bool app_file(const std::string &host) const {
    share_.write(host, {'k'});
    return share_.exists(host);
  }

  // /s upd_walk on dos with the keys as answers; standard output.
  std::string walk(const char *dos, const std::string &keys) {
    g_options.recurse = 1;
    share_.chdir(dos);
    EXPECT_EQ(ddt_open(2), 0);
    KeysOnStdin input(keys);
    EXPECT_TRUE(input.ok());
    testing::internal::CaptureStdout();
    upd_walk();
    const std::string out = testing::internal::GetCapturedStdout();
    ddt_close();
    return out;
  }

  // (files, folders) of the folder record name in the catalog of dos.
  std::pair<int, int> folder_counts(const char *dos, const char *name) {
    EXPECT_EQ(ddt_open(2), 0);
    EXPECT_EQ(cat_open(dos), 0);
    std::pair<int, int> counts{-1, -1};
    struct Find {
      const char *name;
      std::pair<int, int> *counts;
    } find{name, &counts};
    cat_walk_with(
        0,
        [](void *c, int16_t *, CatalogRecord *r) -> int16_t {
          auto *f = static_cast<Find *>(c);
          if (std::string(r->sname) == f->name) *f->counts = {r->file_count, r->folder_count};
          return 0;
        },
        &find);
    cat_close();
    ddt_close();
    return counts;
  }

  std::string current_dir() const {
    char path[128] = {};
    fs_get_dir_path(2, path);
    return path;
  }

  void stop_at_second_question(const char *stop);

  CatalogShare share_;
};

// ESC or Ctrl-C at the second directory's question: the first was updated, the
// walk asks nothing more, runs no folder-count pass, and is back where it
// started, with the stop set for the driver.
void UpdateInProcess::stop_at_second_question(const char *stop) {
  directory("\\A\\B");
  directory("\\A\\C");
  directory("\\A", {"B", "C"});
  const std::string out = walk("\\A", std::string("y") + stop + "yyy");
  // Which of B and C comes first is the search order.
  const std::string first = out.substr(0, updating("\\A\\B").size());
  ASSERT_TRUE(first == updating("\\A\\B") || first == updating("\\A\\C")) << out;
  const std::string done = first == updating("\\A\\B") ? "B" : "C";
  const std::string other = done == "B" ? "C" : "B";
  EXPECT_EQ(out, first + "       Proceed?  (y/n) y\r\n" + updating("\\A\\" + other) + kAskedNoEcho);
  EXPECT_EQ(g_options.stopped, 1);
  EXPECT_EQ(g_options.aborted, 0);
  EXPECT_EQ(current_dir(), "\\A");
  // The first subdirectory lost GONE.TXT, but no counts were carried up.
  EXPECT_EQ(folder_counts("\\A", done.c_str()), std::make_pair(0, 0));

  // The same walk without a stop carries them: one file left in each.
  g_options = RunOptions{};
  walk("\\A", "yyy");
  EXPECT_EQ(g_options.stopped, 0);
  EXPECT_EQ(folder_counts("\\A", done.c_str()), std::make_pair(1, 0));
  EXPECT_EQ(folder_counts("\\A", other.c_str()), std::make_pair(1, 0));
}

TEST_F(UpdateInProcess, EscAtAQuestionEndsTheWalkThere) { stop_at_second_question("\x1b"); }
TEST_F(UpdateInProcess, CtrlCAtAQuestionEndsTheWalkThere) { stop_at_second_question("\x03"); }

// ESC at the conversion's question in a subdirectory: nothing is converted,
// the directory above is not asked about, the stop climbs out.
TEST_F(UpdateInProcess, EscAtTheConversionQuestionEndsTheWalk) {
  directory("\\A\\B");
  directory("\\A", {"B"});
  share_.write("A/B/XDIRSTAT.QRN", {'x'});
  const std::string out = walk("\\A", "\x1byy");
  EXPECT_EQ(out, "DIRMEND: Converting XDIR file for directory: C:\\A\\B\n\r" + kAskedNoEcho);
  EXPECT_EQ(g_options.stopped, 1);
  EXPECT_TRUE(share_.exists("A/B/XDIRSTAT.QRN"));
  EXPECT_EQ(current_dir(), "\\A");
}

// More identifiers than a fixed list of 532 would hold: the cleanup collects
// them all into its own list and removes every vanished one.
TEST_F(UpdateInProcess, CleanupHandlesLargeTables) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    names.push_back("D" + std::to_string(i));
    share_.make_dir("BIG/" + names.back());
  }
  std::vector<CatalogFixtureEntry> entries;
  for (const std::string &n : names) entries.push_back({CAT_KIND_FOLDER, n.c_str(), nullptr, 0, 0, nullptr});
  ASSERT_EQ(catalog_build("\\BIG", entries), 0);
  for (int i = 0; i < 599; ++i) std::filesystem::remove(share_.host("BIG/D" + std::to_string(i)));

  auto table = [] {
    std::vector<std::string> paths;
    EXPECT_EQ(ddt_walk_with(
                  0,
                  [](void *p, int16_t *, uint32_t id) -> int16_t {
                    char path[DDT_PATH_SIZE] = {};
                    const int r = ddt_path_of(id, path);
                    static_cast<std::vector<std::string> *>(p)->push_back(std::to_string(id) + " " +
                                                                          (r == 0 ? path : "?"));
                    return 0;
                  },
                  &paths),
              0);
    return paths;
  };
  ASSERT_EQ(ddt_open(2), 0);
  ASSERT_EQ(table().size(), 601u);
  testing::internal::CaptureStdout();
  upd_cleanup_table();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(table(), (std::vector<std::string>{"3 C:\\BIG", "603 C:\\BIG\\D599"}));
  ddt_close();
  EXPECT_EQ(catalog_check_file("C:\\FORKDIR.DBD"), "");
}

}  // namespace
