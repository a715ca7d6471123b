// The board's clocks: use counts, parents, enable and disable hooks, and the
// drivers' power-management callbacks.
#include <asm/srvt_pm.h>
#include <asm/vodedav.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

u32 srvt_pm_flags;
u32 srvt_pm_hash_enabled = 1;
const void* dram_encoder_ops;

namespace {

spinlock srvt_pm_clk_lock;

void clk_nop(u32) {}
void enet_wol_enable(u32) { srvt_pm_flags |= 2; }
void enet_wol_disable(u32) { srvt_pm_flags &= ~2u; }
void moca_wol_enable(u32) { srvt_pm_flags |= 4; }
void moca_wol_disable(u32) { srvt_pm_flags &= ~4u; }

enum clk_index { SATA, ENET, MOCA, USB, MOCA_DUMAC, NETWORK, ENET_WOL, MOCA_WOL, NUM_CLKS };

clk srvt_clk_table[NUM_CLKS] = {
    {"sata", 0, nullptr, nullptr, nullptr, clk_nop, clk_nop, 0, {}},
    {"enet", 0, &srvt_clk_table[NETWORK], nullptr, nullptr, clk_nop, clk_nop, 0, {}},
    {"moca", 0, &srvt_clk_table[MOCA_DUMAC], nullptr, nullptr, clk_nop, clk_nop, 0, {}},
    {"usb", 0, nullptr, nullptr, nullptr, clk_nop, clk_nop, 0, {}},
    {"moca_dumac", 0, &srvt_clk_table[NETWORK], nullptr, nullptr, clk_nop, clk_nop, 0, {}},
    {"network", 0, nullptr, nullptr, nullptr, clk_nop, clk_nop, 0, {}},
    {"enet-wol", 0, nullptr, nullptr, nullptr, enet_wol_disable, enet_wol_enable, 0, {}},
    {"moca-wol", 0, nullptr, nullptr, nullptr, moca_wol_disable, moca_wol_enable, 0, {}},
};

// Clocks added at run time; nothing adds any on this board.
list_head srvt_dyn_clk_list = {&srvt_dyn_clk_list, &srvt_dyn_clk_list};

bool name_matches(const clk* c, const char* name) { return strncmp(c->name, name, strlen(name)) == 0; }

void __clk_enable(clk* c, u32 flags) {
  BUG_ON(c->refcnt < 0);
  if (++c->refcnt != 1 || !srvt_pm_enabled) return;
  if (c->parent) __clk_enable(c->parent, flags | c->flags);
  printk(KERN_DEBUG "%s: %s [%d]\n", "__clk_enable", c->name, c->refcnt);
  if (c->enable) c->enable(flags | c->flags);
}

void __clk_disable(clk* c, u32 flags) {
  if (--c->refcnt == 0 && srvt_pm_enabled) {
    printk(KERN_DEBUG "%s: %s [%d]\n", "__clk_disable", c->name, 0);
    if (c->disable) c->disable(flags | c->flags);
    if (c->parent) __clk_disable(c->parent, flags | c->flags);
  }
  BUG_ON(c->refcnt < 0);
}

bool bad_clk(const clk* c) { return IS_ERR_OR_NULL(c); }

int nopm_setup(char*) {
  srvt_pm_enabled = 0;
  return 0;
}
__setup("nopm", nopm_setup);

int nohash_setup(char*) {
  srvt_pm_hash_enabled = 0;
  return 0;
}
__setup("nohash", nohash_setup);

}  // namespace

clk* srvt_pm_clk_find(const char* name) {
  if (!name) return nullptr;
  for (clk& c : srvt_clk_table)
    if (name_matches(&c, name)) return &c;
  for (list_head* p = srvt_dyn_clk_list.next; p != &srvt_dyn_clk_list; p = p->next) {
    clk* c = reinterpret_cast<clk*>(reinterpret_cast<char*>(p) - __builtin_offsetof(clk, list));
    if (name_matches(c, name)) return c;
  }
  return nullptr;
}

clk* clk_get(device*, const char* id) {
  clk* c = srvt_pm_clk_find(id);
  return c ? c : static_cast<clk*>(ERR_PTR(-ENOENT));
}

void clk_put(clk*) {}

int clk_enable(clk* c) {
  if (bad_clk(c)) return -EINVAL;
  u32 flags = spin_lock_irqsave(&srvt_pm_clk_lock);
  __clk_enable(c, 0);
  spin_unlock_irqrestore(&srvt_pm_clk_lock, flags);
  return 0;
}

void clk_disable(clk* c) {
  if (bad_clk(c)) return;
  u32 flags = spin_lock_irqsave(&srvt_pm_clk_lock);
  __clk_disable(c, 0);
  spin_unlock_irqrestore(&srvt_pm_clk_lock, flags);
}

int clk_set_parent(clk* c, clk* parent) {
  if (bad_clk(c)) return -EINVAL;
  u32 flags = spin_lock_irqsave(&srvt_pm_clk_lock);
  c->parent = parent;
  spin_unlock_irqrestore(&srvt_pm_clk_lock, flags);
  return 0;
}

clk* clk_get_parent(clk* c) { return bad_clk(c) ? nullptr : c->parent; }

int srvt_pm_register_cb(const char* name, srvt_pm_cb cb, void* arg) {
  clk* c = srvt_pm_clk_find(name);
  if (!c) return -ENOENT;
  u32 flags = spin_lock_irqsave(&srvt_pm_clk_lock);
  BUG_ON(cb && c->cb);
  c->cb = cb;
  c->cb_arg = arg;
  spin_unlock_irqrestore(&srvt_pm_clk_lock, flags);
  return 0;
}

void srvt_pm_unregister_cb(const char* name) { srvt_pm_register_cb(name, nullptr, nullptr); }

int srvt_pm_deep_sleep() { return 0; }

void srvt_pm_set_dram_encoder(const void* ops) { dram_encoder_ops = ops; }

void srvt_pm_sata3(int on) {
  clk* c = srvt_pm_clk_find("sata");
  if (!c) return;
  if (on)
    clk_enable(c);
  else
    clk_disable(c);
}

int srvt_pm_init() { return 0; }
early_initcall(srvt_pm_init);

}  // namespace zelvo
