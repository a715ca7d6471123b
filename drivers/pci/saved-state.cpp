// A function's configuration saved and put back: the 64-byte header and,
// in buffers made when the function is added, the control registers of
// its PCI Express and PCI-X capabilities. A saved state may also be taken
// out as one block and loaded again later.
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

// The PCI Express registers kept, in the order they are saved and restored.
constexpr int pcie_saved_regs[] = {PCI_EXP_DEVCTL,  PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                   PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
constexpr u32 pcie_saved_size = sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]) * 2;

pci_cap_saved_state* find_saved_cap(pci_dev* dev, int cap) {
  for (pci_cap_saved_state* s = dev->saved_caps; s; s = s->next)
    if (s->cap_nr == cap) return s;
  return nullptr;
}

int add_cap_save_buffer(pci_dev* dev, int cap, u32 size) {
  auto* s = static_cast<pci_cap_saved_state*>(kzalloc(sizeof(pci_cap_saved_state) + size, GFP_KERNEL));
  if (!s) return -ENOMEM;
  s->cap_nr = static_cast<s8>(cap);
  s->size = size;
  // Appended, so that a stored block lists the buffers in the order made.
  pci_cap_saved_state** at = &dev->saved_caps;
  while (*at) at = &(*at)->next;
  *at = s;
  return 0;
}

u16* saved_words(pci_cap_saved_state* s) { return reinterpret_cast<u16*>(s + 1); }

int save_missing(pci_dev* dev, const char* what) {
  dev_err(&dev->dev, "buffer not found in %s\n", what);
  return -ENOMEM;
}

// Restores dwords from..to (downwards) of the header, each read back up to
// retry times after the write.
void restore_header(pci_dev* dev, int from, int to, int retry) {
  for (int i = from; i >= to; --i) pci_restore_config_dword(dev, i * 4, dev->saved_config[i], retry);
}

// A saved-state block: the header, then per buffer {cap_nr as a word,
// size, data}, then a record of size 0.
struct saved_record {
  u32 cap_nr;
  u32 size;
};

}  // namespace

void pci_allocate_cap_save_buffers(pci_dev* dev) {
  if (pci_find_capability(dev, PCI_CAP_ID_EXP) && add_cap_save_buffer(dev, PCI_CAP_ID_EXP, pcie_saved_size))
    dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
  if (pci_find_capability(dev, PCI_CAP_ID_PCIX) && add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
    dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
}

void pci_free_cap_save_buffers(pci_dev* dev) {
  while (pci_cap_saved_state* s = dev->saved_caps) {
    dev->saved_caps = s->next;
    kfree(s);
  }
}

int pci_save_state(pci_dev* dev) {
  for (int i = 0; i < 16; ++i) pci_read_config_dword(dev, i * 4, &dev->saved_config[i]);
  dev->state_saved = 1;
  if (pci_find_capability(dev, PCI_CAP_ID_EXP)) {
    pci_cap_saved_state* s = find_saved_cap(dev, PCI_CAP_ID_EXP);
    if (!s) return save_missing(dev, "pci_save_pcie_state");
    u16* words = saved_words(s);
    for (int reg : pcie_saved_regs) pcie_capability_read_word(dev, reg, words++);
  }
  if (int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX)) {
    pci_cap_saved_state* s = find_saved_cap(dev, PCI_CAP_ID_PCIX);
    if (!s) return save_missing(dev, "pci_save_pcix_state");
    pci_read_config_word(dev, pos + PCI_X_CMD, saved_words(s));
  }
  return 0;
}

void pci_restore_config_dword(pci_dev* dev, int offset, u32 val, int retry) {
  u32 now = 0;
  pci_read_config_dword(dev, offset, &now);
  if (now == val) return;
  for (;;) {
    pci_write_config_dword(dev, offset, val);
    if (retry-- <= 0) return;
    pci_read_config_dword(dev, offset, &now);
    if (now == val) return;
    msleep(1);
  }
}

// The header goes back highest dword first, so that the command word,
// which turns decoding on, is written last; a normal function's BARs are
// read back and written again, as some take a while to accept them.
void pci_restore_state(pci_dev* dev) {
  if (!dev->state_saved) return;
  if (pci_cap_saved_state* s = find_saved_cap(dev, PCI_CAP_ID_EXP)) {
    const u16* words = saved_words(s);
    for (int reg : pcie_saved_regs) pcie_capability_write_word(dev, reg, *words++);
  }
  if (dev->header_type == PCI_HEADER_TYPE_NORMAL) {
    restore_header(dev, 15, 10, 0);
    restore_header(dev, 9, 4, 10);
    restore_header(dev, 3, 0, 0);
  } else {
    restore_header(dev, 15, 0, 0);
  }
  if (pci_cap_saved_state* s = find_saved_cap(dev, PCI_CAP_ID_PCIX)) {
    if (int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX)) pci_write_config_word(dev, pos + PCI_X_CMD, *saved_words(s));
  }
  dev->state_saved = 0;
}

pci_saved_state* pci_store_saved_state(pci_dev* dev) {
  if (!dev->state_saved) return nullptr;
  size_t size = sizeof(dev->saved_config) + sizeof(saved_record);
  for (pci_cap_saved_state* s = dev->saved_caps; s; s = s->next) size += sizeof(saved_record) + s->size;
  auto* block = static_cast<u8*>(kzalloc(size, GFP_KERNEL));
  if (!block) return nullptr;
  memcpy(block, dev->saved_config, sizeof(dev->saved_config));
  u8* at = block + sizeof(dev->saved_config);
  for (pci_cap_saved_state* s = dev->saved_caps; s; s = s->next) {
    saved_record rec = {static_cast<u8>(s->cap_nr), s->size};
    memcpy(at, &rec, sizeof(rec));
    memcpy(at + sizeof(rec), saved_words(s), s->size);
    at += sizeof(rec) + s->size;
  }
  return reinterpret_cast<pci_saved_state*>(block);
}

int pci_load_saved_state(pci_dev* dev, pci_saved_state* state) {
  dev->state_saved = 0;
  if (!state) return 0;
  const u8* at = reinterpret_cast<const u8*>(state);
  memcpy(dev->saved_config, at, sizeof(dev->saved_config));
  at += sizeof(dev->saved_config);
  for (;;) {
    saved_record rec;
    memcpy(&rec, at, sizeof(rec));
    if (!rec.size) break;
    pci_cap_saved_state* s = find_saved_cap(dev, static_cast<s8>(rec.cap_nr));
    if (!s || s->size != rec.size) return -EINVAL;
    memcpy(saved_words(s), at + sizeof(rec), rec.size);
    at += sizeof(rec) + rec.size;
  }
  dev->state_saved = 1;
  return 0;
}

int pci_load_and_free_saved_state(pci_dev* dev, pci_saved_state** state) {
  int ret = pci_load_saved_state(dev, *state);
  kfree(*state);
  *state = nullptr;
  return ret;
}

}  // namespace zelvo
