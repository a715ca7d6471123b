// Uevents: message texts, numbering, the kset's say, limits, the helper
// program, the events of release, rename and move, and namespaces.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/printk.h>

#include "kobject_test_util.h"

namespace zelvo {
namespace {

using namespace kobject_test;

// The kset's callbacks, steered by the test.
struct {
  int filter_result = 1;
  const char* name = nullptr;  // null: the kset's own name
  bool use_name = false;
  int extra_vars = 1;
  int uevent_result = 0;
} policy;

int zt_filter(kset*, kobject*) { return policy.filter_result; }
const char* zt_name(kset*, kobject*) { return policy.name; }
int zt_uevent(kset*, kobject*, uevent_env* env) {
  for (int i = 0; i < policy.extra_vars; i++)
    if (int err = add_uevent_var(env, "ZT_VAR=%d", i)) return err;
  return policy.uevent_result;
}
const uevent_ops zt_ops = {.filter = zt_filter, .name = nullptr, .uevent = zt_uevent};
const uevent_ops zt_named_ops = {.filter = zt_filter, .name = zt_name, .uevent = zt_uevent};

// /zt_devices/x in the set "zt_block" (names of their own: the device model
// owns /sys/block and /sys/devices), with a listener.
struct fixture {
  uevent_listener listener;
  kset* block;
  owner* devices;
  owner* x;
  char text[4096];

  fixture() {
    policy = {};
    uevent_helper[0] = 0;
    block = kset_create_and_add("zt_block", &zt_ops, nullptr);
    devices = new_owner(1);
    x = new_owner(2);
    kobject_add(&devices->kobj, nullptr, "zt_devices");
    x->kobj.kset = block;
    kobject_add(&x->kobj, &devices->kobj, "x");
    while (listener.next(text, sizeof(text)) >= 0) {
    }
  }
  ~fixture() {
    x->kobj.uevent_suppress = 1;
    kobject_put(&x->kobj);
    kobject_put(&devices->kobj);
    kset_unregister(block);
    uevent_helper[0] = 0;
  }
};

KTEST(uevent, message_text_and_sequence_numbers) {
  fixture f;
  u64 seq = uevent_seqnum;
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), 0);
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_ONLINE), 0);
  KEXPECT_EQ(uevent_seqnum, seq + 2);

  char seqvar[32], expected[256];
  snprintf(seqvar, sizeof(seqvar), "SEQNUM=%llu", static_cast<unsigned long long>(seq + 1));
  const char* change[] = {"change@/zt_devices/x", "ACTION=change", "DEVPATH=/zt_devices/x", "SUBSYSTEM=zt_block",
                          "ZT_VAR=0", seqvar, nullptr};
  int len = join(expected, change);
  KEXPECT_EQ(f.listener.next(f.text, sizeof(f.text)), len);
  KEXPECT_EQ(memcmp(f.text, expected, static_cast<size_t>(len)), 0);

  // The next number arrives next.
  snprintf(seqvar, sizeof(seqvar), "SEQNUM=%llu", static_cast<unsigned long long>(seq + 2));
  const char* online[] = {"online@/zt_devices/x", "ACTION=online", "DEVPATH=/zt_devices/x", "SUBSYSTEM=zt_block",
                          "ZT_VAR=0", seqvar, nullptr};
  len = join(expected, online);
  KEXPECT_EQ(f.listener.next(f.text, sizeof(f.text)), len);
  KEXPECT_EQ(memcmp(f.text, expected, static_cast<size_t>(len)), 0);

  // The caller's variables come before the kset's.
  char var[] = "CALLER=1";
  char* envp[] = {var, nullptr};
  KEXPECT_EQ(kobject_uevent_env(&f.x->kobj, KOBJ_ADD, envp), 0);
  len = f.listener.next(f.text, sizeof(f.text));
  KASSERT(len > 0);
  const char* p = f.text;
  const char* order[] = {"add@/zt_devices/x", "ACTION=add", "DEVPATH=/zt_devices/x", "SUBSYSTEM=zt_block", "CALLER=1",
                         "ZT_VAR=0"};
  for (const char* want : order) {
    KEXPECT_STREQ(p, want);
    p += strlen(p) + 1;
  }
  KEXPECT(f.x->kobj.state_add_uevent_sent);
}

KTEST(uevent, events_that_are_not_sent_use_no_number) {
  fixture f;
  const struct {
    bool suppress;
    int filter_result;
    bool null_name;
    int uevent_result;
    int expected;
  } cases[] = {
      {true, 1, false, 0, 0},
      {false, 0, false, 0, 0},
      {false, 1, true, 0, 0},
      {false, 1, false, -EIO, -EIO},
  };
  for (auto& c : cases) {
    f.x->kobj.uevent_suppress = c.suppress;
    policy.filter_result = c.filter_result;
    f.block->uevent_ops = c.null_name ? &zt_named_ops : &zt_ops;
    policy.name = nullptr;
    policy.uevent_result = c.uevent_result;
    u64 seq = uevent_seqnum;
    KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_ADD), c.expected);
    KEXPECT_EQ(uevent_seqnum, seq);
    KEXPECT_EQ(f.listener.pending(), 0u);
    KEXPECT(!f.x->kobj.state_add_uevent_sent);
  }
  f.x->kobj.uevent_suppress = 0;
  f.block->uevent_ops = &zt_ops;
  policy = {};

  // The kset's name callback names the subsystem.
  f.block->uevent_ops = &zt_named_ops;
  policy.name = "disk";
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), 0);
  int len = f.listener.next(f.text, sizeof(f.text));
  KEXPECT(len > 0 && has_var(f.text, len, "SUBSYSTEM=disk"));
  f.block->uevent_ops = &zt_ops;

  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_MAX), -EINVAL);

  // No kset on the object or above it.
  owner* alone = new_owner(3);
  kobject_add(&alone->kobj, nullptr, "zt_alone");
  KEXPECT_EQ(kobject_uevent(&alone->kobj, KOBJ_ADD), -EINVAL);
  kobject_put(&alone->kobj);
}

KTEST(uevent, variable_limits_drop_the_event) {
  auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
  for (int i = 0; i < UEVENT_NUM_ENVP; i++) KEXPECT_EQ(add_uevent_var(env, "K%d=v", i), 0);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM);
  KEXPECT(strstr(ktest::log_since(mark), "add_uevent_var: too many keys") != nullptr);
  KEXPECT_EQ(env->envp_idx, 32);

  // 2048 bytes with terminators: 2047 characters fit, 2048 do not.
  memset(env, 0, sizeof(*env));
  char* big = static_cast<char*>(kmalloc(2049, GFP_KERNEL));
  memset(big, 'v', 2048);
  big[2048] = 0;
  mark = ktest::log_mark();
  KEXPECT_EQ(add_uevent_var(env, "%s", big), -ENOMEM);
  KEXPECT(strstr(ktest::log_since(mark), "add_uevent_var: buffer size too small") != nullptr);
  KEXPECT_EQ(env->envp_idx, 0);
  KEXPECT_EQ(env->buflen, 0);
  big[2047] = 0;
  KEXPECT_EQ(add_uevent_var(env, "%s", big), 0);
  KEXPECT_EQ(env->buflen, 2048);
  KEXPECT_EQ(add_uevent_var(env, "%s", ""), -ENOMEM);
  kfree(big);
  kfree(env);

  // Through an event: three defaults, the kset's, then SEQNUM as the 32nd
  // is sent; one more and the number is used but nothing leaves.
  fixture f;
  policy.extra_vars = 28;
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), 0);
  KEXPECT_EQ(f.listener.pending(), 1u);
  policy.extra_vars = 29;
  u64 seq = uevent_seqnum;
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), -ENOMEM);
  KEXPECT_EQ(uevent_seqnum, seq + 1);
  KEXPECT_EQ(f.listener.pending(), 1u);
  policy.extra_vars = 30;
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), -ENOMEM);
  KEXPECT_EQ(uevent_seqnum, seq + 1);
}

KTEST(uevent, helper_program_gets_the_event_as_its_environment) {
  fixture f;
  u32 before = usermodehelper_last_request()->count;
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), 0);
  KEXPECT_EQ(usermodehelper_last_request()->count, before);

  strcpy(uevent_helper, "/sbin/zt-hotplug");
  // Helpers are not enabled here: the start is refused, the request recorded.
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), -EBUSY);
  const usermodehelper_request* r = usermodehelper_last_request();
  KEXPECT_EQ(r->count, before + 1);
  KEXPECT_STREQ(r->path, "/sbin/zt-hotplug");
  KEXPECT_STREQ(r->argv[0], "/sbin/zt-hotplug");
  KEXPECT_STREQ(r->argv[1], "zt_block");
  KEXPECT(r->argv[2] == nullptr);
  KEXPECT_EQ(r->wait, static_cast<int>(UMH_WAIT_EXEC));
  const char* want[] = {"ACTION=change", "DEVPATH=/zt_devices/x", "SUBSYSTEM=zt_block", "ZT_VAR=0", nullptr,
                        "HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin"};
  for (int i = 0; i < 7; i++) {
    if (want[i]) KEXPECT_STREQ(r->envp[i], want[i]);
    else KEXPECT(strncmp(r->envp[i], "SEQNUM=", 7) == 0);
  }
  KEXPECT(r->envp[7] == nullptr);
  // The helper's variables stay out of the message.
  int len = f.listener.next(f.text, sizeof(f.text));
  len = f.listener.next(f.text, sizeof(f.text));
  KEXPECT(len > 0 && !has_var_prefix(f.text, len, "HOME="));

  // With every slot used, the list still ends in null.
  policy.extra_vars = 26;
  KEXPECT_EQ(kobject_uevent(&f.x->kobj, KOBJ_CHANGE), -EBUSY);
  KEXPECT_STREQ(r->envp[31], "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
  KEXPECT(r->envp[32] == nullptr);
}

KTEST(uevent, release_owes_remove_once_and_rename_and_move_send_move) {
  fixture f;
  owner* y = new_owner(5);
  y->kobj.kset = f.block;
  kobject_add(&y->kobj, &f.devices->kobj, "y");
  kobject_uevent(&y->kobj, KOBJ_ADD);
  f.listener.next(f.text, sizeof(f.text));

  KEXPECT_EQ(kobject_rename(&y->kobj, "z"), 0);
  int len = f.listener.next(f.text, sizeof(f.text));
  KASSERT(len > 0);
  KEXPECT_STREQ(f.text, "move@/zt_devices/z");
  KEXPECT(has_var(f.text, len, "DEVPATH=/zt_devices/z"));
  KEXPECT(has_var(f.text, len, "DEVPATH_OLD=/zt_devices/y"));
  KEXPECT_EQ(kobject_rename(&y->kobj, "x"), -EEXIST);
  KEXPECT_EQ(f.listener.pending(), 0u);

  KEXPECT_EQ(kobject_move(&y->kobj, nullptr), 0);  // into the kset's directory
  len = f.listener.next(f.text, sizeof(f.text));
  KASSERT(len > 0);
  KEXPECT_STREQ(f.text, "move@/zt_block/z");
  KEXPECT(has_var(f.text, len, "DEVPATH_OLD=/zt_devices/z"));

  // The last put sends the owed "remove" while the path still exists.
  kobject_put(&y->kobj);
  len = f.listener.next(f.text, sizeof(f.text));
  KEXPECT(len > 0);
  KEXPECT_STREQ(f.text, "remove@/zt_block/z");

  // An object that already sent "remove" gets no second one.
  owner* w = new_owner(6);
  w->kobj.kset = f.block;
  kobject_add(&w->kobj, &f.devices->kobj, "w");
  kobject_uevent(&w->kobj, KOBJ_ADD);
  kobject_uevent(&w->kobj, KOBJ_REMOVE);
  f.listener.next(f.text, sizeof(f.text));
  f.listener.next(f.text, sizeof(f.text));
  kobject_put(&w->kobj);
  KEXPECT_EQ(f.listener.pending(), 0u);
}

KTEST(uevent, kset_register_announces_the_set) {
  uevent_listener listener;
  kset* outer = kset_create_and_add("zt_outer", nullptr, nullptr);
  kset* inner = kset_create_and_add("zt_inner", nullptr, &outer->kobj);
  char text[256];
  KEXPECT_EQ(listener.next(text, sizeof(text)), -1);  // the outer set has no governing kset
  inner->kobj.kset = outer;
  kobject_uevent(&inner->kobj, KOBJ_CHANGE);
  KEXPECT(listener.next(text, sizeof(text)) > 0);
  KEXPECT_STREQ(text, "change@/zt_outer/zt_inner");
  inner->kobj.kset = nullptr;
  kset_unregister(inner);
  kset_unregister(outer);
}

// A namespace type whose listeners carry tags chosen by the test.
int tag_a, tag_b;
sock* tagged_b;
const void* zt_netlink_ns(sock* sk) { return sk == tagged_b ? &tag_b : &tag_a; }
const void* zt_initial_ns() { return &tag_a; }
void* zt_grab_current_ns() { return &tag_a; }
const ns_type_operations zt_ns_ops = {.type = KOBJ_NS_TYPE_NET,
                                      .grab_current_ns = zt_grab_current_ns,
                                      .netlink_ns = zt_netlink_ns,
                                      .initial_ns = zt_initial_ns,
                                      .drop_ns = nullptr};
const ns_type_operations* zt_child_ns_type(kobject*) { return &zt_ns_ops; }

KTEST(uevent, namespace_registry_and_tagged_delivery) {
  const ns_type_operations none = {.type = KOBJ_NS_TYPE_NONE};
  const ns_type_operations beyond = {.type = KOBJ_NS_TYPES};
  KEXPECT_EQ(kobj_ns_type_register(&none), -EINVAL);
  KEXPECT_EQ(kobj_ns_type_register(&beyond), -EINVAL);
  if (!kobj_ns_type_registered(KOBJ_NS_TYPE_NET)) KEXPECT_EQ(kobj_ns_type_register(&zt_ns_ops), 0);
  KEXPECT_EQ(kobj_ns_type_register(&zt_ns_ops), -EBUSY);
  KEXPECT_EQ(kobj_ns_type_registered(KOBJ_NS_TYPE_NET), 1);
  KEXPECT_EQ(kobj_ns_type_registered(KOBJ_NS_TYPE_NONE), 0);
  KEXPECT(kobj_ns_initial(KOBJ_NS_TYPE_NONE) == nullptr);
  KEXPECT(kobj_ns_initial(KOBJ_NS_TYPES) == nullptr);

  fixture f;
  uevent_listener b;
  tagged_b = b.sk();
  ktype tagging_parent = owner_ktype;
  tagging_parent.child_ns_type = zt_child_ns_type;
  owner* parent = new_owner(7, &tagging_parent);
  parent->kobj.kset = f.block;
  kobject_add(&parent->kobj, nullptr, "zt_net");
  f.listener.next(f.text, sizeof(f.text));

  // Two objects of one name in the tagged directory, one per tag.
  owner* in_a = new_owner(8);
  owner* in_b = new_owner(9);
  in_a->tag = &tag_a;
  in_b->tag = &tag_b;
  KEXPECT_EQ(kobject_add(&in_a->kobj, &parent->kobj, "eth0"), 0);
  KEXPECT_EQ(kobject_add(&in_b->kobj, &parent->kobj, "eth0"), 0);
  KEXPECT(sysfs_get_dirent(parent->kobj.sd, &tag_b, "eth0") == in_b->kobj.sd);

  strcpy(uevent_helper, "/sbin/zt-hotplug");
  u32 helpers = usermodehelper_last_request()->count;
  KEXPECT_EQ(kobject_uevent(&in_b->kobj, KOBJ_CHANGE), 0);
  KEXPECT_EQ(f.listener.pending(), 0u);
  KEXPECT_EQ(b.pending(), 1u);
  KEXPECT_EQ(usermodehelper_last_request()->count, helpers);  // not the initial namespace
  KEXPECT_EQ(kobject_uevent(&in_a->kobj, KOBJ_CHANGE), -EBUSY);
  KEXPECT_EQ(f.listener.pending(), 1u);
  KEXPECT_EQ(b.pending(), 1u);
  KEXPECT_EQ(usermodehelper_last_request()->count, helpers + 1);

  tagged_b = nullptr;
  kobject_put(&in_a->kobj);
  kobject_put(&in_b->kobj);
  parent->kobj.uevent_suppress = 1;
  kobject_put(&parent->kobj);
}

KTEST(uevent, action_words_from_user_space) {
  const struct {
    const char* buf;
    size_t count;
    int expected;
  } cases[] = {
      {"add", 3, KOBJ_ADD},        {"add\n", 4, KOBJ_ADD},     {"add\0", 4, KOBJ_ADD},
      {"change\n", 7, KOBJ_CHANGE}, {"offline", 7, KOBJ_OFFLINE}, {"ad", 2, -EINVAL},
      {"chang", 5, -EINVAL},        {"changed", 7, -EINVAL},     {"add", 0, -EINVAL},
      {"\n", 1, -EINVAL},           {"add\n\n", 5, -EINVAL},
  };
  for (auto& c : cases) {
    kobject_action type = KOBJ_MAX;
    int r = kobject_action_type(c.buf, c.count, &type);
    KEXPECT_EQ(r < 0 ? r : static_cast<int>(type), c.expected);
  }
}

}  // namespace
}  // namespace zelvo
