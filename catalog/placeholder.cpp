// Placeholder definitions until the catalog store lands: every operation
// reports failure.
#include <cstdlib>

#include "catalog/catalog.h"

// Defines the store's shared state and gives the drive table and catalog operations fixed results,
// without opening or reading a file. Calls that return a status mostly answer with kNotReady, and
// calls that return an identifier answer 0. cat_init does real work by clearing the three globals,
// and the two allocation hooks really allocate and free. Output parameters are left as the caller
// set them.
DriveDirTable g_drive_table;
DirCatalog g_catalog;
CatalogWalkCounts g_catalog_counts;

namespace {
// Nonzero, so a caller that compares a status with 0 takes its failure path.
constexpr int kNotReady = 6;
}

int ddt_open(int) { return kNotReady; }
void ddt_close() {}
int ddt_ensure_open() { return kNotReady; }
int ddt_allocate_id(uint32_t *) { return kNotReady; }
// The result is an identifier and not a status, so kNotReady here would read as directory 6.
uint32_t ddt_lookup_path(uint32_t, const char *) { return 0; }
int ddt_register_path(uint32_t, uint32_t *, const char *) { return kNotReady; }
int ddt_resolve_path(uint32_t, DirPathInfo *) { return kNotReady; }
int ddt_path_of(uint32_t, char *) { return kNotReady; }
int ddt_delete_id(uint32_t) { return kNotReady; }
int ddt_walk(int, DirIdVisitor) { return kNotReady; }
int ddt_save_next_id() { return kNotReady; }

int cat_init() {
  g_drive_table = {};
  g_catalog = {};
  g_catalog_counts = {};
  return 0;
}
int cat_open(const char *) { return kNotReady; }
int cat_walk(int, CatalogVisitor) { return kNotReady; }
void cat_close() {}
uint32_t cat_parent_id_of(const char *) { return 0; }
uint32_t cat_dir_id_of(const char *) { return 0; }
int cat_open_file() { return kNotReady; }
int cat_create_file(uint32_t, uint32_t, const char *, CatalogTime) { return kNotReady; }
int cat_file_path(const char *, char *, size_t) { return 2; }
int cat_close_file() { return 0; }
int cat_save_header() { return kNotReady; }
int cat_walk_visit(BTreeFile *, BtRecord *, int, int *, int, int) { return 1; }
void cat_clear_parent_cache() {}
// Blocks come zeroed and go back through cat_free_hook, since calloc pairs with free.
void *cat_alloc_hook(size_t size) { return std::calloc(1, size); }
void cat_free_hook(void *block) { std::free(block); }
void cat_record_from_parts(const uint8_t *, int, const char *, int, const char *, int, uint32_t,
                           CatalogRecord *) {}
// Writes nothing, so ct_entry_of hands on the zeroed record it passed in.
void cat_record_from_stored(const BtRecord *, int, uint32_t, CatalogRecord *) {}
void cat_record_to_new_data(CatalogRecord *, uint8_t *) {}
void cat_record_to_walked_data(const CatalogRecord *, uint8_t *) {}
int cat_add_entry(CatalogRecord *, const char *, const char *, const char *) { return kNotReady; }
int cat_find_entry(const char *, const char *, BtRecord **) { return kNotReady; }
int cat_read_entry(const char *, const char *, CatalogRecord *) { return kNotReady; }
int cat_update_entry(const char *, const char *, const CatalogRecord *) { return kNotReady; }
int cat_insert_entry(CatalogRecord *) { return kNotReady; }
int cat_set_subdir_counts(const char *, uint16_t, uint16_t) { return kNotReady; }
int cat_read_dir_counts(uint16_t *, uint16_t *) { return kNotReady; }
