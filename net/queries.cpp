// The connections to the resident software and the three queries made on
// them: version, drive status and the published-volume list.

#include <cstring>
#include <string_view>

#include "net/net.h"
#include "net/net_internal.h"

namespace {

// Opens connections through net_call and sends the version, drive-status and volume-list requests
// on them. Both open functions run net_gate_init first, build a name in the shared g_conn.name and
// store the handle they get in g_conn. The queries send whatever handle is stored there without
// checking it, so the matching open call must come first. Each query then checks two things in
// turn: the gate result, and a 32-bit status returned in a 4-byte buffer.
struct Connection {
  uint16_t handle = 0;  // 0 = none
  bool open = false;
};

// The name buffer is shared: each open rewrites it just before its call. The reader handle is
// shared too, since both close functions release it.
struct ConnectionModule {
  Connection client;
  Connection reader;
  Connection volume;
  char name[NET_NAME_SIZE] = {};
};

ConnectionModule g_conn;

// The 32-bit request status: a negative high half is a failure.
bool status_failed(uint32_t status) { return (status & 0x80000000u) != 0; }
// The error a failed request reports: the status's low half when it is
// negative, else -1, so a failure never reads as a count or a drive kind.
int16_t status_error(uint32_t status) {
  // 8000FFFEh gives -2, while 80000005h has the positive low half 5 and gives -1.
  auto low = static_cast<int16_t>(status & 0xFFFF);
  return low < 0 ? low : int16_t{-1};
}
// A non-zero gate result: the request was not carried out.
int16_t result_error(int16_t r) { return r < 0 ? r : int16_t{-1}; }

// Little-endian: the bytes 04 03 02 01 give 01020304h. Widening before the shift keeps a top byte
// of 80h or more out of the sign bit of int.
uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// NET_FN_OPEN for one connection with the name in g_conn.name.
bool open_connection(Connection &c) {
  // Cleared first, so a failed open leaves handle 0, which close_connection skips.
  c.handle = 0;
  c.open = false;
  uint8_t handle[2] = {0, 0};
  // Only a negative result fails an open, whereas the queries reject any non-zero result.
  int16_t r = net_call(NET_FN_OPEN, {net_buffer(handle, 2), net_text(g_conn.name), net_word(0),
                                     net_word(0), net_word(0xFFFF)});
  if (r < 0) return false;  // whatever came back in the handle is not a connection
  c.handle = static_cast<uint16_t>(handle[0] | (handle[1] << 8));
  c.open = true;
  return true;
}

void close_connection(Connection &c) {
  // Zeroing the handle after the call makes a second close do nothing, so net_close_client and
  // net_close_volumes can run in either order although both name the reader.
  if (c.handle > 0) {
    net_call(NET_FN_CLOSE, {net_word(c.handle)});
    c.handle = 0;
  }
}

void append(char *buffer, size_t &at, std::string_view text) {
  // One byte is held back for the terminator, which append does not write itself, so the buffer
  // must be zeroed beforehand. With at = 60 the room is 3: a longer text is cut, at becomes 63 and
  // later appends add nothing.
  size_t room = NET_NAME_SIZE - 1 - at;
  size_t n = text.size() < room ? text.size() : room;
  std::memcpy(buffer + at, text.data(), n);
  at += n;
}

}  // namespace

// Only forgets the handles and sends no NET_FN_CLOSE; net_reset has already closed the socket by
// then.
void net_reset_connections() { g_conn = ConnectionModule{}; }

void net_make_name(int kind, char *buffer, const char *part1, const char *part2,
                   const char *part3) {
  std::memset(buffer, 0, NET_NAME_SIZE);
  size_t at = 0;
  if (kind == 1 || kind == 4) {
    append(buffer, at, ":VOLHOST@*");
    return;
  }
  // The separators go in even when a part is null, so kind 3 with only part1 "LocServer" gives
  // "QORNRDR:LocServer@*".
  append(buffer, at, kind == NET_NAME_PRINTER ? "QORNPRTR" : kind == NET_NAME_READER ? "QORNRDR" : "QORNCLNT");
  append(buffer, at, ":");
  if (part1) append(buffer, at, part1);
  append(buffer, at, "@");
  if (part2) append(buffer, at, part2);
  append(buffer, at, "*");
  if (part3) append(buffer, at, part3);
}

int net_open_client() {
  if (g_conn.client.open) return NET_READY;
  std::memset(g_conn.name, 0, sizeof(g_conn.name));
  if (net_gate_init() != 0) return -1;
  net_make_name(NET_NAME_CLIENT, g_conn.name, "LocServer", nullptr, nullptr);
  if (!open_connection(g_conn.client)) return -1;
  if (g_conn.reader.open) return NET_READY;
  net_make_name(NET_NAME_READER, g_conn.name, "LocServer", nullptr, nullptr);
  if (!open_connection(g_conn.reader)) return -1;  // the client stays open
  return NET_READY;
}

int net_open_volumes() {
  if (g_conn.volume.open) return NET_READY;
  std::memset(g_conn.name, 0, sizeof(g_conn.name));
  if (net_gate_init() != 0) return -1;
  uint8_t info[NET_INFO_REPLY_LEN] = {};
  // The result is ignored, but if this call fails on the wire the gate is dead and the open below
  // returns -1 as well.
  net_call(NET_FN_INFO, {net_buffer(info, sizeof(info))});
  net_make_name(NET_NAME_VOLUME, g_conn.name, nullptr, nullptr, nullptr);
  if (!open_connection(g_conn.volume)) return -1;
  return NET_READY;
}

void net_close_client() {
  close_connection(g_conn.client);
  close_connection(g_conn.reader);
}

void net_close_volumes() {
  close_connection(g_conn.volume);
  close_connection(g_conn.reader);
}

int32_t net_get_version(char *text_out) {
  uint8_t reply[NET_VERSION_REPLY_LEN] = {};
  uint8_t status[4] = {};
  int16_t r = net_call(NET_FN_REQUEST, {net_word(g_conn.client.handle), net_buffer(status, 4),
                                        net_word(NET_REQ_VERSION), net_text("R"),
                                        net_buffer(reply, sizeof(reply)), net_word(sizeof(reply))});
  // Clearing the whole reply makes both the returned version 0 and the text empty.
  if (r != 0 || status_failed(get_u32(status))) std::memset(reply, 0, sizeof(reply));
  if (text_out != nullptr) {
    const char *text = reinterpret_cast<const char *>(reply + 4);
    // The text takes the 32 bytes after the version. Scanning at most 31 leaves room for the NUL
    // even if the software sent none.
    size_t n = strnlen(text, NET_VERSION_TEXT_SIZE - 1);
    std::memcpy(text_out, text, n);
    text_out[n] = '\0';
  }
  return static_cast<int32_t>(get_u32(reply));
}

int16_t net_drive_status(int drive, const char *path, void *reply_out, int reply_len) {
  auto *out = static_cast<uint8_t *>(reply_out);
  // Clamped to 0..86: a reply_len of -5 gives 0, 50 stays 50 and 216 gives 86. At 0 the caller's
  // buffer is not touched.
  size_t first_len = reply_len < 0 ? 0 : reply_len < NET_DRIVE_REPLY_LEN ? static_cast<size_t>(reply_len)
                                                                          : NET_DRIVE_REPLY_LEN;
  uint8_t reply[NET_DRIVE_REPLY_LEN] = {};
  uint8_t status[4] = {};
  if (first_len > 0) std::memset(out, 0, first_len);
  int16_t r = net_call(NET_FN_REQUEST,
                       {net_word(g_conn.reader.handle), net_buffer(status, 4),
                        net_word(NET_REQ_DRIVE_STATUS), net_text("2CR"),
                        net_word(static_cast<uint16_t>(drive)), net_text(path),
                        net_buffer(reply, sizeof(reply)), net_word(sizeof(reply))});
  if (r != 0) return result_error(r);
  if (status_failed(get_u32(status))) return status_error(get_u32(status));
  if (first_len > 0) std::memcpy(out, reply, first_len);

  auto kind = static_cast<int8_t>(reply[0]);
  // The second request needs 216 bytes of room; with a smaller buffer, kind 2 is returned as it
  // is, with the first reply already copied.
  if (kind != 2 || reply_len < NET_DRIVE_REPLY_FULL) return kind;

  uint8_t second[NET_DRIVE_REPLY_FULL] = {};
  std::memset(status, 0, sizeof(status));
  uint16_t value = static_cast<uint16_t>(reply[3] | (reply[4] << 8));
  // This request goes out on the client connection, unlike the first, which used the reader.
  r = net_call(NET_FN_REQUEST, {net_word(g_conn.client.handle), net_buffer(status, 4),
                                net_word(NET_REQ_DRIVE_SECOND), net_text("2R"), net_word(value),
                                net_buffer(second, sizeof(second)), net_word(sizeof(second))});
  if (r != 0) return result_error(r);
  if (status_failed(get_u32(status))) return status_error(get_u32(status));
  // A flag of 1 gives first byte 4 and return value 1; any other flag gives 2 and 2.
  second[0] = reply[5] == 1 ? 4 : 2;
  std::memcpy(out, second, sizeof(second));
  return second[0] == 4 ? 1 : 2;
}

int net_list_volumes(PublishedVolume *list, int size) {
  if (size < 0) size = 0;
  if (size > 0xFFFF) size = 0xFFFF;
  uint8_t status[4] = {};
  int16_t r = net_call(NET_FN_REQUEST, {net_word(g_conn.volume.handle), net_buffer(status, 4),
                                        net_word(NET_REQ_LIST_VOLUMES), net_text("IR"),
                                        net_buffer(list, static_cast<uint16_t>(size)),
                                        net_word(static_cast<uint16_t>(size))});
  if (r != 0) return result_error(r);
  uint32_t st = get_u32(status);
  if (status_failed(st)) return status_error(st);
  // On success the low half of the status is the number of volumes.
  int count = static_cast<int>(st & 0xFFFF);
  // Only whole entries count: a size of 1000 holds 7, so a reported 12 is cut to 7.
  int fit = size / static_cast<int>(sizeof(PublishedVolume));
  if (fit > NET_MAX_VOLUMES) fit = NET_MAX_VOLUMES;
  if (count > fit) count = fit;
  for (int i = 0; i < count; ++i) {
    list[i].volume_name[sizeof(list[i].volume_name) - 1] = '\0';
    list[i].volume_path[sizeof(list[i].volume_path) - 1] = '\0';
  }
  // What the software left beyond the count is not a volume.
  auto *bytes = reinterpret_cast<uint8_t *>(list);
  // With size 1000 and count 3, used is 414 and the remaining 586 bytes are cleared, including the
  // partial entry at the end.
  size_t used = static_cast<size_t>(count) * sizeof(PublishedVolume);
  std::memset(bytes + used, 0, static_cast<size_t>(size) - used);
  return count;
}
