// Placeholder definitions until the storage layer lands: every operation
// reports failure.
#include "btree/internal.h"

// Answers the engine's calls with fixed results, without looking at the file or storing anything
// through an output pointer. Callers therefore have to test the returned code before they use a
// handle, buffer, position or length. Only bt_release has an effect: it hands a buffer back
// through the file's own hook.
int bt_create(BTreeFile **, const char *, const BtAllocHooks *, int, int, int, int, int32_t,
              const int16_t *, const int16_t *) { return BT_ENOTFOUND; }
int bt_open(BTreeFile **, const char *, int32_t *, int, const BtAllocHooks *) { return BT_ENOTFOUND; }
// Close and flush give 0 without reading the argument, so a null file succeeds too.
int bt_close(BTreeFile *) { return 0; }
int bt_flush(BTreeFile *) { return 0; }
// A null file or buffer is skipped, so cleanup paths can call this unconditionally. The file
// itself goes along as the hook's context.
void bt_release(BTreeFile *file, void *buffer) {
  if (file && buffer) file->release(buffer, file);
}
// Null is the only sign of failure here; there is no error code to inspect.
BtRecord *bt_record_new(BTreeFile *, const void *, int, int) { return nullptr; }
int bt_record_add_key(BTreeFile *, BtRecord *, const void *, int) { return BT_EBADARG; }
int bt_read_user_area(BTreeFile *, void *, int *) { return BT_EREAD; }
int bt_write_user_area(BTreeFile *, const void *, int) { return BT_EWRITE; }
// The record pointer stays as the caller left it, so after BT_ENOTFOUND it still holds its earlier
// value.
int bt_find(BTreeFile *, int, const void *, int, BtRecord **) { return BT_ENOTFOUND; }

// tree_list_rebuild turns this null into BT_ENOMEM.
void *bt_alloc(BTreeFile *, std::size_t) { return nullptr; }
uint8_t *bt_alloc_page_buffer(BTreeFile *) { return nullptr; }
int bt_read_at(BTreeFile *, uint32_t, void *, unsigned) { return BT_EREAD; }
int bt_write_at(BTreeFile *, uint32_t, const void *, unsigned) { return BT_EWRITE; }
int bt_file_length(BTreeFile *, uint32_t *) { return BT_EBADARG; }
int bt_extend(BTreeFile *, uint32_t, uint32_t *) { return BT_EBADARG; }
int bt_commit(BTreeFile *) { return 0; }
uint32_t bt_header_area(const BTreeFile *) { return 0; }
// Together with bt_page_reserved this turns down every position: none is valid and all are
// reserved.
bool bt_page_valid(const BTreeFile *, uint32_t) { return false; }
bool bt_page_reserved(const BTreeFile *, uint32_t) { return true; }
int bt_node_read(BTreeFile *, uint32_t, int, uint8_t **) { return BT_EREAD; }
int bt_node_write(BTreeFile *, uint32_t, const uint8_t *) { return BT_EWRITE; }
int bt_node_drop(BTreeFile *, uint32_t) { return BT_EWRITE; }
int bt_node_cache_find(const BTreeFile *, uint32_t) { return -1; }
void bt_evict(BTreeFile *, BtCacheSlot *) {}
int bt_freelist_get(BTreeFile *, uint32_t, uint8_t **) { return BT_EREAD; }
void bt_freelist_store(BTreeFile *, uint32_t, uint8_t *) {}
int bt_alloc_page(BTreeFile *, uint32_t *) { return BT_EFULL; }
int bt_free_page(BTreeFile *, uint32_t) { return BT_EREAD; }
int bt_grow_file(BTreeFile *) { return BT_EFULL; }
int bt_chain_write(BTreeFile *, const void *, int, uint32_t *) { return BT_EWRITE; }
int bt_chain_read(BTreeFile *, uint32_t, uint8_t **, int *) { return BT_EREAD; }
int bt_chain_free(BTreeFile *, uint32_t, int) { return BT_EREAD; }
int bt_chain_overwrite(BTreeFile *, uint32_t, const void *, int) { return BT_EWRITE; }
int bt_record_size(const BTreeFile *, const BtRecord *) { return 0; }
// With every record refused, tree_record_length ends in BT_EBADARG whatever it is given.
int bt_record_check(const BTreeFile *, const uint8_t *, int) { return BT_EREAD; }
int bt_list_check(const uint8_t *, int) { return BT_EREAD; }
// All keys hash to 0, and the comparisons below still report no two of them equal.
int32_t bt_hash(int, const uint8_t *, int) { return 0; }
int32_t bt_primary_hash(const BTreeFile *, int, const void *, int) { return 0; }
int32_t bt_secondary_hash(const BTreeFile *, int, const void *, int) { return 0; }
bool bt_keys_equal(int, const uint8_t *, const uint8_t *, int) { return false; }
bool bt_key_equal(const BTreeFile *, int, const void *, int, const BtRecord *, int) { return false; }
bool bt_same_record(const BTreeFile *, const BtRecord *, int, const BtRecord *, int) { return false; }
// 0 is an ordinary entry number, not an error.
int bt_node_search(const uint8_t *, int32_t) { return 0; }
int bt_descend_hash(BTreeFile *, int, int32_t, uint32_t *) { return BT_ENOTFOUND; }
int bt_descend(BTreeFile *, int, const void *, int, uint32_t *) { return BT_ENOTFOUND; }
