#pragma once
// DOS names for every subsystem: the one table of the characters DOS names
// are made of, the ASCII upper-caser, the device names, and the one rule for
// a name read from a file (a catalog, a table, a status file), which is
// outside input: it never reaches outside its directory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// --- Characters -------------------------------------------------------------------
enum FsCharClass : uint8_t {
  FS_CH_LETTER = 0x01,     // A-Z a-z
  FS_CH_DIGIT = 0x02,      // 0-9
  FS_CH_SYMBOL = 0x04,     // ! # $ % & ' ( ) - @ ^ _ ` { } ~ (the others DOS allows in names)
  FS_CH_SEPARATOR = 0x08,  // \ / : (a name holding one reaches another directory or drive)
  FS_CH_WILDCARD = 0x10,   // * ?
  FS_CH_CONTROL = 0x20,    // 00h-20h: control characters and the space
  FS_CH_NAME = FS_CH_LETTER | FS_CH_DIGIT | FS_CH_SYMBOL,  // allowed in an 8.3 name
};
// The classes of every byte (bytes from 80h on are in none).
extern const std::array<uint8_t, 256> fs_char_classes;
inline bool fs_char_is(char c, uint8_t classes) {
  return (fs_char_classes[static_cast<unsigned char>(c)] & classes) != 0;
}

// a-z to A-Z; every other byte as it is.
constexpr char fs_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr uint8_t fs_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }
// Upper-cases text in place, up to its NUL or limit bytes.
void fs_upper_in_place(char *text, std::size_t limit);

// A DOS device name (CON PRN AUX NUL COM1-COM4 LPT1-LPT3) in either case:
// the part of a name before its dot.
bool fs_is_device_name(std::string_view base);

// --- The rule for names from files ----------------------------------------------------
// Each level takes everything of the one above it.
enum FsNameRule : int {
  // Names one entry inside its directory: not empty, not "." or "..", no
  // drive or path separator (\ / :).
  FS_NAME_IN_DIRECTORY = 0,
  // Also safe to search for or to delete: at most 12 bytes, no control
  // character or space, no wildcard.
  FS_NAME_PLAIN = 1,
  // A valid DOS 8.3 name in either case: 1-8 name characters, optionally a
  // dot and 1-3 more, and not a device.
  FS_NAME_DOS = 2,
};
// True when name keeps the rule.
bool fs_name_safe(std::string_view name, FsNameRule rule);
