// Quirk passes: rows of (vendor, device, class) with a hook, run on each
// function at the pass's point of its life. The board's rows (its early
// fixup) come first in their pass, then the core's own.
#include <zelvo/init.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>

#include "pci_internal.h"
#include "quirks.h"

namespace zelvo {

namespace {

constexpr int kMaxFixups = 64;
constexpr int kPasses = pci_fixup_resume_early + 1;
const pci_fixup* fixups[kPasses][kMaxFixups];
// Until the final quirks have been applied to the functions found at
// start-up, the final pass does nothing.
bool pci_apply_fixup_final_quirks;

constexpr u16 ANY = 0xffff;

bool matches(const pci_fixup* f, const pci_dev* dev) {
  return (f->class_ == (dev->class_ >> f->class_shift) || f->class_ == PCI_ANY_ID) &&
         (f->vendor == dev->vendor || f->vendor == ANY) && (f->device == dev->device || f->device == ANY);
}

constexpr u16 INTEL = 0x8086, VIA = 0x1106, SIS = 0x1039, AMD = 0x1022, ATI = 0x1002, AL = 0x10b9;

// A row for vendor:device of any class, and one for a class (compared with
// the class's upper 16 bits).
constexpr pci_fixup R(u16 vendor, u16 device, void (*hook)(pci_dev*)) { return {vendor, device, PCI_ANY_ID, 8, hook}; }
constexpr pci_fixup C(u16 vendor, u16 device, u32 class_, void (*hook)(pci_dev*)) {
  return {vendor, device, class_, 8, hook};
}

constexpr pci_fixup early_rows[] = {
    {0x104c, 0xb800, 0x000000, 0, fixup_ti816x_class},
    R(INTEL, 0x2578, quirk_unhide_mch_dev6), R(INTEL, 0x2570, quirk_unhide_mch_dev6),
    R(INTEL, 0x032c, quirk_pcie_pxh), R(INTEL, 0x032a, quirk_pcie_pxh), R(INTEL, 0x0329, quirk_pcie_pxh),
    R(INTEL, 0x0321, quirk_pcie_pxh), R(INTEL, 0x0320, quirk_pcie_pxh),
    R(PCI_VENDOR_ID_JMICRON, 0x2369, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2368, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2366, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2365, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2364, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2363, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2362, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2361, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2360, quirk_jmicron_ata),
    C(VIA, ANY, PCI_CLASS_STORAGE_IDE, quirk_no_ata_d3), C(AL, ANY, PCI_CLASS_STORAGE_IDE, quirk_no_ata_d3),
    C(ATI, ANY, PCI_CLASS_STORAGE_IDE, quirk_no_ata_d3), C(0x1166, ANY, PCI_CLASS_STORAGE_IDE, quirk_no_ata_d3),
    R(INTEL, 0x248a, quirk_ide_samemode),
    R(0x1166, 0x0212, quirk_svwks_csb5ide),
    C(ANY, ANY, PCI_CLASS_BRIDGE_HOST, quirk_mmio_always_on),
};

constexpr pci_fixup header_rows[] = {
    R(0x1814, 0x0601, quirk_broken_intx_masking), R(0x1425, 0x0030, quirk_broken_intx_masking),
    R(INTEL, 0x65fa, quirk_intel_mc_errata), R(INTEL, 0x65f9, quirk_intel_mc_errata),
    R(INTEL, 0x65f8, quirk_intel_mc_errata), R(INTEL, 0x65f7, quirk_intel_mc_errata),
    R(INTEL, 0x65e7, quirk_intel_mc_errata), R(INTEL, 0x65e6, quirk_intel_mc_errata),
    R(INTEL, 0x65e5, quirk_intel_mc_errata), R(INTEL, 0x65e4, quirk_intel_mc_errata),
    R(INTEL, 0x65e3, quirk_intel_mc_errata), R(INTEL, 0x65e2, quirk_intel_mc_errata),
    R(INTEL, 0x65c0, quirk_intel_mc_errata), R(INTEL, 0x25fa, quirk_intel_mc_errata),
    R(INTEL, 0x25f9, quirk_intel_mc_errata), R(INTEL, 0x25f8, quirk_intel_mc_errata),
    R(INTEL, 0x25f7, quirk_intel_mc_errata), R(INTEL, 0x25e7, quirk_intel_mc_errata),
    R(INTEL, 0x25e6, quirk_intel_mc_errata), R(INTEL, 0x25e5, quirk_intel_mc_errata),
    R(INTEL, 0x25e4, quirk_intel_mc_errata), R(INTEL, 0x25e3, quirk_intel_mc_errata),
    R(INTEL, 0x25e2, quirk_intel_mc_errata), R(INTEL, 0x25d8, quirk_intel_mc_errata),
    R(INTEL, 0x25d4, quirk_intel_mc_errata), R(INTEL, 0x25d0, quirk_intel_mc_errata),
    R(INTEL, 0x25c0, quirk_intel_mc_errata),
    R(0x1924, 0x0710, fixup_mpss_256), R(0x1924, 0x6703, fixup_mpss_256), R(0x1924, 0x0703, fixup_mpss_256),
    R(0x3388, 0x0020, quirk_hotplug_bridge),
    R(INTEL, 0x1460, quirk_p64h2_1k_io),
    R(0x1000, 0x0001, fixup_rev1_53c810),
    C(PCI_VENDOR_ID_NETMOS, ANY, 0x0700, quirk_netmos),
    R(0x1402, 0x2600, quirk_plx_pci9050), R(0x1402, 0x2000, quirk_plx_pci9050), R(0x10b5, 0x9050, quirk_plx_pci9050),
    R(0x102f, 0x0105, quirk_tc86c001_ide),
    R(VIA, 0x3227, asus_hides_ac97_lpc),
    R(SIS, 0x0008, quirk_sis_503),
    R(SIS, 0x0018, quirk_sis_96x_smbus), R(SIS, 0x0963, quirk_sis_96x_smbus), R(SIS, 0x0962, quirk_sis_96x_smbus),
    R(SIS, 0x0961, quirk_sis_96x_smbus),
    R(INTEL, 0x2641, asus_hides_smbus_lpc_ich6),
    R(INTEL, 0x24d0, asus_hides_smbus_lpc), R(INTEL, 0x24cc, asus_hides_smbus_lpc),
    R(INTEL, 0x248c, asus_hides_smbus_lpc), R(INTEL, 0x2480, asus_hides_smbus_lpc),
    R(INTEL, 0x2440, asus_hides_smbus_lpc), R(INTEL, 0x24c0, asus_hides_smbus_lpc),
    R(INTEL, 0x2410, asus_hides_smbus_lpc),
    R(INTEL, 0x1132, asus_hides_smbus_hostbridge), R(INTEL, 0x24c2, asus_hides_smbus_hostbridge),
    R(INTEL, 0x7123, asus_hides_smbus_hostbridge), R(INTEL, 0x2590, asus_hides_smbus_hostbridge),
    R(INTEL, 0x3580, asus_hides_smbus_hostbridge), R(INTEL, 0x3340, asus_hides_smbus_hostbridge),
    R(INTEL, 0x254c, asus_hides_smbus_hostbridge), R(INTEL, 0x255d, asus_hides_smbus_hostbridge),
    R(INTEL, 0x2578, asus_hides_smbus_hostbridge), R(INTEL, 0x2570, asus_hides_smbus_hostbridge),
    R(INTEL, 0x2530, asus_hides_smbus_hostbridge), R(INTEL, 0x2560, asus_hides_smbus_hostbridge),
    R(INTEL, 0x1a30, asus_hides_smbus_hostbridge),
    R(INTEL, 0x0482, quirk_eisa_bridge),
    R(AMD, 0x7800, quirk_amd_ide_mode), R(ATI, 0x4390, quirk_amd_ide_mode), R(ATI, 0x4380, quirk_amd_ide_mode),
    R(0x1179, 0x0605, quirk_transparent_bridge), R(INTEL, 0x124b, quirk_transparent_bridge),
    R(0x5544, 0x0001, quirk_dunord),
    R(VIA, 0x0597, quirk_vt82c598_id),
    R(VIA, 0x3337, quirk_via_bridge), R(VIA, 0x3227, quirk_via_bridge), R(VIA, 0x3177, quirk_via_bridge),
    R(VIA, 0x3109, quirk_via_bridge), R(VIA, 0x3147, quirk_via_bridge), R(VIA, 0x3074, quirk_via_bridge),
    R(VIA, 0x8231, quirk_via_bridge), R(VIA, 0x0686, quirk_via_bridge),
    R(VIA, 0x3057, quirk_via_acpi), R(VIA, 0x3040, quirk_via_acpi),
    R(VIA, 0x3177, quirk_vt8235_acpi),
    R(VIA, 0x3057, quirk_vt82c686_acpi),
    R(VIA, 0x3040, quirk_vt82c586_acpi),
    R(INTEL, 0x3a16, quirk_ich7_lpc), R(INTEL, 0x2918, quirk_ich7_lpc), R(INTEL, 0x2916, quirk_ich7_lpc),
    R(INTEL, 0x2914, quirk_ich7_lpc), R(INTEL, 0x2912, quirk_ich7_lpc), R(INTEL, 0x2815, quirk_ich7_lpc),
    R(INTEL, 0x2811, quirk_ich7_lpc), R(INTEL, 0x2814, quirk_ich7_lpc), R(INTEL, 0x2812, quirk_ich7_lpc),
    R(INTEL, 0x2810, quirk_ich7_lpc), R(INTEL, 0x27bd, quirk_ich7_lpc), R(INTEL, 0x27b9, quirk_ich7_lpc),
    R(INTEL, 0x27b8, quirk_ich7_lpc),
    R(INTEL, 0x2641, quirk_ich6_lpc), R(INTEL, 0x2640, quirk_ich6_lpc),
    R(INTEL, 0x25a1, quirk_ich4_lpc_acpi), R(INTEL, 0x24d0, quirk_ich4_lpc_acpi),
    R(INTEL, 0x24cc, quirk_ich4_lpc_acpi), R(INTEL, 0x24c0, quirk_ich4_lpc_acpi),
    R(INTEL, 0x248c, quirk_ich4_lpc_acpi), R(INTEL, 0x2480, quirk_ich4_lpc_acpi),
    R(INTEL, 0x244c, quirk_ich4_lpc_acpi), R(INTEL, 0x2440, quirk_ich4_lpc_acpi),
    R(INTEL, 0x2420, quirk_ich4_lpc_acpi), R(INTEL, 0x2410, quirk_ich4_lpc_acpi),
    R(INTEL, 0x719b, quirk_piix4_acpi), R(INTEL, 0x7113, quirk_piix4_acpi),
    R(AL, 0x7101, quirk_ali7101_acpi),
    R(AMD, 0x2090, quirk_cs5536_vsa),
    R(0x5333, 0x88f0, quirk_s3_64M), R(0x5333, 0x8880, quirk_s3_64M),
    R(0x1014, 0x028c, quirk_citrine),
    R(INTEL, 0x27bc, quirk_tigerpoint_bm_sts),
};

constexpr pci_fixup final_rows[] = {
    R(INTEL, 0x010a, disable_igfx_irq), R(INTEL, 0x0102, disable_igfx_irq),
    R(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH0, quirk_srvt_nxa_limit_vpd),
    R(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH1, quirk_srvt_nxa_limit_vpd),
    R(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH2, quirk_srvt_nxa_limit_vpd),
    R(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH3, quirk_srvt_nxa_limit_vpd),
    R(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH4, quirk_srvt_nxa_limit_vpd),
    R(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH5, quirk_srvt_nxa_limit_vpd),
    R(VIA, 0x324e, quirk_via_cx700_pci_parking_caching),
    R(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap),
    R(INTEL, 0x1508, quirk_disable_aspm_l0s), R(INTEL, 0x10f4, quirk_disable_aspm_l0s),
    R(INTEL, 0x10f1, quirk_disable_aspm_l0s), R(INTEL, 0x10ec, quirk_disable_aspm_l0s),
    R(INTEL, 0x10e1, quirk_disable_aspm_l0s), R(INTEL, 0x10dd, quirk_disable_aspm_l0s),
    R(INTEL, 0x10db, quirk_disable_aspm_l0s), R(INTEL, 0x10d6, quirk_disable_aspm_l0s),
    R(INTEL, 0x10c8, quirk_disable_aspm_l0s), R(INTEL, 0x10c7, quirk_disable_aspm_l0s),
    R(INTEL, 0x10c6, quirk_disable_aspm_l0s), R(INTEL, 0x10b6, quirk_disable_aspm_l0s),
    R(INTEL, 0x10a9, quirk_disable_aspm_l0s), R(INTEL, 0x10a7, quirk_disable_aspm_l0s),
    C(INTEL, ANY, 0x0200, quirk_e100_interrupt),
    R(INTEL, 0x260b, quirk_intel_pcie_pm), R(INTEL, 0x260a, quirk_intel_pcie_pm),
    R(INTEL, 0x2609, quirk_intel_pcie_pm), R(INTEL, 0x2608, quirk_intel_pcie_pm),
    R(INTEL, 0x2607, quirk_intel_pcie_pm), R(INTEL, 0x2606, quirk_intel_pcie_pm),
    R(INTEL, 0x2605, quirk_intel_pcie_pm), R(INTEL, 0x2604, quirk_intel_pcie_pm),
    R(INTEL, 0x2603, quirk_intel_pcie_pm), R(INTEL, 0x2602, quirk_intel_pcie_pm),
    R(INTEL, 0x2601, quirk_intel_pcie_pm), R(INTEL, 0x25fa, quirk_intel_pcie_pm),
    R(INTEL, 0x25f9, quirk_intel_pcie_pm), R(INTEL, 0x25f8, quirk_intel_pcie_pm),
    R(INTEL, 0x25f7, quirk_intel_pcie_pm), R(INTEL, 0x25e7, quirk_intel_pcie_pm),
    R(INTEL, 0x25e6, quirk_intel_pcie_pm), R(INTEL, 0x25e5, quirk_intel_pcie_pm),
    R(INTEL, 0x25e4, quirk_intel_pcie_pm), R(INTEL, 0x25e3, quirk_intel_pcie_pm),
    R(INTEL, 0x25e2, quirk_intel_pcie_pm),
    R(INTEL, 0x359e, quirk_pcie_mch), R(INTEL, 0x3592, quirk_pcie_mch), R(INTEL, 0x3590, quirk_pcie_mch),
    R(INTEL, 0x84cb, quirk_disable_pxb),
    R(0x1078, 0x0001, quirk_mediagx_master),
    R(AMD, 0x700c, quirk_amd_ordering),
    C(ANY, ANY, PCI_CLASS_BRIDGE_CARDBUS, quirk_cardbus_legacy),
    R(AMD, 0x7450, quirk_amd_8131_mmrbc),
    R(0x104c, 0x8231, quirk_xio2000a),
    R(ATI, 0xcab0, quirk_ati_exploding_mce),
    R(INTEL, 0x7192, quirk_natoma), R(INTEL, 0x7191, quirk_natoma), R(INTEL, 0x7190, quirk_natoma),
    R(INTEL, 0x7181, quirk_natoma), R(INTEL, 0x7180, quirk_natoma), R(INTEL, 0x1237, quirk_natoma),
    R(AL, 0x1651, quirk_alimagik), R(AL, 0x1647, quirk_alimagik),
    R(VIA, 0x0576, quirk_vsfx),
    R(VIA, 0x0597, quirk_viaetbf),
    R(VIA, 0x3112, quirk_vialatency), R(VIA, 0x8391, quirk_vialatency), R(VIA, 0x0305, quirk_vialatency),
    R(INTEL, 0x7100, quirk_triton), R(INTEL, 0x1250, quirk_triton), R(INTEL, 0x7030, quirk_triton),
    R(INTEL, 0x122d, quirk_triton),
    R(AMD, 0x7454, quirk_nopciamd),
    R(SIS, 0x0496, quirk_nopcipci), R(SIS, 0x5597, quirk_nopcipci),
    R(0x1033, 0x003b, quirk_isa_dma_hangs), R(0x1033, 0x002d, quirk_isa_dma_hangs),
    R(0x1033, 0x0001, quirk_isa_dma_hangs), R(AL, 0x1533, quirk_isa_dma_hangs),
    R(INTEL, 0x7000, quirk_isa_dma_hangs), R(VIA, 0x0596, quirk_isa_dma_hangs), R(VIA, 0x0586, quirk_isa_dma_hangs),
    R(INTEL, 0x1237, quirk_passive_release),
    R(PCI_VENDOR_ID_MELLANOX, 0x5a46, quirk_mellanox_tavor), R(PCI_VENDOR_ID_MELLANOX, 0x5a44, quirk_mellanox_tavor),
    C(ANY, ANY, 0x0c03, quirk_usb_early_handoff),
};

constexpr pci_fixup enable_rows[] = {
    R(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXB_ETH, quirk_srvt_nxb_limit_mrrs),
    R(VIA, ANY, quirk_via_vlink),
};

constexpr pci_fixup resume_rows[] = {
    R(INTEL, 0x2641, asus_hides_smbus_lpc_ich6_resume),
    R(0x1078, 0x0001, quirk_mediagx_master),
    R(VIA, 0x3112, quirk_vialatency), R(VIA, 0x8391, quirk_vialatency), R(VIA, 0x0305, quirk_vialatency),
    R(INTEL, 0x1237, quirk_passive_release),
};

constexpr pci_fixup suspend_rows[] = {
    R(INTEL, 0x2641, asus_hides_smbus_lpc_ich6_suspend),
};

constexpr pci_fixup resume_early_rows[] = {
    R(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap),
    R(PCI_VENDOR_ID_JMICRON, 0x2369, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2368, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2366, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2365, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2364, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2363, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2362, quirk_jmicron_ata), R(PCI_VENDOR_ID_JMICRON, 0x2361, quirk_jmicron_ata),
    R(PCI_VENDOR_ID_JMICRON, 0x2360, quirk_jmicron_ata),
    R(VIA, 0x3227, asus_hides_ac97_lpc),
    R(SIS, 0x0008, quirk_sis_503),
    R(SIS, 0x0018, quirk_sis_96x_smbus), R(SIS, 0x0963, quirk_sis_96x_smbus), R(SIS, 0x0962, quirk_sis_96x_smbus),
    R(SIS, 0x0961, quirk_sis_96x_smbus),
    R(INTEL, 0x2641, asus_hides_smbus_lpc_ich6_resume_early),
    R(INTEL, 0x24d0, asus_hides_smbus_lpc), R(INTEL, 0x24cc, asus_hides_smbus_lpc),
    R(INTEL, 0x248c, asus_hides_smbus_lpc), R(INTEL, 0x2480, asus_hides_smbus_lpc),
    R(INTEL, 0x2440, asus_hides_smbus_lpc), R(INTEL, 0x24c0, asus_hides_smbus_lpc),
    R(INTEL, 0x2410, asus_hides_smbus_lpc),
    R(AMD, 0x7800, quirk_amd_ide_mode), R(ATI, 0x4390, quirk_amd_ide_mode), R(ATI, 0x4380, quirk_amd_ide_mode),
    R(INTEL, 0x84cb, quirk_disable_pxb),
    R(AMD, 0x700c, quirk_amd_ordering),
    C(ANY, ANY, PCI_CLASS_BRIDGE_CARDBUS, quirk_cardbus_legacy),
};

template <size_t N>
void run_rows(const pci_fixup (&rows)[N], pci_dev* dev) {
  for (const pci_fixup& f : rows)
    if (matches(&f, dev)) f.hook(dev);
}

}  // namespace

void quirk_io_region(pci_dev* dev, u32 region, u32 size, int index, const char* name) {
  region &= ~(size - 1);
  if (!region) return;
  resource* res = &dev->resource[index];
  res->name = pci_name(dev);
  res->flags = IORESOURCE_IO;
  pcibios_bus_to_resource(dev, res, region, region + size - 1);
  if (!pci_claim_resource(dev, index)) dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

void quirk_pci_problem(pci_dev* dev, int check, int bits, const char* msg) {
  if (pci_pci_problems & check) return;
  pci_pci_problems |= bits;
  dev_info(&dev->dev, "%s", msg);
}

void pci_register_fixup(pci_fixup_pass pass, const pci_fixup* fixup) {
  for (const pci_fixup*& slot : fixups[pass])
    if (slot == fixup) return;
  for (const pci_fixup*& slot : fixups[pass])
    if (!slot) {
      slot = fixup;
      return;
    }
  WARN_ON(true);
}

void pci_unregister_fixup(pci_fixup_pass pass, const pci_fixup* fixup) {
  for (const pci_fixup*& slot : fixups[pass])
    if (slot == fixup) slot = nullptr;
}

void pci_fixup_device(pci_fixup_pass pass, pci_dev* dev) {
  if (static_cast<unsigned>(pass) >= kPasses) return;
  if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks) return;
  for (const pci_fixup* f : fixups[pass])
    if (f && matches(f, dev)) f->hook(dev);
  switch (pass) {
    case pci_fixup_early: run_rows(early_rows, dev); break;
    case pci_fixup_header: run_rows(header_rows, dev); break;
    case pci_fixup_final: run_rows(final_rows, dev); break;
    case pci_fixup_enable: run_rows(enable_rows, dev); break;
    case pci_fixup_resume: run_rows(resume_rows, dev); break;
    case pci_fixup_suspend: run_rows(suspend_rows, dev); break;
    case pci_fixup_resume_early: run_rows(resume_early_rows, dev); break;
    default: break;
  }
}

// The final quirks of every function found so far, once start-up's scans
// are done; functions found later get them as they are added.
// The cache-line size is decided here too: what the functions agree on, or
// the default when they disagree or none has one.
int pci_apply_final_quirks() {
  if (pci_cache_line_size) printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);
  pci_apply_fixup_final_quirks = true;
  u8 cls = 0;
  pci_dev* dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
    pci_fixup_device(pci_fixup_final, dev);
    if (pci_cache_line_size) continue;
    u8 tmp = 0;
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
    if (!tmp || cls == tmp) continue;
    if (!cls) {
      cls = tmp;
      continue;
    }
    printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
           pci_dfl_cache_line_size << 2);
    pci_cache_line_size = pci_dfl_cache_line_size;
  }
  if (!pci_cache_line_size) {
    printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
    pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
  }
  return 0;
}
fs_initcall_sync(pci_apply_final_quirks);

}  // namespace zelvo
