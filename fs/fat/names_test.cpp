// VFAT names through the real calls: a MIPS program creates names and
// lists the root directory with the listing ioctls, which show the short
// names (aliases, case flags, numeric tails) and long names the kernel
// wrote, under the short-name rules and character-set options.
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "ktest_fat.h"

namespace zelvo {
namespace {

using ktest::fat_disk;
using ktest::fat_program;

struct names_case {
  const char* options;
  const char* steps;
  const char* output;
};

void run_case(const names_case& c) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  fat_program run("fat_names", "240", c.options, c.steps);
  KEXPECT_EQ(run.status, 0);
  if (strcmp(run.output, c.output)) {
    char report[1200];
    snprintf(report, sizeof report, "[%s] %s", c.options, run.output);
    KEXPECT_STREQ(report, c.output);
  }
}

// A name that is no valid short name (a "+" or a leading dot in it) gets
// a numeric tail at once.
KTEST(fat_names, aliases_and_long_names_under_each_rule) {
  static const names_case cases[] = {
      {"utf8",
       "+readme.txt\n+NOTES.TXT\n+Mixed.Txt\n+a+b.txt\n+a=b.txt\n+longfilename.txt\n+.profile\n+abc.\n+abc\n+...\n"
       "+what?\n+trailing \n+x:0041y\n+caf\xc3\xa9.txt\n+\xe2\x82\xac.txt\nboth",
       "readme.txt: 0\nNOTES.TXT: 0\nMixed.Txt: 0\na+b.txt: 0\na=b.txt: 0\nlongfilename.txt: 0\n.profile: 0\n"
       "abc.: 0\nabc: -17\n...: -2\nwhat?: -22\ntrailing : -22\nx:0041y: -22\ncaf\xc3\xa9.txt: 0\n\xe2\x82\xac.txt: 0\n"
       "README.TXT|readme.txt\nNOTES.TXT|\nMIXED.TXT|Mixed.Txt\nA_B~1.TXT|a+b.txt\nA_B~2.TXT|a=b.txt\n"
       "LONGFI~1.TXT|longfilename.txt\nPROFIL~1|.profile\nABC|abc\nCAF\xc3\x89.TXT|caf\xc3\xa9.txt\n_~1.TXT|\xe2\x82\xac.txt\n"},
      // winnt: names in one case per part become short entries with case flags.
      {"utf8,shortname=winnt", "+readme.txt\n+README.TXT\n+Mixed.TXT\n+lower.TXT\nboth\nshort",
       "readme.txt: 0\nREADME.TXT: -17\nMixed.TXT: 0\nlower.TXT: 0\n"
       "readme.txt|\nMIXED.TXT|Mixed.TXT\nlower.TXT|\nreadme.txt\nMIXED.TXT\nlower.TXT\n"},
      {"utf8,shortname=lower", "+README.TXT\n+Mixed.Txt\nboth", "README.TXT: 0\nMixed.Txt: 0\nreadme.txt|\nmixed.txt|Mixed.Txt\n"},
      {"utf8,shortname=win95", "+readme.txt\n+lower.TXT\nboth",
       "readme.txt: 0\nlower.TXT: 0\nREADME.TXT|readme.txt\nLOWER.TXT|lower.TXT\n"},
      {"utf8,nonumtail", "+longfilename.txt\n+longfilenamf.txt\nboth",
       "longfilename.txt: 0\nlongfilenamf.txt: 0\nLONGFILE.TXT|longfilename.txt\nLONGFI~1.TXT|longfilenamf.txt\n"},
      // Escapes: ":" and four hexadecimal digits stand for one unit, and a
      // unit the character set lacks is shown as one.
      {"uni_xlate", "+x:0041y\n+x:20acy\n+bad:00\n+bad:00zz\nboth",
       "x:0041y: 0\nx:20acy: 0\nbad:00: -22\nbad:00zz: -22\nXAY|xAy\nX_Y~1|x:20acy\n"},
      // Removal frees the slots and the short entry; the name is gone.
      {"utf8", "+A long name to remove.txt\n+kept.txt\n-A LONG NAME TO REMOVE.TXT\n-A long name to remove.txt\nboth",
       "A long name to remove.txt: 0\nkept.txt: 0\nA LONG NAME TO REMOVE.TXT: 0\nA long name to remove.txt: -2\n"
       "KEPT.TXT|kept.txt\n"},
  };
  for (const names_case& c : cases) run_case(c);
}

// One name written through one I/O character set reads back through the
// others: the long name holds Unicode.
KTEST(fat_names, names_cross_character_sets) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  {
    // Byte 0xA4 is the euro sign in ISO 8859-15, 0xE9 an e with acute accent.
    fat_program run("fat_names", "240", "iocharset=iso8859-15", "+\xa4 price.txt\n+caf\xe9.txt\nboth");
    KEXPECT_STREQ(run.output, "\xa4 price.txt: 0\ncaf\xe9.txt: 0\n_PRICE~1.TXT|\xa4 price.txt\nCAF\xc9.TXT|caf\xe9.txt\n");
  }
  {
    fat_program run("fat_names", "240", "utf8", "both");
    KEXPECT_STREQ(run.output, "_PRICE~1.TXT|\xe2\x82\xac price.txt\nCAF\xc3\x89.TXT|caf\xc3\xa9.txt\n");
  }
  {
    // ISO 8859-1 has no euro sign: "?" stands for it, or its escape.
    fat_program run("fat_names", "240", "iocharset=iso8859-1", "both");
    KEXPECT_STREQ(run.output, "_PRICE~1.TXT|? price.txt\nCAF\xc9.TXT|caf\xe9.txt\n");
    fat_program escaped("fat_names", "240", "uni_xlate", "both");
    KEXPECT_STREQ(escaped.output, "_PRICE~1.TXT|:20ac price.txt\nCAF\xc9.TXT|caf\xe9.txt\n");
  }
}

KTEST(fat_names, numeric_tails_run_out_into_a_hashed_tail) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  fat_program run("fat_names", "240", "utf8",
                  "+longfilename1.txt\n+longfilename2.txt\n+longfilename3.txt\n+longfilename4.txt\n"
                  "+longfilename5.txt\n+longfilename6.txt\n+longfilename7.txt\n+longfilename8.txt\n"
                  "+longfilename9.txt\n+longfilename10.txt\nshort");
  KEXPECT_EQ(run.status, 0);
  const char* tail = strstr(run.output, "LONGFI~9.TXT\n");
  KASSERT(tail != nullptr);
  // Two base bytes, four hexadecimal digits, a tilde and a digit.
  const char* hashed = tail + strlen("LONGFI~9.TXT\n");
  KEXPECT(!memcmp(hashed, "LO", 2));
  for (int i = 2; i < 6; ++i)
    KEXPECT((hashed[i] >= '0' && hashed[i] <= '9') || (hashed[i] >= 'A' && hashed[i] <= 'F'));
  KEXPECT_EQ(hashed[6], '~');
  KEXPECT(hashed[7] >= '1' && hashed[7] <= '8');
  KEXPECT(!strcmp(hashed + 8, ".TXT\n"));
}

KTEST(fat_names, name_lengths) {
  char steps[700];
  char n255[256], n256[257];
  memset(n255, 'a', 255);
  memcpy(n255 + 251, ".txt", 5);
  memset(n256, 'b', 256);
  memcpy(n256 + 252, ".txt", 5);
  snprintf(steps, sizeof steps, "+%s\n+%s\nshort", n255, n256);
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  fat_program run("fat_names", "240", "utf8", steps);
  KEXPECT_EQ(run.status, 0);
  char want[700];
  snprintf(want, sizeof want, "%s: 0\n%s: -78\nAAAAAA~1.TXT\n", n255, n256);
  KEXPECT_STREQ(run.output, want);
}

}  // namespace
}  // namespace zelvo
