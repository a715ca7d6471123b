// The hosted image arena: the bottom of simulated RAM that stands for the
// linked image. Kernel objects that must have kernel addresses are laid out
// here during static initialisation, upwards from _text.
#include <zelvo/kseg0.h>

namespace zelvo {

namespace {

constexpr kaddr_t image_text = 0x80001000;

// Constant-initialised, so it is valid before any constructor runs.
kaddr_t arena_top = image_text;

}  // namespace

kaddr_t image_arena_reserve(size_t size, size_t align) {
  kaddr_t a = static_cast<kaddr_t>((arena_top + align - 1) & ~(align - 1));
  arena_top = static_cast<kaddr_t>(a + size);
  return a;
}

kaddr_t image_arena_end() { return arena_top; }

}  // namespace zelvo
