// DOS stamps and attribute bytes in their Macintosh form.
#include <gtest/gtest.h>

#include <cstdint>

#include "xdir/xdir.h"

namespace {

constexpr uint16_t dos_date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t dos_time(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

TEST(MacTime, DosStampsGiveTheDocumentedInstants) {
  struct Case {
    uint16_t date, time;
    MacTime expected;
    const char *what;
  };
  const Case cases[] = {
      {0x0021, 0x0000, -631152000, "1980-01-01 00:00:00"},
      {dos_date(2000, 1, 1), 0, 0, "2000-01-01 is the epoch"},
      {0x14CF, 0x63D7, -301231754, "1990-06-15 12:30:46"},
      {dos_date(1980, 2, 29), dos_time(23, 59, 58), -625968002, "leap day of 1980 counted"},
      {dos_date(1980, 3, 1), 0, -625968000, "day after the leap day"},
      {dos_date(1980, 1, 1), 0x001D, -631152000 + 58, "seconds field 29 is 58 seconds"},
      {dos_date(2000, 3, 1), 0, 60 * 86400, "2000 is a leap year"},
      {dos_date(1981, 3, 1), 0, -631152000 + 425 * 86400, "1981 has no leap day"},
      {dos_date(1999, 12, 31), dos_time(23, 59, 58), -2, "just before the epoch"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(xd_mac_time_from_dos(c.date, c.time), c.expected) << c.what;
    EXPECT_EQ(xd_mac_time_from_dos(c.date, c.time) % 2, 0) << c.what;
  }
}

// A date word of 0, or months 13-15, must not index outside the month
// table; they map to the nearest calendar date.
TEST(MacTime, InvalidStampsMapToTheNearestCalendarDate) {
  EXPECT_EQ(xd_mac_time_from_dos(0, 0), xd_mac_time_from_dos(0x0021, 0));     // 1980-00-00
  EXPECT_EQ(xd_mac_time(10, 0, 5, 0, 0, 0), xd_mac_time(10, 1, 5, 0, 0, 0));  // month 0
  EXPECT_EQ(xd_mac_time(10, 6, 0, 0, 0, 0), xd_mac_time(10, 6, 1, 0, 0, 0));  // day 0
  for (int16_t month = 13; month <= 15; ++month)
    EXPECT_EQ(xd_mac_time(10, month, 31, 0, 0, 0), xd_mac_time(10, 12, 31, 0, 0, 0));
  EXPECT_EQ(xd_mac_time_from_dos(dos_date(1990, 15, 0), 0), xd_mac_time(10, 12, 1, 0, 0, 0));
}

// The whole-day product overflows 32 bits from 2048-01-19 on; dates up to
// the end of MacTime are exact, later ones give its largest value.
TEST(MacTime, LateDatesAreExactOrSaturate) {
  // 2048-01-19: 17550 days after 2000-01-01.
  EXPECT_EQ(xd_mac_time_from_dos(dos_date(2048, 1, 19), 0), 17550 * 86400);
  EXPECT_EQ(xd_mac_time_from_dos(dos_date(2048, 1, 19), dos_time(12, 0, 0)),
            17550 * 86400 + 12 * 3600);
  EXPECT_EQ(xd_mac_time(88, 1, 19, 3, 14, 6), INT32_MAX - 1);  // 2068-01-19 03:14:06
  EXPECT_EQ(xd_mac_time(88, 1, 19, 3, 14, 8), INT32_MAX);
  EXPECT_EQ(xd_mac_time_from_dos(dos_date(2107, 12, 31), dos_time(23, 59, 58)), INT32_MAX);
  EXPECT_GT(xd_mac_time_from_dos(dos_date(2060, 6, 1), 0),
            xd_mac_time_from_dos(dos_date(2050, 6, 1), 0));
}

TEST(MacTime, AttributeBytes) {
  struct Case {
    int16_t dos;
    int16_t kind, attributes;
  };
  const Case cases[] = {
      {0x27, 2, 0x03},  // read-only, hidden, system, archive
      {0x10, 1, 0x00},  // directory
      {0x12, 1, 0x01},  // hidden directory
      {0x20, 2, 0x00},  // archive only
      {0x01, 2, MAC_ATTR_READ_ONLY},
      {0x04, 2, MAC_ATTR_INVISIBLE},
      {0x08, 2, 0x00},  // volume label ignored
      {0x3F, 1, 0x03},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(xd_kind_from_dos(c.dos), c.kind) << std::hex << c.dos;
    EXPECT_EQ(xd_attributes_from_dos(c.dos), c.attributes) << std::hex << c.dos;
  }
}

// The present moment by the DOS clock: between the stamps of the same
// clock read before and after, at one-second resolution.
TEST(MacTime, NowFollowsTheDosClock) {
  auto from_clock = [] {
    const uint32_t d = fs_get_date(), t = fs_get_time();
    return xd_mac_time(static_cast<int16_t>((d >> 16) - 1980),
                       static_cast<int16_t>((d >> 8) & 0xFF), static_cast<int16_t>(d & 0xFF),
                       static_cast<int16_t>(t >> 24), static_cast<int16_t>((t >> 16) & 0xFF),
                       static_cast<int16_t>((t >> 8) & 0xFF));
  };
  const MacTime before = from_clock();
  const MacTime now = xd_mac_time_now();
  const MacTime after = from_clock();
  if (before <= after) {  // not across a clock change
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
  }
  EXPECT_GT(now, 0);  // after 2000
}

}  // namespace
