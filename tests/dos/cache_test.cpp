// What the layer keeps between calls (the open directories of the last
// path, remembered attributes, the handle's file pointer) never hides a
// change made by another program. Trees are aged before the first call so
// that what is kept is trusted and really used.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/internal.h"
#include "support/dos_fixture.h"

namespace {

void age() {
  ::usleep(120 * 1000);  // past the window in which a change may leave the times as they were
}

class DosCache : public DosShareTest {
 protected:
  // Result of a literal search: 0 with rec filled, else the DOS error.
  int find(const char *name, FindRecord &rec, int mask = 0x17) {
    fs_set_dta(&rec);
    int r = fs_find_first(name, mask);
    fs_set_dta(nullptr);
    return r == 0 ? 0 : fs_last_error;
  }
  int find(const char *name) {
    FindRecord rec{};
    return find(name, rec);
  }
  bool set_xattr(const std::string &rel, const char *v) {
    return ::setxattr(host(rel).c_str(), "user.DOSATTRIB", v, std::strlen(v), 0) == 0;
  }
};

TEST_F(DosCache, KeptDirectoriesFollowChangesByOthers) {
  // The current directory is \A\SUB, holding X.TXT; another program then
  // changes the tree. Each case: the change, then what a search for X.TXT
  // and Y.TXT in the current directory and by full path must give.
  struct Case {
    const char *what;
    const char *sub_host;  // host name of SUB
    std::function<bool(const DosTempShare &)> change;
    int x, y;
  };
  auto rm = [](const DosTempShare &t, const std::string &rel) {
    dos_remove_tree(t.host(rel));
    return true;
  };
  auto mv = [](const DosTempShare &t, const std::string &from, const std::string &to) {
    return ::rename(t.host(from).c_str(), t.host(to).c_str()) == 0;
  };
  const Case cases[] = {
      {"nothing", "SUB", [](const DosTempShare &) { return true; }, 0, 2},
      {"removed and made again", "SUB",
       [&](const DosTempShare &t) {
         return rm(t, "A/SUB") && t.make_dir("A/SUB") && t.make_file("A/SUB/Y.TXT");
       },
       2, 0},
      {"renamed away and replaced", "SUB",
       [&](const DosTempShare &t) {
         return mv(t, "A/SUB", "A/OLD") && t.make_dir("A/SUB") && t.make_file("A/SUB/Y.TXT");
       },
       2, 0},
      {"parent renamed away and replaced", "SUB",
       [&](const DosTempShare &t) {
         return mv(t, "A", "B") && t.make_dir("A") && t.make_dir("A/SUB") &&
                t.make_file("A/SUB/Y.TXT");
       },
       2, 0},
      {"an earlier twin appears", "sub",
       [](const DosTempShare &t) { return t.make_dir("A/SUB") && t.make_file("A/SUB/Y.TXT"); }, 2,
       0},
      {"deleted", "SUB", [&](const DosTempShare &t) { return rm(t, "A/SUB"); }, 3, 3},
      {"replaced by a file", "SUB",
       [&](const DosTempShare &t) { return rm(t, "A/SUB") && t.make_file("A/SUB", "file"); }, 3, 3},
  };
  // Both ways of knowing that a kept directory still holds: change reports
  // of local file systems, and directory states as on network ones.
  for (bool watches : {true, false})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (watches ? "" : " (directory states)"));
      dos::chains_use_watches(watches);
      dos_remove_tree(host("A"));
      dos_remove_tree(host("B"));
      ASSERT_TRUE(make_dir("A"));
      ASSERT_TRUE(make_dir(std::string("A/") + c.sub_host));
      ASSERT_TRUE(make_file(std::string("A/") + c.sub_host + "/X.TXT", "x"));
      age();
      ASSERT_EQ(fs_chdir("\\A\\SUB"), 0);
      ASSERT_EQ(find("X.TXT"), 0);
      ASSERT_EQ(find("\\A\\SUB\\X.TXT"), 0);
      ASSERT_EQ(find("X.TXT"), 0);  // now from what was kept
      ASSERT_TRUE(c.change(*share_));
      EXPECT_EQ(find("X.TXT"), c.x);
      EXPECT_EQ(find("Y.TXT"), c.y);
      EXPECT_EQ(find("\\A\\SUB\\X.TXT"), c.x);
      EXPECT_EQ(find("\\A\\SUB\\Y.TXT"), c.y);
      // The directory as DOS sees it again, or gone: changing into it agrees.
      EXPECT_EQ(fs_chdir("\\A\\SUB"), c.x == 3 ? -1 : 0);
      ASSERT_EQ(fs_chdir("\\"), 0);
    }
  dos::chains_use_watches(true);
}

TEST_F(DosCache, SubdirectoriesEnteredInTurnFollowChangesByOthers) {
  // As a walk goes: into \A\S1, back, into \A\S2 (A's watch already
  // there), then other programs replace what was entered, in turn.
  auto replace = [this](const std::string &rel) {
    return ::rename(host(rel).c_str(), host(rel + "OLD").c_str()) == 0 && make_dir(rel) &&
           make_file(rel + "/Y.TXT");
  };
  ASSERT_TRUE(make_dir("A"));
  for (const char *s : {"A/S1", "A/S2"}) {
    ASSERT_TRUE(make_dir(s));
    ASSERT_TRUE(make_file(std::string(s) + "/X.TXT", "x"));
  }
  age();
  ASSERT_EQ(fs_chdir("\\A\\S1"), 0);
  ASSERT_EQ(find("X.TXT"), 0);
  ASSERT_EQ(fs_chdir(".."), 0);
  ASSERT_EQ(fs_chdir("S2"), 0);
  ASSERT_EQ(find("X.TXT"), 0);
  ASSERT_TRUE(replace("A/S2"));
  EXPECT_EQ(find("X.TXT"), 2);
  EXPECT_EQ(find("Y.TXT"), 0);
  ASSERT_EQ(fs_chdir(".."), 0);
  ASSERT_EQ(fs_chdir("S1"), 0);
  ASSERT_EQ(find("X.TXT"), 0);
  ASSERT_EQ(fs_chdir(".."), 0);
  ASSERT_EQ(fs_chdir("S2"), 0);
  EXPECT_EQ(find("Y.TXT"), 0);
  ASSERT_TRUE(replace("A/S1"));
  ASSERT_EQ(fs_chdir("..\\S1"), 0);
  EXPECT_EQ(find("X.TXT"), 2);
  EXPECT_EQ(find("Y.TXT"), 0);
}

TEST_F(DosCache, FileChangesByOthersAreSeen) {
  ASSERT_TRUE(make_file("F.TXT", "1"));
  ASSERT_TRUE(make_file("G.TXT", "g"));
  age();
  FindRecord rec{};
  ASSERT_EQ(find("F.TXT", rec), 0);
  EXPECT_EQ(+rec.size, 1u);
  ASSERT_EQ(fs_get_attr("F.TXT"), 0);  // remembered from here on

  // Size and attributes that another program changes.
  ASSERT_TRUE(make_file("F.TXT", "12345"));
  ASSERT_EQ(find("F.TXT", rec), 0);
  EXPECT_EQ(+rec.size, 5u);
  if (!set_xattr("F.TXT", "0x2")) GTEST_SKIP() << "no extended attributes here";
  EXPECT_EQ(fs_get_attr("F.TXT"), FS_ATTR_HIDDEN);
  EXPECT_EQ(find("F.TXT", rec, 0), FS_ERR_NOT_FOUND);
  ASSERT_EQ(::removexattr(host("F.TXT").c_str(), "user.DOSATTRIB"), 0);
  EXPECT_EQ(fs_get_attr("F.TXT"), 0);
  ASSERT_EQ(::chmod(host("F.TXT").c_str(), 0444), 0);
  EXPECT_EQ(fs_get_attr("F.TXT"), FS_ATTR_READ_ONLY);
  ASSERT_EQ(::chmod(host("F.TXT").c_str(), 0644), 0);

  // A listing reads the attribute as it is now too.
  ASSERT_EQ(fs_get_attr("G.TXT"), 0);
  ASSERT_TRUE(set_xattr("G.TXT", "0x4"));
  fs_set_dta(&rec);
  int seen = -1;
  for (int r = fs_find_first("*.*", 0x17); r == 0; r = fs_find_next(&rec))
    if (std::strcmp(rec.name, "G.TXT") == 0) seen = rec.attr;
  fs_set_dta(nullptr);
  EXPECT_EQ(seen, FS_ATTR_SYSTEM);

  // Another file put in its place under the same name.
  ASSERT_EQ(fs_get_attr("G.TXT"), FS_ATTR_SYSTEM);
  ASSERT_EQ(::unlink(host("G.TXT").c_str()), 0);
  ASSERT_TRUE(make_file("G.TXT", "new"));
  EXPECT_EQ(fs_get_attr("G.TXT"), 0);

  // Changes made here are seen at once, within the same clock tick.
  age();
  ASSERT_EQ(fs_get_attr("F.TXT"), 0);
  for (int bits : {FS_ATTR_HIDDEN, FS_ATTR_SYSTEM | FS_ATTR_ARCHIVE, FS_ATTR_READ_ONLY, 0}) {
    ASSERT_EQ(fs_set_attr("F.TXT", bits), 0);
    EXPECT_EQ(fs_get_attr("F.TXT"), bits) << bits;
  }
}

TEST_F(DosCache, FilePointerIsPerOpenAndSharedByDuplicates) {
  int a = fs_create("P.DAT", 0);
  ASSERT_GE(a, 5);
  ASSERT_EQ(fs_write(a, "abcdef", 6), 6);
  int b = fs_open("P.DAT", FS_OPEN_READ_WRITE | FS_SHARE_DENY_NONE);
  ASSERT_GE(b, 5);
  int d = fs_dup(a);
  ASSERT_GE(d, 5);
  char buf[16] = {};
  // b has its own pointer, at the start; d shares a's, at the end.
  EXPECT_EQ(fs_read(b, buf, 2), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(fs_read(d, buf, 4), 0);
  ASSERT_EQ(fs_write(d, "gh", 2), 2);
  EXPECT_EQ(fs_seek(a, 0, FS_SEEK_CUR), 8);
  EXPECT_EQ(fs_seek(b, 0, FS_SEEK_CUR), 2);
  // Past the end: a read finds nothing, a write extends with zeros, and a
  // write of 0 bytes sets the size to the pointer.
  EXPECT_EQ(fs_seek(b, 12, FS_SEEK_SET), 12);
  EXPECT_EQ(fs_read(b, buf, 4), 0);
  EXPECT_EQ(fs_seek(b, 0, FS_SEEK_CUR), 12);
  ASSERT_EQ(fs_write(b, "Z", 1), 1);
  EXPECT_EQ(fs_seek(a, 0, FS_SEEK_END), 13);
  EXPECT_EQ(read_file("P.DAT"), std::string("abcdefgh\0\0\0\0Z", 13));
  EXPECT_EQ(fs_seek(d, 3, FS_SEEK_SET), 3);
  EXPECT_EQ(fs_write(a, "", 0), 0);
  EXPECT_EQ(read_file("P.DAT"), "abc");
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(fs_seek(b, -2, FS_SEEK_END), 1);
  EXPECT_EQ(fs_read(b, buf, 8), 2);
  EXPECT_STREQ(buf, "bc");
  // Another program's write is read at the pointer.
  ASSERT_TRUE(make_file("P.DAT", "0123456789"));
  EXPECT_EQ(fs_seek(b, 7, FS_SEEK_SET), 7);
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(fs_read(b, buf, 8), 3);
  EXPECT_STREQ(buf, "789");
  for (int h : {a, b, d}) EXPECT_EQ(fs_close(h), 0);
}

// One step of a model test of a file held exclusively.
struct ModelOp {
  char kind;  // r read, w write, z write of 0 bytes (sets the size), e seek to the end (at, n unused)
  int via;    // 0 the handle, 1 its duplicate
  uint32_t at;
  unsigned n;
};

// Runs ops on the host file name (holding model) through an open with
// deny-write sharing, as the B-tree files use, and its duplicate: every read
// must give the model's bytes, and the file ends as the model.
void run_model(const char *name, std::string model, const std::vector<ModelOp> &ops,
               const std::function<std::string(const std::string &)> &read_host) {
  int h = fs_open(name, FS_OPEN_READ_WRITE | FS_SHARE_DENY_WRITE);
  ASSERT_GE(h, 5);
  int d = fs_dup(h);
  ASSERT_GE(d, 5);
  std::vector<char> buf(300'000);
  int step = 0;
  for (const ModelOp &op : ops) {
    SCOPED_TRACE(step++);
    int handle = op.via ? d : h;
    uint32_t moved = 0;
    if (op.kind == 'e') {
      // The size the open sees is the model's.
      EXPECT_EQ(fs_seek(handle, 0, FS_SEEK_END), static_cast<int32_t>(model.size()));
      continue;
    }
    ASSERT_EQ(fs_seek(handle, static_cast<int32_t>(op.at), FS_SEEK_SET),
              static_cast<int32_t>(op.at));
    if (op.kind == 'r') {
      ASSERT_LE(op.n, buf.size());
      size_t expect = op.at >= model.size() ? 0 : std::min<size_t>(op.n, model.size() - op.at);
      ASSERT_EQ(fs_read(handle, buf.data(), op.n), static_cast<int>(expect));
      moved = static_cast<uint32_t>(expect);
      EXPECT_EQ(std::string(buf.data(), expect), model.substr(op.at < model.size() ? op.at : 0, expect));
    } else if (op.kind == 'w') {
      std::string data(op.n, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (static_cast<size_t>(step) + i) % 26);
      ASSERT_EQ(fs_write(handle, data.data(), op.n), static_cast<int>(op.n));
      if (model.size() < op.at + op.n) model.resize(op.at + op.n, '\0');
      model.replace(op.at, op.n, data);
      moved = op.n;
    } else {
      ASSERT_EQ(fs_write(handle, "", 0), 0);
      model.resize(op.at, '\0');
    }
    // The handle and its duplicate share the pointer, just past what was done.
    EXPECT_EQ(fs_seek(op.via ? h : d, 0, FS_SEEK_CUR), static_cast<int32_t>(op.at + moved));
  }
  EXPECT_EQ(fs_close(d), 0);
  EXPECT_EQ(fs_close(h), 0);
  EXPECT_EQ(read_host(name), model);
}

std::string pattern_bytes(size_t n) {
  std::string model(n, '\0');
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i % 23);
  return model;
}

TEST_F(DosCache, ReadsOfAFileHeldExclusivelyFollowItsOwnWrites) {
  // Reads of pages and of spans across the layer's read window, writes,
  // growth and truncation.
  const std::string model = pattern_bytes(100'000);
  ASSERT_TRUE(make_file("BIG.DBE", model));
  run_model("BIG.DBE", model,
            {
                {'r', 0, 128, 128},   {'r', 0, 384, 128},     {'w', 1, 256, 128},  {'r', 0, 256, 128},
                {'r', 0, 32700, 200}, {'r', 1, 65000, 40000}, {'w', 0, 99990, 30}, {'r', 1, 99900, 200},
                {'r', 0, 0, 64},      {'z', 0, 5000, 0},      {'r', 1, 4900, 300}, {'r', 0, 5000, 10},
                {'w', 1, 6000, 10},   {'r', 0, 4990, 2000},   {'r', 0, 128, 128},  {'w', 0, 0, 1},
                {'r', 1, 0, 32768},   {'r', 1, 7000, 10},     {'e', 0, 0, 0},      {'w', 1, 7990, 20},
                {'e', 0, 0, 0},
            },
            [this](const std::string &n) { return read_file(n); });
}

TEST_F(DosCache, AWholeFileReadServesTheReadsAfterItAndFollowsWrites) {
  // A read of the whole file (as the structure check of a catalog makes)
  // is kept for the reads after it: they must still see every write, an
  // extension at the end, one beyond it, truncation and later large reads.
  const std::string model = pattern_bytes(100'000);
  ASSERT_TRUE(make_file("CAT.DBE", model));
  run_model("CAT.DBE", model,
            {
                {'r', 0, 0, 100'000},   {'e', 1, 0, 0},         {'r', 1, 50'000, 128},  {'w', 1, 50'000, 100},
                {'r', 0, 49'950, 200},  {'w', 0, 99'990, 500},  {'e', 1, 0, 0},         {'r', 1, 99'900, 700},
                {'w', 0, 100'490, 10},  {'r', 0, 100'480, 40},  {'e', 0, 0, 0},         {'w', 1, 120'000, 10},
                {'e', 0, 0, 0},         {'r', 0, 100'400, 200}, {'r', 0, 119'990, 30},  {'r', 1, 0, 130'000},
                {'e', 1, 0, 0},         {'r', 0, 64'000, 64},   {'z', 0, 60'000, 0},    {'e', 0, 0, 0},
                {'r', 0, 59'900, 300},  {'r', 1, 0, 70'000},    {'e', 1, 0, 0},         {'w', 0, 60'000, 40'000},
                {'e', 0, 0, 0},         {'r', 1, 59'000, 4096}, {'r', 0, 0, 200'000},   {'r', 0, 99'000, 2000},
                {'e', 1, 0, 0},
            },
            [this](const std::string &n) { return read_file(n); });
}

TEST_F(DosCache, ASmallFileReadWholeAfterScatteredReadsFollowsWrites) {
  // Reads here and there in a file of a few hundred kilobytes (as lookups
  // in a drive table go) soon have the whole file as their window: they
  // must still see every write, growth and truncation.
  const std::string model = pattern_bytes(300'000);
  ASSERT_TRUE(make_file("T.DBD", model));
  run_model("T.DBD", model,
            {
                {'r', 0, 150'000, 64},  {'r', 1, 10, 64},       {'r', 0, 290'000, 200}, {'w', 1, 200'000, 300},
                {'r', 0, 199'900, 500}, {'w', 0, 299'900, 400}, {'r', 1, 299'800, 600}, {'r', 0, 64, 64},
                {'z', 1, 100'000, 0},   {'r', 0, 99'950, 100},  {'w', 0, 150'000, 10},  {'r', 1, 99'990, 20},
                {'r', 0, 149'995, 20},  {'r', 1, 0, 4096},      {'e', 0, 0, 0},         {'w', 1, 100'000, 5},
                {'e', 1, 0, 0},
            },
            [this](const std::string &n) { return read_file(n); });
}

}  // namespace
