// What the files of the PCI core share and drivers need not see.
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/pci.h>

namespace zelvo {

enum pci_bar_type { pci_bar_unknown, pci_bar_io, pci_bar_mem32, pci_bar_mem64, pci_bar_mem32_rom };
// The configuration offset of a resource's BAR: a standard BAR (kind
// unknown: read it to know) or the ROM's (32-bit memory).
int pci_resource_bar(pci_dev* dev, int resno, pci_bar_type* type);

inline constexpr int PCI_D0 = 0, PCI_D1 = 1, PCI_D2 = 2, PCI_D3hot = 3, PCI_D3cold = 4, PCI_UNKNOWN = 5, PCI_POWER_ERROR = -1;

extern const device_type pci_dev_type;
void pci_init_capabilities(pci_dev* dev);
// What a managed function's record keeps to undo when its driver goes: a
// BAR claimed or released, INTx changed, the function disabled.
void pcim_note_region(pci_dev* dev, int bar, bool claimed);
void pcim_note_intx(pci_dev* dev, int enable);
void pcim_note_disable(pci_dev* dev);
void pci_allocate_cap_save_buffers(pci_dev* dev);
void pci_free_cap_save_buffers(pci_dev* dev);
void pci_release_capabilities(pci_dev* dev);
int pci_create_sysfs_dev_files(pci_dev* dev);
int pcibios_add_platform_entries(pci_dev* dev);
void pci_remove_sysfs_dev_files(pci_dev* dev);
int pci_proc_attach_device(pci_dev* dev);
int pci_proc_detach_device(pci_dev* dev);
int pci_proc_detach_bus(pci_bus* bus);
int pci_proc_init();
// Whether dev matches one entry of an ID table (PCI_ANY_ID is a wildcard).
bool pci_match_one_device(const pci_device_id* id, const pci_dev* dev);
void pci_read_bases(pci_dev* dev, unsigned howmany, int rom);
void pci_read_irq(pci_dev* dev);
void pci_pm_init(pci_dev* dev);
int pci_raw_set_power_state(pci_dev* dev, int state);
void pci_update_current_state(pci_dev* dev, int state);
// How long a function needs after a D3hot transition: its own delay or
// the global least one, whichever is longer.
inline u32 pci_dev_d3_delay(const pci_dev* dev) { return dev->d3_delay > pci_pm_d3_delay ? dev->d3_delay : pci_pm_d3_delay; }
extern const pci_platform_pm_ops* pci_platform_pm;
bool platform_pci_power_manageable(pci_dev* dev);
int pci_vpd_pci22_init(pci_dev* dev);
void pci_vpd_release(pci_dev* dev);
extern device_attribute pci_dev_attrs[];
extern bus_attribute pci_bus_attrs[];
extern device_attribute pcibus_dev_attrs[];
int pci_apply_final_quirks();
int pci_sysfs_init();
int pci_setup(char* str);
size_t pci_set_resource_alignment_param(const char* buf, size_t count);
size_t pci_get_resource_alignment_param(char* buf, size_t size);
u32 pci_specified_resource_alignment(pci_dev* dev);
void pci_reassigndev_resource_alignment(pci_dev* dev);
extern u32 pci_hotplug_mem_size, pci_hotplug_io_size, pci_cardbus_io_size, pci_cardbus_mem_size;
extern int pcie_bus_config;
extern bool pcie_ari_disabled;
extern mutex pci_remove_rescan_mutex;

// One resource in a list of resources to size or place: where it stood when
// listed and, in a list of optional sizes, the extra room it would like.
struct pci_dev_resource {
  list_head list;
  resource* res;
  pci_dev* dev;
  resource_size_t start, end;
  resource_size_t add_size;
  resource_size_t min_align;
  u32 flags;
};

int add_to_list(list_head* head, pci_dev* dev, resource* res, resource_size_t add_size, resource_size_t min_align);
resource_size_t get_res_add_size(list_head* realloc_head, resource* res);
void free_list(list_head* head);
void __pci_bus_size_bridges(pci_bus* bus, list_head* realloc_head);
void __pci_bus_assign_resources(const pci_bus* bus, list_head* realloc_head, list_head* fail_head);
// Which bridges give their windows back: those with no bridge below, or
// every bridge of the subtree.
enum pci_release_kind { leaf_only = 0, whole_subtree = 1 };
void pci_bus_release_bridge_resources(pci_bus* bus, u32 type, int kind);
int pci_bus_get_depth(pci_bus* bus);
void pci_bus_dump_resources(pci_bus* bus);
// "pci=realloc": -1 not given, 0 off, 2 on; read by the whole-system
// assignment only.
extern int pci_realloc_enable;
void pci_realloc_get_opt(const char* str);
void __pci_setup_bridge(pci_bus* bus, u32 type);
void pci_setup_bridge(pci_bus* bus);
void pci_setup_cardbus(pci_bus* bus);
void pci_wait_for_pending(pci_dev* dev, int where, u16 bit);
// Drops the function from the PME# poll list (a function going away).
void pci_pme_forget(pci_dev* dev);

}  // namespace zelvo
