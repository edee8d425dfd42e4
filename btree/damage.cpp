// Where a damaged file's bad bytes are: what the engine found when it refused
// a structure, kept in the handle for the caller's messages.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btree/internal.h"

namespace {

// The damage that made the last bt_open fail: there is no handle to keep it in.
BtDamage g_open_damage;

__attribute__((format(printf, 3, 0))) void record(BtDamage &d, uint32_t position, const char *format, va_list args) {
  d.position = position;
  d.index = -1;
  d.entry = -1;
  d.node = 0;
  std::vsnprintf(d.what, sizeof d.what, format, args);
  if (d.what[0] == '\0') std::snprintf(d.what, sizeof d.what, "damaged bytes at %u", position);
}

}  // namespace

int bt_damaged(BTreeFile *file, uint32_t position, const char *format, ...) {
  va_list args;
  va_start(args, format);
  record(file ? file->damage : g_open_damage, position, format, args);
  va_end(args);
  return BT_EREAD;
}

// A failed open leaves its damage here; bt_open clears it first.
void bt_damage_open_clear() { g_open_damage = BtDamage{}; }
void bt_damage_open_keep(const BTreeFile *file) { g_open_damage = file->damage; }

int bt_damage_locate(BTreeFile *file, int rc, int index, uint32_t node, int entry) {
  if (rc != BT_EREAD || !file || file->damage.what[0] == '\0' || file->damage.index >= 0) return rc;
  file->damage.index = static_cast<int16_t>(index);
  file->damage.node = node;
  file->damage.entry = static_cast<int16_t>(entry);
  return rc;
}

const BtDamage *bt_last_damage(const BTreeFile *file) {
  const BtDamage &d = file ? file->damage : g_open_damage;
  return d.what[0] != '\0' ? &d : nullptr;
}

int bt_damage_text(const BtDamage *d, char *out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = '\0';
  if (!d || d->what[0] == '\0') return 0;
  int n;
  if (d->index >= 0 && d->node != 0 && d->entry >= 0)
    n = std::snprintf(out, static_cast<std::size_t>(size), "index %d, node at %u, entry %d: %s", d->index, d->node,
                      d->entry, d->what);
  else if (d->index >= 0 && d->node != 0)
    n = std::snprintf(out, static_cast<std::size_t>(size), "index %d, node at %u: %s", d->index, d->node, d->what);
  else if (d->index >= 0)
    n = std::snprintf(out, static_cast<std::size_t>(size), "index %d: %s", d->index, d->what);
  else
    n = std::snprintf(out, static_cast<std::size_t>(size), "%s", d->what);
  return n < 0 ? 0 : n >= size ? size - 1 : n;
}

void bt_damage_clear(BTreeFile *file) {
  if (file) file->damage = BtDamage{};
}
