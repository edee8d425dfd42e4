// Placeholder definitions until the real update lands: they report failure and do nothing.
#include "update/update.h"

int upd_update_directory(FindRecord *) { return -1; }
int upd_is_published(int, char *, char *) { return 0; }
int upd_xdir_present() { return 0; }
int upd_catalog_exists() { return 0; }
// Action 0 keeps the entry and the zero return lets the walk go on, so no record is rewritten or
// dropped.
int16_t upd_verify_entry(int16_t *action, CatalogRecord *) {
  *action = 0;
  return 0;
}
int upd_find_file(const char *, FindRecord *) { return -1; }
// Here 0 means not deleted, whereas upd_delete_file returns 0 for success.
int upd_confirm_delete(const char *, const char *) { return 0; }
int upd_delete_file(const char *) { return -1; }
int upd_is_plain_name(const char *) { return 0; }
void upd_walk() {}
void upd_update_tree() {}
// Neither count is written, so a caller's variables keep their earlier values.
void upd_count_pass(uint16_t *, uint16_t *) {}
void upd_cleanup_table() {}
int16_t upd_collect_id(int16_t *action, uint32_t) {
  *action = 0;
  return 0;
}
