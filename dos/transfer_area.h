#pragma once
// Makes a search record the transfer area for the lifetime of the guard, and
// puts back the one before it when the guard goes:
//
//   FindRecord f{};
//   FsTransferArea area(&f);
//   for (int r = fs_find_first("*.*", 0x10); r == 0; r = fs_find_next(&f)) ...

#include "dos/dos.h"

class FsTransferArea {
 public:
  explicit FsTransferArea(FindRecord *area) : saved_(fs_get_dta_far()) { fs_set_dta(area); }
  ~FsTransferArea() { fs_set_dta_far(saved_); }
  FsTransferArea(const FsTransferArea &) = delete;
  FsTransferArea &operator=(const FsTransferArea &) = delete;

 private:
  FindRecord *saved_;
};
