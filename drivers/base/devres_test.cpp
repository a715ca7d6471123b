#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

char released[8];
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

}  // namespace
}  // namespace zelvo
