// dirmend-cat check: every invariant of the catalogs named (and of their
// drives' directory tables), one located line per problem.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "cattool/internal.h"
#include "dos/dos.h"

namespace {

// Checks the catalogs that the given paths lead to, together with the directory tables of their
// drives, and turns mismatches into output lines. ct_check resolves the paths and hands them to a
// single Check, which counts problems and keeps the tables it has loaded. For a catalog the
// structure comes first, then a walk of both indexes, the header against the records and the
// table, and last the records against the files on disk. Findings go to the standard output text;
// what could not be looked at goes to the error text and decides the exit status.
constexpr int kMaxDepth = 32;  // directories below a PATH that -r enters

// Carries the totals of one run across all its paths. A problem is something found wrong in a file
// that was looked at; could_not is for what could not be examined, and it does not raise the
// problem count.
struct Check {
  CtOutput &o;
  int problems = 0;
  int catalogs = 0;
  bool cannot = false;
  std::map<int, CtTable> tables;  // by drive, loaded and checked once

  void problem(const std::string &where, const std::string &what) {
    ++problems;
    o.out += where + ": " + what + "\n";
  }
  void could_not(const std::string &what) {
    cannot = true;
    o.err += "dirmend-cat: " + what + "\n";
  }

  // Loads and checks the table on the first request for a drive and afterwards returns the stored
  // result. A table that failed to open is stored too, so its failure is reported once and not
  // again for each catalog of the drive.
  const CtTable &table(int drive) {
    auto it = tables.find(drive);
    if (it != tables.end()) return it->second;
    // A std::map keeps its elements in place, so this reference and those handed out earlier stay
    // valid when tables of other drives are added.
    CtTable &t = tables[drive];
    check_table(drive, &t);
    return t;
  }

  // Works in two passes: the file is opened here for its format and structure, then ct_load_table
  // reads its records for the checks on identifiers, parents and names.
  void check_table(int drive, CtTable *t) {
    const std::string path = std::string(1, static_cast<char>('A' + drive)) + ":\\" + DDT_FILE_NAME;
    CtFile f;
    const int r = f.open(path);
    if (r == BT_ENOTFOUND) {
      problem(path, "missing: no identifier of the drive can be checked");
    } else if (r == BT_EREAD) {
      // There is no open file to ask, so the damage is looked up with a null file; the second text
      // serves when the engine has none.
      problem(path, ct_damage(nullptr, "cannot be opened: damaged"));
    } else if (r == BT_EVERSION) {
      problem(path, "not a B-tree file of version 2");
    } else if (r != 0) {
      could_not(path + ": cannot be opened (error " + std::to_string(r) + ")");
    } else {
      if (f.user_value() != CATALOG_FILE_VERSION)
        problem(path, "user value " + std::to_string(f.user_value()) + ", not a drive table's 1");
      // The callback must be a plain function without captures, so the Check and the path travel
      // through the context pointer.
      struct Sink {
        Check *c;
        std::string path;
      } sink{this, path};
      bt_check_each(
          f.get(),
          [](const char *p, void *context) {
            auto *s = static_cast<Sink *>(context);
            s->c->problem(s->path, p);
          },
          &sink);
      if (f.get()->header.user_area_size != DDT_USER_AREA_SIZE)
        problem(path, "header: user area of " + std::to_string(f.get()->header.user_area_size) + " bytes, not 4");
    }
    // Ends the first pass before ct_load_table opens the same path itself.
    f.close();
    ct_load_table(drive, t);
    if (t->open_result != 0) return;
    // The checks go on with the records reached before the stop, so parents beyond that point can
    // show up below as not registered.
    if (t->walk_result != 0) problem(path, "the walk of index 0 stops (error " + std::to_string(t->walk_result) + ")");
    std::map<std::pair<uint32_t, std::string>, uint32_t> names;
    for (const auto &[id, d] : t->dirs) {
      const std::string where = path + ": identifier " + std::to_string(id);
      // The next identifier is itself not yet given out: with next_id 10, identifier 9 passes and
      // 10 is reported.
      if (id < DDT_FIRST_ID || id >= t->next_id)
        problem(where, "outside " + std::to_string(DDT_FIRST_ID) + " .. " + std::to_string(t->next_id) +
                           " (the next identifier is " + std::to_string(t->next_id) + ")");
      // The chain is followed only when the direct parent exists, so a missing parent gives one
      // message and not two. path_of then finds a gap further up, a loop or a chain that is too
      // deep.
      if (d.parent != DDT_ROOT_ID && !t->dirs.count(d.parent))
        problem(where, "parent " + std::to_string(d.parent) + " is neither the root nor a registered directory");
      else if (t->path_of(drive, id).empty())
        problem(where, "its chain of parents does not reach the root");
      if (!ct_dos_name(d.name))
        problem(where, "name '" + ct_text(d.name) + "' is not a name DOS gives a directory");
      if (!d.name_zero_filled) problem(where, "name field is not zero after its NUL");
      if (d.data_len != DDT_DATA_SIZE) problem(where, "data part of " + std::to_string(d.data_len) + " bytes, not 2");
      // emplace keeps the first identifier seen for a parent and name, so later duplicates are all
      // reported against that one.
      auto [it, fresh] = names.emplace(std::make_pair(d.parent, d.name), id);
      if (!fresh)
        problem(where, "has the parent and name of identifier " + std::to_string(it->second));
    }
  }

  // The catalog of dir; explicit when a PATH named it (a missing catalog is
  // then a directory that could not be checked).
  void check_catalog(const CtDir &dir, bool explicit_path) {
    const std::string path = dir.file(CAT_FILE_NAME);
    CtFile f;
    const int r = f.open(path);
    // With -r a directory without a catalog is passed over in silence; only a PATH checked by
    // itself has to have one.
    if (r == BT_ENOTFOUND) {
      if (explicit_path) could_not(dir.dos() + ": no " + CAT_FILE_NAME);
      return;
    }
    // Counted before the open result is judged, so a catalog that is present but cannot be opened
    // still appears in the summary.
    ++catalogs;
    const std::string open_damage = ct_damage(nullptr, "cannot be opened: damaged");  // before the table's open
    // Asked for before the early returns, so the drive's table is checked even when this catalog
    // cannot be opened.
    const CtTable &t = table(dir.drive);
    if (r == BT_EREAD) return problem(path, open_damage);
    if (r == BT_EVERSION) return problem(path, "not a B-tree file of version 2");
    if (r != 0) return could_not(path + ": cannot be opened (error " + std::to_string(r) + ")");
    BTreeFile *file = f.get();
    if (f.user_value() != CATALOG_FILE_VERSION)
      problem(path, "user value " + std::to_string(f.user_value()) + ", not a catalog's 1");
    // Stops here because the walks and the comparison below rely on exactly the catalog's two
    // indexes.
    if (file->header.index_count != CAT_INDEX_COUNT)
      return problem(path, "header: " + std::to_string(file->header.index_count) + " indexes, not a catalog's 2");
    struct Sink {
      Check *c;
      const std::string *path;
    } sink{this, &path};
    cat_check_structure(
        file,
        [](const char *p, void *context) {
          auto *s = static_cast<Sink *>(context);
          s->c->problem(*s->path, p);
        },
        &sink);

    std::vector<std::vector<uint8_t>> by_name, by_long;
    const int w0 = ct_walk_records(file, CAT_INDEX_SNAME, &by_name);
    if (w0 != 0) problem(path, "the walk of index 0 stops: " + ct_damage(file, "error " + std::to_string(w0)));
    const int w1 = ct_walk_records(file, CAT_INDEX_LNAME, &by_long);
    if (w1 != 0) problem(path, "the walk of index 1 stops: " + ct_damage(file, "error " + std::to_string(w1)));
    // Two walks can be compared only if both ran to the end; a stopped one would differ merely
    // because it is short.
    if (w0 == 0 && w1 == 0) {
      // Each index delivers the records in its own order, so sorted copies are compared byte for
      // byte. The lists can differ with equal counts, for example when each reaches 5 records but
      // one of them is not the same. by_name itself keeps its walk order for the entries below.
      auto a = by_name, b = by_long;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b)
        problem(path, "index 0 reaches " + std::to_string(a.size()) + " records and index 1 " +
                          std::to_string(b.size()) + ", not the same ones");
    }

    CatalogHeader h{};
    int size = sizeof h;
    // The header is read only when its stored size is the one expected for h; otherwise h stays
    // zero and check_header is skipped.
    const bool header_ok = file->header.user_area_size == CAT_USER_AREA_SIZE &&
                           bt_read_user_area(file, &h, &size) == 0;
    if (!header_ok && file->header.user_area_size == CAT_USER_AREA_SIZE) problem(path, "header cannot be read");
    std::vector<CatalogRecord> entries;
    for (const auto &s : by_name) entries.push_back(ct_entry_of(s, h.dir_id));
    if (header_ok) check_header(dir, path, h, entries, w0 == 0, t);
    check_entries(dir, path, entries, t);
  }

  // Compares the header with two sources: its counts with the records, and its identifiers with
  // the drive table. The counts are compared only when complete is set, since a stopped walk of
  // index 0 would give totals that are too low.
  void check_header(const CtDir &dir, const std::string &path, const CatalogHeader &h,
                    const std::vector<CatalogRecord> &entries, bool complete, const CtTable &t) {
    if (complete) {
      unsigned files = 0, folders = 0;
      for (const auto &e : entries) (e.kind == CAT_KIND_FOLDER ? folders : files)++;
      if (h.file_count != files)
        problem(path, "header: file count " + std::to_string(h.file_count) + ", the catalog holds " +
                          std::to_string(files));
      if (h.folder_count != folders)
        problem(path, "header: folder count " + std::to_string(h.folder_count) + ", the catalog holds " +
                          std::to_string(folders));
    }
    // The table's own failure has been reported by check_table, and without its records no
    // identifier can be compared.
    if (t.open_result != 0) return;
    const bool root = dir.path == "\\";
    const uint32_t id = root ? DDT_ROOT_ID : t.id_of(dir.path);
    const std::string table_path = std::string(1, static_cast<char>('A' + dir.drive)) + ":\\" + DDT_FILE_NAME;
    if (id == 0) {
      problem(path, "header: the directory is not registered in " + table_path);
    } else if (h.dir_id != id) {
      problem(path, "header: directory identifier " + std::to_string(h.dir_id) + ", " + table_path + " gives " +
                        std::to_string(id));
    }
    const size_t cut = dir.path.rfind('\\');
    // The last backslash separates the directory from its parent. In \DOCS it is at position 0, so
    // the parent is the root; in \DOCS\OLD it is at 5, so the parent is looked up as \DOCS. A
    // result of 0 means the parent is not registered, and the comparison is then left out.
    const uint32_t parent = root ? DDT_ROOT_PARENT_ID : cut == 0 ? DDT_ROOT_ID : t.id_of(dir.path.substr(0, cut));
    if (parent != 0 && h.parent_id != parent)
      problem(path, "header: parent identifier " + std::to_string(h.parent_id) + ", " + table_path + " gives " +
                        std::to_string(parent));
  }

  void check_entries(const CtDir &dir, const std::string &path, const std::vector<CatalogRecord> &entries,
                     const CtTable &t) {
    // Each map leads from an upper-case name to the DOS name of the first record that used it, so
    // a clash can name both records.
    std::map<std::string, std::string> dos_names, long_names, forks;  // upper case -> record
    for (const auto &e : entries) {
      const std::string sname = ct_field(e.sname), lname = ct_field(e.lname);
      const std::string where = path + ": record " + ct_text(sname);
      const bool folder = e.kind == CAT_KIND_FOLDER;
      // The resource-fork bit counts only for files; in a folder record it is ignored.
      const bool has_rsrc = !folder && (e.kind & CAT_KIND_RSRC_FILE);
      const std::string rsrc = has_rsrc ? ct_field(e.rsrc_sname) : "";
      const bool dos_ok = ct_dos_name(sname) != 0;
      const bool rsrc_ok = !has_rsrc || ct_dos_name(rsrc) != 0;
      if (!dos_ok) problem(where, "DOS name '" + ct_text(sname) + "' is a name no DOS file can have");
      if (!rsrc_ok) problem(where, "resource-fork file name '" + ct_text(rsrc) + "' is a name no DOS file can have");
      if (lname.empty()) problem(where, "has no Macintosh name");
      if (auto [it, fresh] = dos_names.emplace(ct_upper(sname), sname); !fresh)
        problem(where, "has the DOS name of record " + ct_text(it->second) + " (in any letter case)");
      // Macintosh names that differ only in the case of A to Z clash, such as Notes and NOTES.
      // Empty names share one key but were reported above, so they are not reported again as
      // duplicates.
      if (auto [it, fresh] = long_names.emplace(ct_upper(lname), sname); !fresh && !lname.empty())
        problem(where, "has the Macintosh name '" + ct_text(lname) + "' of record " + ct_text(it->second) +
                           " (in any letter case)");
      if (has_rsrc) {
        if (auto [it, fresh] = forks.emplace(ct_upper(rsrc), sname); !fresh)
          problem(where, "names the resource-fork file " + ct_text(rsrc) + " that record " + ct_text(it->second) +
                             " names too");
      }
      // The files themselves, only for names that name a file of this directory.
      if (dos_ok) {
        const int attr = fs_get_attr(dir.file(sname).c_str());
        if (attr < 0)
          problem(where, folder ? "the subdirectory is missing" : "the data file is missing");
        else if (folder && !(attr & FS_ATTR_DIRECTORY))
          problem(where, "is a folder, but " + sname + " is a file");
        else if (!folder && (attr & FS_ATTR_DIRECTORY))
          problem(where, "is a file, but " + sname + " is a directory");
      }
      if (has_rsrc && rsrc_ok && !rsrc.empty()) {
        const int attr = fs_get_attr(dir.file(rsrc).c_str());
        if (attr < 0 || (attr & FS_ATTR_DIRECTORY))
          problem(where, "the resource-fork file " + rsrc + " is missing");
      }
      if (folder && dos_ok && t.open_result == 0) {
        const std::string sub = (dir.path == "\\" ? "" : dir.path) + "\\" + sname;
        const uint32_t id = t.id_of(sub);
        if (id == 0)
          problem(where, "the subdirectory is not registered in the drive table");
        else if (e.node_id != id)
          problem(where, "folder identifier " + std::to_string(e.node_id) + ", the drive table gives " +
                             std::to_string(id));
      }
    }
    // A resource-fork file that is another record's data file.
    for (const auto &[upper, owner] : forks) {
      // Runs after the loop because the record that owns the data file may come later in the list
      // than the one naming the fork.
      auto it = dos_names.find(upper);
      if (it != dos_names.end())
        problem(path + ": record " + ct_text(owner),
                "its resource-fork file is the data file of record " + ct_text(it->second));
    }
  }

  void check_tree(const CtDir &dir, bool explicit_path, int depth) {
    check_catalog(dir, explicit_path);
    // PATH itself has depth 0. A directory at depth 32 still has its catalog checked, but nothing
    // below it is entered, which bounds the recursion.
    if (depth >= kMaxDepth) return;
    for (const std::string &name : ct_subdirectories(dir)) {
      CtDir sub = dir;
      sub.path = (dir.path == "\\" ? "" : dir.path) + "\\" + name;
      check_tree(sub, false, depth + 1);
    }
  }
};

}  // namespace

int ct_check(const std::vector<std::string> &args, CtOutput &o) {
  bool recurse = false;
  std::vector<std::string> paths;
  if (ct_arguments(args, "-r", &recurse, &paths, o) != 0) return CT_USAGE;
  if (paths.empty()) paths.push_back("");
  // One Check serves all paths, so a drive named by several of them has its table checked once.
  Check c{o, 0, 0, false, {}};
  for (const std::string &p : paths) {
    CtDir dir;
    std::string why;
    if (ct_resolve_dir(p, &dir, &why) != 0) {
      // A path that cannot be resolved does not end the run; the remaining ones are still checked.
      c.could_not((p.empty() ? std::string(".") : p) + ": " + why);
      continue;
    }
    if (recurse)
      c.check_tree(dir, false, 0);
    else
      c.check_catalog(dir, true);
  }
  char line[160];
  std::snprintf(line, sizeof line, "%d catalog%s and %zu drive table%s checked: ", c.catalogs,
                c.catalogs == 1 ? "" : "s", c.tables.size(), c.tables.size() == 1 ? "" : "s");
  o.out += line;
  o.out += c.problems == 0 ? std::string("no problems\n")
                           : std::to_string(c.problems) + (c.problems == 1 ? " problem\n" : " problems\n");
  // Takes precedence over problems: a run that found some but also missed something ends with 2,
  // because its result is incomplete.
  if (c.cannot) return CT_CANNOT;
  return c.problems ? CT_PROBLEMS : CT_OK;
}
