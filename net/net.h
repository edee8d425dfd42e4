#pragma once
// Chief header of the network client: the gate into the resident network
// software (reached on Linux through the Unix socket named by --gate), its
// connections and its version, drive-status and published-volume queries.
//
// The gate on the socket
// ----------------------
// Finding the gate: connect to the socket, send "RFP" and a NUL; the software
// answers the one byte FFh when it is installed. Without a gate path (the
// interrupt vector is null) nothing is tried. A failed connect, another byte,
// or no byte within NET_TIMEOUT_MS means the software is absent; that answer
// is kept for the run, so the wait is paid at most once.
//
// A call is one request frame and one reply frame, integers little-endian:
//   request: u16 length of the rest, u16 function, u8 argument count, then
//            per argument 'W' u16 word | 'S' u16 length, bytes (no NUL)
//                                      | 'B' u16 length (a buffer to fill)
//   reply:   u16 length of the rest, u16 result (AX), then the bytes of every
//            'B' argument in order, each exactly as long as asked.
// A reply that is late (NET_TIMEOUT_MS for the whole call) or whose length
// does not fit the request makes the call return -1 (FFFFh) and closes the
// socket; every later call then returns -1 without sending anything. Buffers
// of a failed call are left as they were.
//
// Connections: client QORNCLNT:LocServer@*, reader QORNRDR:LocServer@* (both
// opened by net_open_client), volume :VOLHOST@* (net_open_volumes). Each has a
// 16-bit handle (0 = none) and is closed at most once by net_close_client /
// net_close_volumes, whichever comes first.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// One entry of the published-volume list, 138 bytes:
//   offset width field
//   0      4     (not read)
//   4      18    volume_name   NUL-terminated
//   22     1     drive_letter  'A' upwards
//   23     1     ':'
//   24     114   volume_path   from the drive's root, NUL-terminated, starts with '\'
// Bytes 22 onward also read as one string: drive letter, colon, path.
// net_list_volumes guarantees both texts end within their fields.
struct PublishedVolume {
  uint8_t reserved[4];
  char volume_name[18];
  char drive_letter;
  char colon;
  char volume_path[114];
};
static_assert(sizeof(PublishedVolume) == 138, "PublishedVolume is 138 bytes");

// Reply of the drive-status request (17h), 86 bytes. After a second request
// (drive_kind 2 and a 216-byte reply_out) reply_out holds that request's 216
// bytes instead, with the first byte set to 4 or 2.
//   offset width field
//   0      1     drive_kind    1 = a drive this system may update
//   1      2     (not read)
//   3      2     second_value  u16 passed on by the second request (2Eh)
//   5      1     second_flag   1 -> first byte 4 after the second request, else 2
//   6      80    (not read)
struct DriveStatusReply {
  uint8_t drive_kind;
  uint8_t reserved1[2];
  uint8_t second_value[2];
  uint8_t second_flag;
  uint8_t rest[80];
};
static_assert(sizeof(DriveStatusReply) == 86, "DriveStatusReply is 86 bytes");

constexpr int NET_READY = 0x1111;
constexpr int NET_MAX_VOLUMES = 20;

// Time a reply (or the answer to the signature) may take.
constexpr int NET_TIMEOUT_MS = 5000;

// Gate function numbers.
constexpr uint16_t NET_FN_START = 0x00;   // none -> 0 when ready
constexpr uint16_t NET_FN_OPEN = 0x07;    // &handle, name, 0, 0, FFFFh -> negative on failure
constexpr uint16_t NET_FN_CLOSE = 0x08;   // handle
constexpr uint16_t NET_FN_REQUEST = 0x09; // handle, &status, code, signature, args -> 0 when done
constexpr uint16_t NET_FN_INFO = 0x23;    // 6-byte reply, not used

// Request codes and their signatures.
constexpr uint16_t NET_REQ_DRIVE_STATUS = 0x17;   // "2CR": drive, path, reply, 86
constexpr uint16_t NET_REQ_VERSION = 0x35;        // "R": reply, 36
constexpr uint16_t NET_REQ_DRIVE_SECOND = 0x2E;   // "2R": value, reply, 216
constexpr uint16_t NET_REQ_LIST_VOLUMES = 0x6770; // "IR": list, size

// Sizes of the buffers the queries use.
constexpr int NET_NAME_SIZE = 64;          // connection name buffer
constexpr int NET_VERSION_REPLY_LEN = 36;  // u32 version, then text
constexpr int NET_VERSION_TEXT_SIZE = 32;  // net_get_version's text_out
constexpr int NET_DRIVE_REPLY_LEN = 86;    // sizeof(DriveStatusReply)
constexpr int NET_DRIVE_REPLY_FULL = 216;  // reply_out with room for the second request
constexpr int NET_INFO_REPLY_LEN = 6;

// Kinds of net_make_name.
constexpr int NET_NAME_CLIENT = 0;  // QORNCLNT (also any unknown kind)
constexpr int NET_NAME_VOLUME = 1;  // :VOLHOST@* (also kind 4)
constexpr int NET_NAME_PRINTER = 2; // QORNPRTR
constexpr int NET_NAME_READER = 3;  // QORNRDR

// One argument of a gate call: a 16-bit word, a NUL-terminated text sent
// without its NUL, or a buffer that the software fills.
struct NetArg {
  char kind;            // 'W', 'S' or 'B'
  uint16_t word;        // 'W'
  const char *text;     // 'S'
  void *buffer;         // 'B'
  uint16_t length;      // 'B': bytes the reply must carry for it
};
inline NetArg net_word(uint16_t w) { return NetArg{'W', w, nullptr, nullptr, 0}; }
inline NetArg net_text(const char *s) { return NetArg{'S', 0, s, nullptr, 0}; }
inline NetArg net_buffer(void *b, uint16_t len) { return NetArg{'B', 0, nullptr, b, len}; }

// Makes one gate call. Returns the function's 16-bit result (AX, signed), or
// -1 without any call when the gate is not known or has failed before, and -1
// when the reply is late or malformed (the gate is then closed for the run).
// A request frame too large for its u16 length field also gives -1, unsent.
int16_t net_call(uint16_t function, std::initializer_list<NetArg> args = {});

// Finds the gate. Returns 0 when usable; -1 without a gate path or without an
// answer to the signature; otherwise the non-zero result of NET_FN_START.
int net_gate_init();

// Opens the client and reader connections. NET_READY, or -1 (a client
// connection that did open stays open and is closed at the end).
int net_open_client();
// Opens the volume connection (after net_open_client). NET_READY or -1.
int net_open_volumes();
// Close the client and reader / the volume and reader connections; each
// connection is closed once, whichever comes first.
void net_close_client();
void net_close_volumes();

// The software's version; its text (at most 31 characters and a NUL) into
// text_out, which must hold NET_VERSION_TEXT_SIZE bytes. A request that was
// not carried out gives 0 and an empty text.
int32_t net_get_version(char *text_out);

// Status of drive (0 = A) for path. Fills the first min(reply_len, 86) bytes
// of reply_out (216 after a second request). Returns drive_kind as a signed
// byte, 1 or 2 after a second request (first byte of reply_out 4 or 2), or a
// negative value when the request failed (then reply_out is left zero).
int16_t net_drive_status(int drive, const char *path, void *reply_out, int reply_len);

// Fills list (size bytes) with the published volumes. Returns the number of
// entries written, at most NET_MAX_VOLUMES and at most size / 138, or a
// negative value when the request failed. Entries from the count on are zero.
int net_list_volumes(PublishedVolume *list, int size);

// Builds a connection name into buffer (NET_NAME_SIZE bytes, zeroed first):
// kinds 1 and 4 ":VOLHOST@*"; kinds 2 and 3 the object QORNPRTR / QORNRDR,
// any other kind QORNCLNT, then ":" part1, "@" part2, "*" and part3, each part
// only when given (non-null). Cut to fit the buffer.
void net_make_name(int kind, char *buffer, const char *part1, const char *part2,
                   const char *part3);

// The published check for one volume: 1 when the directory dir_path (a
// backslash path from the root, either letter case) of drive (0 = A) is the
// volume's directory or lies below it, else 0. A volume at the drive's root
// ("\") covers every directory of the drive; "\DOCS2" is not below "\DOCS".
// Reads the entry's fields only within their sizes and changes nothing.
int net_path_in_volume(const PublishedVolume *volume, int drive, const char *dir_path);

// Copies the volume's name (read only within its 18-byte field) into out,
// cut to out_size - 1 characters and NUL-terminated. Nothing when out_size < 1.
void net_copy_volume_name(const PublishedVolume *volume, char *out, size_t out_size);

// --- Linux side ------------------------------------------------------------------
// The socket of the resident software (--gate), copied; nullptr: none, as a
// null interrupt vector. Set before the first net_gate_init; once the gate is
// found it stays for the run.
void net_set_gate_path(const char *path);

// Tests only: back to the start-up state (socket closed, no gate path,
// handles and flags cleared, the time-out NET_TIMEOUT_MS again).
void net_reset();
// Tests only: the time-out in milliseconds for the signature and each call.
void net_set_timeout_ms(int ms);
