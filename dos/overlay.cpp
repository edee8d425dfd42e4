// The dry run's overlay: the files a dry run changes, held in memory, and
// the guard that refuses every host change while a dry run is on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "dos/internal.h"

namespace dos {

namespace {

// Device and inode identify a directory, so different descriptors open on the same one reach the
// same overlay files.
struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirKey &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Each directory maps DOS names to shared file objects. The transparent std::less<> lets a
// string_view be looked up without building a string.
struct Overlay {
  bool on = false;
  long refused = 0;
  std::map<DirKey, std::map<std::string, std::shared_ptr<OverlayFile>, std::less<>>> dirs;
};
Overlay &overlay() {
  static Overlay o;
  return o;
}

bool dir_key(int dir_fd, DirKey &out) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return false;
  out = DirKey{st.st_dev, st.st_ino};
  return true;
}

// The reference stays valid while other names are added, since map nodes do not move. A new slot
// holds null and must be filled at once: overlay_listing and fs_dry_run_bytes dereference every
// slot.
std::shared_ptr<OverlayFile> &slot_for(const DirKey &k, std::string_view dos_name) {
  auto &names = overlay().dirs[k];
  auto it = names.find(dos_name);
  if (it == names.end()) it = names.emplace(std::string(dos_name), nullptr).first;
  return it->second;
}

}  // namespace

bool dry_run() { return overlay().on; }

// Returns 0 when the change may go ahead; otherwise counts the refusal, warns and returns the
// error for the caller to pass on.
int host_change_guard(const char *what) {
  Overlay &o = overlay();
  if (!o.on) return 0;
  ++o.refused;
  fs_host_warn(FS_PROBLEM_UNSAFE, "dry run: refused to %s on the disk", what);
  return FS_ERR_ACCESS;
}

// Null means the overlay has nothing to say about the name; a file deleted in the dry run is still
// returned, with exists false. The empty check spares the fstat when nothing is held.
std::shared_ptr<OverlayFile> overlay_find(int dir_fd, std::string_view dos_name) {
  Overlay &o = overlay();
  if (o.dirs.empty()) return nullptr;
  DirKey k;
  if (!dir_key(dir_fd, k)) return nullptr;
  auto d = o.dirs.find(k);
  if (d == o.dirs.end()) return nullptr;
  auto it = d->second.find(dos_name);
  return it == d->second.end() ? nullptr : it->second;
}

// The first call records the host file's state without reading its contents, which overlay_load
// does later. Further calls return the same object, so all its users see the same changes.
std::shared_ptr<OverlayFile> overlay_of_host(int dir_fd, std::string_view dos_name, const Entry &e) {
  DirKey k{};
  if (!dir_key(dir_fd, k)) return nullptr;
  std::shared_ptr<OverlayFile> &slot = slot_for(k, dos_name);
  if (slot) return slot;
  auto ov = std::make_shared<OverlayFile>();
  ov->on_host = true;
  ov->is_dir = S_ISDIR(e.st.st_mode);
  ov->host_size = S_ISDIR(e.st.st_mode) ? 0 : static_cast<int64_t>(e.st.st_size);
  ov->mtime = e.st.st_mtim.tv_sec;
  int attr = attr_of(dir_fd, e.host.c_str(), e.st);
  // When the attributes cannot be read, only the directory bit is kept.
  ov->attr = attr >= 0 ? attr : (ov->is_dir ? FS_ATTR_DIRECTORY : 0);
  ov->host = e.host;
  ov->key_dev = k.dev;
  ov->key_ino = k.ino;
  ov->key_name = std::string(dos_name);
  slot = ov;
  return ov;
}

// Replaces whatever the slot held; anyone still holding the old object keeps it, detached from the
// overlay.
std::shared_ptr<OverlayFile> overlay_new(int dir_fd, std::string_view dos_name) {
  DirKey k{};
  if (!dir_key(dir_fd, k)) return nullptr;
  std::shared_ptr<OverlayFile> &slot = slot_for(k, dos_name);
  auto ov = std::make_shared<OverlayFile>();
  ov->on_host = false;
  // There is no host content to fetch, so overlay_load must leave the data alone.
  ov->loaded = true;
  ov->changed = true;
  ov->mtime = ::time(nullptr);
  ov->host = std::string(dos_name);
  ov->key_dev = k.dev;
  ov->key_ino = k.ino;
  ov->key_name = std::string(dos_name);
  slot = ov;
  return ov;
}

// Gives up the caller's reference, and drops the file from the overlay when it no longer differs
// from the disk: unchanged, or created and deleted within the dry run.
void overlay_settle(std::shared_ptr<OverlayFile> &ov) {
  if (!ov) return;
  bool drop = !ov->changed || (!ov->on_host && !ov->exists);
  // Two references are the caller's and the map's; a higher count means someone else still uses
  // the file.
  if (drop && ov.use_count() <= 2) {
    Overlay &o = overlay();
    auto d = o.dirs.find(DirKey{ov->key_dev, ov->key_ino});
    if (d != o.dirs.end()) {
      auto it = d->second.find(ov->key_name);
      // The slot may by now hold a newer file of the same name from overlay_new, which must stay.
      if (it != d->second.end() && it->second == ov) d->second.erase(it);
      if (d->second.empty()) o.dirs.erase(d);
    }
  }
  ov.reset();
}

// A negative fd loads empty contents. On a read error ov stays unloaded, so a later call can try
// again.
int overlay_load(OverlayFile &ov, int fd) {
  if (ov.loaded) return 0;
  std::vector<char> data;
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return dos_error_from_errno(errno);
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return dos_error_from_errno(errno);
      // The file shrank after the fstat; the resize below cuts the buffer to what was read.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  ov.data = std::move(data);
  ov.loaded = true;
  return 0;
}

int64_t overlay_size(const OverlayFile &ov) {
  return ov.loaded ? static_cast<int64_t>(ov.data.size()) : ov.host_size;
}

// Returns 1 when found, 0 when absent and -1 on error. When ov is set it decides alone and e is
// not filled in.
int view_lookup(int dir_fd, std::string_view dos_name, Entry &e, std::shared_ptr<OverlayFile> &ov) {
  ov = overlay_find(dir_fd, dos_name);
  if (ov) return ov->exists ? 1 : 0;
  return lookup(dir_fd, dos_name, e);
}

// The host listing is shared and const, so changes go into a copy; it is returned as it is when
// this directory has no overlay files.
std::shared_ptr<const Listing> overlay_listing(int dir_fd, std::shared_ptr<const Listing> host) {
  Overlay &o = overlay();
  if (o.dirs.empty() || !host) return host;
  DirKey k;
  if (!dir_key(dir_fd, k)) return host;
  auto d = o.dirs.find(k);
  if (d == o.dirs.end()) return host;
  auto merged = std::make_shared<Listing>();
  for (const ListEntry &e : host->entries) {
    auto it = d->second.find(e.dos);
    if (it != d->second.end() && !it->second->exists) continue;
    merged->entries.push_back(e);
  }
  for (const auto &[name, ov] : d->second) {
    // Host names were already copied above and must not appear twice.
    if (!ov->exists || host->find(name) != nullptr) continue;
    ListEntry e;
    e.dos = name;
    e.host = ov->host;
    name_to_fcb(name, e.fcb);
    merged->entries.push_back(std::move(e));
  }
  // The merged listing gets no hash slots, so Listing::find searches it by bisection, which needs
  // this order.
  std::sort(merged->entries.begin(), merged->entries.end(),
            [](const ListEntry &a, const ListEntry &b) { return a.dos < b.dos; });
  return merged;
}

void overlay_reset() {
  Overlay &o = overlay();
  o.dirs.clear();
  o.refused = 0;
  o.on = false;
}

}  // namespace dos

using namespace dos;

// Switching off keeps the held files, which lookups still see; overlay_reset drops them.
void fs_set_dry_run(int on) {
  overlay().on = on != 0;
}

int fs_dry_run() { return dry_run() ? 1 : 0; }

long fs_dry_run_refusals() { return overlay().refused; }

// An estimate without the map's own overhead: 1000 bytes held as "A.TXT" count as 1000 + 5 +
// sizeof(OverlayFile).
unsigned long fs_dry_run_bytes() {
  size_t n = 0;
  for (const auto &[k, names] : overlay().dirs)
    for (const auto &[name, ov] : names) n += ov->data.size() + sizeof(OverlayFile) + name.size();
  return n;
}
