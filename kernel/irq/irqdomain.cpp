// Interrupt domains: creating them, mapping hardware numbers to kernel
// numbers and back, and the specifier translations.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/irqdomain.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "internals.h"

namespace zelvo {

namespace {

list_head irq_domain_list = {&irq_domain_list, &irq_domain_list};
mutex irq_domain_mutex;
mutex revmap_trees_mutex;
irq_domain* irq_default_domain;

irq_domain* irq_domain_alloc(device_node* of_node, int revmap_type, const irq_domain_ops* ops, void* host_data) {
  irq_domain* domain = static_cast<irq_domain*>(kzalloc(sizeof(irq_domain), GFP_KERNEL));
  if (WARN_ON(!domain)) return nullptr;
  domain->revmap_type = revmap_type;
  domain->ops = ops;
  domain->host_data = host_data;
  domain->of_node = of_node;
  return domain;
}

void irq_domain_add(irq_domain* domain) {
  mutex_lock(&irq_domain_mutex);
  list_add(&domain->link, &irq_domain_list);
  mutex_unlock(&irq_domain_mutex);
}

unsigned int irq_domain_legacy_revmap(irq_domain* domain, irq_hw_number_t hwirq) {
  irq_hw_number_t first = domain->revmap_data.legacy.first_hwirq;
  if (WARN_ON(hwirq < first || hwirq - first >= domain->revmap_data.legacy.size)) return 0;
  return domain->revmap_data.legacy.first_irq + static_cast<unsigned int>(hwirq - first);
}

irq_domain* or_default(irq_domain* domain) { return domain ? domain : irq_default_domain; }

// Clears the association of one number (its domain and hwirq) and its
// reverse entry.
void forget_association(irq_domain* domain, irq_data* data) {
  irq_hw_number_t hwirq = data->hwirq;
  data->domain = nullptr;
  data->hwirq = 0;
  switch (domain->revmap_type) {
    case IRQ_DOMAIN_MAP_LINEAR:
      if (hwirq < domain->revmap_data.linear.size) domain->revmap_data.linear.revmap[hwirq] = 0;
      break;
    case IRQ_DOMAIN_MAP_TREE:
      mutex_lock(&revmap_trees_mutex);
      radix_tree_delete(&domain->revmap_data.tree, static_cast<u32>(hwirq));
      mutex_unlock(&revmap_trees_mutex);
      break;
    default: break;
  }
}

}  // namespace

// ---- Creating and removing --------------------------------------------------------

irq_domain* irq_domain_add_linear(device_node* of_node, unsigned int size, const irq_domain_ops* ops,
                                  void* host_data) {
  unsigned int* revmap = static_cast<unsigned int*>(kzalloc(sizeof(unsigned int) * size, GFP_KERNEL));
  if (WARN_ON(!revmap)) return nullptr;
  irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_LINEAR, ops, host_data);
  if (!domain) {
    kfree(revmap);
    return nullptr;
  }
  domain->revmap_data.linear.size = size;
  domain->revmap_data.linear.revmap = revmap;
  irq_domain_add(domain);
  return domain;
}

irq_domain* irq_domain_add_nomap(device_node* of_node, unsigned int max_irq, const irq_domain_ops* ops,
                                 void* host_data) {
  irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_NOMAP, ops, host_data);
  if (!domain) return nullptr;
  domain->revmap_data.nomap.max_irq = max_irq ? max_irq : ~0u;
  irq_domain_add(domain);
  return domain;
}

irq_domain* irq_domain_add_tree(device_node* of_node, const irq_domain_ops* ops, void* host_data) {
  irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_TREE, ops, host_data);
  if (!domain) return nullptr;
  INIT_RADIX_TREE(&domain->revmap_data.tree, GFP_KERNEL);
  irq_domain_add(domain);
  return domain;
}

irq_domain* irq_domain_add_legacy(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  irq_hw_number_t first_hwirq, const irq_domain_ops* ops, void* host_data) {
  irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_LEGACY, ops, host_data);
  if (!domain) return nullptr;
  domain->revmap_data.legacy.size = size;
  domain->revmap_data.legacy.first_irq = first_irq;
  domain->revmap_data.legacy.first_hwirq = first_hwirq;
  mutex_lock(&irq_domain_mutex);
  for (unsigned int i = 0; i < size; ++i) {
    irq_data* data = irq_get_irq_data(first_irq + i);
    if (WARN_ON(!data || data->domain)) {
      mutex_unlock(&irq_domain_mutex);
      kfree(domain);
      return nullptr;
    }
  }
  for (unsigned int i = 0; i < size; ++i) {
    irq_data* data = irq_get_irq_data(first_irq + i);
    data->hwirq = static_cast<u32>(first_hwirq + i);
    data->domain = domain;
  }
  mutex_unlock(&irq_domain_mutex);
  for (unsigned int i = 0; i < size; ++i) {
    unsigned int irq = first_irq + i;
    if (!irq) continue;
    if (ops->map) ops->map(domain, irq, first_hwirq + i);
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
  }
  irq_domain_add(domain);
  return domain;
}

irq_domain* irq_domain_add_simple(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops* ops, void* host_data) {
  if (first_irq) return irq_domain_add_legacy(of_node, size, first_irq, 0, ops, host_data);
  return irq_domain_add_linear(of_node, size, ops, host_data);
}

void irq_domain_remove(irq_domain* domain) {
  mutex_lock(&irq_domain_mutex);
  switch (domain->revmap_type) {
    case IRQ_DOMAIN_MAP_LINEAR:
      kfree(domain->revmap_data.linear.revmap);
      domain->revmap_data.linear.size = 0;
      break;
    case IRQ_DOMAIN_MAP_TREE:
      WARN_ON(domain->revmap_data.tree.rnode != nullptr);
      break;
    default: break;
  }
  list_del(&domain->link);
  if (domain == irq_default_domain) irq_default_domain = nullptr;
  mutex_unlock(&irq_domain_mutex);
  kfree(domain);
}

void irq_set_default_host(irq_domain* domain) { irq_default_domain = domain; }

irq_domain* irq_find_host(device_node* node) {
  irq_domain* found = nullptr;
  irq_domain* h;
  mutex_lock(&irq_domain_mutex);
  list_for_each_entry(h, &irq_domain_list, link) {
    bool match = h->ops->match ? h->ops->match(h, node) != 0 : (h->of_node && h->of_node == node);
    if (match) {
      found = h;
      break;
    }
  }
  mutex_unlock(&irq_domain_mutex);
  return found;
}

// ---- Associating numbers -------------------------------------------------------------

void irq_domain_disassociate_many(irq_domain* domain, unsigned int irq_base, int count) {
  for (int i = count - 1; i >= 0; --i) {
    unsigned int irq = irq_base + static_cast<unsigned int>(i);
    irq_data* data = irq_get_irq_data(irq);
    if (WARN_ON(!data || data->domain != domain)) continue;
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    synchronize_irq(irq);
    if (domain->ops->unmap) domain->ops->unmap(domain, irq);
    forget_association(domain, data);
  }
}

int irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, irq_hw_number_t hwirq_base, int count) {
  for (int i = 0; i < count; ++i) {
    unsigned int irq = irq_base + static_cast<unsigned int>(i);
    irq_data* data = irq_get_irq_data(irq);
    if (!data) {
      printk(KERN_WARNING "error: irq_desc not allocated; irq=%i hwirq=0x%x\n", irq,
             static_cast<unsigned int>(hwirq_base + static_cast<unsigned int>(i)));
      WARN_ON(true);
      return -EINVAL;
    }
    if (data->domain) {
      printk(KERN_WARNING "error: irq_desc already associated; irq=%i hwirq=0x%x\n", irq,
             static_cast<unsigned int>(hwirq_base + static_cast<unsigned int>(i)));
      WARN_ON(true);
      return -EINVAL;
    }
  }
  for (int i = 0; i < count; ++i) {
    unsigned int irq = irq_base + static_cast<unsigned int>(i);
    irq_hw_number_t hwirq = hwirq_base + static_cast<unsigned int>(i);
    irq_data* data = irq_get_irq_data(irq);
    data->hwirq = static_cast<u32>(hwirq);
    data->domain = domain;
    if (domain->ops->map) {
      int ret = domain->ops->map(domain, irq, hwirq);
      if (ret) {
        printk(KERN_ERR "irq: irq-%i==>hwirq-0x%lx mapping failed: %d\n", irq, hwirq, ret);
        WARN_ON(true);
        data->domain = nullptr;
        data->hwirq = 0;
        irq_domain_disassociate_many(domain, irq_base, i);
        return -EINVAL;
      }
    }
    switch (domain->revmap_type) {
      case IRQ_DOMAIN_MAP_LINEAR:
        if (hwirq < domain->revmap_data.linear.size) domain->revmap_data.linear.revmap[hwirq] = irq;
        break;
      case IRQ_DOMAIN_MAP_TREE:
        mutex_lock(&revmap_trees_mutex);
        radix_tree_insert(&domain->revmap_data.tree, static_cast<u32>(hwirq), data);
        mutex_unlock(&revmap_trees_mutex);
        break;
      default: break;
    }
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
  }
  return 0;
}

// ---- Mapping ----------------------------------------------------------------------------

unsigned int irq_find_mapping(irq_domain* domain, irq_hw_number_t hwirq) {
  domain = or_default(domain);
  if (!domain) return 0;
  switch (domain->revmap_type) {
    case IRQ_DOMAIN_MAP_LEGACY: return irq_domain_legacy_revmap(domain, hwirq);
    case IRQ_DOMAIN_MAP_NOMAP: {
      irq_data* data = irq_get_irq_data(static_cast<unsigned int>(hwirq));
      return data && data->domain == domain && data->hwirq == hwirq ? static_cast<unsigned int>(hwirq) : 0;
    }
    case IRQ_DOMAIN_MAP_LINEAR: return irq_linear_revmap(domain, hwirq);
    case IRQ_DOMAIN_MAP_TREE: {
      irq_data* data = static_cast<irq_data*>(radix_tree_lookup(&domain->revmap_data.tree, static_cast<u32>(hwirq)));
      return data ? data->irq : 0;
    }
    default: return 0;
  }
}

unsigned int irq_linear_revmap(irq_domain* domain, irq_hw_number_t hwirq) {
  BUG_ON(domain->revmap_type != IRQ_DOMAIN_MAP_LINEAR);
  if (WARN_ON(hwirq >= domain->revmap_data.linear.size)) return 0;
  return domain->revmap_data.linear.revmap[hwirq];
}

unsigned int irq_create_mapping(irq_domain* domain, irq_hw_number_t hwirq) {
  domain = or_default(domain);
  if (!domain) {
    printk(KERN_WARNING "irq: irq_create_mapping called for NULL domain, hwirq=%lx\n", hwirq);
    WARN_ON(true);
    return 0;
  }
  if (unsigned int virq = irq_find_mapping(domain, hwirq)) return virq;
  if (domain->revmap_type == IRQ_DOMAIN_MAP_LEGACY) return irq_domain_legacy_revmap(domain, hwirq);
  unsigned int hint = static_cast<unsigned int>(hwirq % static_cast<unsigned int>(nr_irqs));
  if (!hint) hint = 1;
  int virq = irq_alloc_descs(-1, hint, 1, 0);
  if (virq <= 0) virq = irq_alloc_descs(-1, 1, 1, 0);
  if (virq <= 0) return 0;
  if (irq_domain_associate(domain, static_cast<unsigned int>(virq), hwirq)) {
    irq_free_desc(static_cast<unsigned int>(virq));
    return 0;
  }
  return static_cast<unsigned int>(virq);
}

int irq_create_strict_mappings(irq_domain* domain, unsigned int irq_base, irq_hw_number_t hwirq_base, int count) {
  int ret = irq_alloc_descs(static_cast<int>(irq_base), irq_base, static_cast<unsigned int>(count), 0);
  if (ret < 0) return ret;
  ret = irq_domain_associate_many(domain, irq_base, hwirq_base, count);
  if (ret) {
    irq_free_descs(irq_base, static_cast<unsigned int>(count));
    return ret;
  }
  return 0;
}

unsigned int irq_create_direct_mapping(irq_domain* domain) {
  domain = or_default(domain);
  if (WARN_ON(!domain || domain->revmap_type != IRQ_DOMAIN_MAP_NOMAP)) return 0;
  int virq = irq_alloc_descs(-1, 1, 1, 0);
  if (virq < 1) return 0;
  unsigned int irq = static_cast<unsigned int>(virq);
  if (irq >= domain->revmap_data.nomap.max_irq) {
    printk(KERN_ERR "irq: ERROR: no free irqs available below %i maximum\n", domain->revmap_data.nomap.max_irq);
    irq_free_desc(irq);
    return 0;
  }
  if (irq_domain_associate(domain, irq, irq)) {
    irq_free_desc(irq);
    return 0;
  }
  return irq;
}

void irq_dispose_mapping(unsigned int virq) {
  irq_data* data = irq_get_irq_data(virq);
  if (!virq || !data) return;
  irq_domain* domain = data->domain;
  if (WARN_ON(!domain)) return;
  // A legacy domain's block is fixed.
  if (domain->revmap_type == IRQ_DOMAIN_MAP_LEGACY) return;
  irq_domain_disassociate_many(domain, virq, 1);
  irq_free_desc(virq);
}

unsigned int irq_create_of_mapping(device_node* controller, const u32* intspec, unsigned int intsize) {
  irq_domain* domain = controller ? irq_find_host(controller) : irq_default_domain;
  if (!domain) {
    if (intsize > 0) return intspec[0];
    printk(KERN_WARNING "irq: no irq domain found for %s !\n", "<no-node>");
    return 0;
  }
  irq_hw_number_t hwirq;
  unsigned int type = IRQ_TRIGGER_NONE;
  if (domain->ops->xlate) {
    if (domain->ops->xlate(domain, controller, intspec, intsize, &hwirq, &type)) return 0;
  } else {
    if (!intsize) return 0;  // no cell to take the hardware number from
    hwirq = intspec[0];
  }
  unsigned int virq = irq_create_mapping(domain, hwirq);
  if (!virq) return 0;
  if (type != IRQ_TRIGGER_NONE && type != irqd_get_trigger_type(irq_get_irq_data(virq)))
    irq_set_irq_type(virq, type);
  return virq;
}

// ---- Translations -----------------------------------------------------------------------

int irq_domain_xlate_onecell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                             irq_hw_number_t* out_hwirq, unsigned int* out_type) {
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = IRQ_TRIGGER_NONE;
  return 0;
}

int irq_domain_xlate_twocell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                             irq_hw_number_t* out_hwirq, unsigned int* out_type) {
  if (WARN_ON(intsize < 2)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intspec[1] & IRQ_TRIGGER_MASK;
  return 0;
}

int irq_domain_xlate_onetwocell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                                irq_hw_number_t* out_hwirq, unsigned int* out_type) {
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intsize > 1 ? intspec[1] : IRQ_TRIGGER_NONE;
  return 0;
}

const irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};

}  // namespace zelvo
