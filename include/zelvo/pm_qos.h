// Power-management quality of service: requests for a bound on a
// system-wide quantity, kept per class in a priority-sorted list whose
// aggregate (the smallest latency, the largest throughput, or the class
// default without requests) is published to consumers and notifiers.
#pragma once

#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/plist.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

enum pm_qos_class : int {
  PM_QOS_RESERVED = 0,
  PM_QOS_CPU_DMA_LATENCY = 1,
  PM_QOS_NETWORK_LATENCY = 2,
  PM_QOS_NETWORK_THROUGHPUT = 3,
  PM_QOS_NUM_CLASSES = 4,
};

inline constexpr s32 PM_QOS_DEFAULT_VALUE = -1;
inline constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000000000;
inline constexpr s32 PM_QOS_NETWORK_LAT_DEFAULT_VALUE = 2000000000;
inline constexpr s32 PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE = 0;

enum pm_qos_type : int { PM_QOS_UNITIALIZED = 0, PM_QOS_MAX = 1, PM_QOS_MIN = 2 };
enum pm_qos_req_action : int { PM_QOS_ADD_REQ = 0, PM_QOS_UPDATE_REQ = 1, PM_QOS_REMOVE_REQ = 2 };

struct pm_qos_constraints {
  plist_head list;
  s32 target_value;
  s32 default_value;
  pm_qos_type type;
  blocking_notifier_head* notifiers;
};

struct pm_qos_request {
  plist_node node;  // its priority is the requested value
  int pm_qos_class;  // 0 while not registered
  delayed_work work;  // returns a timed request to the default
};

struct pm_qos_flags {
  list_head list;
  s32 effective_flags;
};

struct pm_qos_flags_request {
  list_head node;
  s32 flags;
};

void pm_qos_add_request(pm_qos_request* req, int pm_qos_class, s32 value);
void pm_qos_update_request(pm_qos_request* req, s32 new_value);
void pm_qos_update_request_timeout(pm_qos_request* req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(pm_qos_request* req);
inline bool pm_qos_request_active(const pm_qos_request* req) { return req->pm_qos_class != 0; }

// The class's current aggregate.
s32 pm_qos_request(int pm_qos_class);
inline s32 pm_qos_read_value(const pm_qos_constraints* c) { return c->target_value; }

int pm_qos_add_notifier(int pm_qos_class, notifier_block* notifier);
int pm_qos_remove_notifier(int pm_qos_class, notifier_block* notifier);

// Applies one action to a constraint list; 1 when the aggregate changed
// (the chain was then called with the new aggregate), else 0.
int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, pm_qos_req_action action, s32 value);
// Applies one action to a flag set; whether its effective flags changed.
bool pm_qos_update_flags(pm_qos_flags* pqf, pm_qos_flags_request* req, pm_qos_req_action action, s32 val);

// The names of the classes' device nodes ("cpu_dma_latency", ...).
const char* pm_qos_class_name(int pm_qos_class);

}  // namespace zelvo
