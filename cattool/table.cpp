// dirmend-cat table: the drive directory table, identifier and DOS path,
// with the identifiers whose directory is gone marked.
#include <cstdio>

#include "cattool/internal.h"
#include "dos/dos.h"

// Loads the current drive's table into a CtTable, then writes a heading and one line per
// registered directory to o.out, with complaints going to o.err. A table that cannot be opened
// ends the run with CT_CANNOT before anything is listed. A nonzero walk_result still lets the
// gathered entries be shown and turns the result into CT_PROBLEMS at the end. The marks on single
// entries do not change the result.
int ct_table(const std::vector<std::string> &args, CtOutput &o) {
  if (args.size() > 1) {
    o.err += "dirmend-cat: table takes no arguments (it lists the current drive's table)\n";
    return CT_USAGE;
  }
  const int drive = fs_current_drive;
  const std::string path = std::string(1, static_cast<char>('A' + drive)) + ":\\" + DDT_FILE_NAME;
  CtTable t;
  ct_load_table(drive, &t);
  if (t.open_result != 0) {
    o.err += "dirmend-cat: " + path + ": " +
             (t.open_result == BT_ENOTFOUND ? std::string("no drive directory table")
              : t.open_result == BT_EREAD   ? "cannot be opened: " + ct_damage(nullptr, "damaged")
                                            : "cannot be opened (error " + std::to_string(t.open_result) + ")") +
             "\n";
    return CT_CANNOT;
  }
  char line[200];
  std::snprintf(line, sizeof line, "%s: next identifier %u, %zu director%s\n", path.c_str(),
                static_cast<unsigned>(t.next_id), t.dirs.size(), t.dirs.size() == 1 ? "y" : "ies");
  o.out += line;
  for (const auto &[id, d] : t.dirs) {
    const std::string where = t.path_of(drive, id);
    std::string shown, mark;
    if (where.empty()) {
      shown = "?";
      // The parent is named only when it is neither registered nor the root; otherwise the chain
      // fails at some other point.
      mark = t.dirs.count(d.parent) || d.parent == DDT_ROOT_ID
                 ? "  (its chain of parents does not reach the root)"
                 : "  (parent " + std::to_string(d.parent) + " is not registered)";
    } else {
      shown = ct_text(where);
      // A name that ct_dos_name rejects is not looked up: attr stays -1 and the entry is marked
      // gone, as is one whose path now belongs to a file.
      const bool plain = ct_dos_name(d.name) != 0;
      const int attr = plain ? fs_get_attr(where.c_str()) : -1;
      if (attr < 0 || !(attr & FS_ATTR_DIRECTORY)) mark = "  (gone)";
    }
    std::snprintf(line, sizeof line, "%10u  %s%s\n", static_cast<unsigned>(id), shown.c_str(), mark.c_str());
    o.out += line;
  }
  if (t.walk_result != 0) {
    o.err += "dirmend-cat: " + path + ": damaged; the list may be incomplete; see 'dirmend-cat check'\n";
    return CT_PROBLEMS;
  }
  return CT_OK;
}
