// Library routines controller drivers build on: packet-command kinds,
// addresses read back from taskfiles, PRD tables for ordinary and
// 64 KB-shy engines, configuration-bit tests and register waits.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

// Reads and writes by block are told apart from the rest; pass-through
// counts as such only while libata.atapi_passthru16 says so.
KTEST(ata_core, packet_commands_are_classified_by_opcode) {
  static const struct {
    u8 opcode;
    int passthru16;
    int kind;
  } cases[] = {
      {0x28, 1, ATAPI_READ},    {0xA8, 1, ATAPI_READ},      {0x2A, 1, ATAPI_WRITE},     {0xAA, 1, ATAPI_WRITE},
      {0x2E, 1, ATAPI_WRITE},   {0xBE, 1, ATAPI_READ_CD},   {0xB9, 1, ATAPI_READ_CD},   {0x85, 1, ATAPI_PASS_THRU},
      {0xA1, 1, ATAPI_PASS_THRU}, {0x85, 0, ATAPI_MISC},    {0xA1, 0, ATAPI_MISC},      {0x12, 1, ATAPI_MISC},
      {0x5A, 1, ATAPI_MISC},    {0x00, 1, ATAPI_MISC},
  };
  int saved = atapi_passthru16;
  for (const auto& c : cases) {
    atapi_passthru16 = c.passthru16;
    if (!KEXPECT_EQ(atapi_cmd_type(c.opcode), c.kind)) printk("opcode 0x%x passthru16 %d\n", c.opcode, c.passthru16);
  }
  atapi_passthru16 = saved;
}

// The 28-bit form takes bits 24-27 from the device register and ignores
// the previous-value bytes; the 48-bit form takes those and no device bits.
KTEST(ata_core, taskfile_addresses_in_both_forms) {
  ata_taskfile tf{};
  tf.hob_lbah = 0xAB;
  tf.hob_lbam = 0xCD;
  tf.hob_lbal = 0xEF;
  tf.lbah = 0x12;
  tf.lbam = 0x34;
  tf.lbal = 0x56;
  tf.device = 0xE7;
  KEXPECT_EQ(ata_tf_to_lba(&tf), 0x7123456ull);
  KEXPECT_EQ(ata_tf_to_lba48(&tf), 0xABCDEF123456ull);
}

namespace {

ata_port prd_port;
ata_bmdma_prd prd_table[ATA_MAX_PRD];
ata_queued_cmd prd_qc;
scatterlist prd_sg[2];

// A mapped command of n pieces, each a bus address and a length.
ata_queued_cmd* prd_command(const u32 (*pieces)[2], u32 n) {
  prd_port.bmdma_prd = prd_table;
  memset(prd_table, 0xEE, sizeof prd_table);
  sg_init_table(prd_sg, n);
  for (u32 i = 0; i < n; ++i) {
    prd_sg[i].dma_address = pieces[i][0];
    prd_sg[i].length = pieces[i][1];
  }
  prd_qc = {};
  prd_qc.ap = &prd_port;
  prd_qc.flags = ATA_QCFLAG_DMAMAP;
  prd_qc.sg = prd_sg;
  prd_qc.n_elem = n;
  return &prd_qc;
}

}  // namespace

// No entry crosses a 64 KB boundary; a whole 64 KB piece is count 0 for
// the ordinary engine and two 32 KB entries for the dumb one; only the
// last entry ends the table.
KTEST(ata_bmdma, prd_tables_split_at_64k_and_for_dumb_engines) {
  static const struct {
    bool dumb;
    u32 addr, len;
    u32 n;
    ata_bmdma_prd want[3];
  } cases[] = {
      {false, 0x1000, 512, 1, {{0x1000, 512 | ATA_PRD_EOT}}},
      {false, 0x2F800, 0x1000, 2, {{0x2F800, 0x800}, {0x30000, 0x800 | ATA_PRD_EOT}}},
      {false, 0x40000, 0x10000, 1, {{0x40000, ATA_PRD_EOT}}},
      {true, 0x40000, 0x10000, 2, {{0x40000, 0x8000}, {0x48000, 0x8000 | ATA_PRD_EOT}}},
      {true, 0x2F800, 0x1000, 2, {{0x2F800, 0x800}, {0x30000, 0x800 | ATA_PRD_EOT}}},
      {true, 0x3F000, 0x11000, 3, {{0x3F000, 0x1000}, {0x40000, 0x8000}, {0x48000, 0x8000 | ATA_PRD_EOT}}},
  };
  for (const auto& c : cases) {
    const u32 piece[1][2] = {{c.addr, c.len}};
    ata_queued_cmd* qc = prd_command(piece, 1);
    c.dumb ? ata_bmdma_dumb_qc_prep(qc) : ata_bmdma_qc_prep(qc);
    for (u32 i = 0; i < c.n; ++i) {
      KEXPECT_EQ(prd_table[i].addr, c.want[i].addr);
      KEXPECT_EQ(prd_table[i].flags_len, c.want[i].flags_len);
    }
    KEXPECT_EQ(prd_table[c.n].addr, 0xEEEEEEEEu);  // nothing written past the end
  }
  // Two pieces: the first does not end the table.
  const u32 two[2][2] = {{0x1000, 0x200}, {0x9000, 0x400}};
  ata_queued_cmd* qc = prd_command(two, 2);
  ata_bmdma_qc_prep(qc);
  KEXPECT_EQ(prd_table[0].flags_len, 0x200u);
  KEXPECT_EQ(prd_table[1].flags_len, 0x400u | ATA_PRD_EOT);
  // A command that was not mapped leaves the table alone.
  qc = prd_command(two, 1);
  qc->flags = 0;
  ata_bmdma_dumb_qc_prep(qc);
  KEXPECT_EQ(prd_table[0].addr, 0xEEEEEEEEu);
}

// Registers of each width are compared under their mask; another width is
// refused.
KTEST(ata_core, pci_config_bits_of_each_width) {
  sata_rig rig(nullptr, nullptr);
  pci_dev* pdev = rig.pdev();
  KASSERT(pdev != nullptr);
  u32 id = static_cast<u32>(pdev->device) << 16 | pdev->vendor;
  static const struct {
    pci_bits bits;
    int want;
  } cases[] = {
      {{0, 2, 0xFFFF, 0}, -1},  // -1: compared with the IDs, val filled in below
      {{0, 1, 0xFF, 0}, -1},
      {{0, 4, 0xFFFFFFFF, 0}, -1},
      {{0, 4, 0xFFFF0000, 0}, -1},
      {{0, 3, 0xFF, 0}, -EINVAL},
      {{0, 0, 0xFF, 0}, -EINVAL},
  };
  for (const auto& c : cases) {
    pci_bits bits = c.bits;
    if (c.want == -1) {
      bits.val = id & bits.mask;
      KEXPECT_EQ(pci_test_config_bits(pdev, &bits), 1);
      bits.val ^= bits.mask & (0u - bits.mask);  // its lowest tested bit flipped
      KEXPECT_EQ(pci_test_config_bits(pdev, &bits), 0);
    } else {
      KEXPECT_EQ(pci_test_config_bits(pdev, &bits), c.want);
    }
  }
}

// A register that already differs is read once, without sleeping; one
// that keeps the waited-for value is polled until the time-out and its
// last value returned.
KTEST(ata_core, wait_register_polls_only_while_the_value_holds) {
  sata_rig rig("port=0 sectors=8192");
  ata_port* ap = rig.port(0);
  KASSERT(ap != nullptr);
  void __iomem* sstatus = ap->ioaddr.scr_addr;
  u32 got = 0, start = 0, end = 0;
  run_in_thread([&] {
    start = jiffies;
    got = ata_wait_register(ap, sstatus, 0xF, 0x1, 100, 1000);
    end = jiffies;
  }, 100000, tick_once);
  KEXPECT_EQ(got & 0xF, 3u);
  KEXPECT(end - start < msecs_to_jiffies(100));  // no sleep of the interval
  run_in_thread([&] {
    start = jiffies;
    got = ata_wait_register(ap, sstatus, 0xF, 0x3, 10, 100);
    end = jiffies;
  }, 1000000, tick_once);
  KEXPECT_EQ(got & 0xF, 3u);
  KEXPECT(end - start >= msecs_to_jiffies(100));
  KEXPECT(end - start < msecs_to_jiffies(1000));
}

}  // namespace zelvo::ktest
