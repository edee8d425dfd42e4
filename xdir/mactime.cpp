// DOS dates, times and attributes in their Macintosh form.
#include <cstdint>

#include "dos/dos.h"
#include "xdir/xdir.h"

namespace {

// Days of each month, January to December; the leap day comes from the
// leap-year rule, not from this table.
constexpr uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

MacTime xd_mac_time(int16_t years, int16_t month, int16_t day, int16_t hour, int16_t minute,
                    int16_t second) {
  // A DOS date word of 0 (month 0, day 0) or another invalid stamp would
  // index outside the month table; such stamps are taken as the nearest
  // calendar date: month 0 as January, 13-15 as December, day 0 as day 1.
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (day < 1) day = 1;

  int64_t days = 365 * static_cast<int64_t>(years) + years / 4 + 1;  // +1: leap day of 1980
  if (years % 4 == 0 && month <= 2) days -= 1;  // this year's leap day not reached yet
  for (int m = 0; m < month - 1; ++m) days += kMonthDays[m];
  days += day - 1;

  // Computed wide and saturated: DOS stamps run to 2107, MacTime only to
  // 2068-01-19 03:14:07.
  const int64_t seconds = days * 86400 + static_cast<int64_t>(hour) * 3600 +
                          static_cast<int64_t>(minute) * 60 + second - XD_EPOCH_1980;
  if (seconds > INT32_MAX) return INT32_MAX;
  if (seconds < INT32_MIN) return INT32_MIN;
  return static_cast<MacTime>(seconds);
}

MacTime xd_mac_time_from_dos(uint16_t date, uint16_t time) {
  return xd_mac_time(static_cast<int16_t>(date >> 9), static_cast<int16_t>((date >> 5) & 0x0F),
                     static_cast<int16_t>(date & 0x1F), static_cast<int16_t>(time >> 11),
                     static_cast<int16_t>((time >> 5) & 0x3F),
                     static_cast<int16_t>((time & 0x1F) * 2));
}

MacTime xd_mac_time_now() {
  const uint32_t t = fs_get_time();  // hours, minutes | seconds, hundredths
  const uint32_t d = fs_get_date();  // year | month, day
  const int16_t hour = static_cast<int16_t>((t >> 24) & 0xFF);
  const int16_t minute = static_cast<int16_t>((t >> 16) & 0xFF);
  const int16_t second = static_cast<int16_t>((t >> 8) & 0xFF);
  const int16_t year = static_cast<int16_t>(static_cast<int32_t>(d >> 16) - 1980);
  const int16_t month = static_cast<int16_t>((d >> 8) & 0xFF);
  const int16_t day = static_cast<int16_t>(d & 0xFF);
  return xd_mac_time(year, month, day, hour, minute, second);
}

int16_t xd_kind_from_dos(int16_t dos_attributes) {
  return (dos_attributes & FS_ATTR_DIRECTORY) ? XD_KIND_FOLDER : XD_KIND_FILE;
}

int16_t xd_attributes_from_dos(int16_t dos_attributes) {
  int16_t result = 0;
  if (dos_attributes & FS_ATTR_READ_ONLY) result |= MAC_ATTR_READ_ONLY;
  if (dos_attributes & (FS_ATTR_HIDDEN | FS_ATTR_SYSTEM)) result |= MAC_ATTR_INVISIBLE;
  return result;
}
