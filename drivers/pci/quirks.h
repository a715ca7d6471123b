// The quirk hooks that the fixup tables of the PCI core call, grouped by
// the files that hold them, and what those files share.
#pragma once

#include <zelvo/pci.h>

namespace zelvo {

// Claims an I/O range that a chipset decodes outside its BARs as resource
// index (7 to 9) of dev; region 0 (after rounding down to size) is none.
void quirk_io_region(pci_dev* dev, u32 region, u32 size, int index, const char* name);
// Sets bits of pci_pci_problems once, unless check is already set.
void quirk_pci_problem(pci_dev* dev, int check, int bits, const char* msg);

// Corrections of add-in cards' records and flags for the core.
void fixup_ti816x_class(pci_dev* dev);
void fixup_rev1_53c810(pci_dev* dev);
void quirk_jmicron_ata(pci_dev* dev);
void quirk_no_ata_d3(pci_dev* dev);
void quirk_svwks_csb5ide(pci_dev* dev);
void quirk_mmio_always_on(pci_dev* dev);
void quirk_broken_intx_masking(pci_dev* dev);
void fixup_mpss_256(pci_dev* dev);
void quirk_hotplug_bridge(pci_dev* dev);
void quirk_netmos(pci_dev* dev);
void quirk_plx_pci9050(pci_dev* dev);
void quirk_tc86c001_ide(pci_dev* dev);
void quirk_transparent_bridge(pci_dev* dev);
void quirk_dunord(pci_dev* dev);
void quirk_s3_64M(pci_dev* dev);
void quirk_citrine(pci_dev* dev);
void quirk_cardbus_legacy(pci_dev* dev);
void quirk_xio2000a(pci_dev* dev);
void quirk_mellanox_tavor(pci_dev* dev);

// USB host controllers taken over from their firmware.
void quirk_usb_early_handoff(pci_dev* dev);

// Intel chipsets.
void quirk_unhide_mch_dev6(pci_dev* dev);
void quirk_pcie_pxh(pci_dev* dev);
void quirk_ide_samemode(pci_dev* dev);
void quirk_intel_mc_errata(pci_dev* dev);
void quirk_p64h2_1k_io(pci_dev* dev);
void quirk_eisa_bridge(pci_dev* dev);
void quirk_ich7_lpc(pci_dev* dev);
void quirk_ich6_lpc(pci_dev* dev);
void quirk_ich4_lpc_acpi(pci_dev* dev);
void quirk_piix4_acpi(pci_dev* dev);
void quirk_tigerpoint_bm_sts(pci_dev* dev);
void disable_igfx_irq(pci_dev* dev);
void quirk_disable_aspm_l0s(pci_dev* dev);
void quirk_e100_interrupt(pci_dev* dev);
void quirk_intel_pcie_pm(pci_dev* dev);
void quirk_pcie_mch(pci_dev* dev);
void quirk_disable_pxb(pci_dev* dev);
void quirk_natoma(pci_dev* dev);
void quirk_triton(pci_dev* dev);
void quirk_passive_release(pci_dev* dev);

// SMBus and AC'97 functions that board firmware hid.
extern int asus_hides_smbus;
extern void __iomem* asus_rcba_base;
void asus_hides_smbus_hostbridge(pci_dev* dev);
void asus_hides_smbus_lpc(pci_dev* dev);
void asus_hides_smbus_lpc_ich6(pci_dev* dev);
void asus_hides_smbus_lpc_ich6_suspend(pci_dev* dev);
void asus_hides_smbus_lpc_ich6_resume_early(pci_dev* dev);
void asus_hides_smbus_lpc_ich6_resume(pci_dev* dev);
void asus_hides_ac97_lpc(pci_dev* dev);

// VIA chipsets.
extern int via_vlink_dev_lo, via_vlink_dev_hi;
void quirk_vt82c598_id(pci_dev* dev);
void quirk_via_bridge(pci_dev* dev);
void quirk_via_acpi(pci_dev* dev);
void quirk_vt8235_acpi(pci_dev* dev);
void quirk_vt82c686_acpi(pci_dev* dev);
void quirk_vt82c586_acpi(pci_dev* dev);
void quirk_via_cx700_pci_parking_caching(pci_dev* dev);
void quirk_vsfx(pci_dev* dev);
void quirk_viaetbf(pci_dev* dev);
void quirk_vialatency(pci_dev* dev);
void quirk_via_vlink(pci_dev* dev);

// Other chipsets: SiS, AMD and ATI, ALi, NVIDIA, NEC, Cyrix.
void quirk_sis_503(pci_dev* dev);
void quirk_sis_96x_smbus(pci_dev* dev);
void quirk_amd_ide_mode(pci_dev* dev);
void quirk_ali7101_acpi(pci_dev* dev);
void quirk_cs5536_vsa(pci_dev* dev);
void quirk_nvidia_ck804_pcie_aer_ext_cap(pci_dev* dev);
void quirk_mediagx_master(pci_dev* dev);
void quirk_amd_ordering(pci_dev* dev);
void quirk_amd_8131_mmrbc(pci_dev* dev);
void quirk_ati_exploding_mce(pci_dev* dev);
void quirk_alimagik(pci_dev* dev);
void quirk_nopciamd(pci_dev* dev);
void quirk_nopcipci(pci_dev* dev);
void quirk_isa_dma_hangs(pci_dev* dev);

// The SoC maker's Ethernet controllers.
void quirk_srvt_nxa_limit_vpd(pci_dev* dev);
void quirk_srvt_nxb_limit_mrrs(pci_dev* dev);
// The value of the chip revision register (0xf4) of the controller
// revision whose read requests must stay within 2 KB.
inline constexpr u8 SRVT_NXB_REV_MRRS_LIMITED = 0x01;

}  // namespace zelvo
