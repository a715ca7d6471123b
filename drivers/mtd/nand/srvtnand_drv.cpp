// The SoC NAND platform driver: one "srvtnand" device per NAND chip select,
// probed into a scanned chip whose partitions (the board's, kept clear of
// the bad-block-table area, or one partition for the whole chip) are
// registered; and the driver's parameters.
#include <asm/io.h>
#include <asm/srvt_board.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

int gClearBBT;
int gClearCET;
u32 gNandConfig[SRVTNAND_MAX_CS], gAccControl[SRVTNAND_MAX_CS], gNandTiming1[SRVTNAND_MAX_CS],
    gNandTiming2[SRVTNAND_MAX_CS];

namespace {

// The parameters as given on the command line.
char param_cmd[32];
u32 param_nandcfg[SRVTNAND_MAX_CS], param_acc[SRVTNAND_MAX_CS], param_t1[SRVTNAND_MAX_CS], param_t2[SRVTNAND_MAX_CS];
u32 num_nandcfg, num_acc, num_t1, num_t2;

const kparam_string cmd_string = {sizeof(param_cmd), param_cmd};
const kparam_array nandcfg_array = {SRVTNAND_MAX_CS, sizeof(u32), &num_nandcfg, &param_ops_uint, param_nandcfg};
const kparam_array acc_array = {SRVTNAND_MAX_CS, sizeof(u32), &num_acc, &param_ops_uint, param_acc};
const kparam_array t1_array = {SRVTNAND_MAX_CS, sizeof(u32), &num_t1, &param_ops_uint, param_t1};
const kparam_array t2_array = {SRVTNAND_MAX_CS, sizeof(u32), &num_t2, &param_ops_uint, param_t2};

__module_param_call("srvtnand.cmd", srvtnand_cmd, ::zelvo::param_ops_string, &cmd_string, 0444, -1);
__module_param_call("srvtnand.nandcfg", srvtnand_nandcfg, ::zelvo::param_array_ops, &nandcfg_array, 0444, -1);
__module_param_call("srvtnand.acc", srvtnand_acc, ::zelvo::param_array_ops, &acc_array, 0444, -1);
__module_param_call("srvtnand.t1", srvtnand_t1, ::zelvo::param_array_ops, &t1_array, 0444, -1);
__module_param_call("srvtnand.t2", srvtnand_t2, ::zelvo::param_array_ops, &t2_array, 0444, -1);

srvtnand_controller* g_ctrl;
u8* g_page_buffer;
int g_chip_index;
int g_nand_cs_count;
mtd_device* g_chips[SRVTNAND_MAX_CS];
char single_part_name[20] = "entire_device00";
mtd_partition single_partition = {single_part_name, 0, 0, 0, nullptr};
bool resource_claimed;

// The chip's record: its mtd_device followed by its srvtnand_chip.
struct chip_record {
  mtd_device mtd;
  srvtnand_chip chip;
};

void sort_chip_selects(srvtnand_chip* chip) {
  u32 sel = __raw_readl(KSEG1ADDR(0x10000000u | BCHP_NAND_CS_NAND_SELECT));
  chip->ctrl->numchips = 0;
  for (int n = 0; n < SRVTNAND_MAX_CS; ++n)
    if (sel & (1u << (8 + n))) chip->ctrl->chip_selects[chip->ctrl->numchips++] = n;
}

bool make_controller() {
  if (!g_page_buffer) g_page_buffer = static_cast<u8*>(kmalloc(SRVTNAND_PAGE_BUFFER_SIZE, GFP_KERNEL));
  if (!g_page_buffer) return false;
  g_ctrl = static_cast<srvtnand_controller*>(kzalloc(sizeof(srvtnand_controller), GFP_KERNEL));
  if (!g_ctrl) {
    kfree(g_page_buffer);
    g_page_buffer = nullptr;
    return false;
  }
  g_ctrl->state = SRVTNAND_FL_READY;
  __init_waitqueue_head(&g_ctrl->wq, "&ctrl->wq", nullptr);
  spin_lock_init(&g_ctrl->lock);
  return true;
}

// Keeps the board's partitions out of the bad-block-table area.
void fit_partitions(mtd_partition* parts, int n, u64 usable, u64 device_size) {
  u64 end = 0;
  for (int i = 0; i < n; ++i) {
    mtd_partition& p = parts[i];
    if (p.offset == MTDPART_OFS_APPEND) p.offset = end;
    if (p.offset >= usable) {
      // Starting inside the table area it has no room at all: placed at the
      // end of the device it is registered disabled, instead of with a size
      // that wraps below zero.
      printk(KERN_WARNING "Adjust partition %s size from %llx to %llx to avoid overlap with BBT reserved space\n",
             p.name, ull(p.size), 0ull);
      p.size = 0;
      p.offset = device_size;
      end = usable;
      continue;
    }
    if (p.size == MTDPART_SIZ_FULL) {
      p.size = usable - p.offset;
      printk(KERN_WARNING "Adjust partition %s size from entire device to %llx to avoid overlap with BBT reserved space\n",
             p.name, ull(p.size));
    } else if (p.offset + p.size > usable) {
      u64 old = p.size;
      p.size = usable - p.offset;
      printk(KERN_WARNING "Adjust partition %s size from %llx to %llx to avoid overlap with BBT reserved space\n",
             p.name, ull(old), ull(p.size));
    }
    end = p.offset + p.size;
  }
}

int srvtnanddrv_probe(platform_device* pdev) {
  auto* pdata = static_cast<srvtnand_platform_data*>(pdev->dev.platform_data);
  int cs = pdata->chip_select;
  if (!g_ctrl && g_chip_index == 0 && !make_controller()) return -ENOMEM;
  auto* rec = static_cast<chip_record*>(kzalloc(sizeof(chip_record), GFP_KERNEL));
  if (!rec) return -ENOMEM;
  mtd_device* mtd = &rec->mtd;
  srvtnand_chip* chip = &rec->chip;
  g_chips[g_chip_index] = mtd;
  chip->ctrl = g_ctrl;
  u32 sel_addr = KSEG1ADDR(0x10000000u | BCHP_NAND_CS_NAND_SELECT);
  __raw_writel(__raw_readl(sel_addr) | 1u << (8 + cs), sel_addr);
  sort_chip_selects(chip);
  if (g_chip_index == 0) g_nand_cs_count = g_ctrl->numchips;
  else g_ctrl->numchips = g_nand_cs_count;
  chip->csi = g_chip_index;
  g_ctrl->buffers = g_page_buffer;
  chip->chip_shift = 0;
  chip->mtd = mtd;
  mtd->name = dev_name(&pdev->dev);
  mtd->private_data = chip;
  mtd->owner = nullptr;
  chip->options |= NAND_USE_FLASH_BBT;
  if (srvtnand_scan(mtd, cs, g_ctrl->numchips)) {
    g_chips[g_chip_index] = nullptr;
    kfree(rec);
    return -ENXIO;
  }
  chip->nr_parts = pdata->nr_parts;
  chip->parts = pdata->parts;
  u64 usable = chip->mtdSize - chip->bbtSize;
  if (!pdata->nr_parts || !pdata->parts) {
    snprintf(single_part_name, sizeof(single_part_name), "entire_device%02d", g_chip_index);
    single_partition.size = usable;
    add_mtd_partitions(mtd, &single_partition, 1);
  } else {
    fit_partitions(pdata->parts, pdata->nr_parts, usable, chip->mtdSize);
    add_mtd_partitions(mtd, pdata->parts, pdata->nr_parts);
  }
  dev_set_drvdata(&pdev->dev, rec);
  ++g_chip_index;
  return 0;
}

void srvtnand_release(mtd_device* mtd) {
  del_mtd_partitions(mtd);
  srvtnand_prepare_reboot_priv(mtd);
  unregister_reboot_notifier(&mtd->reboot_hook);
  mtd->reboot_hook.notifier_call = nullptr;
  del_mtd_device(mtd);
}

int srvtnanddrv_remove(platform_device* pdev) {
  auto* rec = static_cast<chip_record*>(dev_get_drvdata(&pdev->dev));
  dev_set_drvdata(&pdev->dev, nullptr);
  if (!rec) return 0;
  srvtnand_release(&rec->mtd);
  srvtnand_chip* chip = &rec->chip;
  g_chips[chip->csi] = nullptr;
  kfree(chip->bbt);
  kfree(chip->bbt_td);
  kfree(chip->bbt_md);
  kfree(rec);
  bool any = false;
  for (mtd_device* m : g_chips) any |= m != nullptr;
  if (!any) {
    // The last chip takes the controller with it; a later probe starts afresh.
    kfree(g_page_buffer);
    kfree(g_ctrl);
    g_page_buffer = nullptr;
    g_ctrl = nullptr;
    g_chip_index = 0;
  }
  return 0;
}

platform_driver srvtnand_driver = {.probe = srvtnanddrv_probe, .remove = srvtnanddrv_remove, .driver = {.name = "srvtnand"}};

}  // namespace

void srvtnand_decode_cmd(const char* cmd) {
  static const struct {
    const char* word;
    int* target;
    int value;
  } words[] = {
      {"rescan", &gClearBBT, SRVTNAND_CMD_RESCAN}, {"showbbt", &gClearBBT, SRVTNAND_CMD_SHOWBBT},
      {"eraseall", &gClearBBT, SRVTNAND_CMD_ERASEALL}, {"erase", &gClearBBT, SRVTNAND_CMD_ERASE},
      {"clearbbt", &gClearBBT, SRVTNAND_CMD_CLEARBBT}, {"showcet", &gClearCET, 1},
      {"resetcet", &gClearCET, 2}, {"disablecet", &gClearCET, 3},
  };
  gClearBBT = gClearCET = 0;
  if (!cmd || !*cmd) return;
  for (const auto& w : words)
    if (!strcmp(cmd, w.word)) {
      *w.target = w.value;
      return;
    }
  printk(KERN_WARNING "%s: unknown command '%s'\n", "srvtnanddrv_init", cmd);
}

void srvtnand_take_parameters() {
  srvtnand_decode_cmd(param_cmd);
  for (int i = 0; i < SRVTNAND_MAX_CS; ++i) gNandConfig[i] = gAccControl[i] = gNandTiming1[i] = gNandTiming2[i] = 0;
  for (u32 i = 0; i < num_acc; ++i) gAccControl[i] = param_acc[i];
  for (u32 i = 0; i < num_nandcfg; ++i) gNandConfig[i] = param_nandcfg[i];
  for (u32 i = 0; i < num_t1; ++i) gNandTiming1[i] = param_t1[i];
  for (u32 i = 0; i < num_t2; ++i) gNandTiming2[i] = param_t2[i];
}

int srvtnanddrv_init() {
  srvtnand_take_parameters();
  printk(KERN_INFO "Sarvento STB NAND controller (SrvtNand Controller)\n");
  if (!platform_driver_register(&srvtnand_driver))
    resource_claimed = __request_region(&iomem_resource, 0x10002800, 0x400, "srvtnand", IORESOURCE_MEM) != nullptr;
  return 0;
}
device_initcall(srvtnanddrv_init);

// For tests: the probe and remove of one platform device.
int srvtnand_probe_device(platform_device* pdev) { return srvtnanddrv_probe(pdev); }
int srvtnand_remove_device(platform_device* pdev) { return srvtnanddrv_remove(pdev); }

}  // namespace zelvo
