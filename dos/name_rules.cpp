// The character table, the device names and the rule for names from files.
#include <array>

#include "dos/names.h"

namespace {

// Bytes that no loop here names keep class 0, so the dot, DEL and + , ; = [ ] fail every class
// test.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = FS_CH_CONTROL;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = FS_CH_LETTER;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = FS_CH_LETTER;
  for (int c = '0'; c <= '9'; ++c) t[c] = FS_CH_DIGIT;
  for (char c : std::string_view("!#$%&'()-@^_`{}~")) t[static_cast<unsigned char>(c)] = FS_CH_SYMBOL;
  for (char c : std::string_view("\\/:")) t[static_cast<unsigned char>(c)] = FS_CH_SEPARATOR;
  for (char c : std::string_view("*?")) t[static_cast<unsigned char>(c)] = FS_CH_WILDCARD;
  return t;
}

// True for an empty part too, so fs_name_safe tests for emptiness first.
bool all_name_chars(std::string_view part) {
  for (char c : part)
    if (!fs_char_is(c, FS_CH_NAME)) return false;
  return true;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; without it the table
// would be private to this file.
constexpr std::array<uint8_t, 256> fs_char_classes = make_classes();

void fs_upper_in_place(char *text, std::size_t limit) {
  for (std::size_t i = 0; i < limit && text[i] != '\0'; ++i) text[i] = fs_upper(text[i]);
}

bool fs_is_device_name(std::string_view base) {
  static constexpr std::string_view devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                 "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  // This bound also keeps the copy below inside b, which has no room for a NUL.
  if (base.size() < 3 || base.size() > 4) return false;
  char b[4];
  for (size_t i = 0; i < base.size(); ++i) b[i] = fs_upper(base[i]);
  const std::string_view u(b, base.size());
  for (std::string_view d : devices)
    if (u == d) return true;
  return false;
}

// The checks run from the loosest level to the strictest and return once the requested level is
// passed.
bool fs_name_safe(std::string_view name, FsNameRule rule) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (fs_char_is(c, FS_CH_SEPARATOR)) return false;
  if (rule == FS_NAME_IN_DIRECTORY) return true;

  if (name.size() > 12) return false;
  for (char c : name)
    if (fs_char_is(c, FS_CH_CONTROL | FS_CH_WILDCARD)) return false;
  if (rule == FS_NAME_PLAIN) return true;

  // Only the first dot splits the name: "A.B.C" gives the base "A" and the extension "B.C", which
  // fails because a dot is not a name character.
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  if (base.empty() || base.size() > 8 || !all_name_chars(base)) return false;
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 3 || !all_name_chars(ext)) return false;
  }
  // Only the base is compared, so "nul.txt" is refused like "NUL".
  return !fs_is_device_name(base);
}
