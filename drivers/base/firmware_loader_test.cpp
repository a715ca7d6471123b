// The firmware loader: built-in images, the search order of the firmware
// directories, and the agent's protocol on the temporary device (an image
// written in pieces, an abort, hostile offsets and writes after the end).
#include <asm/uaccess.h>
#include <zelvo/file.h>
#include <zelvo/firmware.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/read_write.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "../../fs/ktest_mount.h"
#include "../../kernel/ktest_tasks.h"
#include "firmware_loader_internal.h"
#include "ktest_base.h"

namespace zelvo {
namespace {

// Requests close files and arm time-outs: the workqueues must run.
void firmware_up() {
  ktest::ramfs_type();
  ktest::tasks_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }));
  ktest::driver_model_up();
  if (!firmware_class.p) class_register(&firmware_class);
}

KTEST(firmware, built_in_images_answer_first) {
  firmware_up();
  struct {
    const char* name;
    u32 size;
  } cases[] = {{"keyspan/usa28.fw", 7938}, {"keyspan/mpr.fw", 4658}, {"keyspan/usa49wlc.fw", 7946}};
  for (const auto& c : cases) {
    const firmware* a = nullptr;
    const firmware* b = nullptr;
    KASSERT_EQ(request_firmware(&a, c.name, nullptr), 0);
    KASSERT_EQ(request_firmware(&b, c.name, nullptr), 0);
    KEXPECT_EQ(a->size, c.size);
    KEXPECT(a->data == b->data);  // the image itself, not a copy
    KEXPECT(a->buf == nullptr);
    KEXPECT_EQ(memcmp(a->data, "Zelvo placeholder firmware: ", 28), 0);
    KEXPECT_EQ(memcmp(a->data + 28, c.name, strlen(c.name)), 0);
    release_firmware(a);
    release_firmware(b);
    KEXPECT_EQ(uncache_firmware(c.name), 0);
  }
  KEXPECT_EQ(request_firmware(nullptr, "keyspan/usa28.fw", nullptr), -EINVAL);
  KEXPECT_EQ(uncache_firmware("never/requested.bin"), -EINVAL);
}

void write_file(ktest::mount_ns& ns, const char* path, const char* text) {
  file* f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  KASSERT(!IS_ERR(f));
  s64 pos = 0;
  if (*text) vfs_write(f, ns.arg(2, text), strlen(text), &pos);
  __fput_sync(f);
}

// "firmware_class.path" comes first; empty files are passed over.
KTEST(firmware, directories_are_searched_in_order) {
  firmware_up();
  KASSERT(ktest::run_in_thread([] {
    ktest::mount_ns ns;
    const char* dirs[] = {"/lib", "/lib/firmware", "/lib/firmware/updates", "/mine"};
    KASSERT_EQ(ns.mkdirs(dirs), 0);
    write_file(ns, "/lib/firmware/a.bin", "from lib");
    write_file(ns, "/lib/firmware/updates/a.bin", "from updates");
    write_file(ns, "/mine/a.bin", "from the parameter");
    write_file(ns, "/mine/b.bin", "");
    write_file(ns, "/lib/firmware/b.bin", "not empty");
    struct {
      const char* param;
      const char* name;
      const char* text;
    } cases[] = {
        {"", "a.bin", "from updates"},
        {"/mine", "a.bin", "from the parameter"},
        {"/mine", "b.bin", "not empty"},
    };
    for (const auto& c : cases) {
      strlcpy(fw_path_para, c.param, sizeof fw_path_para);
      const firmware* fw = nullptr;
      KASSERT_EQ(request_firmware(&fw, c.name, nullptr), 0);
      KEXPECT_EQ(fw->size, strlen(c.text));
      KEXPECT_EQ(memcmp(fw->data, c.text, fw->size), 0);
      release_firmware(fw);
    }
    fw_path_para[0] = 0;
    flush_delayed_fput();  // the loader's files close before their mount goes
  }));
}

// The agent of the protocol tests: finds the temporary device, then plays
// its script against the "loading" and "data" files.
struct agent {
  const char* name;
  void (*script)(agent* a, device* dev, fw_load_request* req);
  int results[4];
  bool finished;
};

device* find_request_device(const char* name) {
  device* dev = class_find_device(&firmware_class, nullptr, name,
                                  [](device* d, const void* n) -> int { return !strcmp(dev_name(d), static_cast<const char*>(n)); });
  // The request holds the device while the agent works on it.
  if (dev) put_device(dev);
  return dev;
}

int agent_thread(void* arg) {
  auto* a = static_cast<agent*>(arg);
  device* dev = nullptr;
  for (int i = 0; i < 1000 && !dev; ++i) {
    dev = find_request_device(a->name);
    if (!dev) schedule_timeout_uninterruptible(1);
  }
  if (dev) a->script(a, dev, fw_request_of(dev));
  a->finished = true;
  return 0;
}

long loading(device* dev, const char* text) { return firmware_loading_store(dev, nullptr, text, strlen(text)); }

char pattern[100];

void load_in_pieces(agent* a, device* dev, fw_load_request* req) {
  loading(dev, "1");
  memset(pattern, 'x', sizeof pattern);
  a->results[0] = static_cast<int>(firmware_data_write(req, pattern, 0, 100));
  memset(pattern, 'y', sizeof pattern);
  a->results[1] = static_cast<int>(firmware_data_write(req, pattern, 8192, 100));
  loading(dev, "0");
  // After the end the image can no longer change.
  a->results[2] = static_cast<int>(firmware_data_write(req, pattern, 0, 1));
  a->results[3] = static_cast<int>(firmware_data_read(req, pattern, 0, 1));
}

void unexpected_value(agent*, device* dev, fw_load_request*) {
  loading(dev, "1");
  loading(dev, "2");
}

// An end past 4 GB is refused, not wrapped to a small image.
void huge_offset(agent* a, device* dev, fw_load_request* req) {
  loading(dev, "1");
  a->results[0] = static_cast<int>(firmware_data_write(req, pattern, 0xfffffff0ll, 32));
  a->results[1] = static_cast<int>(firmware_data_write(req, pattern, 1ll << 40, 1));
}

KTEST(firmware, the_agent_writes_loads_or_aborts) {
  firmware_up();
  KASSERT(ktest::run_in_thread(
      [] {
        ktest::mount_ns ns;  // no firmware directories: the agent is asked
        agent pieces = {"pieces.bin", load_in_pieces, {}, false};
        kthread_run(agent_thread, &pieces, "fw agent");
        const firmware* fw = nullptr;
        KASSERT_EQ(request_firmware(&fw, "pieces.bin", nullptr), 0);
        KEXPECT_EQ(fw->size, 8292u);
        KEXPECT_EQ(fw->data[0], 'x');
        KEXPECT_EQ(fw->data[99], 'x');
        KEXPECT_EQ(fw->data[8192], 'y');
        KEXPECT_EQ(fw->data[8291], 'y');
        KEXPECT_EQ(fw->pages != nullptr, true);
        while (!pieces.finished) schedule_timeout_uninterruptible(1);
        KEXPECT_EQ(pieces.results[0], 100);
        KEXPECT_EQ(pieces.results[1], 100);
        KEXPECT_EQ(pieces.results[2], -ENODEV);
        KEXPECT_EQ(pieces.results[3], -ENODEV);
        // A second request shares the cached image.
        const firmware* again = nullptr;
        KASSERT_EQ(request_firmware(&again, "pieces.bin", nullptr), 0);
        KEXPECT_EQ(again->data == fw->data, true);
        release_firmware(again);
        release_firmware(fw);

        agent bad = {"bad.bin", unexpected_value, {}, false};
        kthread_run(agent_thread, &bad, "fw agent");
        KEXPECT_EQ(request_firmware(&fw, "bad.bin", nullptr), -ENOENT);
        KEXPECT_EQ(fw == nullptr, true);
        while (!bad.finished) schedule_timeout_uninterruptible(1);

        agent huge = {"huge.bin", huge_offset, {}, false};
        kthread_run(agent_thread, &huge, "fw agent");
        KEXPECT_EQ(request_firmware(&fw, "huge.bin", nullptr), -ENOENT);
        while (!huge.finished) schedule_timeout_uninterruptible(1);
        KEXPECT_EQ(huge.results[0], -ENOMEM);
        KEXPECT_EQ(huge.results[1], -ENOMEM);

        // Nobody answers: the time-out aborts the load.
        loading_timeout = 1;
        KEXPECT_EQ(request_firmware(&fw, "nobody.bin", nullptr), -ENOENT);
        loading_timeout = 60;
      },
      1000000, ktest::tick_once));
}

}  // namespace
}  // namespace zelvo
