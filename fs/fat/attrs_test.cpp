// Permission bits, owners and FAT attributes through the real calls: what
// FAT can represent is kept (the read-only attribute), what it cannot is
// dropped (a chmod that would change read or execute bits reports success
// and changes nothing), owners other than the mount's are refused.
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "ktest_fat.h"

namespace zelvo {
namespace {

using ktest::fat_disk;
using ktest::fat_program;

KTEST(fat_attrs, modes_owners_and_attribute_ioctls) {
  static const struct {
    const char* options;
    const char* steps;
    const char* output;
  } cases[] = {
      {"umask=022",
       "c f\ns f\ng f\nm f 555\ns f\ng f\nm f 700\ns f\nm f 755\ns f\ng f\no f 1000\no f 0\n"
       "a f 7\ng f\ns f\na / 1\na / 10\ng /\nd dir\nm dir 555\ns dir\ng dir",
       "c f: 0\ns f: 0755\ng f: 0x20\nm f 555: 0\ns f: 0555\ng f: 0x21\nm f 700: 0\ns f: 0555\nm f 755: 0\n"
       "s f: 0755\ng f: 0x20\no f 1000: -1\no f 0: 0\na f 7: 0\ng f: 0x7\ns f: 0555\na / 1: -22\na / 10: 0\n"
       "g /: 0x10\nd dir: 0\nm dir 555: 0\ns dir: 0755\ng dir: 0x10\n"},
      {"umask=022,quiet", "c f\no f 1000\ns f", "c f: 0\no f 1000: 0\ns f: 0755\n"},
      {"umask=022,showexec", "c file.exe\nc file.txt\ns file.exe\ns file.txt",
       "c file.exe: 0\nc file.txt: 0\ns file.exe: 0755\ns file.txt: 0644\n"},
      {"umask=022,rodir", "d dir\nm dir 555\ns dir\ng dir", "d dir: 0\nm dir 555: 0\ns dir: 0555\ng dir: 0x11\n"},
      {"fmask=0133,dmask=0022", "c f\nd dir\ns f\ns dir", "c f: 0\nd dir: 0\ns f: 0644\ns dir: 0755\n"},
      // Times set by others than the owner, as allow_utime lets them (the
      // caller stays in the volume's group 0).
      {"umask=022", "c f\nu 1000\nt f", "c f: 0\nu 1000: 0\nt f: -1\n"},
      {"umask=022,allow_utime=020", "c f\nu 1000\nt f", "c f: 0\nu 1000: 0\nt f: 0\n"},
      {"umask=022,allow_utime=002", "c f\nu 1000\nt f", "c f: 0\nu 1000: 0\nt f: -1\n"},
      {"umask=0", "c f\nu 1000\nt f", "c f: 0\nu 1000: 0\nt f: 0\n"},
  };
  for (const auto& c : cases) {
    fat_disk d("fat16_empty.zsp");
    KASSERT(d.ok());
    d.add();
    fat_program run("fat_attrs", "240", c.options, c.steps);
    KEXPECT_EQ(run.status, 0);
    if (strcmp(run.output, c.output)) {
      char report[1200];
      snprintf(report, sizeof report, "[%s] %s", c.options, run.output);
      KEXPECT_STREQ(report, c.output);
    }
  }
}

}  // namespace
}  // namespace zelvo
