// Copies of the user records of the input interfaces: the 16-byte event
// and the 44-byte force-feedback effect.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/input.h>
#include <zelvo/input_ff.h>
#include <zelvo/module.h>

namespace zelvo {

int input_event_from_user(u32 buffer, event_record* event) {
  return copy_from_user(event, buffer, sizeof(event_record)) ? -EFAULT : 0;
}

int input_event_to_user(u32 buffer, const event_record* event) {
  return copy_to_user(buffer, event, sizeof(event_record)) ? -EFAULT : 0;
}

int input_ff_effect_from_user(u32 buffer, u32 size, ff_effect_desc* effect) {
  if (size != sizeof(ff_effect_desc)) return -EINVAL;
  return copy_from_user(effect, buffer, size) ? -EFAULT : 0;
}

EXPORT_SYMBOL(input_event_from_user);
EXPORT_SYMBOL(input_event_to_user);
EXPORT_SYMBOL(input_ff_effect_from_user);

}  // namespace zelvo
