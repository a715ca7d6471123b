// Interrupt domains: translation between an interrupt controller's own
// numbers for its inputs (hardware numbers) and kernel interrupt numbers.
#pragma once

#include <zelvo/list.h>
#include <zelvo/radix_tree.h>
#include <zelvo/types.h>

namespace zelvo {

struct irq_domain;
struct device_node;

using irq_hw_number_t = unsigned long;

// Operations of a domain's controller; an empty slot is not supported.
struct irq_domain_ops {
  int (*match)(irq_domain* d, device_node* node);
  int (*map)(irq_domain* d, unsigned int virq, irq_hw_number_t hw);
  void (*unmap)(irq_domain* d, unsigned int virq);
  int (*xlate)(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
               irq_hw_number_t* out_hwirq, unsigned int* out_type);
};

extern const irq_domain_ops irq_domain_simple_ops;

// Kinds of reverse map.
inline constexpr int IRQ_DOMAIN_MAP_LEGACY = 0;
inline constexpr int IRQ_DOMAIN_MAP_NOMAP = 1;
inline constexpr int IRQ_DOMAIN_MAP_LINEAR = 2;
inline constexpr int IRQ_DOMAIN_MAP_TREE = 3;

struct irq_domain {
  list_head link;
  int revmap_type;
  union {
    struct {
      unsigned int size;
      unsigned int first_irq;
      irq_hw_number_t first_hwirq;
    } legacy;
    struct {
      unsigned int size;
      unsigned int* revmap;  // 0 = unmapped
    } linear;
    struct {
      unsigned int max_irq;
    } nomap;
    radix_tree tree;  // of irq_data, keyed by hardware number
  } revmap_data;
  const irq_domain_ops* ops;
  void* host_data;
  device_node* of_node;  // always null: this machine has no firmware tree
};

irq_domain* irq_domain_add_legacy(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  irq_hw_number_t first_hwirq, const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_linear(device_node* of_node, unsigned int size, const irq_domain_ops* ops,
                                  void* host_data);
irq_domain* irq_domain_add_nomap(device_node* of_node, unsigned int max_irq, const irq_domain_ops* ops,
                                 void* host_data);
irq_domain* irq_domain_add_tree(device_node* of_node, const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_simple(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops* ops, void* host_data);
void irq_domain_remove(irq_domain* domain);
void irq_set_default_host(irq_domain* host);
irq_domain* irq_find_host(device_node* node);

// Kernel number of hwirq, mapped on demand; 0 on failure.
unsigned int irq_create_mapping(irq_domain* host, irq_hw_number_t hwirq);
int irq_create_strict_mappings(irq_domain* domain, unsigned int irq_base, irq_hw_number_t hwirq_base, int count);
unsigned int irq_create_direct_mapping(irq_domain* host);
int irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, irq_hw_number_t hwirq_base, int count);
inline int irq_domain_associate(irq_domain* domain, unsigned int irq, irq_hw_number_t hwirq) {
  return irq_domain_associate_many(domain, irq, hwirq, 1);
}
void irq_domain_disassociate_many(irq_domain* domain, unsigned int irq_base, int count);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(irq_domain* host, irq_hw_number_t hwirq);
unsigned int irq_linear_revmap(irq_domain* host, irq_hw_number_t hwirq);
unsigned int irq_create_of_mapping(device_node* controller, const u32* intspec, unsigned int intsize);

int irq_domain_xlate_onecell(irq_domain* d, device_node* ctrlr, const u32* intspec, unsigned int intsize,
                             irq_hw_number_t* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_twocell(irq_domain* d, device_node* ctrlr, const u32* intspec, unsigned int intsize,
                             irq_hw_number_t* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_onetwocell(irq_domain* d, device_node* ctrlr, const u32* intspec, unsigned int intsize,
                                irq_hw_number_t* out_hwirq, unsigned int* out_type);

}  // namespace zelvo
