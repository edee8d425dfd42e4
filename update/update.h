#pragma once
// Chief header of the directory update: the update of one directory, the
// check of each catalog entry against its DOS fork files, the directory walk
// with its folder-count pass, and the cleanup of the drive directory table.
//
// Every operation works on the current directory of the current drive
// (fs_current_drive) with the drive directory table of that drive open
// (ddt_open), and leaves the current directory as it found it.

#include <cstdint>

#include "dos/dos.h"

struct CatalogRecord;  // catalog/catalog.h

// --- Per-directory update -------------------------------------------------------
// Updates the current directory: refuses it when it lies in a published volume,
// deletes the Desktop files with /d, hands a directory with XDIRSTAT.QRN to the
// XDIR conversion, and otherwise walks its FORKDIR.DBE with upd_verify_entry.
// scratch is the walker's FindRecord, handed on to xd_convert_directory only.
// Returns 0, or -1 when the catalog could not be opened.
int upd_update_directory(FindRecord *scratch);

// 1 when the directory path (a backslash path, "\" for the root) of drive
// (0 = A) lies in a published volume of g_published, with the volume's name
// copied to volume_out (room for UPD_VOLUME_NAME_SIZE bytes); else 0.
// Upper-cases path in place (and the drive-and-path text of the list entries).
constexpr int UPD_VOLUME_NAME_SIZE = 20;
int upd_is_published(int drive, char *path, char *volume_out);

int upd_xdir_present();    // 1 when XDIRSTAT.QRN exists in the current directory
int upd_catalog_exists();  // 1 when FORKDIR.DBE exists in the current directory
// 1 when the open catalog passes its structure check (cat_check_structure);
// otherwise 0 after one warning (FS_PROBLEM_UNSAFE) naming the catalog, its
// first problem and the dirmend-cat commands that look into it.
int upd_catalog_sound();
constexpr int UPD_PROBLEM_TEXT_SIZE = 200;

// --- Catalog entry verification -------------------------------------------------
// The CatalogVisitor of the update: checks one entry against its data-fork and
// resource-fork files. Leaves 0 (keep), 1 (rewrite: lengths or resource fork
// changed) or -1 (drop: the file or subdirectory is gone) in *action.
// Always returns 0 so that the walk goes on. A resource-fork file that some
// entry of the open catalog has as its DOS name is never deleted.
int16_t upd_verify_entry(int16_t *action, CatalogRecord *entry);

// 0 when an entry of that name (files of every attribute and directories) exists
// in the current directory, its details then in found; -1 when not. A name that
// is not a plain DOS name (see upd_is_plain_name) is never searched for: -1.
int upd_find_file(const char *name, FindRecord *found);
// While held (between the two calls, with the directory current), the
// entries of the current directory as one search of "*.*" with attributes
// 17h found them answer upd_find_file and the check of each entry: a name
// they hold is found as listed (its attributes read only when asked for),
// any other is not there (error 2, or 3 for a name no DOS entry can have);
// a name upd_delete_file has touched since is searched for literally.
// Nothing is held when that search fails.
void upd_hold_directory();
void upd_release_directory();

// Offers an empty resource-fork file for deletion (no question with /y).
// Returns 1 when the file counts as deleted, else 0.
int upd_confirm_delete(const char *file_name, const char *shown_name);

// Deletes one file of the current directory after clearing its attributes; in
// trace mode only reports "Deleting file: %s\n\r". Returns 0, or -1 with
// fs_last_error (a name that is not a plain DOS name is refused with error 3,
// a catalog file FORKDIR.DBE or FORKDIR.DBD with error 5).
int upd_delete_file(const char *file_name);
// After a failed upd_delete_file: true when DOS refused the deletion (a
// directory, no access, no such file, a name refused), false when the disk
// failed (the failure was reported).
bool upd_delete_refused();

// Deletes the file name of the current directory after clearing its
// attributes, or with a quarantine moves it there; the report gets the
// event kind (a "-deleted" kind, "-quarantined" when moved). Returns 0 or -1
// with fs_last_error.
int upd_remove_file(const char *name, const char *deleted_kind);

// 1 when name is a plain name of the current directory: not empty, at most 12
// characters, no drive, no path separator, not "." or "..". Names read from a
// catalog pass this test before any file operation uses them.
int upd_is_plain_name(const char *name);

// Forgets the header counts of the catalogs updated so far, which a later
// update of a parent compares with its folder entries (when one differs, the
// folder-count pass is due: counts_stale). Each walk starts afresh.
void upd_forget_updated_counts();

// --- Directory walk ---------------------------------------------------------------
// The whole treatment of the current directory: upd_update_tree(), then, when
// counts_stale is set, upd_count_pass(nullptr, nullptr); nothing after a stop.
void upd_walk();
// The update pass: with /s every subdirectory first (depth first), then the
// current directory. Stops climbing as soon as a directory sets aborted or
// stopped (ESC or Ctrl-C at a question).
void upd_update_tree();
// The folder-count pass over the subtree of the current directory (only with
// /s); stores each subdirectory's counts in its parent's catalog. With both
// pointers given, also reports the current directory's own counts.
void upd_count_pass(uint16_t *file_count_out, uint16_t *folder_count_out);

// --- Directory-table cleanup --------------------------------------------------------
// Removes from the open drive directory table every identifier whose directory
// no longer exists.
void upd_cleanup_table();
// The visitor that collects identifiers (a DirIdContextVisitor whose context
// is a std::vector<uint32_t>): appends dir_id, keeps the record and goes on.
// The list grows as needed; when memory runs out the walk ends there.
int16_t upd_collect_id(void *ids, int16_t *action, uint32_t dir_id);
