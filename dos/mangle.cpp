// Samba's view of host names for old DOS clients (its default "mangling
// method = hash2"), worked out from its documentation and from what a real
// server lists:
//
// - A name is shown as it is, upper-cased, when it has an 8.3 shape: at most
//   12 bytes, at most one dot, a stem of at most 8 and an extension of 1 to 3
//   characters, no control character, DEL, non-ASCII byte or any of
//   * \ / ? < > | " : + , ; = [ ] and no space.
// - Every other name gets P lead characters, hash characters up to the 6th
//   place, '~', one more hash character, and the extension:
//     lead:      the first P bytes of the name, upper-cased; a byte that is
//                not a letter, digit or one of _ - $ ~ becomes '_' (and a
//                name shorter than P is padded with '_');
//     extension: what follows the last dot when it is 1 to 3 letters,
//                digits or _ - $ ~ (upper-cased); otherwise there is none
//                and the last dot belongs to the stem;
//     hash:      a 32-bit FNV-1 hash (offset basis A6B93095h, prime
//                01000193h) of the stem upper-cased, each byte taken as a
//                signed char, the top bit then cleared; its base-36 digits
//                (0-9, A-Z), least significant last, fill places 8 and 6
//                down to P+1.
// Upper-casing for the hash is per character over UTF-8, with the table
// below; an ill-formed byte is taken as it is.
#include "dos/mangle.h"

#include <cstring>

#include "dos/internal.h"
#include "dos/names.h"

namespace dos {

namespace {

NameMode g_mode;

bool upper_ascii(unsigned char c) {
  return c >= 'A' && c <= 'Z';
}
char to_upper_ascii(unsigned char c) { return fs_upper(static_cast<char>(c)); }

// Characters Samba keeps in lead characters and extensions.
bool keeps(unsigned char c) {
  return (c >= '0' && c <= '9') || upper_ascii(c) || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-' || c == '$' || c == '~';
}

bool short_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("*\\/?<>|\":+,;=[]", c) == nullptr;
}

// One UTF-8 character at s[i]; its code point in cp and its length, or 0
// when the bytes there are not a well-formed character.
size_t utf8_decode(std::string_view s, size_t i, uint32_t &cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void utf8_encode(uint32_t cp, std::string &out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The upper case Samba gives a character beyond ASCII: an older, smaller
// table than today's Unicode one (no dotless i to I, no long s to S, none
// of the Latin letters added later), measured character by character
// against a real server. Runs of {first, count, step, offset}: the
// characters first, first + step, ... map to themselves plus offset.
struct UpperRun {
  uint16_t first;
  uint16_t count;
  uint8_t step;
  int32_t offset;
};
constexpr UpperRun kUpperRuns[] = {
    {0x00E0, 23, 1, -32},
    {0x00F8, 7, 1, -32},
    {0x00FF, 1, 1, 121},
    {0x0101, 24, 2, -1},
    {0x0133, 3, 2, -1},
    {0x013A, 8, 2, -1},
    {0x014B, 23, 2, -1},
    {0x017A, 3, 2, -1},
    {0x0183, 2, 2, -1},
    {0x0188, 1, 1, -1},
    {0x018C, 1, 1, -1},
    {0x0192, 1, 1, -1},
    {0x0199, 1, 1, -1},
    {0x01A1, 3, 2, -1},
    {0x01A8, 1, 1, -1},
    {0x01AD, 1, 1, -1},
    {0x01B0, 1, 1, -1},
    {0x01B4, 2, 2, -1},
    {0x01B9, 1, 1, -1},
    {0x01BD, 1, 1, -1},
    {0x01C6, 1, 1, -2},
    {0x01C9, 1, 1, -2},
    {0x01CC, 1, 1, -2},
    {0x01CE, 8, 2, -1},
    {0x01DD, 1, 1, -79},
    {0x01DF, 9, 2, -1},
    {0x01F3, 1, 1, -2},
    {0x01F5, 1, 1, -1},
    {0x01FB, 15, 2, -1},
    {0x0253, 1, 1, -210},
    {0x0254, 1, 1, -206},
    {0x0256, 2, 1, -205},
    {0x0259, 1, 1, -202},
    {0x025B, 1, 1, -203},
    {0x0260, 1, 1, -205},
    {0x0263, 1, 1, -207},
    {0x0268, 1, 1, -209},
    {0x0269, 1, 1, -211},
    {0x026F, 1, 1, -211},
    {0x0272, 1, 1, -213},
    {0x0275, 1, 1, -214},
    {0x0283, 1, 1, -218},
    {0x0288, 1, 1, -218},
    {0x028A, 2, 1, -217},
    {0x0292, 1, 1, -219},
    {0x03AC, 1, 1, -38},
    {0x03AD, 3, 1, -37},
    {0x03B1, 17, 1, -32},
    {0x03C2, 1, 1, -31},
    {0x03C3, 9, 1, -32},
    {0x03CC, 1, 1, -64},
    {0x03CD, 2, 1, -63},
    {0x03E3, 7, 2, -1},
    {0x0430, 32, 1, -32},
    {0x0451, 12, 1, -80},
    {0x045E, 2, 1, -80},
    {0x0461, 17, 2, -1},
    {0x0491, 24, 2, -1},
    {0x04C2, 2, 2, -1},
    {0x04C8, 1, 1, -1},
    {0x04CC, 1, 1, -1},
    {0x04D1, 14, 2, -1},
    {0x04EF, 4, 2, -1},
    {0x04F9, 1, 1, -1},
    {0x0561, 38, 1, -48},
    {0x1E01, 75, 2, -1},
    {0x1EA1, 45, 2, -1},
    {0x1F00, 8, 1, 8},
    {0x1F10, 6, 1, 8},
    {0x1F20, 8, 1, 8},
    {0x1F30, 8, 1, 8},
    {0x1F40, 6, 1, 8},
    {0x1F51, 4, 2, 8},
    {0x1F60, 8, 1, 8},
    {0x1F70, 2, 1, 74},
    {0x1F72, 4, 1, 86},
    {0x1F76, 2, 1, 100},
    {0x1F78, 2, 1, 128},
    {0x1F7A, 2, 1, 112},
    {0x1F7C, 2, 1, 126},
    {0x1FB0, 2, 1, 8},
    {0x1FD0, 2, 1, 8},
    {0x1FE0, 2, 1, 8},
    {0x1FE5, 1, 1, 7},
    {0x2170, 16, 1, -16},
    {0x24D0, 26, 1, -26},
    {0xFF41, 26, 1, -32},
};

uint32_t upper_cp(uint32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(to_upper_ascii(static_cast<unsigned char>(cp)));
  for (const UpperRun &r : kUpperRuns) {
    if (cp < r.first) break;
    uint32_t k = cp - r.first;
    if (k % r.step == 0 && k / r.step < r.count) return static_cast<uint32_t>(static_cast<int32_t>(cp) + r.offset);
  }
  return cp;
}

// The position of the dot that starts the extension Samba keeps, or npos.
size_t kept_extension(std::string_view host) {
  size_t dot = host.rfind('.');
  if (dot == std::string_view::npos) return dot;
  size_t len = host.size() - dot - 1;
  if (len < 1 || len > 3) return std::string_view::npos;
  for (size_t i = dot + 1; i < host.size(); ++i)
    if (!keeps(static_cast<unsigned char>(host[i]))) return std::string_view::npos;
  return dot;
}

}  // namespace

const NameMode &name_mode() {
  return g_mode;
}

void name_mode_set(const NameMode &mode) {
  g_mode = mode;
}

bool samba_is_8_3(std::string_view host) {
  if (host.empty() || host.size() > 12) return false;
  size_t dot = host.find('.');
  size_t stem = dot == std::string_view::npos ? host.size() : dot;
  if (stem > 8) return false;
  if (dot != std::string_view::npos) {
    size_t ext = host.size() - dot - 1;
    if (ext < 1 || ext > 3) return false;
    if (host.find('.', dot + 1) != std::string_view::npos) return false;
  }
  for (size_t i = 0; i < host.size(); ++i)
    if (i != dot && !short_char(static_cast<unsigned char>(host[i]))) return false;
  return true;
}

uint32_t samba_name_hash(std::string_view stem) {
  std::string upper;
  upper.reserve(stem.size());
  for (size_t i = 0; i < stem.size();) {
    uint32_t cp;
    size_t n = utf8_decode(stem, i, cp);
    if (n == 0) {
      upper.push_back(stem[i++]);
      continue;
    }
    if (n == 1)
      upper.push_back(to_upper_ascii(static_cast<unsigned char>(stem[i])));
    else
      utf8_encode(upper_cp(cp), upper);
    i += n;
  }
  uint32_t h = 0xA6B93095u;
  for (char c : upper) {
    h *= 0x01000193u;
    h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h & 0x7FFFFFFFu;
}

std::string samba_mangle(std::string_view host, int prefix) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (prefix < kManglePrefixMin) prefix = kManglePrefixMin;
  if (prefix > kManglePrefixMax) prefix = kManglePrefixMax;
  size_t dot = kept_extension(host);
  std::string_view stem = host.substr(0, dot);
  uint32_t v = samba_name_hash(stem);
  char out[8];
  for (int i = 0; i < prefix; ++i) {
    unsigned char c = i < static_cast<int>(host.size()) ? static_cast<unsigned char>(host[i]) : '_';
    out[i] = keeps(c) ? to_upper_ascii(c) : '_';
  }
  out[7] = kDigits[v % 36];
  out[6] = '~';
  for (int i = 5; i >= prefix; --i) {
    v /= 36;
    out[i] = kDigits[v % 36];
  }
  std::string name(out, 8);
  if (dot != std::string_view::npos) {
    name.push_back('.');
    for (size_t i = dot + 1; i < host.size(); ++i)
      name.push_back(to_upper_ascii(static_cast<unsigned char>(host[i])));
  }
  return name;
}

bool dos_name_of(std::string_view host, const NameMode &mode, std::string &dos, bool &mangled) {
  mangled = false;
  if (host.empty() || host[0] == '.') return false;
  if (name_valid(host)) {
    dos = name_upper(host);
    return true;
  }
  // A device name, or a name only a server that mangles can show; a server
  // shows none that is not well-formed UTF-8.
  if (!mode.samba || samba_is_8_3(host)) return false;
  for (size_t i = 0; i < host.size();) {
    uint32_t cp;
    size_t n = utf8_decode(host, i, cp);
    if (n == 0) return false;
    i += n;
  }
  dos = samba_mangle(host, mode.prefix);
  mangled = true;
  return true;
}

}  // namespace dos
