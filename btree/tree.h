#pragma once
// Tree operations of the B-tree engine: insertion, deletion, the ordered
// walk and the structural checker. Included by btree/btree.h.
#include "btree/btree.h"

// --- Walk actions ---------------------------------------------------------------
// The walk callback stores one of these through its action argument on every
// call: 0 keeps the record, any value below 0 deletes it, any value above 0
// writes the record (as the callback left it) back in place.
constexpr int BT_WALK_KEEP = 0;
constexpr int BT_WALK_REWRITE = 1;
constexpr int BT_WALK_DELETE = -1;

// Walk callback. record belongs to the walker and is valid only during the
// call; the callback may change its data part (not its length or keys).
// Returns 0 to go on (after storing an action), anything else to end the walk.
using BtWalkFn = int (*)(BTreeFile *file, BtRecord *record, int record_len, int *action,
                         int user_a, int user_b);

// Stores record (all keys added) and enters it in every index where its key
// length is above 0. A stored record with all the same keys is replaced in
// every index (in a collision list whichever group holds it) and its pages
// are freed once; a record sharing a primary hash joins a collision list.
// The caller keeps record. Returns 0; BT_EBADARG (read-only file, null or
// malformed record, no key in any index; nothing written); BT_EFULL (the
// file cannot grow, or a collision list would exceed 32767 bytes); BT_ENOMEM,
// BT_EREAD (damaged tree), BT_EWRITE. An error ends the insertion at once;
// the record's chain stays written and the indexes already done keep their
// entries.
int bt_insert(BTreeFile *file, BtRecord *record);

// Removes the stored record that has all the same keys as record (normally a
// buffer from bt_find or the walk) from every index, then frees its pages
// (as many as the stored record has). Returns 0; BT_EACCESS (read-only
// file); BT_ENOTFOUND (no such record; nothing changed when the first index
// lacks it); BT_EBADARG (no key in any index, null or malformed record);
// BT_ENOMEM; BT_EREAD (damaged tree); I/O errors.
int bt_delete(BTreeFile *file, BtRecord *record);

// Visits the records of index in ascending order of primary hash, calling fn
// for each (see BtWalkFn). Returns 0 when every record was visited, -1 when fn
// ended the walk, BT_EBADARG (bad index, null fn), or the error of a read or of
// a requested deletion or rewrite. A rewrite whose record changed its length
// or any key is refused with BT_EBADARG (nothing written). One walk at a time.
int bt_walk(BTreeFile *file, int index, BtWalkFn fn, int user_a, int user_b);
// bt_walk that carries out the deletions it is asked for together, when the
// walk ends (or after 4,096 records or 1 MiB of them, then goes on): every
// collision list is then rewritten once per batch instead of once per
// record. The callback sees the same records in the same order, searches
// from it answer as if the records asked for were gone already, and the
// file holds what bt_walk leaves in it (the same records through every
// index, lists in their order; the pages may lie elsewhere). A failed
// deletion is returned after the callback has seen the records up to the
// end of the batch.
int bt_walk_gathering(BTreeFile *file, int index, BtWalkFn fn, int user_a, int user_b);

// --- Structural checker ------------------------------------------------------------
// Reads the whole file and checks every invariant of the format: header and
// descriptors, node levels, entry order and uniqueness, fill of non-root
// nodes, the leaf chain, separators bounding their children, every leaf
// pointer reaching a record or a collision list (two or more records, keys
// hashing to the leaf's hash and the group's hash), the free list (ascending,
// inside the file, no page in use), and every page of the file accounted for
// exactly once. Changes nothing (pages still dirty in the caches are seen as
// the engine sees them).
//
// Each problem is one line, "<location>: <what>\n", for example
// "index 1, node at 448, entry 3: hash not above the previous entry's".
// Lines are appended to report (report_size bytes, always NUL-terminated
// when report_size > 0; report may be null) until it is full; at most
// BT_CHECK_MAX_PROBLEMS problems are listed, but all are counted.
// Returns the number of problems found (0 = clean), or -1 when file is null.
constexpr int BT_CHECK_MAX_PROBLEMS = 200;
int bt_check(BTreeFile *file, char *report, int report_size);

// Same check with one call of fn per problem (location and text in one line,
// no trailing newline) instead of a report buffer; fn may be null.
using BtCheckFn = void (*)(const char *problem, void *context);
int bt_check_each(BTreeFile *file, BtCheckFn fn, void *context);

// Same check, also handing every record whose framing is sound to record_fn
// (once, when first reached; position is its chain's first page). The
// record is valid only during the call. record_fn returns the number of
// problems it found in the record's content (it reports them itself through
// its own context), which are added to the result.
using BtCheckRecordFn = int (*)(const BtRecord *record, int record_len, uint32_t position, void *context);
int bt_check_records(BTreeFile *file, BtCheckFn fn, BtCheckRecordFn record_fn, void *context);
