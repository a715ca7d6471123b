// Flexible arrays.
#include <zelvo/errno.h>
#include <zelvo/flex_array.h>
#include <zelvo/kaddr.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// ceil(2^32 / k): a / k is then (a * R) >> 32, exact for every index the
// capacity limit allows. For k = 1 the value does not fit 32 bits and is 0;
// part_nr_of divides by 1 itself.
u32 reciprocal_value(u32 k) { return static_cast<u32>(((u64{1} << 32) + k - 1) / k); }

bool elements_fit_in_base(const flex_array* fa) {
  return static_cast<s64>(fa->element_size) * fa->total_nr_elements <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

u32 part_nr_of(const flex_array* fa, unsigned int element_nr) {
  if (fa->elems_per_part == 1) return element_nr;
  return static_cast<u32>((static_cast<u64>(element_nr) * fa->reciprocal_elems) >> 32);
}

u32 byte_in_part(const flex_array* fa, unsigned int element_nr, u32 part_nr) {
  return (element_nr - part_nr * static_cast<u32>(fa->elems_per_part)) * static_cast<u32>(fa->element_size);
}

u8* part_at(const flex_array* fa, u32 part_nr) { return fa->parts[part_nr] ? from_kaddr<u8>(fa->parts[part_nr]) : nullptr; }

// The part, allocated (and marked free unless zero-filled) when missing.
u8* get_part(flex_array* fa, u32 part_nr, gfp_t flags) {
  u8* part = part_at(fa, part_nr);
  if (part) return part;
  part = static_cast<u8*>(kmalloc(PAGE_SIZE, flags));
  if (!part) return nullptr;
  if (!(flags & __GFP_ZERO)) memset(part, FLEX_ARRAY_FREE, PAGE_SIZE);
  fa->parts[part_nr] = to_kaddr(part);
  return part;
}

// The element's address when its storage is present, else null.
u8* locate(flex_array* fa, unsigned int element_nr) {
  if (elements_fit_in_base(fa)) return fa->elements + byte_in_part(fa, element_nr, 0);
  u32 part_nr = part_nr_of(fa, element_nr);
  u8* part = part_at(fa, part_nr);
  return part ? part + byte_in_part(fa, element_nr, part_nr) : nullptr;
}

bool all_free(const u8* part) {
  for (u32 i = 0; i < PAGE_SIZE; ++i)
    if (part[i] != FLEX_ARRAY_FREE) return false;
  return true;
}

bool out_of_range(const flex_array* fa, unsigned int element_nr) {
  return element_nr >= static_cast<unsigned int>(fa->total_nr_elements);
}

}  // namespace

flex_array* flex_array_alloc(int element_size, unsigned int total, gfp_t flags) {
  int elems_per_part = element_size > 0 && element_size <= static_cast<int>(PAGE_SIZE)
                           ? static_cast<int>(PAGE_SIZE) / element_size
                           : 0;
  u64 max_size = static_cast<u64>(FLEX_ARRAY_NR_BASE_PTRS) * static_cast<u64>(elems_per_part);
  if (total > max_size) return nullptr;
  flex_array* fa = static_cast<flex_array*>(kzalloc(PAGE_SIZE, flags));
  if (!fa) return nullptr;
  fa->element_size = element_size;
  fa->total_nr_elements = static_cast<s32>(total);
  fa->elems_per_part = elems_per_part;
  fa->reciprocal_elems = elems_per_part ? reciprocal_value(static_cast<u32>(elems_per_part)) : 0;
  if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO)) memset(fa->elements, FLEX_ARRAY_FREE, sizeof(fa->elements));
  return fa;
}

void flex_array_free_parts(flex_array* fa) {
  if (elements_fit_in_base(fa)) return;
  for (u32& part : fa->parts) {
    kfree(part ? from_kaddr<void>(part) : nullptr);
    part = 0;  // no get may reach a released part
  }
}

void flex_array_free(flex_array* fa) {
  flex_array_free_parts(fa);
  kfree(fa);
}

int flex_array_put(flex_array* fa, unsigned int element_nr, const void* src, gfp_t flags) {
  if (out_of_range(fa, element_nr)) return -ENOSPC;
  if (!fa->element_size) return 0;
  u8* dst;
  if (elements_fit_in_base(fa)) {
    dst = fa->elements + byte_in_part(fa, element_nr, 0);
  } else {
    u32 part_nr = part_nr_of(fa, element_nr);
    u8* part = get_part(fa, part_nr, flags);
    if (!part) return -ENOMEM;
    dst = part + byte_in_part(fa, element_nr, part_nr);
  }
  memcpy(dst, src, static_cast<size_t>(fa->element_size));
  return 0;
}

int flex_array_clear(flex_array* fa, unsigned int element_nr) {
  if (out_of_range(fa, element_nr)) return -ENOSPC;
  if (!fa->element_size) return 0;
  u8* dst = locate(fa, element_nr);
  if (!dst) return -EINVAL;
  memset(dst, FLEX_ARRAY_FREE, static_cast<size_t>(fa->element_size));
  return 0;
}

int flex_array_prealloc(flex_array* fa, unsigned int start, unsigned int nr_elements, gfp_t flags) {
  if (!start && !nr_elements) return 0;
  if (out_of_range(fa, start)) return -ENOSPC;
  if (!nr_elements) return 0;
  if (nr_elements - 1 >= static_cast<unsigned int>(fa->total_nr_elements) - start) return -ENOSPC;
  if (!fa->element_size || elements_fit_in_base(fa)) return 0;
  u32 last = part_nr_of(fa, start + nr_elements - 1);
  for (u32 part_nr = part_nr_of(fa, start); part_nr <= last; ++part_nr)
    if (!get_part(fa, part_nr, flags)) return -ENOMEM;
  return 0;
}

void* flex_array_get(flex_array* fa, unsigned int element_nr) {
  if (out_of_range(fa, element_nr) || !fa->element_size) return nullptr;
  return locate(fa, element_nr);
}

void* flex_array_get_ptr(flex_array* fa, unsigned int element_nr) {
  void* slot = flex_array_get(fa, element_nr);
  if (!slot) return nullptr;
  void* p;
  memcpy(&p, slot, sizeof(p));
  return p;
}

int flex_array_shrink(flex_array* fa) {
  if (!fa->total_nr_elements || !fa->element_size || elements_fit_in_base(fa)) return 0;
  int released = 0;
  for (u32& kaddr : fa->parts) {
    u8* part = kaddr ? from_kaddr<u8>(kaddr) : nullptr;
    if (!part || !all_free(part)) continue;
    kaddr = 0;
    kfree(part);
    ++released;
  }
  return released;
}

}  // namespace zelvo
