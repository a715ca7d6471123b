// Force feedback: the table of uploaded effects with the file that owns
// each, checks of uploads against what the device supports, and the
// device's event operation that routes playback, gain and autocentre.
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/input_ff.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Whether the file may change the effect: a null file is the kernel.
int check_effect_access(ff_state* ff, int effect_id, file* file) {
  if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id]) return -EINVAL;
  if (file && ff->effect_owners[effect_id] != file) return -EACCES;
  return 0;
}

bool check_effects_compatible(const ff_effect_desc* e1, const ff_effect_desc* e2) {
  return e1->type == e2->type && (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

// A rumble effect for a driver that only knows periodic ones becomes a sine.
int compat_effect(ff_state* ff, ff_effect_desc* effect) {
  if (effect->type != FF_RUMBLE || input_test(ff->ffbit, FF_RUMBLE)) return 0;
  if (!input_test(ff->ffbit, FF_PERIODIC)) return -EINVAL;
  effect->type = FF_PERIODIC;
  effect->u.periodic = {};
  effect->u.periodic.waveform = FF_SINE;
  effect->u.periodic.period = 50;
  effect->u.periodic.magnitude = 0x7fff;
  return 0;
}

int erase_effect(input_dev* dev, int effect_id, file* file) {
  ff_state* ff = dev->ff;
  int error = check_effect_access(ff, effect_id, file);
  if (error) return error;
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  if (ff->playback) ff->playback(dev, effect_id, 0);
  ::zelvo::file* owner = ff->effect_owners[effect_id];
  ff->effect_owners[effect_id] = nullptr;
  spin_unlock_irqrestore(&dev->event_lock, flags);
  if (ff->erase) {
    error = ff->erase(dev, effect_id);
    if (error) {
      flags = spin_lock_irqsave(&dev->event_lock);
      ff->effect_owners[effect_id] = owner;
      spin_unlock_irqrestore(&dev->event_lock, flags);
      return error;
    }
  }
  return 0;
}

// The device's flush operation: a closing file loses its effects.
int flush_effects(input_dev* dev, file* file) {
  ff_state* ff = dev->ff;
  mutex_lock(&ff->mtx);
  for (int i = 0; i < ff->max_effects; i++) erase_effect(dev, i, file);
  mutex_unlock(&ff->mtx);
  return 0;
}

}  // namespace

int input_ff_upload(input_dev* dev, ff_effect_desc* effect, file* file) {
  ff_state* ff = dev->ff;
  // A device may advertise the type without the state to keep effects.
  if (!input_test(dev->evbit, EV_FF) || !ff) return -ENOSYS;
  if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !input_test(dev->ffbit, effect->type))
    return -EINVAL;
  if (effect->type == FF_PERIODIC &&
      (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
       !input_test(dev->ffbit, effect->u.periodic.waveform)))
    return -EINVAL;
  ff_effect_desc converted = *effect;
  int ret = compat_effect(ff, &converted);
  if (ret) return ret;

  mutex_lock(&ff->mtx);
  ff_effect_desc* old;
  int id;
  if (effect->id == -1) {
    for (id = 0; id < ff->max_effects; id++)
      if (!ff->effect_owners[id]) break;
    if (id >= ff->max_effects) {
      ret = -ENOSPC;
      goto out;
    }
    effect->id = static_cast<s16>(id);
    converted.id = static_cast<s16>(id);
    old = nullptr;
  } else {
    id = effect->id;
    ret = check_effect_access(ff, id, file);
    if (ret) goto out;
    old = &ff->effects[id];
    if (!check_effects_compatible(&converted, old)) {
      ret = -EINVAL;
      goto out;
    }
  }
  ret = ff->upload ? ff->upload(dev, &converted, old) : 0;
  if (ret) goto out;
  {
    u32 flags = spin_lock_irqsave(&dev->event_lock);
    ff->effects[id] = converted;
    ff->effect_owners[id] = file;
    spin_unlock_irqrestore(&dev->event_lock, flags);
  }
out:
  mutex_unlock(&ff->mtx);
  return ret;
}

int input_ff_erase(input_dev* dev, int effect_id, file* file) {
  ff_state* ff = dev->ff;
  if (!input_test(dev->evbit, EV_FF) || !ff) return -ENOSYS;
  mutex_lock(&ff->mtx);
  int ret = erase_effect(dev, effect_id, file);
  mutex_unlock(&ff->mtx);
  return ret;
}

int input_ff_event(input_dev* dev, u32 type, u32 code, int value) {
  ff_state* ff = dev->ff;
  if (type != EV_FF || !ff) return 0;
  switch (code) {
    case FF_GAIN:
      if (!input_test(dev->ffbit, FF_GAIN) || value > 0xffff) break;
      if (ff->set_gain) ff->set_gain(dev, static_cast<u16>(value));
      break;
    case FF_AUTOCENTER:
      if (!input_test(dev->ffbit, FF_AUTOCENTER) || value > 0xffff) break;
      if (ff->set_autocenter) ff->set_autocenter(dev, static_cast<u16>(value));
      break;
    default:
      if (check_effect_access(ff, static_cast<int>(code), nullptr) == 0 && ff->playback)
        ff->playback(dev, static_cast<int>(code), value);
      break;
  }
  return 0;
}

int input_ff_create(input_dev* dev, u32 max_effects) {
  if (!max_effects) {
    printk(KERN_ERR "ff_core: cannot allocate device without any effects\n");
    return -EINVAL;
  }
  // The tables' sizes must not wrap in the board's 32-bit arithmetic.
  if (max_effects > (0xffffffffu - sizeof(ff_state)) / sizeof(ff_effect_desc)) return -EINVAL;
  ff_state* ff = static_cast<ff_state*>(kzalloc(sizeof(ff_state) + max_effects * sizeof(file*), GFP_KERNEL));
  if (!ff) return -ENOMEM;
  ff->effects = static_cast<ff_effect_desc*>(kcalloc(max_effects, sizeof(ff_effect_desc), GFP_KERNEL));
  if (!ff->effects) {
    kfree(ff);
    return -ENOMEM;
  }
  ff->max_effects = static_cast<int>(max_effects);
  mutex_init(&ff->mtx);
  dev->ff = ff;
  dev->flush = flush_effects;
  dev->event = input_ff_event;
  input_set(dev->evbit, EV_FF);
  memcpy(ff->ffbit, dev->ffbit, sizeof(ff->ffbit));
  if (input_test(ff->ffbit, FF_PERIODIC)) input_set(dev->ffbit, FF_RUMBLE);
  return 0;
}

void input_ff_destroy(input_dev* dev) {
  ff_state* ff = dev->ff;
  input_clear(dev->evbit, EV_FF);
  if (!ff) return;
  if (ff->destroy) ff->destroy(ff);
  kfree(ff->priv);
  kfree(ff->effects);
  kfree(ff);
  dev->ff = nullptr;
}

EXPORT_SYMBOL(input_ff_create);
EXPORT_SYMBOL(input_ff_destroy);
EXPORT_SYMBOL(input_ff_upload);
EXPORT_SYMBOL(input_ff_erase);
EXPORT_SYMBOL(input_ff_event);

}  // namespace zelvo
