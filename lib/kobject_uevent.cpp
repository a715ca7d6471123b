// Uevents: the text of an event about a kernel object, its broadcast on the
// uevent netlink socket of each namespace, and the helper program.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/semaphore.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

const char* const kobject_actions[KOBJ_MAX] = {"add", "remove", "change", "move", "online", "offline"};
u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN];

namespace {

struct uevent_sock {
  list_head list;
  sock* sk;
};

// Serialises numbering and sending, so that events leave every socket in
// sequence order; also guards the socket list.
semaphore uevent_sock_mutex = {{}, 1};
list_head uevent_sock_list = {&uevent_sock_list, &uevent_sock_list};

// The kset that governs the object: its own, else its nearest ancestor's.
kset* governing_kset(kobject* kobj) {
  kobject* top = kobj;
  while (!top->kset && top->parent) top = top->parent;
  return top->kset;
}

const void* object_tag(kobject* kobj) {
  return kobj->ktype && kobj->ktype->namespace_tag ? kobj->ktype->namespace_tag(kobj) : nullptr;
}

// Skips a listener whose namespace is not the object's.
int kobj_bcast_filter(sock* dsk, sk_buff*, void* data) {
  auto* kobj = static_cast<kobject*>(data);
  const ns_type_operations* ops = kobj_ns_ops(kobj);
  if (!ops) return 0;
  return ops->netlink_ns(dsk) != object_tag(kobj);
}

// The helper runs only for objects of the initial namespace.
bool in_initial_namespace(kobject* kobj) {
  const ns_type_operations* ops = kobj_ns_ops(kobj);
  return !ops || object_tag(kobj) == ops->initial_ns();
}

// Header "action@path", then the variables as they are in the buffer.
sk_buff* build_message(const char* action, const char* devpath, const uevent_env* env) {
  size_t header = strlen(action) + strlen(devpath) + 2;
  sk_buff* skb = alloc_skb(static_cast<unsigned int>(header + static_cast<size_t>(env->buflen)), GFP_KERNEL);
  if (!skb) return nullptr;
  char* scratch = reinterpret_cast<char*>(skb_put(skb, static_cast<unsigned int>(header)));
  snprintf(scratch, header, "%s@%s", action, devpath);
  memcpy(skb_put(skb, static_cast<unsigned int>(env->buflen)), env->buf, static_cast<size_t>(env->buflen));
  NETLINK_CB(skb).dst_group = 1;
  return skb;
}

// Numbers the event and sends it on every socket that has listeners;
// numbered tells whether it got as far as its number.
int send_numbered(kobject* kobj, const char* action, const char* devpath, uevent_env* env, bool* numbered) {
  down(&uevent_sock_mutex);
  int retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
  *numbered = retval == 0;
  if (retval) {
    up(&uevent_sock_mutex);
    return retval;
  }
  uevent_sock* ue_sk;
  list_for_each_entry(ue_sk, &uevent_sock_list, list) {
    sock* uevent_sock = ue_sk->sk;
    if (!netlink_has_listeners(uevent_sock, 1)) continue;
    sk_buff* skb = build_message(action, devpath, env);
    if (!skb) {
      retval = -ENOMEM;
      continue;
    }
    retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL, kobj_bcast_filter, kobj);
    // Listeners that overran or left meanwhile do not fail the event.
    if (retval == -ENOBUFS || retval == -ESRCH) retval = 0;
  }
  up(&uevent_sock_mutex);
  return retval;
}

int start_helper(const char* subsystem, uevent_env* env) {
  int retval = add_uevent_var(env, "HOME=/");
  if (!retval) retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
  if (retval) return retval;
  char* argv[3] = {uevent_helper, const_cast<char*>(subsystem), nullptr};
  return call_usermodehelper(argv[0], argv, env->envp, UMH_WAIT_EXEC);
}

// Adds the default, the caller's and the kset's variables.
int fill_env(uevent_env* env, kset* k, kobject* kobj, const char* action, const char* devpath,
             const char* subsystem, char* envp_ext[]) {
  int retval = add_uevent_var(env, "ACTION=%s", action);
  if (!retval) retval = add_uevent_var(env, "DEVPATH=%s", devpath);
  if (!retval) retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
  for (int i = 0; !retval && envp_ext && envp_ext[i]; i++) retval = add_uevent_var(env, "%s", envp_ext[i]);
  if (retval) return retval;
  if (k->uevent_ops && k->uevent_ops->uevent) return k->uevent_ops->uevent(k, kobj, env);
  return 0;
}

int uevent_net_init(net* n) {
  auto* ue_sk = static_cast<uevent_sock*>(kzalloc(sizeof(uevent_sock), GFP_KERNEL));
  if (!ue_sk) return -ENOMEM;
  netlink_kernel_cfg cfg = {.groups = 1, .flags = NL_CFG_F_NONROOT_RECV};
  ue_sk->sk = netlink_kernel_create(n, NETLINK_KOBJECT_UEVENT, &cfg);
  if (!ue_sk->sk) {
    printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
    kfree(ue_sk);
    return -ENODEV;
  }
  down(&uevent_sock_mutex);
  list_add_tail(&ue_sk->list, &uevent_sock_list);
  up(&uevent_sock_mutex);
  return 0;
}

void uevent_net_exit(net* n) {
  uevent_sock* found = nullptr;
  down(&uevent_sock_mutex);
  uevent_sock* ue_sk;
  list_for_each_entry(ue_sk, &uevent_sock_list, list) {
    if (sock_net(ue_sk->sk) == n) {
      found = ue_sk;
      list_del_init(&found->list);
      break;
    }
  }
  up(&uevent_sock_mutex);
  if (!found) return;
  netlink_kernel_release(found->sk);
  kfree(found);
}

pernet_operations uevent_net_ops = {.init = uevent_net_init, .exit = uevent_net_exit};

}  // namespace

int add_uevent_var(uevent_env* env, const char* format, ...) {
  if (env->envp_idx >= UEVENT_NUM_ENVP) {
    WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
    return -ENOMEM;
  }
  size_t room = sizeof(env->buf) - static_cast<size_t>(env->buflen);
  va_list args;
  va_start(args, format);
  int len = vsnprintf(&env->buf[env->buflen], room, format, args);
  va_end(args);
  if (len < 0 || static_cast<size_t>(len) >= room) {
    WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
    return -ENOMEM;
  }
  env->envp[env->envp_idx++] = &env->buf[env->buflen];
  env->buflen += len + 1;
  return 0;
}

int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[]) {
  // A code outside the table has no word to send.
  if (action < KOBJ_ADD || action >= KOBJ_MAX) return -EINVAL;
  const char* action_string = kobject_actions[action];
  kset* k = governing_kset(kobj);
  if (!k) return -EINVAL;
  if (kobj->uevent_suppress) return 0;
  const struct uevent_ops* ops = k->uevent_ops;
  if (ops && ops->filter && !ops->filter(k, kobj)) return 0;
  const char* subsystem = ops && ops->name ? ops->name(k, kobj) : kobject_name(&k->kobj);
  if (!subsystem) return 0;

  auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
  if (!env) return -ENOMEM;
  char* devpath = kobject_get_path(kobj, GFP_KERNEL);
  int retval = -ENOENT;
  if (devpath) retval = fill_env(env, k, kobj, action_string, devpath, subsystem, envp_ext);
  bool numbered = false;
  if (!retval) {
    if (action == KOBJ_ADD) kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE) kobj->state_remove_uevent_sent = 1;
    retval = send_numbered(kobj, action_string, devpath, env, &numbered);
  }
  if (numbered && uevent_helper[0] && in_initial_namespace(kobj)) retval = start_helper(subsystem, env);
  kfree(devpath);
  kfree(env);
  return retval;
}

int kobject_uevent(kobject* kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

int kobject_action_type(const char* buf, size_t count, kobject_action* type) {
  if (count == 0) return -EINVAL;
  size_t count_first = count;
  if (buf[count - 1] == '\n' || buf[count - 1] == '\0') count_first--;
  if (count_first == 0) return -EINVAL;
  for (int action = 0; action < KOBJ_MAX; action++) {
    const char* word = kobject_actions[action];
    if (strncmp(word, buf, count_first) != 0 || word[count_first] != '\0') continue;
    *type = static_cast<kobject_action>(action);
    return 0;
  }
  return -EINVAL;
}

int kobject_uevent_init() { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(kobject_uevent_init);

}  // namespace zelvo
