// Capabilities a drive reports in its IDENTIFY data and the device flags
// configuration derives from them: Device Sleep on disks (with its timings
// from the Identify Device Data log) and Device Attention on packet drives.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

// The IDENTIFY data a drive on the port gives by itself.
bool own_identify(const char* words, int port, u16* id) {
  sata_rig probe(port == 0 ? words : nullptr, port == 1 ? words : nullptr);
  ata_device* dev = probe.dev(static_cast<u32>(port));
  if (!dev || !ata_dev_enabled(dev)) return false;
  memcpy(id, dev->id, ATA_ID_WORDS * sizeof(u16));
  return true;
}

// Sets bits in one word and makes the checksum anew.
void identify_with(u16* id, u32 word, u16 bits) {
  id[word] |= bits;
  u8 sum = 0xA5;
  for (int i = 0; i < 255; ++i) sum = static_cast<u8>(sum + (id[i] & 0xFF) + (id[i] >> 8));
  id[255] = static_cast<u16>(static_cast<u8>(-sum) << 8 | 0xA5);
}

}  // namespace

// A disk that reports Device Sleep gets the flag; its timings come from a
// log page this drive refuses, which is noted and does not stop the disk.
// A packet drive reporting Device Attention gets that flag. Drives that
// report neither get neither.
KTEST(ata_core, identify_reports_device_sleep_and_attention) {
  static const struct {
    const char* words;
    int port;
    u32 word;
    u16 bits;
    u32 flag;
    bool log_read;
  } cases[] = {
      {"port=0 sectors=8192", 0, 78, 1 << 8, ATA_DFLAG_DEVSLP, true},
      {"port=0 sectors=8192", 0, 78, 0, 0, false},
      {"port=1 atapi=1 sectors=4096", 1, 77, 1 << 4, ATA_DFLAG_DA, false},
      {"port=1 atapi=1 sectors=4096", 1, 77, 0, 0, false},
  };
  for (const auto& c : cases) {
    static u16 id[ATA_ID_WORDS];
    KASSERT(own_identify(c.words, c.port, id));
    KASSERT_EQ(zs_ktest_sata_plug(c.words), 0);
    identify_with(id, c.word, c.bits);
    KASSERT_EQ(zs_ktest_sata_identify(c.port, id), 0);
    u64 mark = log_mark();
    {
      sata_rig rig(nullptr, nullptr);
      ata_device* dev = rig.dev(static_cast<u32>(c.port));
      KASSERT(dev != nullptr);
      const char* log = log_since(mark);
      KEXPECT(ata_dev_enabled(dev));
      KEXPECT_EQ(dev->flags & (ATA_DFLAG_DEVSLP | ATA_DFLAG_DA), c.flag);
      KEXPECT_EQ(strstr(log, "failed to get Identify Device Data, Emask 0x1") != nullptr, c.log_read);
      KEXPECT(rig.sdev(static_cast<u32>(c.port)) != nullptr);
    }
    zs_ktest_sata_identify(c.port, nullptr);
  }
}

}  // namespace zelvo::ktest
