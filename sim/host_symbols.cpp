// Names of the hosted kernel's functions for its symbol lookup. The hosted
// kernel's code is native host code, outside the kernel's own symbol table,
// so the board reads the function symbols of its own program file (once)
// and answers with the function's name as the kernel writes it: without
// namespaces and parameters.
#include <zelvo/seam.h>

#include "../tools/kallsyms/kernel_style_name.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace sim {
namespace {

struct HostFunction {
  uintptr_t start;
  uintptr_t size;
  std::string name;  // as in the file (mangled)
};

// The load address of the program itself (0 for a program that is not
// position-independent).
uintptr_t program_bias() {
  uintptr_t bias = 0;
  dl_iterate_phdr([](dl_phdr_info* info, size_t, void* out) {
    *static_cast<uintptr_t*>(out) = info->dlpi_addr;
    return 1;  // the first object is the program
  }, &bias);
  return bias;
}

std::vector<HostFunction> read_functions() {
  std::vector<HostFunction> fns;
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fns;
  struct stat st;
  void* map = fstat(fd, &st) == 0 ? mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return fns;
  const auto* base = static_cast<const uint8_t*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  size_t file_size = static_cast<size_t>(st.st_size);
  auto fits = [&](uint64_t off, uint64_t len) { return off <= file_size && len <= file_size - off; };
  if (fits(0, sizeof *eh) && !memcmp(eh->e_ident, ELFMAG, SELFMAG) && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      fits(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr))) {
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    uintptr_t bias = program_bias();
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strtab = sh[sh[i].sh_link];
      if (!fits(sh[i].sh_offset, sh[i].sh_size) || !fits(strtab.sh_offset, strtab.sh_size)) continue;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const char* names = reinterpret_cast<const char*>(base + strtab.sh_offset);
      for (size_t n = 0; n < sh[i].sh_size / sizeof(Elf64_Sym); ++n) {
        const Elf64_Sym& s = syms[n];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || !s.st_value || !s.st_size || s.st_name >= strtab.sh_size)
          continue;
        const char* name = names + s.st_name;
        fns.push_back({bias + s.st_value, s.st_size, std::string(name, strnlen(name, strtab.sh_size - s.st_name))});
      }
    }
  }
  munmap(map, file_size);
  std::sort(fns.begin(), fns.end(), [](const HostFunction& a, const HostFunction& b) { return a.start < b.start; });
  return fns;
}

const std::vector<HostFunction>& functions() {
  static std::once_flag once;
  static std::vector<HostFunction> fns;
  std::call_once(once, [] { fns = read_functions(); });
  return fns;
}

}  // namespace
}  // namespace sim

extern "C" int zs_host_symbol(uint64_t address, char* name, uint32_t name_size, uint64_t* offset, uint64_t* size) {
  const auto& fns = sim::functions();
  auto after = std::upper_bound(fns.begin(), fns.end(), address,
                                [](uint64_t a, const sim::HostFunction& f) { return a < f.start; });
  if (after == fns.begin() || !name_size) return 0;
  const sim::HostFunction& f = *(after - 1);
  if (address - f.start >= f.size) return 0;
  std::string text = sim::kernel_style_name(f.name);
  size_t n = std::min<size_t>(text.size(), name_size - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  *offset = address - f.start;
  *size = f.size;
  return 1;
}
