#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

char released[16];
int nreleased;

void note_release(device*, void* res) { released[nreleased++] = *static_cast<char*>(res); }
void other_release(device*, void*) {}
int same_char(device*, void* res, void* data) { return *static_cast<char*>(res) == *static_cast<char*>(data); }

char* add(device* dev, char tag, dr_release_t release = note_release) {
  auto* p = static_cast<char*>(devres_alloc(release, 1, GFP_KERNEL));
  *p = tag;
  devres_add(dev, p);
  return p;
}

KTEST(devres, find_get_release_and_detach) {
  device dev{};
  device_initialize(&dev);
  nreleased = 0;
  char* a = add(&dev, 'a');
  add(&dev, 'b');
  char* c = add(&dev, 'c');
  add(&dev, 'x', other_release);

  char key = 'a';
  KEXPECT(devres_find(&dev, note_release, nullptr, nullptr) == c);  // the newest
  KEXPECT(devres_find(&dev, note_release, same_char, &key) == a);
  KEXPECT(devres_find(&dev, note_release, same_char, &(key = 'x')) == nullptr);

  // devres_get keeps the record already there.
  auto* fresh = static_cast<char*>(devres_alloc(note_release, 1, GFP_KERNEL));
  *fresh = 'n';
  KEXPECT(devres_get(&dev, fresh, nullptr, nullptr) == c);

  key = 'b';
  KEXPECT_EQ(devres_release(&dev, note_release, same_char, &key), 0);
  KEXPECT_EQ(devres_release(&dev, note_release, same_char, &key), -ENOENT);
  key = 'c';
  KEXPECT_EQ(devres_destroy(&dev, note_release, same_char, &key), 0);  // no release run
  KEXPECT_EQ(nreleased, 1);

  add(&dev, 'd');
  KEXPECT_EQ(devres_release_all(&dev), 3);  // newest first
  released[nreleased] = 0;
  KEXPECT_STREQ(released, "bda");
  KEXPECT(list_empty(&dev.devres_head));
}

// Group scenarios: a script of steps, then the release order and what is
// left on the list. Upper-case letters open and close groups: 'A' opens A,
// 'a' is a record, ')' closes the innermost open group; the last step names
// the call.
KTEST(devres, groups_release_their_stretch_newest_first) {
  static int id_a, id_b;
  const struct {
    const char* what;
    void* release_id;   // devres_release_group's id (null: innermost open)
    int count;          // its result
    const char* order;  // the releases it ran
    int left;           // records left for devres_release_all
  } cases[] = {
      {"A r1 B r2 ) release A", &id_a, 2, "21", 0},
      {"A r1 B r2 ) release B", &id_b, 1, "2", 1},
      {"A r1 B r2 release innermost", nullptr, 1, "2", 1},
  };
  for (auto& c : cases) {
    device dev{};
    device_initialize(&dev);
    nreleased = 0;
    KEXPECT(devres_open_group(&dev, &id_a, GFP_KERNEL) == &id_a);
    add(&dev, '1');
    KEXPECT(devres_open_group(&dev, &id_b, GFP_KERNEL) == &id_b);
    add(&dev, '2');
    if (strchr(c.what, ')')) devres_close_group(&dev, &id_b);
    KEXPECT_EQ(devres_release_group(&dev, c.release_id), c.count);
    released[nreleased] = 0;
    KEXPECT_STREQ(released, c.order);
    KEXPECT_EQ(devres_release_all(&dev), c.left);
    KEXPECT(list_empty(&dev.devres_head));
  }
}

KTEST(devres, removed_groups_keep_resources_and_unknown_groups_warn) {
  device dev{};
  device_initialize(&dev);
  nreleased = 0;
  void* g = devres_open_group(&dev, nullptr, GFP_KERNEL);
  KEXPECT(g != nullptr);  // the group's own address serves as its id
  add(&dev, 'k');
  devres_close_group(&dev, g);
  devres_remove_group(&dev, g);
  static int nothing;
  KEXPECT_EQ(devres_release_group(&dev, &nothing), 0);
  KEXPECT_EQ(nreleased, 0);
  KEXPECT_EQ(devres_release_all(&dev), 1);  // the resource outlived its group
  released[nreleased] = 0;
  KEXPECT_STREQ(released, "k");
}

KTEST(devres, managed_memory_and_gpio_requests) {
  device dev{};
  device_initialize(&dev);
  void* blocks[3];
  for (auto& b : blocks) {
    b = devm_kzalloc(&dev, 24, GFP_KERNEL);
    KEXPECT(b != nullptr);
    KEXPECT_EQ(*static_cast<u8*>(b), 0u);
  }
  devm_kfree(&dev, blocks[1]);
  KEXPECT_EQ(devm_gpio_request(&dev, 3, "zt"), -ENOSYS);
  KEXPECT_EQ(devm_gpio_request_one(&dev, 4, 0, "zt"), -ENOSYS);
  KEXPECT_EQ(devres_release_all(&dev), 2);  // the two blocks left; nothing of the GPIOs
  device never{};
  KEXPECT_EQ(devres_release_all(&never), -ENODEV);
}

}  // namespace
}  // namespace zelvo
