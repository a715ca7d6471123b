// The few C++ library utilities the kernel needs, written here because the
// kernel world has no standard library.
#pragma once

#include <zelvo/types.h>

// Placement new, so that objects can be built in memory the kernel manages.
inline void* operator new(zelvo::size_t, void* where) noexcept { return where; }
inline void* operator new[](zelvo::size_t, void* where) noexcept { return where; }

namespace zelvo {

template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T&> { using type = T; };
template <typename T> struct remove_reference<T&&> { using type = T; };
template <typename T> using remove_reference_t = typename remove_reference<T>::type;

template <typename T> struct is_lvalue_reference { static constexpr bool value = false; };
template <typename T> struct is_lvalue_reference<T&> { static constexpr bool value = true; };

template <typename A, typename B> struct is_same { static constexpr bool value = false; };
template <typename A> struct is_same<A, A> { static constexpr bool value = true; };
template <typename A, typename B> inline constexpr bool is_same_v = is_same<A, B>::value;

template <typename T> constexpr remove_reference_t<T>&& move(T&& value) noexcept {
  return static_cast<remove_reference_t<T>&&>(value);
}

template <typename T> constexpr T&& forward(remove_reference_t<T>& value) noexcept {
  return static_cast<T&&>(value);
}

template <typename T> constexpr T&& forward(remove_reference_t<T>&& value) noexcept {
  static_assert(!is_lvalue_reference<T>::value, "forwarding an rvalue as an lvalue");
  return static_cast<T&&>(value);
}

template <typename T> constexpr void swap(T& a, T& b) noexcept {
  T tmp = move(a);
  a = move(b);
  b = move(tmp);
}

template <typename T> constexpr const T& min(const T& a, const T& b) { return b < a ? b : a; }
template <typename T> constexpr const T& max(const T& a, const T& b) { return a < b ? b : a; }

template <typename T, size_t N> constexpr size_t array_size(const T (&)[N]) { return N; }

}  // namespace zelvo
