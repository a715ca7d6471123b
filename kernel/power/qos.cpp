// Power-management quality of service: the classes' request lists, their
// aggregates and change notifiers, timed requests and flag sets.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include <zelvo/pm_qos.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Guards every request list and every aggregate read of a list.
spinlock pm_qos_lock;

struct pm_qos_object {
  pm_qos_constraints* constraints;
  const char* name;
};

blocking_notifier_head cpu_dma_lat_notifier;
blocking_notifier_head network_lat_notifier;
blocking_notifier_head network_throughput_notifier;

pm_qos_constraints cpu_dma_constraints = {
    {{&cpu_dma_constraints.list.node_list, &cpu_dma_constraints.list.node_list}},
    PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, PM_QOS_MIN, &cpu_dma_lat_notifier};
pm_qos_constraints network_lat_constraints = {
    {{&network_lat_constraints.list.node_list, &network_lat_constraints.list.node_list}},
    PM_QOS_NETWORK_LAT_DEFAULT_VALUE, PM_QOS_NETWORK_LAT_DEFAULT_VALUE, PM_QOS_MIN, &network_lat_notifier};
pm_qos_constraints network_tput_constraints = {
    {{&network_tput_constraints.list.node_list, &network_tput_constraints.list.node_list}},
    PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE, PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE, PM_QOS_MAX,
    &network_throughput_notifier};

const pm_qos_object pm_qos_array[PM_QOS_NUM_CLASSES] = {
    {nullptr, nullptr},
    {&cpu_dma_constraints, "cpu_dma_latency"},
    {&network_lat_constraints, "network_latency"},
    {&network_tput_constraints, "network_throughput"},
};

// The aggregate of a list by its type; the caller holds pm_qos_lock.
s32 pm_qos_get_value(const pm_qos_constraints* c) {
  if (plist_head_empty(&c->list)) return c->default_value;
  switch (c->type) {
    case PM_QOS_MIN:
      return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
      return plist_last(&c->list)->prio;
    default:
      WARN(true, "Unknown PM QoS type in %s\n", __func__);
      return c->default_value;
  }
}

pm_qos_constraints* constraints_of(const struct pm_qos_request* req) {
  return pm_qos_array[req->pm_qos_class].constraints;
}

void update_request(struct pm_qos_request* req, s32 new_value) {
  if (new_value != req->node.prio)
    pm_qos_update_target(constraints_of(req), &req->node, PM_QOS_UPDATE_REQ, new_value);
}

// A timed request ran out: back to the default, without cancelling itself.
void pm_qos_work_fn(work_struct* work) {
  struct pm_qos_request* req = container_of(to_delayed_work(work), struct pm_qos_request, work);
  update_request(req, PM_QOS_DEFAULT_VALUE);
}

}  // namespace

const char* pm_qos_class_name(int pm_qos_class) {
  if (pm_qos_class <= PM_QOS_RESERVED || pm_qos_class >= PM_QOS_NUM_CLASSES) return nullptr;
  return pm_qos_array[pm_qos_class].name;
}

int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, pm_qos_req_action action, s32 value) {
  s32 prev_value, curr_value;
  {
    spin_irqsave_guard guard(&pm_qos_lock);
    prev_value = pm_qos_get_value(c);
    s32 new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
    switch (action) {
      case PM_QOS_REMOVE_REQ:
        plist_del(node, &c->list);
        break;
      case PM_QOS_UPDATE_REQ:
        plist_del(node, &c->list);
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
      case PM_QOS_ADD_REQ:
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
    }
    curr_value = pm_qos_get_value(c);
    c->target_value = curr_value;
  }
  if (prev_value == curr_value) return 0;
  blocking_notifier_call_chain(c->notifiers, static_cast<u32>(curr_value), nullptr);
  return 1;
}

bool pm_qos_update_flags(pm_qos_flags* pqf, pm_qos_flags_request* req, pm_qos_req_action action, s32 val) {
  spin_irqsave_guard guard(&pm_qos_lock);
  s32 prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
  if (action == PM_QOS_REMOVE_REQ || action == PM_QOS_UPDATE_REQ) {
    list_del(&req->node);
    pqf->effective_flags = 0;
    pm_qos_flags_request* r;
    list_for_each_entry(r, &pqf->list, node) pqf->effective_flags |= r->flags;
  }
  if (action == PM_QOS_ADD_REQ || action == PM_QOS_UPDATE_REQ) {
    req->flags = val;
    INIT_LIST_HEAD(&req->node);
    list_add_tail(&req->node, &pqf->list);
    pqf->effective_flags |= val;
  }
  s32 curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
  return prev_value != curr_value;
}

s32 pm_qos_request(int pm_qos_class) {
  spin_irqsave_guard guard(&pm_qos_lock);
  return pm_qos_read_value(pm_qos_array[pm_qos_class].constraints);
}

void pm_qos_add_request(struct pm_qos_request* req, int pm_qos_class, s32 value) {
  if (!req) return;
  if (pm_qos_request_active(req)) {
    WARN(true, KERN_ERR "pm_qos_add_request() called for already added request\n");
    return;
  }
  req->pm_qos_class = pm_qos_class;
  INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
  pm_qos_update_target(constraints_of(req), &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(struct pm_qos_request* req, s32 new_value) {
  if (!req) return;
  if (!pm_qos_request_active(req)) {
    WARN(true, KERN_ERR "pm_qos_update_request() called for unknown object\n");
    return;
  }
  cancel_delayed_work_sync(&req->work);
  update_request(req, new_value);
}

void pm_qos_update_request_timeout(struct pm_qos_request* req, s32 new_value, unsigned long timeout_us) {
  if (!req) return;
  if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__)) return;
  cancel_delayed_work_sync(&req->work);
  update_request(req, new_value);
  schedule_delayed_work(&req->work, usecs_to_jiffies(static_cast<u32>(timeout_us)));
}

void pm_qos_remove_request(struct pm_qos_request* req) {
  if (!req) return;
  if (!pm_qos_request_active(req)) {
    WARN(true, KERN_ERR "pm_qos_remove_request() called for unknown object\n");
    return;
  }
  cancel_delayed_work_sync(&req->work);
  pm_qos_update_target(constraints_of(req), &req->node, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
  memset(req, 0, sizeof(*req));
}

int pm_qos_add_notifier(int pm_qos_class, notifier_block* notifier) {
  return blocking_notifier_chain_register(pm_qos_array[pm_qos_class].constraints->notifiers, notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, notifier_block* notifier) {
  return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class].constraints->notifiers, notifier);
}

}  // namespace zelvo
