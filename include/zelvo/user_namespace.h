// User namespaces. There is exactly one, the initial namespace: every
// namespace argument is it and ids map one to one.
#pragma once

#include <zelvo/uidgid.h>

namespace zelvo {

struct user_namespace {
  user_namespace* parent;  // null for the initial namespace
  kuid_t owner;
};

extern user_namespace init_user_ns;

}  // namespace zelvo
