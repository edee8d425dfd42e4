// Samba's hash2 names for old DOS clients. The expected names are what a
// real Samba 4.17 server listed to "smbclient -m LANMAN1" for these host
// names (the end-to-end tests compare a larger generated set live).
#include <gtest/gtest.h>

#include <string>

#include "dos/mangle.h"

namespace {

using dos::NameMode;

std::string shown(const std::string &host, int prefix = 1) {
  NameMode mode;
  mode.samba = true;
  mode.prefix = prefix;
  std::string dos;
  bool mangled = false;
  if (!dos::dos_name_of(host, mode, dos, mangled)) return "-";
  return dos;
}

TEST(SambaNames, ListedNamesWithTheDefaultPrefix) {
  struct Case {
    std::string host, dos;
  } cases[] = {
      {"Budget 2024.xls", "B2B0DU~E.XLS"},
      {"a b.txt", "A38W04~C.TXT"},  // a space
      {"x+y.txt", "XBVE9P~F.TXT"},  // characters no 8.3 name has
      {"a,b", "A24XLG~0"},
      {"semi;c", "S9ZJTP~H"},
      {"eq=1", "E66EOD~T"},
      {"br[1]", "BVCYUM~2"},
      {"name.tar.gz", "N39SHT~3.GZ"},  // several dots: the last one's extension
      {"1.2.3", "1AF1P7~Y.3"},
      {"a..b", "AQZNE5~G.B"},
      {"name with.many.dots.and.ext", "NZF4X4~2.EXT"},
      {"file.html", "F2OAWT~K"},  // an extension of 4 or more belongs to the stem
      {"ABCDEFGH.IJKL", "AEIX9T~L"},
      {"12345678.1234", "1ZHUIB~D"},
      {"file.HTM", "FILE.HTM"},  // 8.3 names as they are, upper-cased
      {"a.bcd", "A.BCD"},
      {"a-b_c.d-e", "A-B_C.D-E"},
      {"a#b.c#d", "A#B.C#D"},
      {"verylongname", "VPG55T~M"},
      {"verylongname.txt", "VPG55T~M.TXT"},
      {"toolongname1", "TIFX9T~F"},
      {"abcdefghi.jk", "AV0X4T~Y.JK"},
      {"x.", "XTHJTC~R"},  // an empty extension
      {"trail.", "TZHRWN~N"},
      {"a.b.", "AB2F49~0"},
      {"a.b c", "A5OB4F~X"},  // an extension with a space
      {"  lead", "_TJ474~Z"},  // lead characters other than _ - $ ~ become '_'
      {"!lead long name", "_MV1K6~B"},
      {"$lead long name", "$VR90G~Y"},
      {"-lead long name", "-VW74L~Z"},
      {"~tilde~x long", "~BHBHR~V"},
      {"longer name.x$", "LT2631~3.X$"},  // extensions of letters, digits, _ - $ ~
      {"longer name2.~", "LFBJJG~N.~"},
      {"longer name3.-ab", "LFBJJG~M.-AB"},
      {"longer name.x!", "LL32MB~E"},  // '!' is not kept: no extension
      {"UPPER LONG NAME.TXT", "UHSSKE~C.TXT"},
      {"con.html", "CH3TET~G"},  // a device stem with a long extension is mangled
      {std::string(255, 'a'), "A33H5J~W"},
      // Beyond ASCII: upper-cased by Samba's own (smaller) table for the hash.
      {"\xC3\xA9.txt", "_JRXQ2~5.TXT"},                              // e acute
      {"na\xC3\xAFve file.txt", "N1C590~R.TXT"},                     // i diaeresis
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.doc", "_1FL9A~B.DOC"},  // CJK
      {"\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9", "_S4OAY~M"},
      {"\xC3\x9Ftra\xC3\x9F" "e.txt", "_9W69G~X.TXT"},  // sharp s stays
      {"\xC4\xB1" "dotless long", "_KWR28~O"},          // dotless i is not I
      {"\xC3\xBF y uml name", "_U88QD~U"},              // y diaeresis to U+0178
      {"\xC2\xB5 micro name", "_IWJJ2~R"},              // micro sign stays
      {"\xF0\x90\x90\xA8 deseret name", "_OP57U~G"},    // beyond 16 bits: as it is
      // Letter cases of one long name share their mangled name.
      {"Long Name.txt", "L21X7S~0.TXT"},
      {"LONG NAME.TXT", "L21X7S~0.TXT"},
      {"long name.Txt", "L21X7S~0.TXT"},
  };
  for (const Case &c : cases) EXPECT_EQ(shown(c.host), c.dos) << c.host;
}

TEST(SambaNames, LongerPrefixes) {
  struct Case {
    int prefix;
    std::string host, dos;
  } cases[] = {
      {2, "Budget 2024.xls", "BUB0DU~E.XLS"},  {2, "\xC3\xA9.txt", "__RXQ2~5.TXT"},
      {2, "ab cd efgh.txt", "ABTD6K~F.TXT"},   {2, "x y", "X_DHUH~I"},
      {2, "verylongname", "VEG55T~M"},         {3, "Budget 2024.xls", "BUD0DU~E.XLS"},
      {3, "\xC3\xA9.txt", "___XQ2~5.TXT"},     {3, "ab cd efgh.txt", "AB_D6K~F.TXT"},
      {3, "x y", "X_YHUH~I"},                  {3, "verylongname", "VER55T~M"},
      {6, "Budget 2024.xls", "BUDGET~E.XLS"},  {6, "\xC3\xA9.txt", "___TXT~5.TXT"},
      {6, "ab cd efgh.txt", "AB_CD_~F.TXT"},   {6, "x y", "X_Y___~I"},  // padded with '_'
      {6, "verylongname", "VERYLO~M"},
  };
  for (const Case &c : cases) EXPECT_EQ(shown(c.host, c.prefix), c.dos) << c.prefix << " " << c.host;
}

TEST(SambaNames, NamesDosDoesNotSee) {
  // Dot names, device names (which Samba shows as they are) and names that
  // are not UTF-8 (which Samba does not show) stay invisible.
  for (const char *host : {".hidden", "..dots", ".!Yh", "con.txt", "AUX", "nul.c", "com1.txt", "lpt1",
                           "bad\xFF\xFEname long.txt", "bad\xC3name.txt", "a\x7F" "b.txt"}) {
    std::string s = shown(host);
    if (std::string(host) == "a\x7F" "b.txt")
      EXPECT_EQ(s.find('~'), 6u) << "DEL is no 8.3 character: mangled";
    else
      EXPECT_EQ(s, "-") << host;
  }
}

TEST(SambaNames, PlainViewShowsOnly83Names) {
  NameMode plain;
  std::string dos;
  bool mangled = true;
  ASSERT_TRUE(dos::dos_name_of("readme.txt", plain, dos, mangled));
  EXPECT_EQ(dos, "README.TXT");
  EXPECT_FALSE(mangled);
  EXPECT_FALSE(dos::dos_name_of("Budget 2024.xls", plain, dos, mangled));
  NameMode samba;
  samba.samba = true;
  ASSERT_TRUE(dos::dos_name_of("Budget 2024.xls", samba, dos, mangled));
  EXPECT_TRUE(mangled);
}

TEST(SambaNames, MangledNamesAreNeverShortNames) {
  // Whatever the host name, its mangled form is a valid 8.3 name of the
  // layer's own alphabet, so it passes every path check.
  std::string host;
  for (int i = 0; i < 3000; ++i) {
    host.clear();
    unsigned x = static_cast<unsigned>(i) * 2654435761u;
    int len = 1 + static_cast<int>(x % 30);
    for (int k = 0; k < len; ++k) {
      x = x * 1103515245u + 12345u;
      host.push_back(static_cast<char>(0x20 + (x >> 16) % 0x5F));
    }
    if (host[0] == '.' || host.find('/') != std::string::npos) continue;
    for (int prefix = 1; prefix <= 6; prefix += 5) {
      std::string m = dos::samba_mangle(host, prefix);
      ASSERT_GE(m.size(), 8u);
      ASSERT_LE(m.size(), 12u);
      EXPECT_EQ(m[6], '~') << host;
      for (char c : m)
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '$' ||
                    c == '~' || c == '.')
            << host << " -> " << m;
    }
  }
}

}  // namespace
