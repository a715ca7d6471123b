// How input devices show themselves: the class "input" with the device
// type's attributes and uevent variables, the text forms of capability
// bitmaps and of the modalias, and start-up of the core.
#include <zelvo/cdev.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/input.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "input_internal.h"

namespace zelvo {

namespace {

constexpr int SHOW_SIZE = 4096;

char* input_devnode(device* dev, u16*) { return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev)); }

// Appends to buf like snprintf: the length counts what did not fit too,
// so that callers can tell a cut text.
__attribute__((format(printf, 4, 5))) void emit(char* buf, int size, int* len, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool room = *len < size;
  int n = vsnprintf(room ? buf + *len : nullptr, room ? static_cast<size_t>(size - *len) : 0, fmt, args);
  va_end(args);
  *len += n;
}

// The modalias: ids, then each capability's set codes below its highest.
void input_print_modalias_bits(char* buf, int size, int* len, char name, const u32* bm, u32 min_bit, u32 max_bit) {
  emit(buf, size, len, "%c", name);
  for (u32 i = min_bit; i < max_bit; ++i)
    if (input_test(bm, i)) emit(buf, size, len, "%X,", i);
}

int input_print_modalias(char* buf, int size, const input_dev* id, bool add_cr) {
  int len = 0;
  emit(buf, size, &len, "input:b%04Xv%04Xp%04Xe%04X-", id->id.bustype, id->id.vendor, id->id.product,
       id->id.version);
  input_print_modalias_bits(buf, size, &len, 'e', id->evbit, 0, EV_MAX);
  input_print_modalias_bits(buf, size, &len, 'k', id->keybit, 0x71, KEY_MAX);
  input_print_modalias_bits(buf, size, &len, 'r', id->relbit, 0, REL_MAX);
  input_print_modalias_bits(buf, size, &len, 'a', id->absbit, 0, ABS_MAX);
  input_print_modalias_bits(buf, size, &len, 'm', id->mscbit, 0, MSC_MAX);
  input_print_modalias_bits(buf, size, &len, 'l', id->ledbit, 0, LED_MAX);
  input_print_modalias_bits(buf, size, &len, 's', id->sndbit, 0, SND_MAX);
  input_print_modalias_bits(buf, size, &len, 'f', id->ffbit, 0, FF_MAX);
  input_print_modalias_bits(buf, size, &len, 'w', id->swbit, 0, SW_MAX);
  if (add_cr) emit(buf, size, &len, "\n");
  return len;
}

// What a show operation returns for a text of that length: cut at a page.
long shown(int len) { return len < SHOW_SIZE ? len : SHOW_SIZE - 1; }

long show_string(const char* s, char* buf) { return scnprintf(buf, SHOW_SIZE, "%s\n", s ? s : ""); }

long input_dev_show_name(device* dev, device_attribute*, char* buf) { return show_string(to_input_dev(dev)->name, buf); }
long input_dev_show_phys(device* dev, device_attribute*, char* buf) { return show_string(to_input_dev(dev)->phys, buf); }
long input_dev_show_uniq(device* dev, device_attribute*, char* buf) { return show_string(to_input_dev(dev)->uniq, buf); }
long input_dev_show_modalias(device* dev, device_attribute*, char* buf) {
  return shown(input_print_modalias(buf, SHOW_SIZE, to_input_dev(dev), true));
}
long input_dev_show_properties(device* dev, device_attribute*, char* buf) {
  int len = input_print_bitmap(buf, SHOW_SIZE, to_input_dev(dev)->propbit, INPUT_PROP_MAX);
  emit(buf, SHOW_SIZE, &len, "\n");
  return shown(len);
}

device_attribute dev_attr_name = {{"name", 0444}, input_dev_show_name, nullptr};
device_attribute dev_attr_phys = {{"phys", 0444}, input_dev_show_phys, nullptr};
device_attribute dev_attr_uniq = {{"uniq", 0444}, input_dev_show_uniq, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, input_dev_show_modalias, nullptr};
device_attribute dev_attr_properties = {{"properties", 0444}, input_dev_show_properties, nullptr};
attribute* input_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
                                &dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr};
attribute_group input_dev_attr_group = {nullptr, nullptr, input_dev_attrs};

#define INPUT_ID_ATTR(field)                                                               \
  long input_dev_show_id_##field(device* dev, device_attribute*, char* buf) {             \
    return scnprintf(buf, SHOW_SIZE, "%04x\n", to_input_dev(dev)->id.field);               \
  }                                                                                        \
  device_attribute dev_attr_id_##field = {{#field, 0444}, input_dev_show_id_##field, nullptr};
INPUT_ID_ATTR(bustype)
INPUT_ID_ATTR(vendor)
INPUT_ID_ATTR(product)
INPUT_ID_ATTR(version)
#undef INPUT_ID_ATTR
attribute* input_dev_id_attrs[] = {&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr, &dev_attr_id_product.attr,
                                   &dev_attr_id_version.attr, nullptr};
attribute_group input_dev_id_attr_group = {"id", nullptr, input_dev_id_attrs};

#define INPUT_CAP_ATTR(ev, bm, max)                                                        \
  long input_dev_show_cap_##ev(device* dev, device_attribute*, char* buf) {               \
    int len = input_print_bitmap(buf, SHOW_SIZE, to_input_dev(dev)->bm##bit, max);        \
    emit(buf, SHOW_SIZE, &len, "\n");                                                      \
    return shown(len);                                                                     \
  }                                                                                        \
  device_attribute dev_attr_cap_##ev = {{#ev, 0444}, input_dev_show_cap_##ev, nullptr};
INPUT_CAP_ATTR(ev, ev, EV_MAX)
INPUT_CAP_ATTR(key, key, KEY_MAX)
INPUT_CAP_ATTR(rel, rel, REL_MAX)
INPUT_CAP_ATTR(abs, abs, ABS_MAX)
INPUT_CAP_ATTR(msc, msc, MSC_MAX)
INPUT_CAP_ATTR(led, led, LED_MAX)
INPUT_CAP_ATTR(snd, snd, SND_MAX)
INPUT_CAP_ATTR(ff, ff, FF_MAX)
INPUT_CAP_ATTR(sw, sw, SW_MAX)
#undef INPUT_CAP_ATTR
attribute* input_dev_caps_attrs[] = {&dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
                                     &dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
                                     &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,  &dev_attr_cap_sw.attr,
                                     nullptr};
attribute_group input_dev_caps_attr_group = {"capabilities", nullptr, input_dev_caps_attrs};

const attribute_group* input_dev_attr_groups[] = {&input_dev_attr_group, &input_dev_id_attr_group,
                                                  &input_dev_caps_attr_group, nullptr};

// One bitmap variable; the whole event fails when it does not fit.
int input_add_uevent_bm_var(uevent_env* env, const char* name, const u32* bitmap, u32 max) {
  if (add_uevent_var(env, "%s=", name)) return -ENOMEM;
  // Overwrite the terminator of the name just added.
  int size = static_cast<int>(sizeof(env->buf)) - env->buflen + 1;
  int len = input_print_bitmap(&env->buf[env->buflen - 1], size, bitmap, max);
  if (len >= size) return -ENOMEM;
  env->buflen += len;
  return 0;
}

int input_add_uevent_modalias_var(uevent_env* env, const input_dev* dev) {
  if (add_uevent_var(env, "MODALIAS=")) return -ENOMEM;
  int size = static_cast<int>(sizeof(env->buf)) - env->buflen + 1;
  int len = input_print_modalias(&env->buf[env->buflen - 1], size, dev, false);
  if (len >= size) return -ENOMEM;
  env->buflen += len;
  return 0;
}

int input_dev_uevent(device* device, uevent_env* env) {
  input_dev* dev = to_input_dev(device);
  if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
                     dev->id.version))
    return -ENOMEM;
  if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name)) return -ENOMEM;
  if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys)) return -ENOMEM;
  if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq)) return -ENOMEM;
  if (input_add_uevent_bm_var(env, "PROP", dev->propbit, INPUT_PROP_MAX)) return -ENOMEM;
  if (input_add_uevent_bm_var(env, "EV", dev->evbit, EV_MAX)) return -ENOMEM;
  input_cap_bitmap caps[INPUT_CAP_BITMAPS];
  input_cap_bitmaps(dev, caps);
  for (auto& c : caps)
    if (input_test(dev->evbit, c.type) && input_add_uevent_bm_var(env, c.name, c.bits, c.max)) return -ENOMEM;
  return input_add_uevent_modalias_var(env, dev);
}

bool input_ready;

}  // namespace

const device_type input_dev_type = {
    .name = nullptr,
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .devnode = nullptr,
    .release = input_dev_release,
    .pm = nullptr,
};

device_class input_class = {.name = "input", .devnode = input_devnode};

int input_print_bitmap(char* buf, int buf_size, const u32* bitmap, u32 max) {
  int len = 0;
  bool skip_empty = true;
  for (int i = static_cast<int>(bits_to_words(max)) - 1; i >= 0; i--) {
    if (bitmap[i] == 0 && skip_empty) continue;
    skip_empty = false;
    emit(buf, buf_size, &len, "%x%s", bitmap[i], i > 0 ? " " : "");
  }
  // An empty bitmap prints as "0".
  if (len == 0) emit(buf, buf_size, &len, "0");
  return len;
}

int input_proc_init();
void input_proc_exit();

int input_init() {
  if (input_ready) return 0;
  ida_init(&input_ida);
  int err = class_register(&input_class);
  if (err) {
    printk(KERN_ERR "input: unable to register input_dev class\n");
    return err;
  }
  err = input_proc_init();
  if (err) goto fail1;
  err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MINORS, "input");
  if (err) {
    printk(KERN_ERR "input: unable to register char major %d", INPUT_MAJOR);
    goto fail2;
  }
  input_ready = true;
  return 0;
fail2:
  input_proc_exit();
fail1:
  class_unregister(&input_class);
  return err;
}
subsys_initcall(input_init);

EXPORT_SYMBOL(input_class);

}  // namespace zelvo
