#pragma once
// Which host names DOS sees, and under what name: the plain view (valid 8.3
// names only) or the one a Samba server gives old DOS clients, where every
// other name appears under its hash2 mangled 8.3 name.

#include <cstdint>
#include <string>
#include <string_view>

namespace dos {

constexpr int kManglePrefixMin = 1;
constexpr int kManglePrefixMax = 6;

struct NameMode {
  bool samba = false;
  int prefix = 1;  // lead characters taken from the host name (1-6)
};
// The mode in force (the plain view until fs_set_names changes it).
const NameMode &name_mode();
void name_mode_set(const NameMode &mode);

// True when Samba lists host unchanged to an old client (upper-cased): an
// 8.3 shape whatever the letter case, device names included.
bool samba_is_8_3(std::string_view host);
// The hash of a host name's stem that Samba's mangled names are built from.
uint32_t samba_name_hash(std::string_view stem);
// The 8.3 mangled name Samba gives host (never itself an 8.3 name) with
// prefix lead characters; always upper case, at most 12 characters.
std::string samba_mangle(std::string_view host, int prefix);

// The DOS name of host under mode: false when DOS does not see the entry
// (a dot name, a device name, a name that only Samba could show); mangled
// says whether the name stands for a longer one.
bool dos_name_of(std::string_view host, const NameMode &mode, std::string &dos, bool &mangled);

}  // namespace dos
