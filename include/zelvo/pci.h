// PCI functions and buses as the core and drivers see them: the records,
// configuration access, the scan, resources, enabling, driver binding, the
// claiming of regions and the mapping of BARs.
#pragma once

#include <asm/io.h>
#include <asm/pci.h>
#include <zelvo/device.h>
#include <zelvo/ioport.h>
#include <zelvo/list.h>
#include <zelvo/rwsem.h>
#include <asm/atomic.h>
#include <zelvo/pci_regs.h>

namespace zelvo {

// Resources of a device: BARs 0 to 5, the expansion ROM, four bridge windows.
inline constexpr int PCI_STD_RESOURCE_END = 5;
inline constexpr int PCI_ROM_RESOURCE = 6;
inline constexpr int PCI_BRIDGE_RESOURCES = 7;
inline constexpr int PCI_BRIDGE_RESOURCE_NUM = 4;
inline constexpr int DEVICE_COUNT_RESOURCE = 11;
inline constexpr int PCIM_IOMAP_MAX = PCI_ROM_RESOURCE;  // BARs a managed table holds

// Results of configuration accessors (positive, not errno values).
inline constexpr int PCIBIOS_SUCCESSFUL = 0;
inline constexpr int PCIBIOS_FUNC_NOT_SUPPORTED = 0x81;
inline constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
inline constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;

inline constexpr u32 PCI_ANY_ID = ~0u;
inline constexpr u32 PCI_DEVFN(u32 slot, u32 fn) { return (slot & 0x1f) << 3 | (fn & 7); }
inline constexpr u32 PCI_SLOT(u32 devfn) { return devfn >> 3 & 0x1f; }
inline constexpr u32 PCI_FUNC(u32 devfn) { return devfn & 7; }

struct pci_bus;
struct pci_dev;
struct pci_driver;
struct vm_area_struct;

// A host bridge's configuration accessors: 0 or a PCIBIOS code.
struct pci_ops {
  int (*read)(pci_bus* bus, u32 devfn, int where, int size, u32* value);
  int (*write)(pci_bus* bus, u32 devfn, int where, int size, u32 value);
};

struct pci_vpd_ops {
  ssize_t (*read)(pci_dev* dev, s64 pos, size_t count, void* buf);
  ssize_t (*write)(pci_dev* dev, s64 pos, size_t count, const void* buf);
  void (*release)(pci_dev* dev);
};

// A function's VPD: len bytes addressable through ops; attr is its sysfs
// file, whose size follows len.
struct pci_vpd {
  u32 len;
  const pci_vpd_ops* ops;
  bin_attribute* attr;
};

struct pci_bus_resource {
  list_head list;
  resource* res;
  u32 flags;
};

struct pci_bus {
  list_head node;  // in the parent's children, or pci_root_buses
  pci_bus* parent;  // null at a root bus
  list_head children;
  list_head devices;
  pci_dev* self;  // the bridge leading here; null at a root bus
  list_head slots;
  resource* resource[PCI_BRIDGE_RESOURCE_NUM];
  list_head resources;
  struct resource busn_res;
  pci_ops* ops;
  void* host_data;  // the host controller record (pci_controller)
  void* proc_dir;
  u8 number;
  u8 primary;
  u8 max_bus_speed, cur_bus_speed;
  char name[48];
  u16 bridge_ctl;
  u16 bus_flags;
  device* bridge;
  device dev;
  u32 is_added : 1;
};

// The device above a root bus: its windows and a hook the board may set,
// called when the host bridge goes away.
struct pci_host_bridge {
  device dev;
  pci_bus* bus;
  list_head windows;
  void (*release_fn)(pci_host_bridge* bridge);
  void* release_data;
};

// A buffer for the registers of one capability that a save keeps.
struct pci_cap_saved_state {
  pci_cap_saved_state* next;
  s8 cap_nr;
  u32 size;  // data bytes, which follow the record
};

// A saved state taken out of a function (opaque; kfree frees it).
struct pci_saved_state;

struct pci_dev {
  list_head bus_node;
  pci_bus* bus;
  pci_bus* child_bus;
  void* host_data;
  void* proc_entry;
  void* slot;
  u32 devfn;
  u16 vendor, device;
  u16 subsystem_vendor, subsystem_device;
  u32 class_;
  u8 revision;
  u8 header_type;
  u8 pcie_cap;
  u8 pcie_mpss : 3;
  u8 rom_reg;
  u8 pin;
  u16 pcie_flags;
  pci_driver* driver;
  u64 dma_mask;
  device_dma_parameters dma_parms;
  int power_state;
  int pm_cap;
  u32 pme_support : 5, pme_poll : 1, d1_support : 1, d2_support : 1, no_d1d2 : 1, d3cold_allowed : 1,
      mmio_always_on : 1;
  u32 d3_delay;
  u32 d3cold_delay;
  u32 channel_state;
  struct device dev;
  int cfg_size;
  u32 irq;
  struct resource resource[DEVICE_COUNT_RESOURCE];
  u8 may_bind;
  u32 transparent : 1, multifunction : 1, is_added : 1, is_busmaster : 1, no_msi : 1, cfg_blocked : 1,
      broken_parity : 1, is_managed : 1, is_pcie : 1, state_saved : 1, reset_capable : 1, io_window_1k : 1,
      is_hotplug_bridge : 1, ari_enabled : 1, wakeup_prepared : 1, wakeup_capable : 1, wakeup_enabled : 1,
      broken_intx_masking : 1, msi_enabled : 1, msix_enabled : 1, runtime_d3cold : 1;
  u16 dev_flags;
  atomic_t enable_count;
  u32 saved_config[16];
  pci_cap_saved_state* saved_caps;
  bin_attribute* rom_attr;
  int rom_shown;
  bin_attribute* res_attr[DEVICE_COUNT_RESOURCE];
  bin_attribute* res_attr_wc[DEVICE_COUNT_RESOURCE];
  pci_vpd* vpd;
  u32 rom, rom_len;
};

inline pci_dev* to_pci_dev(device* d) { return container_of(d, pci_dev, dev); }
inline pci_bus* to_pci_bus(device* d) { return container_of(d, pci_bus, dev); }
inline int pci_domain_nr(const pci_bus* bus) { return static_cast<pci_controller*>(bus->host_data)->index; }
inline const char* pci_name(const pci_dev* pdev) { return dev_name(&pdev->dev); }
inline bool pci_is_root_bus(const pci_bus* bus) { return !bus->parent; }
inline void* pci_get_drvdata(pci_dev* pdev) { return dev_get_drvdata(&pdev->dev); }
inline void pci_set_drvdata(pci_dev* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }

extern bus_type pci_bus_type;
extern list_head pci_root_buses;
extern spinlock pci_lock;
extern rw_semaphore pci_bus_sem;
extern u8 pci_dfl_cache_line_size;
// The cache-line size (in 32-bit words) decided at start-up from what the
// functions found there hold; 0 until then.
extern u8 pci_cache_line_size;
// Bus-wide transfer problems that chipset quirks found, read by drivers:
// bits of pci_pci_problems, and whether ISA DMA needs the hang workarounds.
inline constexpr int PCIPCI_FAIL = 0x1, PCIPCI_TRITON = 0x2, PCIPCI_NATOMA = 0x4, PCIPCI_VIAETBF = 0x8,
                     PCIPCI_VSFX = 0x10, PCIPCI_ALIMAGIK = 0x20, PCIAGP_FAIL = 0x40;
extern int pci_pci_problems;
extern int isa_dma_bridge_buggy;
// A device flag: never put the function into D3.
inline constexpr u16 PCI_DEV_FLAGS_NO_D3 = 2;
// A bus flag: no MSI on this bus.
inline constexpr u16 PCI_BUS_FLAGS_NO_MSI = 1;
// A bus flag: do not raise the PCI-X maximum memory read byte count.
inline constexpr u16 PCI_BUS_FLAGS_NO_MMRBC = 2;
// The core's flags: bit 2 (PCI_PROBE_ONLY) keeps the firmware's set-up.
extern u32 pci_flags;
inline constexpr u32 PCI_PROBE_ONLY = 4;
inline constexpr u32 PCI_SCAN_ALL_PCIE_DEVS = 0x40;
extern int pci_dma_bus_is_phys;

// ---- Configuration access -------------------------------------------------------
int pci_bus_read_config_byte(pci_bus* bus, u32 devfn, int where, u8* val);
int pci_bus_read_config_word(pci_bus* bus, u32 devfn, int where, u16* val);
int pci_bus_read_config_dword(pci_bus* bus, u32 devfn, int where, u32* val);
int pci_bus_write_config_byte(pci_bus* bus, u32 devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus* bus, u32 devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus* bus, u32 devfn, int where, u32 val);
pci_ops* pci_bus_set_ops(pci_bus* bus, pci_ops* ops);
inline int pci_read_config_byte(const pci_dev* d, int where, u8* v) { return pci_bus_read_config_byte(d->bus, d->devfn, where, v); }
inline int pci_read_config_word(const pci_dev* d, int where, u16* v) { return pci_bus_read_config_word(d->bus, d->devfn, where, v); }
inline int pci_read_config_dword(const pci_dev* d, int where, u32* v) { return pci_bus_read_config_dword(d->bus, d->devfn, where, v); }
inline int pci_write_config_byte(const pci_dev* d, int where, u8 v) { return pci_bus_write_config_byte(d->bus, d->devfn, where, v); }
inline int pci_write_config_word(const pci_dev* d, int where, u16 v) { return pci_bus_write_config_word(d->bus, d->devfn, where, v); }
inline int pci_write_config_dword(const pci_dev* d, int where, u32 v) { return pci_bus_write_config_dword(d->bus, d->devfn, where, v); }
// For accesses on behalf of user programs: sleep while the device's space
// is blocked; 0 or a negative errno (a host refusal is -EINVAL).
int pci_user_read_config_byte(pci_dev* dev, int pos, u8* val);
int pci_user_read_config_word(pci_dev* dev, int pos, u16* val);
int pci_user_read_config_dword(pci_dev* dev, int pos, u32* val);
int pci_user_write_config_byte(pci_dev* dev, int pos, u8 val);
int pci_user_write_config_word(pci_dev* dev, int pos, u16 val);
int pci_user_write_config_dword(pci_dev* dev, int pos, u32 val);
void pci_cfg_access_lock(pci_dev* dev);
bool pci_cfg_access_trylock(pci_dev* dev);
void pci_cfg_access_unlock(pci_dev* dev);

ssize_t pci_read_vpd(pci_dev* dev, s64 pos, size_t count, void* buf);
ssize_t pci_write_vpd(pci_dev* dev, s64 pos, size_t count, const void* buf);
int pci_vpd_truncate(pci_dev* dev, size_t size);

// Registers of the PCI Express capability at positions within it: a
// register the function's type does not have reads 0 (a downstream port
// without a slot reports presence) and ignores writes. 0, -EINVAL when
// misaligned, or the bus accessor's code.
int pcie_capability_read_word(pci_dev* dev, int pos, u16* val);
int pcie_capability_read_dword(pci_dev* dev, int pos, u32* val);
int pcie_capability_write_word(pci_dev* dev, int pos, u16 val);
int pcie_capability_write_dword(pci_dev* dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(pci_dev* dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev* dev, int pos, u32 clear, u32 set);

// ---- Capabilities ---------------------------------------------------------------
int pci_find_capability(pci_dev* dev, int cap);
int pci_find_next_capability(pci_dev* dev, u8 pos, int cap);
int pci_bus_find_capability(pci_bus* bus, u32 devfn, int cap);
// HyperTransport capabilities of a type (0x00 and 0x20 compared by their
// top three bits, others by five), from the list start or after pos.
int pci_find_ht_capability(pci_dev* dev, int ht_cap);
int pci_find_next_ht_capability(pci_dev* dev, int pos, int ht_cap);
// The next extended capability of an ID after start (0: from the first).
int pci_find_next_ext_capability(pci_dev* dev, int start, int cap);
// Extended configuration space is reachable whenever a function has it.
int pci_ext_cfg_avail(pci_dev* dev);

// ---- Records and scan -----------------------------------------------------------
pci_dev* alloc_pci_dev();
pci_bus* pci_alloc_bus();
pci_dev* pci_scan_single_device(pci_bus* bus, u32 devfn);
int pci_scan_slot(pci_bus* bus, u32 devfn);
u32 pci_scan_child_bus(pci_bus* bus);
int pci_setup_device(pci_dev* dev);
void pci_device_add(pci_dev* dev, pci_bus* bus);
int pci_bus_add_device(pci_dev* dev);
void pci_bus_add_devices(const pci_bus* bus);
bool pci_bus_read_dev_vendor_id(pci_bus* bus, u32 devfn, u32* l, int crs_timeout_ms);
int __pci_read_base(pci_dev* dev, int type, resource* res, u32 reg);
int pci_cfg_space_size(pci_dev* dev);
// A root bus at number bus on the controller whose operations and host
// data are given, with its windows (a list of pci_bus_resource entries,
// emptied into the bus), scanned; null when it cannot be made.
pci_bus* pci_scan_root_bus(device* parent, int bus, pci_ops* ops, void* host_data, list_head* resources);
void pci_add_resource_offset(list_head* resources, resource* res, u32 offset);
void pci_add_resource(list_head* resources, resource* res);
// The bus-number window of a root bus made with the default windows.
extern resource busn_resource;
// Root buses over the whole port, memory and bus-number spaces: scanned,
// and (the first) their functions announced.
pci_bus* pci_scan_bus(int busnr, pci_ops* ops, void* host_data);
pci_bus* pci_scan_bus_parented(device* parent, int busnr, pci_ops* ops, void* host_data);
pci_bus* pci_create_root_bus(device* parent, int busnr, pci_ops* ops, void* host_data, list_head* resources);
// Stops every function of a root bus and takes its host bridge out of the
// device model; pci_remove_root_bus then frees them.
void pci_stop_root_bus(pci_bus* bus);
// Room for res in a window of bus of res's type (and of the bits of
// type_mask), at or above min in a window starting at 0: 0 or the last
// allocation error (-ENOMEM when no window fits).
int pci_bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align,
                           resource_size_t min, u32 type_mask,
                           resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t),
                           void* alignf_data);
// True when the PCI bus type has no function at all.
bool no_pci_devices();
// The platform's steps before a host bridge is registered and when a
// bus's resources are surveyed (none here).
int pcibios_root_bridge_prepare(pci_host_bridge* bridge);
void pcibios_resource_survey_bus(pci_bus* bus);
// The platform's step as a function is added (0; none here).
int pcibios_add_device(pci_dev* dev);
void pci_free_resource_list(list_head* resources);
void pci_bus_add_resource(pci_bus* bus, resource* res, u32 flags);
resource* pci_bus_resource_n(const pci_bus* bus, int n);
void pci_bus_remove_resources(pci_bus* bus);
void pcibios_bus_to_resource(pci_dev* dev, resource* res, u32 bus_start, u32 bus_end);
u32 pcibios_resource_to_bus(pci_dev* dev, const resource* res);
void pci_stop_and_remove_bus_device(pci_dev* dev);
// The two halves: drivers, files and device entries gone below and at dev;
// then the records and buses.
void pci_stop_bus_device(pci_dev* dev);
void pci_remove_bus_device(pci_dev* dev);
// The highest bus number at or below bus.
u8 pci_bus_max_busnr(pci_bus* bus);
void pci_remove_bus(pci_bus* bus);
void pci_remove_root_bus(pci_bus* bus);
pci_dev* pci_dev_get(pci_dev* dev);
void pci_dev_put(pci_dev* dev);
pci_dev* pci_get_slot(pci_bus* bus, u32 devfn);
pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from);
// Searches of the bus's functions: each returns the next match after from
// (whose reference it drops), referenced, or null at the end.
struct pci_device_id;
pci_dev* pci_get_dev_by_id(const pci_device_id* id, pci_dev* from);
pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev* from);
pci_dev* pci_get_class(u32 class_, pci_dev* from);
pci_dev* pci_get_domain_bus_and_slot(int domain, u32 bus, u32 devfn);
// The root bus after from (the first for null), unreferenced.
pci_bus* pci_find_next_bus(const pci_bus* from);
// 1 when some function matches an entry of the table.
int pci_dev_present(const pci_device_id* ids);
pci_bus* pci_find_bus(int domain, int busnr);
// For a conventional function below PCI Express, the PCI Express-to-PCI
// bridge above it (or the topmost conventional bridge when there is no
// PCI Express above); null for a PCI Express function or a broken path.
pci_dev* pci_find_upstream_pcie_bridge(pci_dev* pdev);
void pci_fixup_irqs(u8 (*swizzle)(pci_dev*, u8*), int (*map_irq)(const pci_dev*, u8, u8));
u8 pci_common_swizzle(pci_dev* dev, u8* pinp);

// ---- Resources ------------------------------------------------------------------
void pci_bus_size_bridges(pci_bus* bus);
void pci_bus_assign_resources(const pci_bus* bus);
void pci_enable_bridges(pci_bus* bus);
int pci_assign_resource(pci_dev* dev, int resno);
// Grows a placed resource by add_size and places it again, aligned to at
// least min_align.
int pci_reassign_resource(pci_dev* dev, int resno, resource_size_t add_size, resource_size_t min_align);
// Places whatever is unplaced below a bus, or below a bridge with its
// windows resized; the whole-system form retries after releasing windows.
void pci_assign_unassigned_bus_resources(pci_bus* bus);
void pci_assign_unassigned_bridge_resources(pci_dev* bridge);
void pci_assign_unassigned_resources();
void pci_update_resource(pci_dev* dev, int resno);
// The alignment of a CardBus bridge's resource: the configured CardBus
// window size of its type (0 for neither I/O nor memory).
resource_size_t pci_cardbus_resource_alignment(const resource* res);
// Decoding on for the placed I/O and memory resources of mask (bit i for
// resource i; the ROM only when its enable bit is set): 0, or -EINVAL
// with nothing changed at the first resource that is not placed.
int pci_enable_resources(pci_dev* dev, int mask);
// Closes a bridge's memory and prefetchable windows.
void pci_disable_bridge_window(pci_dev* dev);
// The address firmware gave a BAR (0: none, always here).
resource_size_t pcibios_retrieve_fw_addr(pci_dev* dev, int idx);
// The function's interrupt number into its interrupt-line register.
void pcibios_update_irq(pci_dev* dev, int irq);
// A driver that lost its interrupt: the likely cause reported (0 none
// known, 1 MSI, 2 MSI-X) with a warning.
enum { PCI_LOST_IRQ_NO_INFORMATION = 0, PCI_LOST_IRQ_DISABLE_MSI = 1, PCI_LOST_IRQ_DISABLE_MSIX = 2 };
int pci_lost_interrupt(pci_dev* dev);
void pci_note_irq_problem(pci_dev* dev, const char* reason);
void pci_read_bridge_bases(pci_bus* child);

// ---- Enabling -------------------------------------------------------------------
int pci_enable_device(pci_dev* dev);
// Enables an enabled function's resources again, after they moved.
int pci_reenable_device(pci_dev* dev);
int pci_enable_device_io(pci_dev* dev);
int pci_enable_device_mem(pci_dev* dev);
void pci_disable_device(pci_dev* dev);
// Bus mastering off for an enabled function, its enable count kept.
void pci_disable_enabled_device(pci_dev* dev);
// The platform's step when a function is disabled (none on this board).
void pcibios_disable_device(pci_dev* dev);
// The platform's fixup of a new CardBus bus (none on this board).
void pci_fixup_cardbus(pci_bus* bus);
int pcim_enable_device(pci_dev* dev);
void pcim_pin_device(pci_dev* dev);
int pci_set_dma_mask(pci_dev* dev, u64 mask);
int pci_set_consistent_dma_mask(pci_dev* dev, u64 mask);
inline bool pci_is_enabled(pci_dev* dev) { return atomic_read(&dev->enable_count) > 0; }
void pci_set_master(pci_dev* dev);
void pci_clear_master(pci_dev* dev);
void pci_intx(pci_dev* dev, int enable);
// The latency timer that goes with bus mastering (not on PCI Express),
// raised to 64 from below 16 and kept at most pcibios_max_latency.
extern u8 pcibios_max_latency;
void pcibios_set_master(pci_dev* dev);
// The system's cache-line size into the function: 0 or -EINVAL when it is
// not decided or the function cannot hold it; memory write and invalidate
// needs it.
int pci_set_cacheline_size(pci_dev* dev);
int pci_set_mwi(pci_dev* dev);
int pci_try_set_mwi(pci_dev* dev);
void pci_clear_mwi(pci_dev* dev);
// INTx masked (or unmasked) only when the function's interrupt status says
// it is (or is not) pending; true when the mask was set as asked.
bool pci_check_and_set_intx_mask(pci_dev* dev, bool mask);
bool pci_check_and_mask_intx(pci_dev* dev);
bool pci_check_and_unmask_intx(pci_dev* dev);
// Whether the INTx-disable bit of the command register works.
bool pci_intx_mask_supported(pci_dev* dev);
// The pin on the upstream side of the function's bus, and the pin at the
// root bus with the function there (-1: no pin).
u8 pci_swizzle_interrupt_pin(const pci_dev* dev, u8 pin);
int pci_get_interrupt_pin(pci_dev* dev, pci_dev** bridge);
// VGA decoding of a function and the bridges above it (flags: bit 0 the
// bridges, bit 1 the function's decodes), after the platform's own hook.
inline constexpr u32 PCI_VGA_STATE_CHANGE_BRIDGE = 1, PCI_VGA_STATE_CHANGE_DECODES = 2;
int pci_set_vga_state(pci_dev* dev, bool decode, u32 command_bits, u32 flags);
void pci_register_set_vga_state(int (*func)(pci_dev* dev, bool decode, u32 command_bits, u32 flags));
// Turns MSI and MSI-X off in the function's capabilities.
void pci_msi_off(pci_dev* dev);
// Claims a placed resource inside the bus window that contains it: 0,
// -EINVAL (no window) or -EBUSY (collision).
int pci_claim_resource(pci_dev* dev, int resource);

int pci_set_power_state(pci_dev* dev, int state);
// The least D3hot delay in milliseconds for every function (raised by quirks).
extern u32 pci_pm_d3_delay;
// Power operations a platform may add for states and wake-up paths the
// capability cannot reach; the first four are required.
struct pci_platform_pm_ops {
  bool (*is_manageable)(pci_dev* dev);
  int (*set_state)(pci_dev* dev, int state);
  int (*choose_state)(pci_dev* dev);
  int (*sleep_wake)(pci_dev* dev, bool enable);
  int (*run_wake)(pci_dev* dev, bool enable);
};
int pci_set_platform_pm(const pci_platform_pm_ops* ops);
// PME# (a function's wake-up signal) and the states around system sleep.
// A function may wake the system when it can and it is allowed to.
inline bool pci_may_wakeup(const pci_dev* dev) { return dev->wakeup_capable && dev->wakeup_enabled; }
bool pci_pme_capable(pci_dev* dev, int state);
void pci_pme_active(pci_dev* dev, bool enable);
bool pci_check_pme_status(pci_dev* dev);
int pci_pme_wakeup(pci_dev* dev, void* pme_poll_reset);
void pci_pme_wakeup_bus(pci_bus* bus);
int __pci_enable_wake(pci_dev* dev, int state, bool runtime, bool enable);
inline int pci_enable_wake(pci_dev* dev, int state, bool enable) { return __pci_enable_wake(dev, state, false, enable); }
int pci_wake_from_d3(pci_dev* dev, bool enable);
int pci_target_state(pci_dev* dev);
int pci_prepare_to_sleep(pci_dev* dev);
int pci_back_from_sleep(pci_dev* dev);
int pci_choose_state(pci_dev* dev, int event);
bool pci_dev_run_wake(pci_dev* dev);
// Platform D0, then the capability's, then the state read back.
int pci_power_up(pci_dev* dev);
// A walk callback setting power_state to *(int*)data.
int __pci_dev_set_current_state(pci_dev* dev, void* data);
// Wake-up reports for a function and everything below a bus (no listener:
// they do nothing and return 0).
int pci_wakeup(pci_dev* dev, void* data);
void pci_wakeup_bus(pci_bus* bus);
// No run-time power management: nothing to resume around a configuration
// access.
void pci_config_pm_runtime_get(pci_dev* dev);
void pci_config_pm_runtime_put(pci_dev* dev);
// Into the target state for run-time suspend, wake-up set for run time.
int pci_finish_runtime_suspend(pci_dev* dev);
extern const char* const pci_power_names[];
// 0, or -ENOMEM when a capability's buffer is missing (the header is
// saved all the same).
int pci_save_state(pci_dev* dev);
void pci_restore_state(pci_dev* dev);
// Writes one header dword back unless it holds val already, reading it
// back and writing again up to retry times.
void pci_restore_config_dword(pci_dev* dev, int offset, u32 val, int retry);
// The saved state as a block the caller owns (null: nothing saved or no
// memory), and loaded back (-EINVAL when its buffers do not fit the
// function's).
pci_saved_state* pci_store_saved_state(pci_dev* dev);
int pci_load_saved_state(pci_dev* dev, pci_saved_state* state);
int pci_load_and_free_saved_state(pci_dev* dev, pci_saved_state** state);
// Resets one function by the first method it supports (FLR, or the soft
// reset of D3hot to D0), with its configuration saved and restored.
int pci_reset_function(pci_dev* dev);
int pci_probe_reset_function(pci_dev* dev);
// The reset alone, no save or restore: with user access blocked and the
// device lock taken, or (the caller holding the device lock) with neither.
int __pci_reset_function(pci_dev* dev);
int __pci_reset_function_locked(pci_dev* dev);
// The method chain: device-specific, FLR, advanced-features FLR, D3hot,
// the bridge's secondary bus reset; -ENOTTY when none applies.
int __pci_dev_reset(pci_dev* dev, int probe);
enum pcie_reset_state { pcie_deassert_reset = 1, pcie_warm_reset = 2, pcie_hot_reset = 3 };
// A fundamental reset through the platform: -EINVAL, none here.
int pci_set_pcie_reset_state(pci_dev* dev, pcie_reset_state state);
int pcibios_set_pcie_reset_state(pci_dev* dev, pcie_reset_state state);
// Device-specific resets (-ENOTTY when the function has none), the
// function whose requester ID its DMA carries (referenced), and the
// device-specific answer about access control (-ENOTTY: none).
int pci_dev_specific_reset(pci_dev* dev, int probe);
pci_dev* pci_get_dma_source(pci_dev* dev);
int pci_dev_specific_acs_enabled(pci_dev* dev, u16 acs_flags);
u32 pci_rescan_bus(pci_bus* bus);
// The class of the bus devices (/sys/class/pci_bus/DDDD:BB).
extern device_class pcibus_class;
int pcibus_class_init();
void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release_fn)(pci_host_bridge*), void* release_data);
pci_host_bridge* pci_find_host_bridge(pci_bus* bus);
// The window of dev's bus that can hold res, or null.
resource* pci_find_parent_resource(const pci_dev* dev, const resource* res);
// Orders the PCI bus's device list by domain, bus number and devfn.
void pci_sort_breadthfirst();
u32 pci_rescan_bus_bridge_resize(pci_dev* bridge);

// ---- Slots ----------------------------------------------------------------------
struct hotplug_slot;

// A physical slot: the functions of the card in it share its device number
// (0xff for a placeholder without one).
struct pci_slot {
  pci_bus* bus;
  list_head list;  // in the bus's slots
  hotplug_slot* hotplug;
  u8 number;
  kobject kobj;  // /sys/bus/pci/slots/<name>
};

extern kset* pci_slots_kset;
pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, hotplug_slot* hotplug);
void pci_destroy_slot(pci_slot* slot);
void pci_renumber_slot(pci_slot* slot, int slot_nr);
int pci_slot_init();

// ---- PCI Express and PCI-X features ------------------------------------------
// Bus-tuning policies (pcie_bus_config).
enum { PCIE_BUS_TUNE_OFF = 0, PCIE_BUS_SAFE = 1, PCIE_BUS_PERFORMANCE = 2, PCIE_BUS_PEER2PEER = 3 };
enum { PCI_EXP_OBFF_SIGNAL_L0 = 0, PCI_EXP_OBFF_SIGNAL_ALWAYS = 1 };
enum { PCI_EXP_IDO_REQUEST = 1, PCI_EXP_IDO_COMPLETION = 2 };
int pci_find_ext_capability(pci_dev* dev, int cap);
int pcie_get_mps(pci_dev* dev);
int pcie_set_mps(pci_dev* dev, int mps);
int pcie_get_readrq(pci_dev* dev);
int pcie_set_readrq(pci_dev* dev, int rq);
void pcie_bus_configure_settings(pci_bus* bus, u8 mpss);
void pci_configure_ari(pci_dev* dev);
void pci_request_acs();
void pci_enable_acs(pci_dev* dev);
bool pci_acs_enabled(pci_dev* dev, u16 acs_flags);
bool pci_acs_path_enabled(pci_dev* start, pci_dev* end, u16 acs_flags);
int pci_enable_ltr(pci_dev* dev);
void pci_disable_ltr(pci_dev* dev);
int pci_set_ltr(pci_dev* dev, int snoop_lat_ns, int nosnoop_lat_ns);
int pci_enable_obff(pci_dev* dev, int type);
void pci_disable_obff(pci_dev* dev);
void pci_enable_ido(pci_dev* dev, unsigned long type);
void pci_disable_ido(pci_dev* dev, unsigned long type);
int pcix_get_max_mmrbc(pci_dev* dev);
int pcix_get_mmrbc(pci_dev* dev);
int pcix_set_mmrbc(pci_dev* dev, int mmrbc);

// ---- Bridges and bus numbers ----------------------------------------------------
u32 pci_scan_bridge(pci_bus* bus, pci_dev* dev, u32 max, int pass);
pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr);
int pci_bus_insert_busn_res(pci_bus* b, int bus, int bus_max);
int pci_bus_update_busn_res_end(pci_bus* b, int bus_max);
void pci_bus_release_busn_res(pci_bus* b);
void pcie_update_link_speed(pci_bus* bus, u16 linksta);
void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* userdata);

// ---- Expansion ROM ----------------------------------------------------------------
void __iomem* pci_map_rom(pci_dev* dev, size_t* size);
void pci_unmap_rom(pci_dev* dev, void __iomem* rom);
size_t pci_get_rom_size(pci_dev* dev, void __iomem* rom, size_t size);
int pci_enable_rom(pci_dev* dev);
void pci_disable_rom(pci_dev* dev);
// Flags of the ROM resource: the decoder stays on; the contents are the
// legacy video ROM; start holds a kmalloc'd copy; start holds the
// firmware's copy.
inline constexpr u32 IORESOURCE_ROM_ENABLE = 1, IORESOURCE_ROM_SHADOW = 2, IORESOURCE_ROM_COPY = 4,
                     IORESOURCE_ROM_BIOS_COPY = 8;
// Frees a kmalloc'd copy of the ROM, if the function has one.
void pci_cleanup_rom(pci_dev* dev);
// The platform's image of the function's ROM (rom and rom_len), or null.
void __iomem* pci_platform_rom(pci_dev* dev, size_t* size);

// ---- VPD fields -------------------------------------------------------------------
inline constexpr u8 PCI_VPD_LRDT = 0x80;  // large resource
inline constexpr u8 PCI_VPD_LRDT_ID_STRING = 0x82, PCI_VPD_LRDT_RO_DATA = 0x90, PCI_VPD_LRDT_RW_DATA = 0x91;
inline constexpr u8 PCI_VPD_SRDT_END = 0x78, PCI_VPD_SRDT_LEN_MASK = 0x07;
inline constexpr unsigned PCI_VPD_LRDT_TAG_SIZE = 3, PCI_VPD_SRDT_TAG_SIZE = 1, PCI_VPD_INFO_FLD_HDR_SIZE = 3;
// The offset of the first resource with tag rdt (a small one compared
// without its length bits) from off below len, or -ENOENT.
int pci_vpd_find_tag(const u8* buf, unsigned off, unsigned len, u8 rdt);
// The offset of the first information field between off and off + len
// whose keyword is kw's first two characters, or -ENOENT.
int pci_vpd_find_info_keyword(const u8* buf, unsigned off, unsigned len, const char* kw);

enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };
int pci_mmap_page_range(pci_dev* dev, vm_area_struct* vma, pci_mmap_state mmap_state, int write_combine);

// ---- Quirks -------------------------------------------------------------------
// The passes at which quirks run.
enum pci_fixup_pass : int {
  pci_fixup_early,
  pci_fixup_header,
  pci_fixup_final,
  pci_fixup_enable,
  pci_fixup_resume,
  pci_fixup_suspend,
  pci_fixup_resume_early,
};

// A quirk: runs on functions whose IDs match (PCI_ANY_ID matches all) and
// whose class, shifted right by class_shift, equals class_ (PCI_ANY_ID: any).
struct pci_fixup {
  u16 vendor, device;
  u32 class_;
  unsigned int class_shift;
  void (*hook)(pci_dev* dev);
};

void pci_fixup_device(pci_fixup_pass pass, pci_dev* dev);
// Adds a quirk row for a pass (the board's early fixup, the core's quirks,
// tests); a row added twice is kept once.
void pci_register_fixup(pci_fixup_pass pass, const pci_fixup* fixup);
void pci_unregister_fixup(pci_fixup_pass pass, const pci_fixup* fixup);

// ---- Drivers --------------------------------------------------------------------
struct pci_device_id {
  u32 vendor, device;
  u32 subvendor, subdevice;
  u32 class_, class_mask;
  unsigned long driver_data;
};

struct pci_dynids {
  spinlock lock;
  list_head list;
};

// Error recovery: what a driver hears of a failed channel, and what it
// answers.
enum pci_channel_state : u32 { pci_channel_io_normal = 1, pci_channel_io_frozen = 2, pci_channel_io_perm_failure = 3 };
enum pci_ers_result : u32 {
  PCI_ERS_RESULT_NONE = 1,
  PCI_ERS_RESULT_CAN_RECOVER = 2,
  PCI_ERS_RESULT_NEED_RESET = 3,
  PCI_ERS_RESULT_DISCONNECT = 4,
  PCI_ERS_RESULT_RECOVERED = 5,
  PCI_ERS_RESULT_NO_AER_DRIVER = 6,
};
struct pci_error_handlers {
  pci_ers_result (*error_detected)(pci_dev* dev, pci_channel_state state);
  pci_ers_result (*mmio_enabled)(pci_dev* dev);
  pci_ers_result (*link_reset)(pci_dev* dev);
  pci_ers_result (*slot_reset)(pci_dev* dev);
  void (*resume)(pci_dev* dev);
};

struct pci_driver {
  list_head node;
  const char* name;
  const pci_device_id* id_table;  // ends with an entry whose vendor, subvendor and class_mask are 0
  int (*probe)(pci_dev* dev, const pci_device_id* id);
  void (*remove)(pci_dev* dev);
  int (*suspend)(pci_dev* dev, u32 state);
  int (*suspend_late)(pci_dev* dev, u32 state);
  int (*resume_early)(pci_dev* dev);
  int (*resume)(pci_dev* dev);
  void (*shutdown)(pci_dev* dev);
  int (*sriov_configure)(pci_dev* dev, int num_vfs);
  const pci_error_handlers* err_handler;
  device_driver driver;
  pci_dynids dynids;
};

inline pci_driver* to_pci_driver(device_driver* drv) { return container_of(drv, pci_driver, driver); }
int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name);
inline int pci_register_driver(pci_driver* drv) { return __pci_register_driver(drv, nullptr, nullptr); }
void pci_unregister_driver(pci_driver* drv);
const pci_device_id* pci_match_id(const pci_device_id* ids, pci_dev* dev);
int pci_add_dynid(pci_driver* drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_,
                  u32 class_mask, unsigned long driver_data);
int pci_driver_init();
// The function's driver; for one without a driver whose BARs or ROM are
// claimed, pci_compat_driver ("compat"); else null.
extern pci_driver pci_compat_driver;
pci_driver* pci_dev_driver(const pci_dev* dev);

inline resource_size_t pci_resource_start(const pci_dev* d, int bar) { return d->resource[bar].start; }
inline resource_size_t pci_resource_end(const pci_dev* d, int bar) { return d->resource[bar].end; }
inline u32 pci_resource_flags(const pci_dev* d, int bar) { return d->resource[bar].flags; }
// 0 for an unset BAR (start and end 0, or start = end + 1).
inline resource_size_t pci_resource_len(const pci_dev* d, int bar) {
  const resource& r = d->resource[bar];
  if ((r.start == 0 && r.end == 0) || r.start == r.end + 1) return 0;
  return r.end - r.start + 1;
}


// Claims the region of one BAR for name (nothing for a BAR of length 0):
// 0, or -EBUSY after a warning on a conflict.
int pci_request_region(pci_dev* pdev, int bar, const char* name);
void pci_release_region(pci_dev* pdev, int bar);
// The same for every BAR 0 to 5 of mask, in ascending order; on a failure
// the BARs already claimed are released.
int pci_request_selected_regions(pci_dev* pdev, int mask, const char* name);
void pci_release_selected_regions(pci_dev* pdev, int mask);
// Exclusive claims keep user programs from mapping the regions.
int pci_request_region_exclusive(pci_dev* pdev, int bar, const char* name);
int pci_request_selected_regions_exclusive(pci_dev* pdev, int mask, const char* name);
// All six BARs.
int pci_request_regions(pci_dev* pdev, const char* name);
int pci_request_regions_exclusive(pci_dev* pdev, const char* name);
void pci_release_regions(pci_dev* pdev);
// A mask of the resources whose flags share a bit with flags.
int pci_select_bars(pci_dev* dev, u32 flags);
// An uncached mapping of a memory BAR (null, with a warning, for others).
void __iomem* pci_ioremap_bar(pci_dev* pdev, int bar);
// The function's DMA segment limits: 0, or -EIO without DMA parameters.
int pci_set_dma_max_seg_size(pci_dev* dev, u32 size);
int pci_set_dma_seg_boundary(pci_dev* dev, u32 mask);

// ---- Mapping of BARs --------------------------------------------------------

// A cookie for the whole BAR or its first maxlen bytes (maxlen 0: all of
// it); null for an unset BAR or one of neither I/O nor memory type. Memory
// BARs are always mapped uncached.
void __iomem* pci_iomap(pci_dev* dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev* dev, void __iomem* cookie);
// The controller's I/O window at port.
void __iomem* __pci_ioport_map(pci_dev* dev, unsigned long port, unsigned int nr);

// Managed BAR mappings: one table of six cookies per device, released when
// the driver detaches.
void __iomem* const* pcim_iomap_table(pci_dev* pdev);
void __iomem* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev* pdev, void __iomem* addr);
int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name);
int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name);
void pcim_iounmap_regions(pci_dev* pdev, int mask);

}  // namespace zelvo
