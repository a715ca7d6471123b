// The script format: a file whose first line starts with "#!" runs the
// interpreter that line names, with the script's path as an argument.
#include <zelvo/binfmts.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The interpreter name and its optional argument, parsed in place in the
// header buffer; false when the line names no interpreter.
bool parse_first_line(char* buf, char** interp, char** arg) {
  buf[BINPRM_BUF_SIZE - 1] = '\0';
  char* end = strchr(buf, '\n');
  if (!end) end = buf + BINPRM_BUF_SIZE - 1;
  *end = '\0';
  // Blanks before the end of the line are cut off.
  while (end > buf + 2 && blank(end[-1])) *--end = '\0';
  char* cp = buf + 2;
  while (blank(*cp)) ++cp;
  if (!*cp) return false;
  *interp = cp;
  while (*cp && !blank(*cp)) ++cp;
  while (blank(*cp)) *cp++ = '\0';
  *arg = *cp ? cp : nullptr;
  return true;
}

int load_script(zelvo_binprm* bprm) {
  if (bprm->buf[0] != '#' || bprm->buf[1] != '!') return -ENOEXEC;
  // The script itself is read no further: the search continues with its
  // interpreter.
  allow_write_access(bprm->file);
  fput(bprm->file);
  bprm->file = nullptr;

  char* i_name;
  char* i_arg;
  if (!parse_first_line(bprm->buf, &i_name, &i_arg)) return -ENOEXEC;
  char interp[BINPRM_BUF_SIZE];
  strlcpy(interp, i_name, sizeof interp);

  // The new argument list: interpreter, optional argument, the script's
  // path, then the caller's arguments from the second on. The strings go
  // onto the stack from the top down, so they are pushed in reverse.
  int retval = remove_arg_zero(bprm);
  if (retval) return retval;
  retval = copy_strings_kernel(1, &bprm->interp, bprm);
  if (retval < 0) return retval;
  bprm->argc++;
  if (i_arg) {
    const char* a = i_arg;
    retval = copy_strings_kernel(1, &a, bprm);
    if (retval < 0) return retval;
    bprm->argc++;
  }
  const char* n = interp;
  retval = copy_strings_kernel(1, &n, bprm);
  if (retval) return retval;
  bprm->argc++;
  retval = bprm_change_interp(interp, bprm);
  if (retval < 0) return retval;

  file* f = open_exec(interp);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  bprm->file = f;
  retval = prepare_binprm(bprm);
  if (retval < 0) return retval;
  return search_binary_handler(bprm);
}

zelvo_binfmt script_format = {
    .lh = {&script_format.lh, &script_format.lh},
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

}  // namespace

int init_script_binfmt() {
  register_binfmt(&script_format);
  return 0;
}

void exit_script_binfmt() { unregister_binfmt(&script_format); }

}  // namespace zelvo
