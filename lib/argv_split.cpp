// Splitting a command string into an argument vector at white space.
#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

const char* skip_arg(const char* s) {
  while (*s && !isspace(*s)) ++s;
  return s;
}

int count_argc(const char* s) {
  int count = 0;
  while (*s) {
    s = skip_spaces(s);
    if (*s) {
      ++count;
      s = skip_arg(s);
    }
  }
  return count;
}

}  // namespace

void argv_free(char** argv) {
  if (!argv) return;
  for (char** p = argv; *p; ++p) kfree(*p);
  kfree(argv);
}

char** argv_split(gfp_t gfp, const char* str, int* argcp) {
  int argc = count_argc(str);
  auto** argv = static_cast<char**>(kmalloc((static_cast<size_t>(argc) + 1) * sizeof(char*), gfp | __GFP_ZERO));
  if (!argv) return nullptr;
  for (char** p = argv; *str;) {
    str = skip_spaces(str);
    if (!*str) break;
    const char* word = str;
    str = skip_arg(str);
    *p = kstrndup(word, static_cast<size_t>(str - word), gfp);
    if (!*p++) {
      argv_free(argv);
      return nullptr;
    }
  }
  if (argcp) *argcp = argc;
  return argv;
}

}  // namespace zelvo
