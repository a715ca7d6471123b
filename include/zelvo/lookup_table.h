// A constant lookup table computed at compile time.
//
// The kernel's CRC and bit-reversal tables are constant data. Generating
// them with constexpr code keeps the construction rule in the source instead
// of several kilobytes of literal numbers, and costs nothing at run time.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

template <typename T, size_t N> struct lookup_table {
  T v[N];
  constexpr const T& operator[](size_t i) const { return v[i]; }
  constexpr T& operator[](size_t i) { return v[i]; }
};

// Several tables of N entries stored one after another: t[k][i].
template <typename T, size_t K, size_t N> struct lookup_tables {
  lookup_table<T, N> t[K];
  constexpr const lookup_table<T, N>& operator[](size_t k) const { return t[k]; }
  constexpr lookup_table<T, N>& operator[](size_t k) { return t[k]; }
};

}  // namespace zelvo
