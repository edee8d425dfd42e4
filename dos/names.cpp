// DOS 8.3 names: validity, upper case, the blank-padded 11-byte form and
// wildcard matching on it.
#include <cstring>

#include "dos/internal.h"

namespace dos {

namespace {

bool char_valid(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_device(std::string_view base) {
  static constexpr std::string_view devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                 "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  if (base.size() < 3 || base.size() > 4) return false;
  char b[4];
  for (size_t i = 0; i < base.size(); ++i) b[i] = upper(base[i]);
  std::string_view u(b, base.size());
  for (std::string_view d : devices)
    if (u == d) return true;
  return false;
}

// Fills out[0..width) from part, '*' turning the rest into '?'.
bool pattern_part(std::string_view part, char *out, size_t width) {
  size_t o = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '*') {
      while (o < width) out[o++] = '?';
      return true;  // anything after '*' in this part is ignored, as on DOS
    }
    if (o >= width) return false;
    if (c != '?' && !char_valid(static_cast<unsigned char>(c))) return false;
    out[o++] = upper(c);
  }
  while (o < width) out[o++] = ' ';
  return true;
}

}  // namespace

bool name_valid(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 3) return false;
    for (char c : ext)
      if (!char_valid(static_cast<unsigned char>(c))) return false;
  }
  for (char c : base)
    if (!char_valid(static_cast<unsigned char>(c))) return false;
  return !is_device(base);
}

std::string name_upper(std::string_view name) {
  std::string s(name);
  for (char &c : s) c = upper(c);
  return s;
}

void name_to_fcb(std::string_view name, char out[11]) {
  std::memset(out, ' ', 11);
  if (name == "." || name == "..") {
    std::memcpy(out, name.data(), name.size());
    return;
  }
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = upper(base[i]);
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = upper(ext[i]);
  }
}

bool has_wildcards(std::string_view pattern) {
  return pattern.find_first_of("?*") != std::string_view::npos;
}

bool pattern_to_fcb(std::string_view pattern, char out[11]) {
  if (pattern == "." || pattern == "..") {
    name_to_fcb(pattern, out);
    return true;
  }
  size_t dot = pattern.find('.');
  std::string_view base = pattern.substr(0, dot);
  if (base.empty()) return false;
  if (!pattern_part(base, out, 8)) return false;
  if (dot == std::string_view::npos) {
    // "*" and "NAME*" without an extension match every extension, as users
    // of DOS emulators expect; a pattern without '*' matches only names
    // without an extension.
    bool star = base.find('*') != std::string_view::npos;
    std::memset(out + 8, star ? '?' : ' ', 3);
    return true;
  }
  std::string_view ext = pattern.substr(dot + 1);
  if (ext.find('.') != std::string_view::npos) return false;
  return pattern_part(ext, out + 8, 3);
}

bool fcb_match(const char pattern[11], const char name[11]) {
  for (int i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  return true;
}

}  // namespace dos
