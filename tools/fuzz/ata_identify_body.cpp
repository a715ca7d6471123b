// "fuzz_ata_identify": each input is the IDENTIFY data a drive on the
// board's SATA port answers (first 512 bytes) followed by up to four SCSI
// commands of 17 bytes (a selector byte, then the CDB) sent to the disk the
// probe made of it; bytes after the four commands' room start the buffer
// that data-out commands send (a MODE SELECT parameter list, say). The probe parses the data, the translation turns the
// commands into taskfiles or simulated answers (ATA pass-through included)
// and the completion parses the sense made of the drive's answer. Data
// whose word 0 has bit 15 set describe a packet device: the drive is then
// a DVD drive (packet signature) answering IDENTIFY PACKET DEVICE with it,
// and the commands go to it as packet commands.
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../drivers/ata/ktest_sata.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo::ktest {
namespace {

constexpr u32 ID_LEN = 512, CMD_LEN = 17, MAX_CMDS = 4, DATA_AT = ID_LEN + CMD_LEN * MAX_CMDS,
              MAX_INPUT = DATA_AT + 64;
constexpr u32 BUF_LEN = 8192;

void run_command(scsi_device* sdev, const u8* in, u8* buf) {
  static const u32 lengths[4] = {0, 512, 4096, BUF_LEN};
  static const int dirs[3] = {DMA_NONE, DMA_FROM_DEVICE, DMA_TO_DEVICE};
  u32 len = lengths[in[0] & 3];
  int dir = len ? dirs[(in[0] >> 2) % 3] : DMA_NONE;
  if (dir == DMA_NONE) len = 0;
  u8 cdb[16], sb[SCSI_SENSE_BUFFERSIZE] = {};
  memcpy(cdb, in + 1, sizeof cdb);
  run_in_thread([&] { scsi_execute(sdev, cdb, dir, len ? buf : nullptr, len, sb, 2 * HZ, 0, 0, nullptr); },
                4000000, tick_once);
}

void identify_one(const u8* in, u32 len, u8* buf) {
  if (len < ID_LEN) return;
  sata_stack_up();
  zs_ktest_sata_unplug(0);
  bool packet = in[1] & 0x80;
  if (zs_ktest_sata_plug(packet ? "port=0 sectors=8192 atapi=1" : "port=0 sectors=8192") ||
      zs_ktest_sata_identify(0, in))
    return;
  {
    sata_rig rig(nullptr);
    if (scsi_device* sdev = rig.sdev(0)) {
      memset(buf, 0, BUF_LEN);
      if (len > DATA_AT) memcpy(buf, in + DATA_AT, len - DATA_AT);
      for (u32 off = ID_LEN; off + CMD_LEN <= len && off < ID_LEN + CMD_LEN * MAX_CMDS; off += CMD_LEN)
        run_command(sdev, in + off, buf);
    }
  }
}

}  // namespace

KTEST(fuzz_ata_identify, identify_and_commands) {
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  u8* buf = static_cast<u8*>(kmalloc(BUF_LEN, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    identify_one(in, static_cast<u32>(len), buf);
    zs_fuzz_input_done();
  }
  kfree(buf);
  kfree(in);
}

}  // namespace zelvo::ktest
