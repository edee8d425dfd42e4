#pragma once
// Shared by the tool's commands: directories named on the command line, the
// catalog and drive-table files opened read-only, records and their text.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "catalog/catalog.h"
#include "cattool/cattool.h"

// A directory of a mapped drive: its drive (0 = A) and its DOS path from
// the root ("\" or "\A\B").
struct CtDir {
  int drive = 0;
  std::string path;
  // "C:\A\B" (or "C:\").
  std::string dos() const;
  // "C:\A\B\NAME".
  std::string file(const std::string &name) const;
};

// The directory a PATH argument names ("" = the current directory; a drive
// letter, an absolute or relative DOS path). 0, or the DOS error with *why.
int ct_resolve_dir(const std::string &arg, CtDir *dir, std::string *why);
// A command's arguments after its name: the one option it takes (flag, or
// null for none) into *flag_set and the PATHs into *paths. 0, or CT_USAGE
// after the error line.
int ct_arguments(const std::vector<std::string> &args, const char *flag, bool *flag_set,
                 std::vector<std::string> *paths, CtOutput &o);
// ct_resolve_dir, writing the error line on failure.
bool ct_dir_of(const std::string &arg, CtDir *dir, CtOutput &o);
// The names of the subdirectories of dir, as DOS lists them, sorted.
std::vector<std::string> ct_subdirectories(const CtDir &dir);

// A B-tree file opened read-only, closed when the holder goes.
class CtFile {
 public:
  CtFile() = default;
  CtFile(const CtFile &) = delete;
  CtFile &operator=(const CtFile &) = delete;
  ~CtFile() { close(); }
  // bt_open read-only; the result of bt_open.
  int open(const std::string &path);
  void close();
  BTreeFile *get() const { return file_; }
  int32_t user_value() const { return user_value_; }

 private:
  BTreeFile *file_ = nullptr;
  int32_t user_value_ = 0;
};
extern const BtAllocHooks g_ct_hooks;

// Every record of index (in the engine's walk order) as its stored bytes.
// Returns bt_walk's result; the records read before a failure are kept.
int ct_walk_records(BTreeFile *file, int index, std::vector<std::vector<uint8_t>> *records);
// A stored catalog record as a CatalogRecord (parent_id := dir_id).
CatalogRecord ct_entry_of(const std::vector<uint8_t> &stored, uint32_t dir_id);

// The located text of the damage the last failed operation on file (or the
// last failed open, file null) recorded, or fallback.
std::string ct_damage(const BTreeFile *file, const std::string &fallback);

// The drive directory table of a drive, read whole.
struct CtTable {
  int open_result = 0;  // bt_open's result (0: read)
  int walk_result = 0;  // bt_walk's result
  uint32_t next_id = 0;
  struct Dir {
    uint32_t parent = 0;
    std::string name;  // the stored name, cut at its NUL
    bool name_zero_filled = true;
    int data_len = 0;
  };
  std::map<uint32_t, Dir> dirs;
  // The identifier of a path from the root (drive root 2), 0 when a
  // component is not registered.
  uint32_t id_of(const std::string &dos_path) const;
  // "C:\A\B" for an identifier, or "" when its chain of parents breaks.
  std::string path_of(int drive, uint32_t id) const;
};
void ct_load_table(int drive, CtTable *table);

// Text of a stored 8-bit name for a line of text: printable ASCII as it is,
// other bytes as \xNN.
std::string ct_text(const std::string &name);
// JSON string (with quotes) of 8-bit text, bytes above 0x7F as \u00NN.
std::string ct_json(const std::string &text);
// A MacTime as "YYYY-MM-DD HH:MM:SS".
std::string ct_time(int32_t mac_time);
// A name field of a CatalogRecord, never read past the field.
template <size_t N>
std::string ct_field(const char (&f)[N]) {
  size_t n = 0;
  while (n < N && f[n] != '\0') ++n;
  return std::string(f, n);
}
// Four bytes of Finder information (type or creator) as text.
std::string ct_four(const uint8_t *p);

// Upper-cased ASCII copy (names compared regardless of letter case).
std::string ct_upper(const std::string &s);
// A name DOS lists: a valid 8.3 name in upper case, not a device.
bool ct_dos_name(const std::string &name);

// The whole of a file (opened read-only), or false with the DOS error.
bool ct_read_file(const std::string &path, std::vector<uint8_t> *bytes, int *error);

// What salvage finds in a catalog file's bytes.
struct CtSalvaged {
  uint32_t position = 0;  // the chain's first page
  bool reached = false;   // an index leads to it
  std::vector<uint8_t> bytes;
};
struct CtSalvage {
  bool header_read = false;  // the user area lies inside the file
  CatalogHeader header{};
  std::vector<CtSalvaged> records;  // recovered, one per DOS name, reached ones first
  std::vector<std::string> lost;    // one line per record that could not be recovered
};
// Every record of a catalog file's bytes that can still be read: the chains
// reachable from either index, then chains found on pages that no index
// reaches and the free list does not hold.
void ct_salvage_scan(const std::vector<uint8_t> &file, CtSalvage *out);

int ct_ls(const std::vector<std::string> &args, CtOutput &o);
int ct_check(const std::vector<std::string> &args, CtOutput &o);
int ct_table(const std::vector<std::string> &args, CtOutput &o);
int ct_xdir(const std::vector<std::string> &args, CtOutput &o);
int ct_salvage(const std::vector<std::string> &args, CtOutput &o);
