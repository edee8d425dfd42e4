// --quarantine: the files a run would delete are moved, whole, under the
// quarantine directory at their drive letter and DOS path, never over an
// earlier copy, by a rename on the same file system and by a flushed copy
// across file systems; a quarantine inside a drive is refused at start-up.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "dos/dos.h"
#include "e2e/e2e.h"

namespace {

using e2e::World;

AppRunOptions in(const std::string &cwd) {
  AppRunOptions o;
  o.cwd = cwd;
  return o;
}

// A directory on the tmpfs, removed with everything in it.
class ShmDir {
 public:
  ShmDir() {
    char name[] = "/dev/shm/dirmend-q-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

struct Kept {
  std::string bytes, attr;
  mode_t mode = 0;
  int64_t mtime = 0;
};
Kept kept(const std::string &path) {
  Kept k;
  k.bytes = app_read_file(path).value_or("<none>");
  char v[64];
  ssize_t n = ::getxattr(path.c_str(), "user.DOSATTRIB", v, sizeof v);
  k.attr = n > 0 ? std::string(v, static_cast<size_t>(n)) : "";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    k.mode = st.st_mode;
    k.mtime = st.st_mtim.tv_sec;
  }
  return k;
}

// D\A.TXT is gone, so its record is dropped and its fork file R-A (hidden,
// read-only) would be deleted with it.
void make_gone_file(const Share &s) {
  s.file("D/SUB/A.TXT", "a");
  s.file("D/SUB/R-A", "the fork");
  s.catalog("\\D\\SUB", {"A.TXT|R-A|Alpha"});
  s.remove("D/SUB/A.TXT");
  ASSERT_TRUE(s.set_dos_attr("D/SUB/R-A", FS_ATTR_HIDDEN | FS_ATTR_READ_ONLY));
  ::chmod(s.host("D/SUB/R-A").c_str(), 0444);
}

TEST(Quarantine, MovesWholeFilesOnTheSameAndAnotherFileSystemWithoutOverwriting) {
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  AppTempDir disk;
  for (const std::string &q : {disk.path(), shm.path()}) {
    SCOPED_TRACE(q);
    World w;
    const Share &s = w.share;
    for (int round = 0; round < 2; ++round) {
      make_gone_file(s);
      const Kept before = kept(s.host("D/SUB/R-A"));
      AppTempDir out;
      AppRunResult r = app_run({"--drive", "C=" + s.root(), "--quarantine", q, "--report", out.sub("r.json"), "--",
                                "/y", "C:\\D\\SUB"},
                               in(s.root()));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(s.exists("D/SUB/R-A"));
      // The first copy keeps its name; the second gets a numbered one.
      const std::string moved = q + "/C/D/SUB/" + (round == 0 ? "R-A" : "R-A.1");
      const Kept after = kept(moved);
      EXPECT_EQ(after.bytes, before.bytes);
      EXPECT_EQ(after.attr, before.attr);
      EXPECT_EQ(after.mode, before.mode);
      EXPECT_EQ(after.mtime, before.mtime);
      EXPECT_EQ(app_read_file(q + "/C/D/SUB/R-A").value_or(""), "the fork") << "the first copy was overwritten";
      const std::string report = app_read_file(out.sub("r.json")).value_or("");
      EXPECT_TRUE(report.starts_with(R"({"event":"file-quarantined","path":"C:\\D\\SUB","name":"R-A","to":")" + moved + "\"}\n" +
                    R"({"event":"entry-dropped","path":"C:\\D\\SUB","name":"A.TXT","mac_name":"Alpha","entry":"file"})"
                        "\n"))
          << report;
    }
  }
}

TEST(Quarantine, InsideADriveIsRefusedAtStartUp) {
  World w;
  const Share &s = w.share;
  make_gone_file(s);
  s.dir("Q");
  const auto before = e2e::snapshot(s.root());
  for (const std::string &q : {s.host("Q"), s.root(), s.host("D/SUB/../SUB")}) {
    SCOPED_TRACE(q);
    AppRunResult r = app_run({"--drive", "C=" + s.root(), "--quarantine", q, "--", "/y", "C:\\D\\SUB"},
                             in(s.root()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dirmend: the quarantine '" + q + "' lies inside drive C: ('" + s.root() +
                         "'); choose a directory outside every drive\n");
  }
  AppRunResult r = app_run({"--drive", "C=" + s.root(), "--quarantine", s.host("NONE"), "--", "/y"}, in(s.root()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dirmend: the quarantine '" + s.host("NONE") + "' is not an existing directory\n");
  EXPECT_EQ(e2e::snapshot(s.root()), before);
}

}  // namespace
