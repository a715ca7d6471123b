// Handler slots for the bridge, virtual-LAN and frame-relay socket ioctls.
// Each slot has its own lock, held while the handler runs, so that a module
// removing its handler waits for the calls in progress.
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/mutex.h>
#include <zelvo/net_util.h>
#include <zelvo/socket.h>

#include "socket_ioctl_hooks.h"

namespace zelvo {

namespace {

mutex br_ioctl_mutex;
mutex vlan_ioctl_mutex;
mutex dlci_ioctl_mutex;
int (*br_ioctl_hook)(net*, u32, u32);
int (*vlan_ioctl_hook)(net*, u32);
int (*dlci_ioctl_hook)(u32, u32);

template <typename Hook> void set_hook(Hook*& slot, mutex* lock, Hook* hook) {
  mutex_lock(lock);
  __atomic_store_n(&slot, hook, __ATOMIC_RELEASE);
  mutex_unlock(lock);
}

// Asks for the module only while the slot is empty; the module installs
// its handler while it loads, so the slot is read again under the lock.
template <typename Hook, typename... Args>
int call_hook(Hook*& slot, mutex* lock, const char* module_name, Args... args) {
  if (!__atomic_load_n(&slot, __ATOMIC_ACQUIRE)) request_module("%s", module_name);
  mutex_lock(lock);
  int err = slot ? slot(args...) : -ENOPKG;
  mutex_unlock(lock);
  return err;
}

}  // namespace

void sock_ioctl_hooks_init() {
  mutex_init(&br_ioctl_mutex);
  mutex_init(&vlan_ioctl_mutex);
  mutex_init(&dlci_ioctl_mutex);
}

void brioctl_set(int (*hook)(net*, u32, u32)) { set_hook(br_ioctl_hook, &br_ioctl_mutex, hook); }
void vlan_ioctl_set(int (*hook)(net*, u32)) { set_hook(vlan_ioctl_hook, &vlan_ioctl_mutex, hook); }
void dlci_ioctl_set(int (*hook)(u32, u32)) { set_hook(dlci_ioctl_hook, &dlci_ioctl_mutex, hook); }

int br_ioctl_call(net* n, u32 cmd, u32 arg) { return call_hook(br_ioctl_hook, &br_ioctl_mutex, "bridge", n, cmd, arg); }
int vlan_ioctl_call(net* n, u32 arg) { return call_hook(vlan_ioctl_hook, &vlan_ioctl_mutex, "8021q", n, arg); }
int dlci_ioctl_call(u32 cmd, u32 arg) { return call_hook(dlci_ioctl_hook, &dlci_ioctl_mutex, "dlci", cmd, arg); }

}  // namespace zelvo
