// Failing disk under the tree operations: every read or write of an insert,
// a delete and a deleting walk is made to fail in turn. Each attempt must end
// with success or an I/O code, give every buffer back, and leave a file the
// checker can read through without crashing.
#include <functional>

#include "tree_fixture.h"

namespace tree_test {
namespace {

using FaultTest = TreeTest;

TEST_F(FaultTest, EveryFailingReadOrWriteEndsCleanly) {
  struct Step {
    const char *name;
    std::function<int()> run;
  } steps[] = {
      {"insert with splits",
       [this] {
         for (int h = 0; h < 6; ++h) {
           int rc = insert(std::string(70, 'n'), {hkey(1000 + h), "n" + std::to_string(h)});
           if (rc != BT_OK) return rc;
         }
         return insert("list", {hkey(5, "ba"), "L"});
       }},
      {"delete with merges",
       [this] {
         for (int h = 0; h < 30; h += 3) {
           int rc = remove("d", {hkey(h, "ab"), "k" + std::to_string(h)});
           if (rc != BT_OK) return rc;
         }
         return 0;
       }},
      {"deleting walk",
       [this] {
         return bt_walk(
             f, 0,
             [](BTreeFile *, BtRecord *, int, int *action, int, int) {
               *action = BT_WALK_DELETE;
               return 0;
             },
             0, 0);
       }},
  };
  for (const Step &step : steps) {
    for (FsOp op : {FS_OP_READ, FS_OP_WRITE, FS_OP_SEEK}) {
      for (bool persistent : {false, true}) {
        bool finished = false;
        for (int n = 1; n < 400 && !finished; ++n) {
          SCOPED_TRACE(std::string(step.name) + ", op " + std::to_string(op) + ", call " + std::to_string(n) +
                       (persistent ? ", persistent" : ", once"));
          if (f) bt_close(f);
          f = nullptr;
          create(2, 64, {4, 1, 2, 1});
          for (int h = 0; h < 30; ++h) ASSERT_EQ(insert("d", {hkey(h, "ab"), "k" + std::to_string(h)}), BT_OK);
          ASSERT_EQ(insert("d2", {hkey(5, "ac"), "x5"}), BT_OK);
          bt_flush(f);
          fs_seam_reset();
          fs_seam_fail(op, n, 29, persistent);
          int rc = step.run();
          finished = fs_seam_calls(op) < n;
          fs_seam_reset();
          EXPECT_TRUE(rc == 0 || rc == BT_EREAD || rc == BT_EWRITE || rc == BT_ENOTFOUND || rc == BT_EFULL ||
                      rc == BT_EBADARG)
              << rc;
          if (finished) {
            EXPECT_EQ(rc, 0);
          }
          check();  // must get through whatever the failure left
          bt_close(f);
          f = nullptr;
          EXPECT_EQ(g_live, 0) << "buffers not given back";
          g_live = 0;
        }
        EXPECT_TRUE(finished);
      }
    }
  }
}

}  // namespace
}  // namespace tree_test
