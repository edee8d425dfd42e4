// Whether a directory lies in a published volume, read from one entry of the
// list without trusting its texts beyond their fields.

#include <cstring>

#include "dos/names.h"
#include "net/net.h"

int net_path_in_volume(const PublishedVolume *volume, int drive, const char *dir_path) {
  if (volume == nullptr || dir_path == nullptr) return 0;
  if (fs_upper(volume->drive_letter) - 'A' != drive) return 0;
  const char *vp = volume->volume_path;
  size_t n = strnlen(vp, sizeof(volume->volume_path));
  // A trailing backslash (the root "\" above all) names the directory it
  // ends: the root volume covers every directory of its drive.
  while (n > 0 && vp[n - 1] == '\\') --n;
  for (size_t i = 0; i < n; ++i)
    if (dir_path[i] == '\0' || fs_upper(dir_path[i]) != fs_upper(vp[i])) return 0;
  return dir_path[n] == '\0' || dir_path[n] == '\\';
}

void net_copy_volume_name(const PublishedVolume *volume, char *out, size_t out_size) {
  if (out == nullptr || out_size < 1) return;
  size_t n = volume ? strnlen(volume->volume_name, sizeof(volume->volume_name)) : 0;
  if (n > out_size - 1) n = out_size - 1;
  if (n > 0) std::memcpy(out, volume->volume_name, n);
  out[n] = '\0';
}
