// Objects that MIPS code or 32-bit fields must reach by a kernel address.
//
// In the target image such an object is an ordinary linker-placed variable.
// In the hosted build it lives in the image arena at the bottom of simulated
// RAM (from _text at 0x80001000 up), which stands for the linked image, so its
// address is a real kernel address and start-up accounting sees it.
#pragma once

#include <zelvo/kaddr.h>
#include <zelvo/types.h>

namespace zelvo {

#ifdef ZELVO_HOSTED

// Reserves size bytes aligned to align in the image arena and returns their
// kernel address. Runs during static initialisation; the memory is zero when
// the board starts, as the image's BSS is.
kaddr_t image_arena_reserve(size_t size, size_t align);

// The arena's current end: the hosted image's _end.
kaddr_t image_arena_end();

template <typename T, size_t Align = alignof(T)> class kseg0_object {
 public:
  kseg0_object() : kaddr_(image_arena_reserve(sizeof(T), Align)) {}
  kseg0_object(const kseg0_object&) = delete;
  kseg0_object& operator=(const kseg0_object&) = delete;

  T* get() const { return from_kaddr<T>(kaddr_); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  kaddr_t kaddr() const { return kaddr_; }

 private:
  kaddr_t kaddr_;
};

#else

template <typename T, size_t Align = alignof(T)> class kseg0_object {
 public:
  T* get() { return &value_; }
  T* operator->() { return &value_; }
  T& operator*() { return value_; }
  kaddr_t kaddr() { return to_kaddr(&value_); }

 private:
  alignas(Align) T value_;
};

#endif

}  // namespace zelvo

#define KSEG0_OBJECT(type, name) ::zelvo::kseg0_object<type> name
#define KSEG0_OBJECT_ALIGNED(type, name, align) ::zelvo::kseg0_object<type, align> name
