#pragma once
// A temporary share for tests: a fresh host directory mapped as a DOS drive
// (C: unless told otherwise) and made current at its root, with the DOS
// services reset before and after. Helpers build host files and
// directories below it by host path ("SUB/FILE.TXT").
//
//   class MyTest : public DosShareTest {};
//   TEST_F(MyTest, Works) { make_file("A.TXT", "x"); EXPECT_EQ(fs_get_attr("A.TXT"), 0); }

#include <gtest/gtest.h>

#include <string>

class DosTempShare {
 public:
  explicit DosTempShare(int drive = 2);
  ~DosTempShare();
  DosTempShare(const DosTempShare &) = delete;
  DosTempShare &operator=(const DosTempShare &) = delete;

  const std::string &root() const { return root_; }
  int drive() const { return drive_; }
  // Host path of rel below the root.
  std::string host(const std::string &rel) const;
  // Writes a host file (parents must exist); returns false on failure.
  bool make_file(const std::string &rel, const std::string &content = "") const;
  bool make_dir(const std::string &rel) const;
  bool exists(const std::string &rel) const;
  // The host file's content ("" when unreadable).
  std::string read_file(const std::string &rel) const;

 private:
  std::string root_;
  int drive_;
};

// Removes a host tree (also read-only parts), never following links.
void dos_remove_tree(const std::string &path);

class DosShareTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string &root() const { return share_->root(); }
  std::string host(const std::string &rel) const { return share_->host(rel); }
  bool make_file(const std::string &rel, const std::string &content = "") const {
    return share_->make_file(rel, content);
  }
  bool make_dir(const std::string &rel) const { return share_->make_dir(rel); }
  bool exists(const std::string &rel) const { return share_->exists(rel); }
  std::string read_file(const std::string &rel) const { return share_->read_file(rel); }

  DosTempShare *share_ = nullptr;
};
