// Record chains: objects of 1 to 32767 bytes stored in pages of page_size - 6
// payload bytes, each followed by its trailer (u32 next, i16 length in the
// first page).
#include <algorithm>

#include "btree/internal.h"

namespace {

constexpr int kMaxChainPages = BT_CHAIN_MAX_PAGES;
static_assert(BT_CHAIN_MAX_PAGES == BT_OBJECT_MAX / (BT_PAGE_MIN - BT_CHAIN_TRAILER_SIZE) + 1);

inline int payload(const BTreeFile *file) {
  return file->header.page_size - BT_CHAIN_TRAILER_SIZE;
}
inline uint32_t trailer_next(const BTreeFile *file, const uint8_t *page) {
  return bt_get_u32(page + payload(file));
}
inline int trailer_length(const BTreeFile *file, const uint8_t *page) {
  return bt_get_i16(page + payload(file) + 4);
}

// Chains never use the header, the free-list head, the user area or a root.
inline bool chain_page_ok(const BTreeFile *file, uint32_t position) {
  return bt_page_valid(file, position) && !bt_page_reserved(file, position);
}

// Walks the chain at position, checking every link, and calls
// visit(page index, page position, page bytes, payload bytes of the object in
// this page) for each page. The object's length in *len.
template <class Visit>
int walk_chain(BTreeFile *file, uint32_t position, uint8_t *page, int *len, Visit visit) {
  const unsigned ps = static_cast<unsigned>(file->header.page_size);
  const int p = payload(file);
  uint32_t seen[kMaxChainPages];
  if (!chain_page_ok(file, position))
    return bt_damaged(file, position, "position %u is not a chain page of the file", position);
  int rc = bt_read_at(file, position, page, ps);
  if (rc != BT_OK) return rc;
  int length = trailer_length(file, page);
  if (length < 1) return bt_damaged(file, position, "chain at %u has length %d", position, length);
  int pages = (length + p - 1) / p;
  if (static_cast<uint64_t>(pages) * ps > file->file_length)
    return bt_damaged(file, position, "chain at %u has length %d, more than the file holds", position, length);
  *len = length;
  int remaining = length;
  uint32_t at = position;
  for (int i = 0;; ++i) {
    seen[i] = at;
    int take = std::min(p, remaining);
    rc = visit(i, at, page, take);
    if (rc != BT_OK) return rc;
    remaining -= take;
    uint32_t next = trailer_next(file, page);
    if (remaining == 0)
      return next == 0 || i > 0
                 ? BT_OK
                 : bt_damaged(file, position, "chain at %u: its only page links on to %u", position, next);
    if (next == 0)
      return bt_damaged(file, position, "chain at %u ends after %d of its %d bytes", position, length - remaining,
                        length);
    if (!chain_page_ok(file, next))
      return bt_damaged(file, position, "chain at %u: page at %u links to %u, not a chain page", position, at, next);
    if (std::find(seen, seen + i + 1, next) != seen + i + 1)
      return bt_damaged(file, position, "chain at %u: page at %u links back to %u", position, at, next);
    at = next;
    rc = bt_read_at(file, at, page, ps);
    if (rc != BT_OK) return rc;
  }
}

}  // namespace

int bt_chain_write(BTreeFile *file, const void *object, int len, uint32_t *position) {
  *position = 0;
  if (len < 1 || len > BT_OBJECT_MAX) return BT_EBADARG;
  const int p = payload(file);
  const unsigned ps = static_cast<unsigned>(file->header.page_size);
  const auto *src = static_cast<const uint8_t *>(object);
  const int n = (len + p - 1) / p;
  // Pages that follow one another in the file go out in one write. Every
  // page is as one buffer cleared once would leave it: the rest of the last
  // payload keeps what the page before left there.
  constexpr int kRunPages = 32;
  const int run_cap = std::min(n, kRunPages);
  BtBuffer run(file, bt_alloc(file, static_cast<std::size_t>(ps) * static_cast<std::size_t>(run_cap)));
  if (!run) return BT_ENOMEM;
  uint32_t at = 0;
  int rc = bt_alloc_page(file, &at);
  if (rc != BT_OK) return rc;
  *position = at;
  uint32_t pages[kMaxChainPages];
  uint32_t run_start = at;
  int run_len = 0;
  auto write_run = [&]() -> int {
    if (run_len == 0) return BT_OK;
    int r = bt_write_at(file, run_start, run.get(), ps * static_cast<unsigned>(run_len));
    run_len = 0;
    return r;
  };
  for (int i = 0; i < n; ++i) {
    pages[i] = at;
    if (run_len == 0) run_start = at;
    uint8_t *page = run.get() + static_cast<std::size_t>(run_len) * ps;
    const int take = std::min(p, len - i * p);
    std::memcpy(page, src + i * p, static_cast<std::size_t>(take));
    if (take < p) {
      if (i == 0)
        std::memset(page + take, 0, static_cast<std::size_t>(p - take));
      else
        std::memcpy(page + take, src + (i - 1) * p + take, static_cast<std::size_t>(p - take));
    }
    uint32_t next = 0;
    if (i < n - 1) {
      // The next page is allocated before this one is written, so that every
      // page written already carries its final link.
      rc = bt_alloc_page(file, &next);
      if (rc != BT_OK) {
        write_run();  // the pages before this one, as if written one by one
        return rc;
      }
    }
    bt_put_u32(page + p, next);
    bt_put_i16(page + p + 4, i == 0 ? len : 0);
    ++run_len;
    if (next == 0 || run_len == run_cap || next != at + ps) {
      rc = write_run();
      if (rc != BT_OK) return rc;
    }
    at = next;
  }
  if (src[0] == BT_OBJ_LIST) bt_lists_put(file, *position, src, len, pages, n, 0);
  return BT_OK;
}

namespace {
// hold: a list read is held; look: a held list at position is served.
int read_chain(BTreeFile *file, uint32_t position, uint8_t **object, int *len, uint32_t *pages_out,
               int *page_count_out, bool hold, bool look = true);
}  // namespace

int bt_chain_read(BTreeFile *file, uint32_t position, uint8_t **object, int *len) {
  return read_chain(file, position, object, len, nullptr, nullptr, true);
}

int bt_chain_read_unheld(BTreeFile *file, uint32_t position, uint8_t **object, int *len) {
  return read_chain(file, position, object, len, nullptr, nullptr, false);
}

int bt_chain_read_pages(BTreeFile *file, uint32_t position, uint8_t **object, int *len, uint32_t *pages_out,
                        int *page_count_out) {
  return read_chain(file, position, object, len, pages_out, page_count_out, true);
}

int bt_chain_read_record_pages(BTreeFile *file, uint32_t position, uint8_t **object, int *len, uint32_t *pages_out,
                               int *page_count_out) {
  return read_chain(file, position, object, len, pages_out, page_count_out, false, false);
}

namespace {

int read_chain(BTreeFile *file, uint32_t position, uint8_t **object, int *len, uint32_t *pages_out,
               int *page_count_out, bool hold, bool look) {
  *object = nullptr;
  *len = 0;
  if (page_count_out) *page_count_out = 0;
  const unsigned ps = static_cast<unsigned>(file->header.page_size);
  const int p = payload(file);
  if (const BtHeldList *held = look ? bt_lists_held(file, position) : nullptr) {
    BtBuffer copy(file, bt_alloc(file, static_cast<std::size_t>(held->len)));
    if (!copy) return BT_ENOMEM;
    held = bt_lists_held(file, position);  // a short allocation gives held lists back
    if (held) {
      std::memcpy(copy.get(), held->object, static_cast<std::size_t>(held->len));
      if (pages_out) {
        std::memcpy(pages_out, held->pages, 4u * static_cast<std::size_t>(held->chain_pages));
        *page_count_out = held->chain_pages;
      }
      *len = held->len;
      *object = copy.release();
      return BT_OK;
    }
  }
  BtBuffer page(file, bt_alloc(file, ps));
  if (!page) return BT_ENOMEM;
  BtBuffer result(file);
  int length = 0;
  uint32_t pages[kMaxChainPages];
  int page_count = 0;
  uint32_t tail_next = 0;
  int rc = walk_chain(
      file, position, page.get(), &length,
      [&](int i, uint32_t at, const uint8_t *bytes, int take) -> int {
        pages[i] = at;
        page_count = i + 1;
        tail_next = trailer_next(file, bytes);
        if (i == 0) {
          result.reset(bt_alloc(file, static_cast<std::size_t>(trailer_length(file, bytes))));
          if (!result) return BT_ENOMEM;
        }
        std::memcpy(result.get() + static_cast<std::size_t>(i) * p, bytes,
                    static_cast<std::size_t>(take));
        return BT_OK;
      });
  if (rc != BT_OK) return rc;
  if (hold && result.get()[0] == BT_OBJ_LIST)
    bt_lists_put(file, position, result.get(), length, pages, page_count, tail_next);
  if (pages_out) {
    std::memcpy(pages_out, pages, 4u * static_cast<std::size_t>(page_count));
    *page_count_out = page_count;
  }
  *object = result.release();
  *len = length;
  return BT_OK;
}

}  // namespace

int bt_chain_free(BTreeFile *file, uint32_t position, int len) {
  if (len > BT_OBJECT_MAX) return BT_EBADARG;
  const int p = payload(file);
  // A held list knows its pages: they are freed in the same order without
  // reading them again to follow the links.
  if (const BtHeldList *held = bt_lists_held(file, position);
      held && held->tail_next == 0 && (len < 0 || len == held->len)) {
    uint32_t pages[kMaxChainPages];
    const int count = held->chain_pages;
    std::memcpy(pages, held->pages, 4u * static_cast<std::size_t>(count));  // freeing drops the held list
    for (int i = 0; i < count; ++i) {
      int rc = bt_free_page(file, pages[i]);
      if (rc != BT_OK) return rc;
    }
    return BT_OK;
  }
  const unsigned ps = static_cast<unsigned>(file->header.page_size);
  BtBuffer page(file);
  uint32_t at = position;
  for (int guard = 0; guard <= kMaxChainPages; ++guard) {
    if (len >= 0 && len < p) return bt_free_page(file, at);  // last page: not read
    if (!page) {
      page.reset(bt_alloc(file, ps));
      if (!page) return BT_ENOMEM;
    }
    if (!bt_page_valid(file, at))
      return bt_damaged(file, position, "chain at %u: position %u is not a page of the file", position, at);
    int rc = bt_read_at(file, at, page.get(), ps);
    if (rc != BT_OK) return rc;
    uint32_t next = trailer_next(file, page.get());
    if (len < 0) {
      len = trailer_length(file, page.get());
      if (len < 1) return bt_damaged(file, position, "chain at %u has length %d", position, len);
    }
    rc = bt_free_page(file, at);
    if (rc != BT_OK) return rc;
    if (next == 0) return BT_OK;
    at = next;
    len -= p;
  }
  return bt_damaged(file, position, "chain at %u does not end", position);
}

int bt_chain_overwrite(BTreeFile *file, uint32_t position, const void *object, int len) {
  if (len < 1 || len > BT_OBJECT_MAX) return BT_EBADARG;
  const unsigned ps = static_cast<unsigned>(file->header.page_size);
  const int p = payload(file);
  BtBuffer page(file, bt_alloc(file, ps));
  if (!page) return BT_ENOMEM;
  // First check the whole chain, so that a bad link changes nothing.
  uint32_t pages[kMaxChainPages];
  int count = 0, length = 0;
  int rc = walk_chain(file, position, page.get(), &length,
                      [&](int i, uint32_t at, const uint8_t *, int) {
                        pages[i] = at;
                        count = i + 1;
                        return BT_OK;
                      });
  if (rc != BT_OK) return rc;
  if (length != len)
    return bt_damaged(file, position, "chain at %u holds %d bytes, not the %d read before", position, length, len);
  // Pages as bt_chain_write would make them.
  const auto *src = static_cast<const uint8_t *>(object);
  std::memset(page.get(), 0, ps);
  for (int i = 0; i < count; ++i) {
    int take = std::min(p, len - i * p);
    std::memcpy(page.get(), src + i * p, static_cast<std::size_t>(take));
    bt_put_u32(page.get() + p, i + 1 < count ? pages[i + 1] : 0);
    bt_put_i16(page.get() + p + 4, i == 0 ? len : 0);
    rc = bt_write_at(file, pages[i], page.get(), ps);
    if (rc != BT_OK) return rc;
  }
  return BT_OK;
}
