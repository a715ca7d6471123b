// The firmware loader's records, shared by its request path, its
// user-space protocol and its built-in images (and their tests).
#pragma once

#include <zelvo/completion.h>
#include <zelvo/device.h>
#include <zelvo/firmware.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysfs.h>
#include <zelvo/workqueue.h>

namespace zelvo {

enum fw_status_bit : u32 { FW_STATUS_LOADING = 0, FW_STATUS_DONE = 1, FW_STATUS_ABORT = 2 };

struct fw_cache;
struct uevent_env;

struct fw_buf {
  atomic_t ref;
  list_head list;
  completion done;
  fw_cache* cache;
  u32 status;
  u8* data;
  u32 size;
  bool paged;
  page** pages;
  u32 nr_pages;
  u32 page_array_size;
  char name[];
};

struct fw_cache {
  spinlock lock;
  list_head head;
  int state;
};

// One load through user space, with its temporary device.
struct fw_load_request {
  delayed_work timeout_work;
  bool nowait;
  device dev;
  fw_buf* buf;
  firmware* fw;
  bin_attribute data_attr;  // "data", its private data the request
};

struct builtin_fw {
  const char* name;
  const u8* data;
  u32 size;
};
extern const builtin_fw __start_builtin_fw[];
extern const builtin_fw* const builtin_fw_end;

// "firmware_class.path": a directory searched before the standard ones.
extern char fw_path_para[256];
extern mutex fw_lock;
extern int loading_timeout;
extern device_class firmware_class;

// Loads the buffer through user space: 0 once the agent is done or gave
// up (the buffer then says which), or the error of setting the device up.
int fw_load_from_user_helper(firmware* fw, fw_buf* buf, device* parent, bool uevent, bool nowait, long timeout);

// The attribute files of the temporary device, for the agent.
long firmware_loading_show(device* dev, device_attribute* attr, char* buf);
long firmware_loading_store(device* dev, device_attribute* attr, const char* buf, size_t count);
ssize_t firmware_data_read(fw_load_request* req, char* buffer, s64 offset, size_t count);
ssize_t firmware_data_write(fw_load_request* req, const char* buffer, s64 offset, size_t count);
// The request of a device that a load is waiting on, or null.
fw_load_request* fw_request_of(device* dev);

// The firmware class's uevent variables of a temporary device.
int firmware_uevent(device* dev, uevent_env* env);

// Sets the done or aborted state and wakes every waiter; under fw_lock.
void fw_load_abort(fw_buf* buf);

}  // namespace zelvo
