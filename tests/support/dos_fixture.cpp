/*
 * Gives each test its own host directory as a DOS drive and deletes it afterwards. The constructor
 * resets the DOS services before mapping the drive, and the destructor resets them again before it
 * removes the tree. The file helpers act on the host directly below root_, and DosShareTest makes
 * and deletes one share per test.
 */
#include "support/dos_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dos/dos.h"

DosTempShare::DosTempShare(int drive) : drive_(drive) {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dirmend-share-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, hence the writable buffer; on failure root_ stays empty,
  // so nothing is mapped or removed.
  char *made = ::mkdtemp(tmpl.data());
  root_ = made ? std::string(made) : std::string();
  fs_reset();
  if (!root_.empty() && fs_map_drive(drive_, root_.c_str()) == 0) {
    fs_start_at(drive_, "");
    fs_current_drive = static_cast<uint8_t>(drive_);
  }
}

DosTempShare::~DosTempShare() {
  fs_reset();
  if (!root_.empty()) dos_remove_tree(root_);
}

std::string DosTempShare::host(const std::string &rel) const {
  return root_ + "/" + rel;
}

bool DosTempShare::make_file(const std::string &rel, const std::string &content) const {
  std::ofstream f(host(rel), std::ios::binary | std::ios::trunc);
  f << content;
  return static_cast<bool>(f);
}

bool DosTempShare::make_dir(const std::string &rel) const {
  return ::mkdir(host(rel).c_str(), 0777) == 0;
}

bool DosTempShare::exists(const std::string &rel) const {
  struct stat st;
  return ::lstat(host(rel).c_str(), &st) == 0;
}

std::string DosTempShare::read_file(const std::string &rel) const {
  std::ifstream f(host(rel), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {
int remove_entry(const char *path, const struct stat *sb, int flag, struct FTW *) {
  if (flag == FTW_DP || flag == FTW_D) {
    ::rmdir(path);
  } else {
    (void)sb;
    ::unlink(path);
  }
  return 0;
}
int make_writable(const char *path, const struct stat *sb, int flag, struct FTW *) {
  // Removing an entry needs write permission on its directory, so only directories change: 0555
  // becomes 0755.
  if (flag == FTW_D) ::chmod(path, (sb->st_mode & 07777) | S_IRWXU);
  return 0;
}
}  // namespace

// Permissions need their own pass first, because the depth-first removal reaches a directory's
// contents before the directory.
void dos_remove_tree(const std::string &path) {
  ::nftw(path.c_str(), make_writable, 16, FTW_PHYS);
  ::nftw(path.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
}

void DosShareTest::SetUp() {
  share_ = new DosTempShare(2);
}

void DosShareTest::TearDown() {
  delete share_;
  share_ = nullptr;
}
