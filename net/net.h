#pragma once
// Chief header of the network client: the gate into the resident network
// software (reached on Linux through the Unix socket named by --gate), its
// connections and its version, drive-status and published-volume queries.

#include <cstdint>

// One entry of the published-volume list, 138 bytes:
//   offset width field
//   0      4     (not read)
//   4      18    volume_name   NUL-terminated
//   22     1     drive_letter  'A' upwards
//   23     1     ':'
//   24     114   volume_path   from the drive's root, NUL-terminated, starts with '\'
// Bytes 22 onward also read as one string: drive letter, colon, path.
struct PublishedVolume {
  uint8_t reserved[4];
  char volume_name[18];
  char drive_letter;
  char colon;
  char volume_path[114];
};
static_assert(sizeof(PublishedVolume) == 138, "PublishedVolume is 138 bytes");

constexpr int NET_READY = 0x1111;
constexpr int NET_MAX_VOLUMES = 20;

int net_open_client();
int net_open_volumes();
void net_close_client();
void net_close_volumes();
int32_t net_get_version(char *text_out);
int16_t net_drive_status(int drive, const char *path, void *reply_out, int reply_len);
int net_list_volumes(PublishedVolume *list, int size);
