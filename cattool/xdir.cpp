// dirmend-cat xdir: the entries of a directory's XDIR status file, read as
// they are stored (the file is opened read-only; nothing is repaired).
#include <cstdio>
#include <cstring>

#include "cattool/internal.h"
#include "dos/dos.h"
#include "xdir/xdir.h"

namespace {

// Reads the whole status file into memory and decodes its little-endian fields by offset, printing
// a heading and then one row per used slot. In each block the same slot number selects a short
// entry and a long entry, and the short entry may point into the block's name area. A short header
// or a foreign version ends the run with CT_PROBLEMS. A truncated block ends the list but keeps
// the rows before it, and a bad long name costs only that name.
uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, so a top byte of 80h or more does not reach the sign bit
// of an int.
uint32_t u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const char *kind_name(uint8_t kind) {
  switch (kind) {
    case XD_KIND_FOLDER: return "folder";
    case XD_KIND_FILE: return "file";
    case XD_KIND_RSRC: return "rsrc";
    default: return "?";
  }
}

}  // namespace

int ct_xdir(const std::vector<std::string> &args, CtOutput &o) {
  std::vector<std::string> paths;
  if (ct_arguments(args, nullptr, nullptr, &paths, o) != 0) return CT_USAGE;
  if (paths.size() > 1) {
    o.err += "dirmend-cat: xdir takes one PATH\n";
    return CT_USAGE;
  }
  CtDir dir;
  if (!ct_dir_of(paths.empty() ? "" : paths[0], &dir, o)) return CT_CANNOT;
  const std::string path = dir.file(XD_STATUS_FILE_NAME);
  if (fs_get_attr(path.c_str()) < 0) {
    o.err += "dirmend-cat: " + dir.dos() + ": no " + XD_STATUS_FILE_NAME + "\n";
    return CT_CANNOT;
  }
  std::vector<uint8_t> b;
  int error = 0;
  if (!ct_read_file(path, &b, &error)) {
    o.err += "dirmend-cat: " + path + ": cannot be read (DOS error " + std::to_string(error) + ")\n";
    return CT_CANNOT;
  }
  // The header fields below are read at fixed offsets with no further check, so they rely on this
  // one.
  if (b.size() < static_cast<size_t>(XD_HEADER_SIZE)) {
    o.err += "dirmend-cat: " + path + ": " + std::to_string(b.size()) + " bytes, shorter than its header (" +
             std::to_string(XD_HEADER_SIZE) + ")\n";
    return CT_PROBLEMS;
  }
  int status = CT_OK;
  const uint16_t version = u16(b.data()), blocks = u16(b.data() + 2);
  char line[400];
  std::snprintf(line, sizeof line,
                "%s: version %04X, %u block%s, %u entries (%u folders, %u files, %u resource forks), created %s, "
                "modified %s\n",
                path.c_str(), version, blocks, blocks == 1 ? "" : "s", u16(b.data() + 4), u16(b.data() + 6),
                u16(b.data() + 8), u16(b.data() + 10), ct_time(static_cast<int32_t>(u32(b.data() + 20))).c_str(),
                ct_time(static_cast<int32_t>(u32(b.data() + 24))).c_str());
  o.out += line;
  // Version 0 is accepted like XD_VERSION. The heading is already in o.out, so a rejected file
  // still shows its header values.
  if (version != XD_VERSION && version != 0) {
    o.err += "dirmend-cat: " + path + ": version " + std::to_string(version) + " is not an XDIR status file's\n";
    return CT_PROBLEMS;
  }
  std::snprintf(line, sizeof line, "%-6s  %-6s  %-12s  %-4s  %-4s %-4s  %10s  %10s  %-19s  %s\n", "INDEX", "KIND",
                "DOS NAME", "ATTR", "TYPE", "CRTR", "DATA", "RSRC", "MODIFIED", "LONG NAME");
  o.out += line;
  for (uint32_t n = 1; n <= blocks; ++n) {
    const size_t at = static_cast<size_t>(xd_block_offset(static_cast<uint16_t>(n)));
    // Blocks count from 1. One that does not fit whole is not decoded, since the reads below count
    // on XD_BLOCK_SIZE bytes.
    if (at + XD_BLOCK_SIZE > b.size()) {
      o.err += "dirmend-cat: " + path + ": block " + std::to_string(n) + " is cut short (the file holds " +
               std::to_string(b.size()) + " bytes)\n";
      status = CT_PROBLEMS;
      break;
    }
    const uint8_t *block = b.data() + at;
    const uint16_t names_used = u16(block + 2);
    for (int slot = 0; slot < XD_SLOTS; ++slot) {
      // Short entries take 14 bytes each after the block's first 4, so slot 2 starts at 4 + 28 =
      // 32.
      const uint8_t *s = block + 4 + 14 * slot;
      // A zero first name byte means the slot is unused.
      if (s[1] == 0) continue;
      const uint8_t *l = block + XD_LONG_ENTRIES_OFFSET + 38 * slot;
      // The zeroed twelfth byte ends the 11 copied ones; in the block, the long name's offset
      // follows them directly.
      char packed[12] = {};
      std::memcpy(packed, s + 1, 11);
      char name[16] = {};
      xd_unpack_name(packed, name);
      std::string lname;
      const uint16_t off = u16(s + 12);
      if (off != 0) {
        // The offset is 1-based and points at a length byte that counts the closing NUL. With off
        // 1 and a six-letter name, area byte 0 holds 7, the text fills bytes 1 to 6 and byte 7 is
        // zero. An offset outside the area gives length 0, which the next test rejects.
        const uint8_t len = off >= 1 && off <= XD_NAMES_SIZE ? block[XD_NAMES_OFFSET + off - 1] : 0;
        if (off < 1 || off > names_used || names_used > XD_NAMES_SIZE || len < 1 || off - 1 + len > XD_NAMES_SIZE ||
            block[XD_NAMES_OFFSET + off - 1 + len] != 0) {
          lname = "?";
          // The index is the block number times 256 plus the slot: block 1, slot 3 is 259 here and
          // 0x0103 in the row.
          o.err += "dirmend-cat: " + path + ": entry " + std::to_string(n * 256 + static_cast<uint32_t>(slot)) +
                   ": its long name at " + std::to_string(off) + " does not lie in the name area\n";
          status = CT_PROBLEMS;
        } else {
          lname.assign(reinterpret_cast<const char *>(block + XD_NAMES_OFFSET + off), len - 1);
        }
      }
      const uint8_t attr = l[1];
      const std::string flags = std::string((attr & MAC_ATTR_INVISIBLE) ? "i" : "-") +
                                ((attr & MAC_ATTR_READ_ONLY) ? "r" : "-") + ((attr & XD_ATTR_HAS_RSRC) ? "f" : "-");
      std::snprintf(line, sizeof line, "0x%04X  %-6s  %-12s  %-4s  %-4s %-4s  %10u  %10u  %-19s  %s\n",
                    n * 256 + static_cast<uint32_t>(slot), kind_name(s[0]), ct_text(name).c_str(), flags.c_str(),
                    ct_four(l + 14).c_str(), ct_four(l + 18).c_str(), static_cast<unsigned>(u32(l + 30)),
                    static_cast<unsigned>(u32(l + 34)), ct_time(static_cast<int32_t>(u32(l + 6))).c_str(),
                    ct_text(lname).c_str());
      o.out += line;
    }
  }
  return status;
}
