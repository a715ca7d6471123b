// Enclosure messages and activity LEDs of a host whose driver drives them:
// a program reads and writes the host's em_message and em_message_type
// files and the disk's sw_activity file; the driver's operations get what
// was written, and values out of range are refused. The SoC's own host
// has neither, and its files refuse.
#include <zelvo/ktest.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_sata.h"

namespace zelvo::ktest {

namespace {

// What the driver was last told: the enclosure message and the LED mode.
char em_text[32];
u32 led_mode;

long led_em_show(ata_port*, char* buf) { return sprintf(buf, "%s", em_text); }

long led_em_store(ata_port*, const char* message, size_t size) {
  if (size >= sizeof em_text) return -EINVAL;
  memcpy(em_text, message, size);
  em_text[size] = '\0';
  return static_cast<long>(size);
}

long led_show(ata_device*, char* buf) { return sprintf(buf, "%u\n", led_mode); }

long led_store(ata_device*, u32 val) {
  led_mode = val;
  return 0;
}

const ata_port_operations led_host_ops = {
    .em_show = led_em_show,
    .em_store = led_em_store,
    .sw_activity_show = led_show,
    .sw_activity_store = led_store,
    .inherits = &tarn_sata_ops,
};

const ata_port_info led_host_info = {
    ATA_FLAG_SATA | ATA_FLAG_EM | ATA_FLAG_SW_ACTIVITY, 0, 0x1F, 0x07, 0xFF, &led_host_ops, nullptr};

const device_attribute* const led_host_attrs[] = {&dev_attr_em_message, &dev_attr_em_message_type, nullptr};
const device_attribute* const led_unit_attrs[] = {&dev_attr_sw_activity, nullptr};

const scsi_host_template* led_host_sht() {
  static scsi_host_template sht;
  sht = tarn_sata_sht;
  sht.shost_attrs = led_host_attrs;
  sht.sdev_attrs = led_unit_attrs;
  return &sht;
}

int led_host_probe(pci_dev* pdev, const pci_device_id*) {
  return tarn_sata_init_host(pdev, &led_host_info, tarn_sata_interrupt, led_host_sht());
}

const pci_device_id led_host_ids[] = {
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

pci_driver led_host_driver = {
    .name = "sata_led_test",
    .id_table = led_host_ids,
    .probe = led_host_probe,
    .remove = tarn_sata_remove_one,
};

}  // namespace

KTEST(ata_leds, a_program_drives_enclosure_messages_and_activity_leds) {
  sata_rig rig("port=0 sectors=4096", nullptr, &led_host_driver);
  KASSERT(rig.sdev(0) != nullptr);
  ata_port* ap = rig.port(0);
  ap->em_message_type = 1;
  strcpy(em_text, "none\n");
  led_mode = 0;
  char host[16], unit[32];
  snprintf(host, sizeof host, "host%u", ap->scsi_host->host_no);
  snprintf(unit, sizeof unit, "%u:0:0:0", ap->scsi_host->host_no);
  program_root root;
  program_run run(root.env, "ata_leds", host, unit);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_STREQ(em_text, "0x01000001\n");
  KEXPECT_EQ(led_mode, 2u);
  // Without the port's flags the files refuse, whatever the table holds.
  ap->flags &= ~(ATA_FLAG_EM | ATA_FLAG_SW_ACTIVITY);
  device* unit_dev = &rig.sdev(0)->sdev_gendev;
  char buf[64];
  device_attribute* activity = device_find_attribute(unit_dev, "sw_activity");
  KASSERT(activity != nullptr);
  KEXPECT_EQ(activity->show(unit_dev, activity, buf), -EINVAL);
  KEXPECT_EQ(activity->store(unit_dev, activity, "1", 1), -EINVAL);
  device* host_dev = &ap->scsi_host->shost_gendev;
  KEXPECT_EQ(dev_attr_em_message.show(host_dev, nullptr, buf), -EINVAL);
  KEXPECT_EQ(dev_attr_em_message.store(host_dev, nullptr, "1", 1), -EINVAL);
  ap->flags |= ATA_FLAG_EM | ATA_FLAG_SW_ACTIVITY;
}

}  // namespace zelvo::ktest
