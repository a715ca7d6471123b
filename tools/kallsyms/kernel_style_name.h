// A C++ symbol's name as the kernel prints it: demangled, without the
// kernel's namespaces and without parameter lists, so that
// "zelvo::(anonymous namespace)::do_tty_write(zelvo::tty_struct*, ...)"
// reads "do_tty_write". The board uses it for the hosted kernel's native
// functions and the symbol-table tool for the target image's symbols, so
// both builds print the same names.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace sim {

// Drops each top-level "(...)" with a " const" right after it: a function's
// parameters go, while a local static keeps its place ("f()::counter" reads
// "f::counter").
inline std::string without_parameter_lists(const std::string& name) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '(' && i > 0) {
      ++depth;
    } else if (c == ')' && depth > 0) {
      if (--depth == 0 && name.compare(i + 1, 6, " const") == 0) i += 6;
    } else if (!depth) {
      out += c;
    }
  }
  return out;
}

inline std::string kernel_style_name(const std::string& mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  for (const char* scope : {"(anonymous namespace)::", "zelvo::"}) {
    for (size_t at; (at = name.find(scope)) != std::string::npos;) name.erase(at, std::strlen(scope));
  }
  return without_parameter_lists(name);
}

}  // namespace sim
