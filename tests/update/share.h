#pragma once
// A share for end-to-end tests of the directory update: a temporary host
// directory mapped as drive C:, catalogs made and listed by the mkcatalog tool
// (through the catalog store), and runs of the real program on it.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_run.h"

class Share {
 public:
  Share() { EXPECT_FALSE(tmp_.path().empty()); }
  const std::string &root() const { return tmp_.path(); }
  // Host path of a share path written with '/'.
  std::string host(const std::string &rel) const { return rel.empty() ? root() : tmp_.sub(rel); }

  void dir(const std::string &rel) const { ASSERT_TRUE(app_make_dirs(host(rel))) << rel; }
  void file(const std::string &rel, const std::string &bytes) const {
    ASSERT_TRUE(app_write_file(host(rel), bytes)) << rel;
  }
  void remove(const std::string &rel) const {
    std::error_code ec;
    std::filesystem::remove_all(host(rel), ec);
    ASSERT_FALSE(app_path_exists(host(rel))) << rel;
  }
  bool exists(const std::string &rel) const { return app_path_exists(host(rel)); }
  // Sets the DOS attribute byte of an entry the way the DOS layer keeps it.
  bool set_dos_attr(const std::string &rel, int attr) const {
    std::string v = "0x" + to_hex(attr);
    return ::setxattr(host(rel).c_str(), "user.DOSATTRIB", v.data(), v.size(), 0) == 0;
  }

  // The DOS attribute text the DOS layer keeps for an entry ("" when none).
  std::string dos_attr(const std::string &rel) const {
    char v[64];
    ssize_t n = ::getxattr(host(rel).c_str(), "user.DOSATTRIB", v, sizeof v);
    return n > 0 ? std::string(v, static_cast<size_t>(n)) : std::string();
  }

  // Runs mkcatalog with the share's root; the test fails when it fails.
  std::string tool(const std::vector<std::string> &args, bool must_succeed = true) const {
    std::vector<std::string> a{root()};
    a.insert(a.end(), args.begin(), args.end());
    AppRunResult r = app_run_program(MKCATALOG_BINARY, a, {});
    if (must_succeed) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    return r.out;
  }
  // Makes the catalog of dir (DOS path) with the given entries.
  void catalog(const std::string &dos_dir, const std::vector<std::string> &entries) const {
    std::vector<std::string> a{"add", dos_dir};
    a.insert(a.end(), entries.begin(), entries.end());
    tool(a);
  }
  std::string dump(const std::vector<std::string> &dos_dirs) const {
    std::vector<std::string> a{"dump"};
    a.insert(a.end(), dos_dirs.begin(), dos_dirs.end());
    return tool(a);
  }
  std::string table() const { return tool({"table"}); }
  // Runs bt_check on the drive table and the catalogs of dos_dirs.
  void expect_clean(const std::vector<std::string> &dos_dirs) const {
    std::vector<std::string> a{"check"};
    a.insert(a.end(), dos_dirs.begin(), dos_dirs.end());
    std::string out = tool(a, false);
    EXPECT_EQ(out, "");
  }

  // Runs dirmend with drive C: at the share's root (the current directory).
  AppRunResult run(const std::vector<std::string> &dos_args, const std::string &input = "") const {
    std::vector<std::string> a{"--drive", "C=" + root(), "--"};
    a.insert(a.end(), dos_args.begin(), dos_args.end());
    AppRunOptions o;
    o.cwd = root();
    o.input = input;
    return app_run(a, o);
  }

 private:
  static std::string to_hex(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }
  AppTempDir tmp_;
};

// Standard output after the banner (empty line, three lines, empty line); the
// test fails when the banner is not there.
inline std::string after_banner(const std::string &out) {
  const std::string end = "DIRMEND\tVersion 3.0.A.70.6    1/23/90\r\n\r\n";
  size_t at = out.find(end);
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? out : out.substr(at + end.size());
}

inline std::string updating(const std::string &dir) {
  return "DIRMEND: Updating FORKDIR.DBE file for directory: C:" + dir + "\n\r";
}
inline std::string proceed(char key) { return std::string("       Proceed?  (y/n) ") + key + "\r\n"; }
