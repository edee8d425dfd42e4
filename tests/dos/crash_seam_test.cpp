// The crash half of the seam: numbered changing steps, one of them failing
// with a host error, the process ending right after one of them, and what a
// power cut takes back.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "dos/dos.h"
#include "support/dos_fixture.h"

namespace {

class CrashSeam : public DosShareTest {
 protected:
  off_t size_of(const std::string &rel) {
    struct stat st;
    return ::stat(host(rel).c_str(), &st) == 0 ? st.st_size : -1;
  }
  // Host names below the root that the seam keeps for a power cut.
  int kept_links() {
    int n = 0;
    DIR *d = ::opendir(root().c_str());
    if (d == nullptr) return -1;
    while (dirent *e = ::readdir(d)) n += std::string(e->d_name).starts_with(".dirmend-crash.");
    ::closedir(d);
    return n;
  }
  // Runs body in a forked child; returns the signal that ended it (0 when it exited).
  static int in_child(const std::function<void()> &body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
};

TEST_F(CrashSeam, StepsAreTheCallsThatChangeTheHost) {
  ASSERT_TRUE(make_file("OLD.TXT", "old"));
  int h = fs_create("NEW.TXT", 0);  // 1 create
  ASSERT_GE(h, 5);
  EXPECT_EQ(fs_write(h, "abc", 3), 3);  // 2 write
  EXPECT_EQ(fs_write(h, "", 0), 0);     // 3 write (size)
  EXPECT_EQ(fs_commit(h), 0);           // 4 commit
  EXPECT_EQ(fs_commit(h), 0);           // nothing to flush: no step
  char b[4];
  EXPECT_EQ(fs_seek(h, 0, FS_SEEK_SET), 0);
  EXPECT_EQ(fs_read(h, b, 3), 3);     // reads, seeks, closes: no steps
  EXPECT_EQ(fs_write(1, "", 0), 0);   // the console: no step
  EXPECT_EQ(fs_close(h), 0);
  EXPECT_EQ(fs_set_attr("OLD.TXT", FS_ATTR_HIDDEN), 0);  // 5 set_attr
  EXPECT_EQ(fs_set_attr("OLD.TXT", 0), 0);               // 6 set_attr
  EXPECT_EQ(fs_delete("OLD.TXT"), 0);                    // 7 delete
  EXPECT_EQ(fs_delete("OLD.TXT"), -1);  // not found before the host is reached: no step
  EXPECT_EQ(fs_seam_steps(FS_OP_ANY), 7);
  EXPECT_EQ(fs_seam_steps(FS_OP_CREATE), 1);
  EXPECT_EQ(fs_seam_steps(FS_OP_WRITE), 2);
  EXPECT_EQ(fs_seam_steps(FS_OP_COMMIT), 1);
  EXPECT_EQ(fs_seam_steps(FS_OP_SET_ATTR), 2);
  EXPECT_EQ(fs_seam_steps(FS_OP_DELETE), 1);
  fs_seam_reset();
  EXPECT_EQ(fs_seam_steps(FS_OP_ANY), 0);
}

TEST_F(CrashSeam, AFailedStepGivesTheLayersAnswerToTheHostError) {
  const struct Case {
    const char *what;
    int error;
    int step;  // which step of the sequence below fails
    int result, dos_error;
    off_t size;          // of F.DAT after the sequence, -1 when it is missing
    const char *prefix;  // its first bytes
    bool g_kept;         // G.DAT is still there
  } cases[] = {
      // steps: 1 create F, 2 write "abcd", 3 grow to 8192, 4 commit, 5 delete G, 6 set_attr G
      {"create EIO", EIO, 1, -1, FS_ERR_GENERAL, -1, "", false},
      {"write EIO", EIO, 2, -1, FS_ERR_GENERAL, 8192, "\0\0\0\0", false},
      {"write ENOSPC", ENOSPC, 2, 0, 0, 8192, "\0\0\0\0", false},  // a short count: nothing fit
      {"grow ENOSPC", ENOSPC, 3, 0, 0, 4, "abcd", false},              // the size stays
      {"grow EIO", EIO, 3, -1, FS_ERR_GENERAL, 4, "abcd", false},
      {"commit EIO", EIO, 4, -1, FS_ERR_GENERAL, 8192, "abcd", false},
      {"commit ENOSPC", ENOSPC, 4, -1, FS_ERR_GENERAL, 8192, "abcd", false},
      {"delete EIO", EIO, 5, -1, FS_ERR_GENERAL, 8192, "abcd", true},
      {"set_attr ENOSPC", ENOSPC, 6, -1, FS_ERR_GENERAL, 8192, "abcd", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs_seam_reset();
    fs_delete("F.DAT");
    ASSERT_TRUE(make_file("G.DAT", "g"));
    fs_seam_reset();
    fs_seam_fail_change(c.step, c.error);
    int results[7] = {};
    int errors[7] = {};
    auto note = [&](int step, int r) {
      results[step] = r < 0 ? -1 : r;
      errors[step] = r < 0 ? fs_last_error : 0;
    };
    int h = fs_create("F.DAT", 0);
    note(1, h);
    if (h >= 0) {
      note(2, fs_write(h, "abcd", 4));
      fs_seek(h, 8192, FS_SEEK_SET);
      note(3, fs_write(h, "", 0));
      note(4, fs_commit(h));
      fs_close(h);
    }
    note(5, fs_delete("G.DAT"));
    if (c.step == 6) {
      ASSERT_TRUE(make_file("G.DAT", "g"));
      note(6, fs_set_attr("G.DAT", FS_ATTR_HIDDEN));
    }
    EXPECT_EQ(results[c.step], c.result);
    EXPECT_EQ(errors[c.step], c.dos_error);
    EXPECT_EQ(size_of("F.DAT"), c.size);
    EXPECT_TRUE(read_file("F.DAT").starts_with(std::string(c.prefix, c.size < 0 ? 0 : 4)));
    EXPECT_EQ(exists("G.DAT"), c.g_kept);
    // Only the chosen step fails.
    for (int s = 1; s <= 6; ++s) {
      if (s != c.step) {
        EXPECT_GE(results[s], 0) << "step " << s;
      }
    }
  }
}

TEST_F(CrashSeam, PowerCutForgetsWhatWasNotFlushed) {
  ASSERT_TRUE(make_file("KEEP.DAT", "durable"));
  ASSERT_TRUE(make_file("GONE.DAT", "deleted"));
  ASSERT_TRUE(make_file("TRUNC.DAT", "truncated"));
  fs_seam_crash_after(0, FS_CRASH_POWER_CUT, 0);
  int h = fs_open("KEEP.DAT", FS_OPEN_READ_WRITE);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_write(h, "flushed", 7), 7);
  ASSERT_EQ(fs_commit(h), 0);
  ASSERT_EQ(fs_write(h, " and more", 9), 9);  // never flushed
  ASSERT_EQ(fs_close(h), 0);
  h = fs_create("NEW.DAT", 0);  // its name never made durable
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_write(h, "new", 3), 3);
  ASSERT_EQ(fs_commit(h), 0);  // a file's flush does not make its name durable
  ASSERT_EQ(fs_close(h), 0);
  h = fs_create("TRUNC.DAT", 0);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_close(h), 0);
  ASSERT_EQ(fs_delete("GONE.DAT"), 0);
  EXPECT_EQ(kept_links(), 1);  // the deleted entry, kept for the power cut
  fs_seam_power_cut(0);
  EXPECT_EQ(read_file("KEEP.DAT"), "flushed");
  EXPECT_FALSE(exists("NEW.DAT"));
  EXPECT_EQ(read_file("TRUNC.DAT"), "truncated");
  EXPECT_EQ(read_file("GONE.DAT"), "deleted");
  EXPECT_EQ(kept_links(), 0);
}

// A data flush keeps a file's bytes and its size as a full flush does; a
// side file removed without a flush of its directory comes back after a
// power cut, one removed with fs_side_delete does not.
TEST_F(CrashSeam, DataFlushAndSideFileRemovals) {
  ASSERT_TRUE(make_file("KEEP.DAT", "old"));
  fs_seam_crash_after(0, FS_CRASH_POWER_CUT, 0);
  int h = fs_open("KEEP.DAT", FS_OPEN_READ_WRITE);
  ASSERT_GE(h, 5);
  ASSERT_EQ(fs_write(h, "flushed, and grown", 18), 18);
  const long flushes = fs_seam_steps(FS_OP_COMMIT);
  ASSERT_EQ(fs_commit_data(h), 0);
  EXPECT_EQ(fs_seam_steps(FS_OP_COMMIT), flushes + 1);
  EXPECT_EQ(fs_commit_data(h), 0);  // nothing new to flush: no step
  EXPECT_EQ(fs_seam_steps(FS_OP_COMMIT), flushes + 1);
  ASSERT_EQ(fs_write(h, " and never flushed", 18), 18);
  for (const char *suffix : {".one", ".two"}) {
    int side = fs_side_create(h, suffix);  // its entry made durable
    ASSERT_GE(side, 5);
    ASSERT_EQ(fs_write(side, "side", 4), 4);
    ASSERT_EQ(fs_commit_data(side), 0);
    ASSERT_EQ(fs_close(side), 0);
  }
  // (The directory flush of a durable removal makes every earlier entry
  // change of the directory durable too: that one goes first.)
  ASSERT_EQ(fs_side_delete(h, ".two"), 0);
  ASSERT_EQ(fs_side_discard(h, ".one"), 0);
  EXPECT_FALSE(exists(".KEEP.DAT.one"));
  EXPECT_EQ(fs_side_discard(h, ".two"), -1);
  EXPECT_EQ(fs_last_error, FS_ERR_NOT_FOUND);
  ASSERT_EQ(fs_close(h), 0);
  fs_seam_power_cut(0);
  EXPECT_EQ(read_file("KEEP.DAT"), "flushed, and grown");
  ASSERT_TRUE(exists(".KEEP.DAT.one"));
  EXPECT_EQ(read_file(".KEEP.DAT.one"), "side");
  EXPECT_FALSE(exists(".KEEP.DAT.two"));
}

TEST_F(CrashSeam, PowerCutSubsetsTearFilesAndKeepAPrefixOfEntryChanges) {
  const std::string old_bytes(3 * 4096, 'o');
  const std::string new_bytes(4 * 4096 + 100, 'n');
  std::set<std::string> outcomes;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs_seam_reset();
    for (const char *n : {"A.DAT", "B.DAT", "C.DAT"}) fs_delete(n);
    ASSERT_TRUE(make_file("T.DAT", old_bytes));
    fs_seam_crash_after(0, FS_CRASH_POWER_CUT, seed);
    int h = fs_open("T.DAT", FS_OPEN_READ_WRITE);
    ASSERT_GE(h, 5);
    ASSERT_EQ(fs_write(h, new_bytes.data(), static_cast<unsigned>(new_bytes.size())),
              static_cast<int>(new_bytes.size()));
    ASSERT_EQ(fs_close(h), 0);
    for (const char *n : {"A.DAT", "B.DAT", "C.DAT"}) {
      h = fs_create(n, 0);
      ASSERT_GE(h, 5);
      fs_close(h);
    }
    fs_seam_power_cut(seed);
    // Every block is one version's, and the size is one of the two.
    std::string now = read_file("T.DAT");
    ASSERT_TRUE(now.size() == old_bytes.size() || now.size() == new_bytes.size()) << now.size();
    std::string shape;
    for (size_t at = 0; at < now.size(); at += 4096) {
      char c = now[at];
      EXPECT_TRUE(c == 'o' || c == 'n');
      EXPECT_EQ(now.substr(at, 4096).find_first_not_of(c), std::string::npos) << "block " << at / 4096;
      shape += c;
    }
    outcomes.insert(shape == std::string(shape.size(), 'n') ? "new"
                    : shape == std::string(3, 'o') && now.size() == old_bytes.size() ? "old"
                                                                                     : "torn");
    // What stays of the creations is a prefix of them.
    std::string entries = std::string(exists("A.DAT") ? "A" : "") + (exists("B.DAT") ? "B" : "") +
                          (exists("C.DAT") ? "C" : "");
    EXPECT_TRUE(entries == "" || entries == "A" || entries == "AB" || entries == "ABC") << entries;
    outcomes.insert("entries " + entries);
  }
  for (const char *o : {"new", "old", "torn", "entries ", "entries ABC"}) EXPECT_TRUE(outcomes.count(o)) << o;
}

TEST_F(CrashSeam, TheProcessEndsRightAfterTheChosenStep) {
  ASSERT_TRUE(make_file("OLD.DAT", "old"));
  for (FsCrashMode mode : {FS_CRASH_KILL, FS_CRASH_POWER_CUT}) {
    for (long n = 1; n <= 5; ++n) {
      SCOPED_TRACE(std::to_string(mode) + " after step " + std::to_string(n));
      fs_delete("F.DAT");
      ASSERT_TRUE(make_file("OLD.DAT", "old"));
      int sig = in_child([&] {
        fs_seam_reset();
        fs_seam_crash_after(n, mode, 0);
        int h = fs_create("F.DAT", 0);  // 1
        fs_write(h, "one", 3);           // 2
        fs_commit(h);                    // 3
        fs_write(h, "two", 3);           // 4
        fs_close(h);
        fs_delete("OLD.DAT");            // 5
      });
      EXPECT_EQ(sig, SIGKILL);
      const bool cut = mode == FS_CRASH_POWER_CUT;
      // A new name is never durable here (no directory flush): a power cut takes it back.
      std::string f = !exists("F.DAT") ? "-" : read_file("F.DAT");
      const char *kill_f[] = {"", "", "one", "one", "onetwo", "onetwo"};
      EXPECT_EQ(f, cut ? "-" : kill_f[n]);
      EXPECT_EQ(exists("OLD.DAT"), cut || n < 5);
      EXPECT_EQ(kept_links(), 0);
    }
  }
}

TEST_F(CrashSeam, EnvironmentSettings) {
  const struct {
    const char *name, *value;
    bool usable;
  } cases[] = {
      {"DIRMEND_CRASH_AFTER", "12", true},      {"DIRMEND_CRASH_AFTER", "x", false},
      {"DIRMEND_CRASH_AFTER", "-3", false},     {"DIRMEND_CRASH_MODE", "kill", true},
      {"DIRMEND_CRASH_MODE", "powercut", true}, {"DIRMEND_CRASH_MODE", "powercut:77", true},
      {"DIRMEND_CRASH_MODE", "powercut:", false}, {"DIRMEND_CRASH_MODE", "fire", false},
      {"DIRMEND_FAIL_CHANGE", "3:EIO", true},   {"DIRMEND_FAIL_CHANGE", "3:ENOSPC", true},
      {"DIRMEND_FAIL_CHANGE", "3", false},      {"DIRMEND_FAIL_CHANGE", "0:EIO", false},
      {"DIRMEND_FAIL_CHANGE", "3:EPERM", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(fs_seam_from_environment(), c.usable ? 0 : -1);
    ::unsetenv(c.name);
    fs_seam_reset();
  }
  // A crash and a report from the environment: the child dies after its fourth step.
  std::string report = host("REPORT.TXT"), trace = host("TRACE.TXT");
  int sig = in_child([&] {
    ::setenv("DIRMEND_CRASH_AFTER", "4", 1);
    ::setenv("DIRMEND_SEAM_REPORT", report.c_str(), 1);
    ::setenv("DIRMEND_SEAM_TRACE", trace.c_str(), 1);
    if (fs_seam_from_environment() != 0) return;
    int h = fs_create("E.DAT", 0);
    fs_write(h, "x", 1);
    fs_drive_file_make(h, ".j");
    fs_sync_drive(h);
    fs_write(h, "y", 1);
  });
  EXPECT_EQ(sig, SIGKILL);
  EXPECT_EQ(read_file("E.DAT"), "x");
  const std::string real_root = std::filesystem::canonical(root()).string();
  EXPECT_EQ(read_file("TRACE.TXT"), "1 create " + real_root + "/E.DAT\n2 write " + real_root +
                                        "/E.DAT\n3 create " + real_root + "/.j\n4 commit " +
                                        real_root + "/E.DAT\n");
  EXPECT_EQ(read_file("REPORT.TXT"), "steps 4\ncreate 2\nwrite 1\ndelete 0\ncommit 1\nset_attr 0\nrename 0\n");
}

// One fs_sync_drive makes every change made so far durable: the bytes of a
// file written and closed without a flush, created and deleted entries, a
// drive file made without the root's flush. Without it, or when it fails,
// a power cut takes all of them back.
TEST_F(CrashSeam, SyncDriveMakesEveryChangeSoFarDurable) {
  const struct Case {
    const char *what;
    bool sync;
    int fail_errno;
  } cases[] = {
      {"synced", true, 0},
      {"not synced", false, 0},
      {"sync EIO", true, EIO},
      {"sync ENOSPC", true, ENOSPC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs_seam_reset();
    ::unlink(host("NEW.DAT").c_str());
    ::unlink(host(".journal").c_str());
    ASSERT_TRUE(make_file("OLD.DAT", "old"));
    ASSERT_TRUE(make_file("GONE.DAT", "gone"));
    fs_seam_crash_after(0, FS_CRASH_POWER_CUT, 0);
    int old = fs_open("OLD.DAT", FS_OPEN_READ_WRITE);
    ASSERT_GE(old, 5);
    ASSERT_EQ(fs_write(old, "rewritten", 9), 9);
    ASSERT_EQ(fs_close(old), 0);  // closed, never flushed
    int kept_open = fs_create("NEW.DAT", 0);
    ASSERT_GE(kept_open, 5);
    ASSERT_EQ(fs_write(kept_open, "new", 3), 3);
    ASSERT_EQ(fs_delete("GONE.DAT"), 0);
    int j = fs_drive_file_make(kept_open, ".journal");
    ASSERT_GE(j, 5);
    ASSERT_EQ(fs_write(j, "journal", 7), 7);
    ASSERT_EQ(fs_close(j), 0);
    EXPECT_EQ(kept_links(), 1);
    if (c.sync) {
      const long steps = fs_seam_steps(FS_OP_ANY);
      const long commits = fs_seam_steps(FS_OP_COMMIT);
      if (c.fail_errno) fs_seam_fail_change(steps + 1, c.fail_errno);
      const int r = fs_sync_drive(kept_open);
      EXPECT_EQ(fs_seam_steps(FS_OP_ANY), steps + 1);
      EXPECT_EQ(fs_seam_steps(FS_OP_COMMIT), commits + 1);
      if (c.fail_errno) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(fs_last_error, FS_ERR_GENERAL);
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(kept_links(), 0);
        // The open that stays has nothing left to flush.
        EXPECT_EQ(fs_commit(kept_open), 0);
        EXPECT_EQ(fs_seam_steps(FS_OP_ANY), steps + 1);
      }
    }
    ASSERT_EQ(fs_close(kept_open), 0);
    fs_seam_power_cut(0);
    const bool durable = c.sync && c.fail_errno == 0;
    EXPECT_EQ(read_file("OLD.DAT"), durable ? "rewritten" : "old");
    EXPECT_EQ(exists("NEW.DAT"), durable);
    EXPECT_EQ(exists("GONE.DAT"), !durable);
    EXPECT_EQ(exists(".journal"), durable);
    if (durable) {
      EXPECT_EQ(read_file("NEW.DAT"), "new");
      EXPECT_EQ(read_file(".journal"), "journal");
    }
    EXPECT_EQ(kept_links(), 0);
  }
}

// The crash point follows the sync: a power cut right after it keeps what
// it made durable, one right before it does not.
TEST_F(CrashSeam, PowerCutRightAfterTheSyncKeepsItsWork) {
  const struct {
    long crash_at;  // 1 the write, 2 the sync
    const char *left;
  } cases[] = {{1, "old"}, {2, "rewritten"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.crash_at);
    ASSERT_TRUE(make_file("OLD.DAT", "old"));
    int sig = in_child([&] {
      fs_seam_reset();
      fs_seam_crash_after(c.crash_at, FS_CRASH_POWER_CUT, 0);
      int h = fs_open("OLD.DAT", FS_OPEN_READ_WRITE);
      if (fs_write(h, "rewritten", 9) != 9) ::_exit(1);
      fs_sync_drive(h);
      ::_exit(2);
    });
    EXPECT_EQ(sig, SIGKILL);
    EXPECT_EQ(read_file("OLD.DAT"), c.left);
  }
}

// A drive file's entry is durable after the root's flush (fs_sync_drive_root,
// or the one fs_drive_file_delete makes); one made or discarded after the
// last flush is undone by a power cut.
TEST_F(CrashSeam, DriveFileEntriesAreDurableAfterTheRootsFlush) {
  ASSERT_TRUE(make_dir("SUB"));
  ASSERT_TRUE(make_file("SUB/F.DAT", "f"));
  ASSERT_TRUE(make_file(".deleted", "d"));
  ASSERT_TRUE(make_file(".discarded", "x"));
  fs_seam_crash_after(0, FS_CRASH_POWER_CUT, 0);
  int f = fs_open("SUB\\F.DAT", FS_OPEN_READ);
  ASSERT_GE(f, 5);
  int j = fs_drive_file_make(f, ".synced");  // 1 create
  ASSERT_GE(j, 5);
  fs_close(j);
  ASSERT_EQ(fs_sync_drive_root(f), 0);                // 2 commit
  ASSERT_EQ(fs_drive_file_delete(f, ".deleted"), 0);  // 3 delete, 4 commit
  j = fs_drive_file_make(f, ".unsynced");             // 5 create
  ASSERT_GE(j, 5);
  fs_close(j);
  ASSERT_EQ(fs_drive_file_discard(f, ".discarded"), 0);  // 6 delete
  EXPECT_EQ(fs_seam_steps(FS_OP_ANY), 6);
  EXPECT_EQ(fs_seam_steps(FS_OP_CREATE), 2);
  EXPECT_EQ(fs_seam_steps(FS_OP_DELETE), 2);
  EXPECT_EQ(fs_seam_steps(FS_OP_COMMIT), 2);
  EXPECT_FALSE(exists("SUB/.synced"));
  fs_close(f);
  fs_seam_power_cut(0);
  EXPECT_TRUE(exists(".synced"));
  EXPECT_FALSE(exists(".deleted"));
  EXPECT_FALSE(exists(".unsynced"));
  EXPECT_EQ(read_file(".discarded"), "x");
  EXPECT_EQ(kept_links(), 0);
}

}  // namespace
