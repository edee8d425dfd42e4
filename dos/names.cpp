// DOS 8.3 names: validity, upper case, the blank-padded 11-byte form and
// wildcard matching on it.
#include <cstring>

#include "dos/internal.h"
#include "dos/names.h"

namespace dos {

namespace {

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
    if (c != '?' && !fs_char_is(c, FS_CH_NAME)) return false;
    out[o++] = fs_upper(c);
  }
  while (o < width) out[o++] = ' ';
  return true;
}

}  // namespace

bool name_valid(std::string_view name) { return fs_name_safe(name, FS_NAME_DOS); }

std::string name_upper(std::string_view name) {
  std::string s(name);
  for (char &c : s) c = fs_upper(c);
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
  for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = fs_upper(base[i]);
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = fs_upper(ext[i]);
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
