// dirmend-cat ls: a directory's catalog as people read it, or as JSON.
#include <algorithm>
#include <cstdio>

#include "cattool/internal.h"

namespace {

// Prints one directory's catalog, either as a fixed-width table or as one JSON object per line.
// ct_ls resolves the directory, opens its catalog read-only, reads the header, walks the
// short-name index, then decodes and sorts the records before text_line or json_line formats them.
// The header is read before any record is decoded, because its directory identifier becomes each
// entry's parent_id. Damage met during the walk does not discard what was read: the listing is
// still printed, followed by an error line and CT_PROBLEMS.
std::string kind_name(uint8_t kind) {
  if (kind == CAT_KIND_FOLDER) return "folder";
  if (kind == CAT_KIND_FILE || kind == (CAT_KIND_FILE | CAT_KIND_RSRC_FILE)) return "file";
  return "kind" + std::to_string(kind);
}

// Each byte adds two digits, so n bytes give 2n characters; b holds the two digits, the NUL and
// one spare.
std::string hex(const uint8_t *p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Two columns change meaning with the kind: for a folder the DATA column shows its file count and
// the RSRC column its folder count, while type and creator stay blank. The widths are minimums, so
// a name with escaped bytes pushes the later columns right.
std::string text_line(const CatalogRecord &e) {
  const bool folder = e.kind == CAT_KIND_FOLDER;
  char line[400];
  const std::string rsrc = (e.kind & CAT_KIND_RSRC_FILE) && !folder ? ct_text(ct_field(e.rsrc_sname)) : "";
  std::snprintf(line, sizeof line, "%-12s  %-6s  %-4s %-4s  %10u  %10u  %-12s  %-19s  %-19s  %s\n",
                ct_text(ct_field(e.sname)).c_str(), kind_name(e.kind).c_str(),
                folder ? "" : ct_four(e.finder_info).c_str(), folder ? "" : ct_four(e.finder_info + 4).c_str(),
                folder ? static_cast<unsigned>(e.file_count) : static_cast<unsigned>(e.data_length),
                folder ? static_cast<unsigned>(e.folder_count) : static_cast<unsigned>(e.rsrc_length), rsrc.c_str(),
                ct_time(e.create_date).c_str(), ct_time(e.modify_date).c_str(), ct_text(ct_field(e.lname)).c_str());
  return line;
}

// Values reach field() as finished JSON text, so strings must go through ct_json first, while
// numbers, true, false and null are passed as they are.
std::string json_line(const std::string &catalog, const CatalogRecord &e) {
  std::string j = "{";
  auto field = [&j](const char *name, const std::string &value) {
    // j holds only the opening brace before the first field, so a size above 1 means a comma is
    // due.
    if (j.size() > 1) j += ",";
    j += "\"";
    j += name;
    j += "\":";
    j += value;
  };
  // Widening to long long keeps the sign of dates and the full range of unsigned identifiers.
  auto num = [](long long v) { return std::to_string(v); };
  field("catalog", ct_json(catalog));
  field("dos_name", ct_json(ct_field(e.sname)));
  field("long_name", ct_json(ct_field(e.lname)));
  field("kind", num(e.kind));
  field("kind_name", ct_json(kind_name(e.kind)));
  field("field_mask", num(e.field_mask));
  field("attributes", num(e.attributes));
  field("invisible", (e.attributes & MAC_ATTR_INVISIBLE) ? "true" : "false");
  field("read_only", (e.attributes & MAC_ATTR_READ_ONLY) ? "true" : "false");
  field("create_date", num(e.create_date));
  field("create_time", ct_json(ct_time(e.create_date)));
  field("modify_date", num(e.modify_date));
  field("modify_time", ct_json(ct_time(e.modify_date)));
  field("node_id", num(e.node_id));
  field("parent_id", num(e.parent_id));
  // The explicit length of 4 keeps zero bytes that a C string would stop at.
  field("type", ct_json(std::string(reinterpret_cast<const char *>(e.finder_info), 4)));
  field("creator", ct_json(std::string(reinterpret_cast<const char *>(e.finder_info) + 4, 4)));
  field("finder_info", ct_json(hex(e.finder_info, sizeof e.finder_info)));
  // Fields a record of the other kind does not have are null.
  const bool folder = e.kind == CAT_KIND_FOLDER;
  field("data_length", folder ? "null" : num(e.data_length));
  field("rsrc_length", folder ? "null" : num(e.rsrc_length));
  field("rsrc_name", folder || !(e.kind & CAT_KIND_RSRC_FILE) ? "null" : ct_json(ct_field(e.rsrc_sname)));
  field("folder_count", folder ? num(e.folder_count) : "null");
  field("file_count", folder ? num(e.file_count) : "null");
  return j + "}\n";
}

}  // namespace

int ct_ls(const std::vector<std::string> &args, CtOutput &o) {
  bool json = false;
  std::vector<std::string> paths;
  if (ct_arguments(args, "--json", &json, &paths, o) != 0) return CT_USAGE;
  if (paths.size() > 1) {
    o.err += "dirmend-cat: ls takes one PATH\n";
    return CT_USAGE;
  }
  CtDir dir;
  // Without a PATH the empty string is passed on, which ct_resolve_dir takes as the current
  // directory.
  if (!ct_dir_of(paths.empty() ? "" : paths[0], &dir, o)) return CT_CANNOT;
  const std::string path = dir.file(CAT_FILE_NAME);
  CtFile f;
  const int r = f.open(path);
  if (r == BT_ENOTFOUND) {
    o.err += "dirmend-cat: " + dir.dos() + ": no " + CAT_FILE_NAME + "\n";
    return CT_CANNOT;
  }
  // The open result is tested first: the header is looked at only when the open succeeded.
  if (r != 0 || f.user_value() != CATALOG_FILE_VERSION || f.get()->header.index_count != CAT_INDEX_COUNT) {
    std::string what = r == BT_EVERSION ? "not a catalog (B-tree version)"
                       : r == BT_EREAD  ? "cannot be opened: " + ct_damage(nullptr, "damaged header")
                       : r != 0         ? "cannot be opened (error " + std::to_string(r) + ")"
                                        : "not a catalog (user value " + std::to_string(f.user_value()) + ")";
    o.err += "dirmend-cat: " + path + ": " + what + "; see 'dirmend-cat check " + dir.dos() + "'\n";
    return CT_CANNOT;
  }
  CatalogHeader h{};
  int size = sizeof h;
  // A user area larger than h is not read at all; BT_EBADARG then marks the header unreadable and
  // h stays zeroed, so the entries get parent_id 0.
  const int hr = f.get()->header.user_area_size <= static_cast<int>(sizeof h) ? bt_read_user_area(f.get(), &h, &size)
                                                                              : BT_EBADARG;
  std::vector<std::vector<uint8_t>> stored;
  const int w = ct_walk_records(f.get(), CAT_INDEX_SNAME, &stored);
  std::vector<CatalogRecord> entries;
  for (const auto &s : stored) entries.push_back(ct_entry_of(s, h.dir_id));
  // Names compare byte by byte, and the long name settles equal DOS names, so the order does not
  // depend on the walk.
  std::sort(entries.begin(), entries.end(), [](const CatalogRecord &a, const CatalogRecord &b) {
    return ct_field(a.sname) < ct_field(b.sname) || (ct_field(a.sname) == ct_field(b.sname) && ct_field(a.lname) < ct_field(b.lname));
  });
  // JSON output has no heading, so a catalog without records prints nothing here.
  if (json) {
    for (const auto &e : entries) o.out += json_line(path, e);
  } else {
    char line[300];
    if (hr == 0) {
      std::snprintf(line, sizeof line, "%s: directory %u, parent %u, %u file%s, %u folder%s, created %s\n",
                    path.c_str(), static_cast<unsigned>(h.dir_id), static_cast<unsigned>(h.parent_id), h.file_count,
                    h.file_count == 1 ? "" : "s", h.folder_count, h.folder_count == 1 ? "" : "s",
                    ct_time(h.create_date).c_str());
    } else {
      std::snprintf(line, sizeof line, "%s: header unreadable\n", path.c_str());
    }
    o.out += line;
    // These widths repeat those in text_line; change both together or the headings shift away from
    // their columns.
    std::snprintf(line, sizeof line, "%-12s  %-6s  %-4s %-4s  %10s  %10s  %-12s  %-19s  %-19s  %s\n", "DOS NAME", "KIND",
                  "TYPE", "CRTR", "DATA", "RSRC", "FORK FILE", "CREATED", "MODIFIED", "LONG NAME");
    o.out += line;
    for (const auto &e : entries) o.out += text_line(e);
  }
  // When both the walk and the header failed, only the walk's damage is named.
  if (w != 0 || hr != 0) {
    o.err += "dirmend-cat: " + path + ": damaged (" +
             (w != 0 ? ct_damage(f.get(), "the walk stopped with error " + std::to_string(w)) : "header unreadable") +
             "); the listing may be incomplete; see 'dirmend-cat check " + dir.dos() + "'\n";
    return CT_PROBLEMS;
  }
  return CT_OK;
}
