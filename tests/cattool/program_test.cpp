// The installed program itself: --help, --version, the host options it
// shares with dirmend, and a command on a share found without --drive.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cattool/cattool.h"

namespace {

namespace fsys = std::filesystem;

// Outcome of one shell command: its exit code and its output, or status -1 when it could not be
// started or did not exit normally, for example when a signal ended it.
struct Result {
  int status;
  std::string out;
};

// The redirection is appended to the end of the command, so in a list such as "cd X && program" it
// covers only the program, not cd.
Result sh(const std::string &command) {
  Result r{-1, ""};
  FILE *p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The pipe has been read to its end before this wait, so a child with much output cannot block
  // on a full pipe.
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

TEST(CatProgram, HelpVersionAndHostOptions) {
  const std::string bin = DIRMEND_CAT_BINARY;
  Result r = sh(bin + " --help");
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the text free.
  EXPECT_EQ(r.out.rfind("Usage: dirmend-cat [HOST OPTIONS] [--] COMMAND", 0), 0u) << r.out;
  r = sh(bin + " --version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "dirmend-cat 3.0.A.70.6\n");
  r = sh(bin + " --gate /tmp/x ls");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "dirmend-cat: unknown option '--gate' (see dirmend-cat --help)\n");
  r = sh(bin + " --drive C=/nonexistent/dir ls");
  EXPECT_EQ(r.status, CT_CANNOT);
  EXPECT_EQ(r.out.rfind("dirmend-cat: drive C: ", 0), 0u) << r.out;
  r = sh(bin);
  EXPECT_EQ(r.status, CT_USAGE);
}

TEST(CatProgram, FindsTheShareLikeDirmend) {
  // The process id keeps test processes running at the same time out of each other's tree.
  const fsys::path root = fsys::temp_directory_path() / ("catprog." + std::to_string(::getpid()));
  fsys::create_directories(root / "DOCS");
  // An empty directory below a drive table: the share root is found from it.
  std::ofstream(root / "FORKDIR.DBD") << "";
  const std::string bin = DIRMEND_CAT_BINARY;
  Result r = sh("cd '" + (root / "DOCS").string() + "' && " + bin + " ls");
  EXPECT_EQ(r.status, CT_CANNOT);
  EXPECT_EQ(r.out, "dirmend-cat: C:\\DOCS: no FORKDIR.DBE\n");
  // The single quotes keep the shell from taking the backslash in D:\DOCS as an escape.
  r = sh(bin + " --drive 'D=" + root.string() + "' -- check 'D:\\DOCS'");
  EXPECT_EQ(r.status, CT_CANNOT);
  EXPECT_NE(r.out.find("dirmend-cat: D:\\DOCS: no FORKDIR.DBE"), std::string::npos) << r.out;
  fsys::remove_all(root);
}

}  // namespace
