// What the tool's commands share: directories named on the command line,
// read-only files, records and the text they are shown as.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cattool/internal.h"
#include "dos/dos.h"
#include "dos/names.h"

namespace {

// Turns command-line paths into drive and directory pairs, copies B-tree records into plain lists,
// and renders names and times as text. ct_resolve_dir yields a CtDir, whose file() builds DOS
// paths that CtFile can open with the hooks defined here. ct_walk_records copies records out of an
// open file, and ct_entry_of and ct_load_table interpret such copies. The current drive and
// directory, the DTA and g_collect are shared state, borrowed for one call and put back before it
// returns.
void *ct_alloc(unsigned size, BTreeFile *) { return std::calloc(1, size ? size : 1); }
void ct_release(void *buffer, BTreeFile *) { std::free(buffer); }

constexpr int kDirBuffer = 128;

}  // namespace

// ct_alloc asks for at least one byte, so a null result means that memory ran out, even for a
// request of size 0.
const BtAllocHooks g_ct_hooks = {ct_alloc, ct_release};

// Drive 0 is A, so drive 2 with the path \DOCS gives C:\DOCS.
std::string CtDir::dos() const { return std::string(1, static_cast<char>('A' + drive)) + ":" + path; }

std::string CtDir::file(const std::string &name) const {
  std::string d = dos();
  if (d.back() != '\\') d += '\\';
  return d + name;
}

// Lets the DOS layer resolve the path: it changes to the directory, reads back the full path and
// returns to where it was. An empty argument skips the change and gives the current directory.
// *dir is set only on success and *why only on failure.
int ct_resolve_dir(const std::string &arg, CtDir *dir, std::string *why) {
  const int start = fs_current_drive;
  int drive = start;
  std::string path = arg;
  if (arg.size() >= 2 && arg[1] == ':') {
    char letter = arg[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    drive = letter - 'A';
    if (drive < 0 || drive >= 26 || !fs_drive_mapped(drive)) {
      *why = std::string("drive ") + letter + ": is not mapped";
      return FS_ERR_INVALID_DRIVE;
    }
    path = arg.substr(2);
  }
  if (path.size() > 66) {
    *why = "path too long for DOS";
    return FS_ERR_PATH_NOT_FOUND;
  }
  // Preset to the root, so the way back has a valid target even if the current directory cannot be
  // read.
  char saved[kDirBuffer] = "\\";
  char now[kDirBuffer] = "";
  // The path has lost its drive letter by now, so the drive must be current for fs_chdir to apply
  // to it.
  if (drive != start) fs_set_drive(drive);
  fs_get_dir_path(drive, saved);
  int rc = 0;
  // The error is taken at once, because the calls that restore the directory may replace it.
  if (!path.empty() && fs_chdir(path.c_str()) != 0) rc = fs_last_error;
  // Falls back to a fixed code, so a failure that left no error number is not returned as success.
  if (rc == 0 && fs_get_dir_path(drive, now) != 0) rc = fs_last_error ? fs_last_error : FS_ERR_PATH_NOT_FOUND;
  // Done on success and failure alike, and before the drive is switched back, since saved carries
  // no drive letter.
  fs_chdir(saved);
  if (drive != start) fs_set_drive(start);
  if (rc != 0) {
    *why = "no such directory (DOS error " + std::to_string(rc) + ")";
    return rc;
  }
  dir->drive = drive;
  dir->path = now;
  return 0;
}

// The flag may stand anywhere after the command name, and a lone - counts as a path. flag may be
// null for a command without one; if it is given, flag_set must not be null.
int ct_arguments(const std::vector<std::string> &args, const char *flag, bool *flag_set,
                 std::vector<std::string> *paths, CtOutput &o) {
  if (flag_set) *flag_set = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (flag && args[i] == flag) {
      *flag_set = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      o.err += "dirmend-cat: " + args[0] + ": unknown option '" + args[i] + "'\n";
      return CT_USAGE;
    } else {
      paths->push_back(args[i]);
    }
  }
  return 0;
}

bool ct_dir_of(const std::string &arg, CtDir *dir, CtOutput &o) {
  std::string why;
  if (ct_resolve_dir(arg, dir, &why) == 0) return true;
  o.err += "dirmend-cat: " + (arg.empty() ? std::string(".") : arg) + ": " + why + "\n";
  return false;
}

// The search writes its results to the DTA, so a local record is installed for its duration and
// the former one is put back before that local goes away. The names are all collected before
// returning, so check_tree can recurse without a search in progress.
std::vector<std::string> ct_subdirectories(const CtDir &dir) {
  std::vector<std::string> names;
  FindRecord found{};
  FindRecord *saved = fs_get_dta_far();
  fs_set_dta(&found);
  const std::string pattern = dir.file("*.*");
  for (int r = fs_find_first(pattern.c_str(), FS_ATTR_DIRECTORY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM); r == 0;
       r = fs_find_next(&found)) {
    // The attributes of a DOS search add directories to the ordinary files and do not exclude the
    // files, hence this test.
    if (!(found.attr & FS_ATTR_DIRECTORY)) continue;
    const std::string n = ct_field(found.name);
    // Following these two entries would lead check_tree back into the same directory or up to its
    // parent.
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  fs_set_dta_far(saved);
  std::sort(names.begin(), names.end());
  return names;
}

int CtFile::open(const std::string &path) {
  // Lets one CtFile be reused: a file still open from before is given back first.
  close();
  return bt_open(&file_, path.c_str(), &user_value_, 0, &g_ct_hooks);
}

// May be called repeatedly; the pointer is cleared, so a second call does nothing.
void CtFile::close() {
  if (file_) bt_close(file_);
  file_ = nullptr;
}

namespace {

// The walk callback gets no context pointer, so the target list is passed here. It is set only
// while ct_walk_records runs, and one such walk must not start inside another.
std::vector<std::vector<uint8_t>> *g_collect = nullptr;

int collect(BTreeFile *, BtRecord *record, int record_len, int *action, int, int) {
  *action = BT_WALK_KEEP;
  const auto *b = reinterpret_cast<const uint8_t *>(record);
  g_collect->emplace_back(b, b + record_len);
  return 0;
}

}  // namespace

// Appends to the list without clearing it. If the walk stops with an error, the records copied up
// to then stay in the list.
int ct_walk_records(BTreeFile *file, int index, std::vector<std::vector<uint8_t>> *records) {
  g_collect = records;
  const int r = bt_walk(file, index, collect, 0, 0);
  g_collect = nullptr;
  return r;
}

// The record starts zeroed, so fields that the conversion does not set have a defined value.
CatalogRecord ct_entry_of(const std::vector<uint8_t> &stored, uint32_t dir_id) {
  CatalogRecord e{};
  cat_record_from_stored(reinterpret_cast<const BtRecord *>(stored.data()), static_cast<int>(stored.size()), dir_id,
                         &e);
  return e;
}

std::string ct_damage(const BTreeFile *file, const std::string &fallback) {
  char text[256];
  bt_damage_text(bt_last_damage(file), text, sizeof text);
  return text[0] ? std::string(text) : fallback;
}

// Goes down from the root one name at a time, searching for a directory with the current parent
// and exactly that name, letter case included. For \DOCS\OLD it finds DOCS under the root, say as
// 5, and then OLD under 5. The root path gives DDT_ROOT_ID; a name that is not found gives 0.
uint32_t CtTable::id_of(const std::string &dos_path) const {
  uint32_t id = DDT_ROOT_ID;
  size_t at = 0;
  while (at < dos_path.size()) {
    while (at < dos_path.size() && dos_path[at] == '\\') ++at;
    if (at >= dos_path.size()) break;
    size_t end = dos_path.find('\\', at);
    if (end == std::string::npos) end = dos_path.size();
    const std::string part = dos_path.substr(at, end - at);
    uint32_t found = 0;
    for (const auto &[k, d] : dirs)
      if (d.parent == id && d.name == part) {
        found = k;
        break;
      }
    if (found == 0) return 0;
    id = found;
    at = end;
  }
  return id;
}

// Climbs from the directory to the root and puts each name in front: OLD gives \OLD, then its
// parent DOCS makes it \DOCS\OLD. The result is empty when a parent is not in the table, a name is
// empty or the depth limit is passed, which also ends a loop of parents.
std::string CtTable::path_of(int drive, uint32_t id) const {
  std::string path;
  for (int depth = 0; id != DDT_ROOT_ID; ++depth) {
    auto it = dirs.find(id);
    if (it == dirs.end() || depth > DDT_MAX_DEPTH || it->second.name.empty()) return "";
    path = "\\" + it->second.name + path;
    id = it->second.parent;
  }
  return std::string(1, static_cast<char>('A' + drive)) + ":" + (path.empty() ? "\\" : path);
}

void ct_load_table(int drive, CtTable *table) {
  *table = CtTable{};
  CtFile f;
  const std::string path = std::string(1, static_cast<char>('A' + drive)) + ":\\" + DDT_FILE_NAME;
  table->open_result = f.open(path);
  if (table->open_result != 0) return;
  uint8_t counter[DDT_USER_AREA_SIZE] = {};
  int size = sizeof counter;
  // The counter is stored with its low byte first: 2C 01 00 00 is 0x012C, or 300. With another
  // size or a failed read, next_id keeps its default.
  if (f.get()->header.user_area_size == DDT_USER_AREA_SIZE && bt_read_user_area(f.get(), counter, &size) == 0)
    table->next_id = static_cast<uint32_t>(counter[0]) | static_cast<uint32_t>(counter[1]) << 8 |
                     static_cast<uint32_t>(counter[2]) << 16 | static_cast<uint32_t>(counter[3]) << 24;
  std::vector<std::vector<uint8_t>> records;
  table->walk_result = ct_walk_records(f.get(), DDT_INDEX_ID, &records);
  for (const auto &r : records) {
    const auto *rec = reinterpret_cast<const BtRecord *>(r.data());
    if (f.get()->header.index_count != DDT_INDEX_COUNT) break;
    const int o0 = bt_record_key_offset(rec, 0), l0 = bt_record_key_len(rec, 0);
    const int o1 = bt_record_key_offset(rec, 1), l1 = bt_record_key_len(rec, 1);
    // The copies below have fixed sizes, so only records whose keys have exactly these lengths are
    // taken.
    if (l0 != 4 || l1 != static_cast<int>(sizeof(DirNameKey))) continue;
    uint32_t id;
    DirNameKey key;
    // Copied instead of read through a pointer, because a key can start at an offset that is not
    // aligned for its type.
    std::memcpy(&id, r.data() + o0, 4);
    std::memcpy(&key, r.data() + o1, sizeof key);
    CtTable::Dir d;
    d.parent = key.parent_id;
    d.name = ct_field(key.name);
    // Looks at the bytes from the first NUL to the end of the field. For DOCS, a NUL and then X,
    // the X clears the flag although the name reads the same.
    for (size_t k = d.name.size(); k < sizeof key.name; ++k)
      if (key.name[k] != '\0') d.name_zero_filled = false;
    d.data_len = rec->data_len;
    table->dirs[id] = d;
  }
}

// Keeps a message on one line whatever the name holds: a byte outside printable ASCII, such as
// 0x82, is shown as \x82.
std::string ct_text(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

std::string ct_json(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04X", c);
      out += b;
    }
  }
  return out + "\"";
}

std::string ct_time(int32_t mac_time) {
  // Days from 2000-01-01 and the time of day, then the civil date.
  int64_t t = mac_time;
  // Rounds down for times before 2000 as well, so secs stays within 0 to 86399. For -1 the day is
  // -1 and secs is 86399, which is 1999-12-31 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t z = days + 10957 + 719468;  // days since 0000-03-01
  // An era is 400 years of 146097 days, after which the calendar repeats.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  // Years are counted from 1 March, so a leap day falls at the end. For time 0, yoe is 399, doy
  // 306 and mp 10, which gives day 1 of month 1.
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one higher:
  // the 1999 of time 0 becomes 2000.
  if (m <= 2) ++y;
  char b[96];
  std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return b;
}

// Reads exactly four bytes, which need no terminator; unprintable ones become dots, so the width
// stays four.
std::string ct_four(const uint8_t *p) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
  return s;
}

// Changes only a to z. Bytes above 0x7F stay as they are, so accented letters of different case do
// not compare as equal.
std::string ct_upper(const std::string &s) {
  std::string u = s;
  for (char &c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// The second test rejects lower-case letters: Docs fails even if its characters are otherwise
// allowed.
bool ct_dos_name(const std::string &name) { return fs_name_safe(name, FS_NAME_DOS) && ct_upper(name) == name; }

bool ct_read_file(const std::string &path, std::vector<uint8_t> *bytes, int *error) {
  const int h = fs_open(path.c_str(), FS_OPEN_READ | FS_SHARE_DENY_WRITE);
  if (h < 0) {
    *error = fs_last_error;
    return false;
  }
  const int32_t size = fs_seek(h, 0, FS_SEEK_END);
  bool ok = size >= 0 && fs_seek(h, 0, FS_SEEK_SET) == 0;
  if (ok) {
    bytes->assign(static_cast<size_t>(size), 0);
    size_t done = 0;
    // A read may return less than was asked for, so it repeats until the size found by seeking is
    // reached: 70000 bytes take at least three reads, of up to 32768 bytes each. An end of file
    // before that counts as a failure, while an empty file succeeds without a read.
    while (ok && done < bytes->size()) {
      const unsigned want = static_cast<unsigned>(std::min<size_t>(bytes->size() - done, 32768));
      const int got = fs_read(h, bytes->data() + done, want);
      if (got <= 0) ok = false;
      else done += static_cast<size_t>(got);
    }
  }
  // Taken before fs_close, which may change the last error.
  if (!ok) *error = fs_last_error;
  fs_close(h);
  return ok;
}
