// FAT mount options: the token tables, the parser that runs at the start
// of every mount, and the option text of the mount listings.
#include "fat.h"

#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/parser.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

const char fat_default_iocharset[] = "iso8859-1";

namespace {

enum {
  Opt_check_n, Opt_check_r, Opt_check_s, Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask, Opt_allow_utime,
  Opt_codepage, Opt_usefree, Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug, Opt_immutable, Opt_dots,
  Opt_nodots, Opt_charset, Opt_shortname_lower, Opt_shortname_win95, Opt_shortname_winnt,
  Opt_shortname_mixed, Opt_utf8_no, Opt_utf8_yes, Opt_uni_xl_no, Opt_uni_xl_yes, Opt_nonumtail_no,
  Opt_nonumtail_yes, Opt_obsolete, Opt_flush, Opt_tz_utc, Opt_rodir, Opt_err_cont, Opt_err_panic,
  Opt_err_ro, Opt_discard, Opt_nfs, Opt_time_offset, Opt_err,
};

const struct match_token fat_tokens[] = {
    {Opt_check_r, "check=relaxed"},
    {Opt_check_s, "check=strict"},
    {Opt_check_n, "check=normal"},
    {Opt_check_r, "check=r"},
    {Opt_check_s, "check=s"},
    {Opt_check_n, "check=n"},
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_umask, "umask=%o"},
    {Opt_dmask, "dmask=%o"},
    {Opt_fmask, "fmask=%o"},
    {Opt_allow_utime, "allow_utime=%o"},
    {Opt_codepage, "codepage=%u"},
    {Opt_usefree, "usefree"},
    {Opt_nocase, "nocase"},
    {Opt_quiet, "quiet"},
    {Opt_showexec, "showexec"},
    {Opt_debug, "debug"},
    {Opt_immutable, "sys_immutable"},
    {Opt_flush, "flush"},
    {Opt_tz_utc, "tz=UTC"},
    {Opt_time_offset, "time_offset=%d"},
    {Opt_err_cont, "errors=continue"},
    {Opt_err_panic, "errors=panic"},
    {Opt_err_ro, "errors=remount-ro"},
    {Opt_discard, "discard"},
    {Opt_nfs, "nfs"},
    {Opt_obsolete, "conv=binary"},
    {Opt_obsolete, "conv=text"},
    {Opt_obsolete, "conv=auto"},
    {Opt_obsolete, "conv=b"},
    {Opt_obsolete, "conv=t"},
    {Opt_obsolete, "conv=a"},
    {Opt_obsolete, "fat=%u"},
    {Opt_obsolete, "blocksize=%u"},
    {Opt_obsolete, "cvf_format=%20s"},
    {Opt_obsolete, "cvf_options=%100s"},
    {Opt_obsolete, "posix"},
    {Opt_err, nullptr},
};

const struct match_token msdos_tokens[] = {
    {Opt_nodots, "nodots"},
    {Opt_nodots, "dotsOK=no"},
    {Opt_dots, "dots"},
    {Opt_dots, "dotsOK=yes"},
    {Opt_err, nullptr},
};

const struct match_token vfat_tokens[] = {
    {Opt_charset, "iocharset=%s"},
    {Opt_shortname_lower, "shortname=lower"},
    {Opt_shortname_win95, "shortname=win95"},
    {Opt_shortname_winnt, "shortname=winnt"},
    {Opt_shortname_mixed, "shortname=mixed"},
    {Opt_utf8_no, "utf8=0"},
    {Opt_utf8_no, "utf8=no"},
    {Opt_utf8_no, "utf8=false"},
    {Opt_utf8_yes, "utf8=1"},
    {Opt_utf8_yes, "utf8=yes"},
    {Opt_utf8_yes, "utf8=true"},
    {Opt_utf8_yes, "utf8"},
    {Opt_uni_xl_no, "uni_xlate=0"},
    {Opt_uni_xl_no, "uni_xlate=no"},
    {Opt_uni_xl_no, "uni_xlate=false"},
    {Opt_uni_xl_yes, "uni_xlate=1"},
    {Opt_uni_xl_yes, "uni_xlate=yes"},
    {Opt_uni_xl_yes, "uni_xlate=true"},
    {Opt_uni_xl_yes, "uni_xlate"},
    {Opt_nonumtail_no, "nonumtail=0"},
    {Opt_nonumtail_no, "nonumtail=no"},
    {Opt_nonumtail_no, "nonumtail=false"},
    {Opt_nonumtail_yes, "nonumtail=1"},
    {Opt_nonumtail_yes, "nonumtail=yes"},
    {Opt_nonumtail_yes, "nonumtail=true"},
    {Opt_nonumtail_yes, "nonumtail"},
    {Opt_rodir, "rodir"},
    {Opt_err, nullptr},
};

void set_defaults(fat_options* opts, int is_vfat) {
  const cred* c = current_cred();
  opts->fs_uid = c->uid;
  opts->fs_gid = c->gid;
  opts->fs_fmask = opts->fs_dmask = static_cast<u16>(current_umask());
  opts->allow_utime = 0xFFFF;
  opts->codepage = 437;
  opts->iocharset = const_cast<char*>(fat_default_iocharset);
  if (is_vfat) {
    opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95;
    opts->rodir = 0;
  } else {
    opts->shortname = 0;
    opts->rodir = 1;
  }
  opts->name_check = 'n';
  opts->quiet = opts->showexec = opts->sys_immutable = opts->dotsOK = 0;
  opts->utf8 = opts->unicode_xlate = 0;
  opts->numtail = 1;
  opts->usefree = opts->nocase = 0;
  opts->tz_set = 0;
  opts->nfs = 0;
  opts->discard = opts->flush = 0;
  opts->errors = FAT_ERRORS_RO;
  opts->isvfat = is_vfat ? 1 : 0;
}

// One option; 0, -EINVAL or -ENOMEM.
int apply_token(super_block* sb, int token, substring* args, fat_options* opts, char* p) {
  int option;
  switch (token) {
    case Opt_check_s: opts->name_check = 's'; break;
    case Opt_check_r: opts->name_check = 'r'; break;
    case Opt_check_n: opts->name_check = 'n'; break;
    case Opt_usefree: opts->usefree = 1; break;
    case Opt_nocase:
      if (!opts->isvfat) opts->nocase = 1;
      else opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
      break;
    case Opt_quiet: opts->quiet = 1; break;
    case Opt_showexec: opts->showexec = 1; break;
    case Opt_debug: break;
    case Opt_immutable: opts->sys_immutable = 1; break;
    case Opt_uid:
      if (match_int(&args[0], &option)) return -EINVAL;
      if (option == -1) return -EINVAL;
      opts->fs_uid = make_kuid(current_user_ns(), static_cast<u32>(option));
      break;
    case Opt_gid:
      if (match_int(&args[0], &option)) return -EINVAL;
      if (option == -1) return -EINVAL;
      opts->fs_gid = make_kgid(current_user_ns(), static_cast<u32>(option));
      break;
    case Opt_umask:
      if (match_octal(&args[0], &option)) return -EINVAL;
      opts->fs_fmask = opts->fs_dmask = static_cast<u16>(option);
      break;
    case Opt_dmask:
      if (match_octal(&args[0], &option)) return -EINVAL;
      opts->fs_dmask = static_cast<u16>(option);
      break;
    case Opt_fmask:
      if (match_octal(&args[0], &option)) return -EINVAL;
      opts->fs_fmask = static_cast<u16>(option);
      break;
    case Opt_allow_utime:
      if (match_octal(&args[0], &option)) return -EINVAL;
      opts->allow_utime = static_cast<u16>(option & 0022);
      break;
    case Opt_codepage:
      if (match_int(&args[0], &option)) return -EINVAL;
      opts->codepage = static_cast<u16>(option);
      break;
    case Opt_flush: opts->flush = 1; break;
    case Opt_time_offset:
      if (match_int(&args[0], &option)) return -EINVAL;
      if (option < -12 * 60 || option > 12 * 60) return -EINVAL;
      opts->tz_set = 1;
      opts->time_offset = option;
      break;
    case Opt_tz_utc:
      opts->tz_set = 1;
      opts->time_offset = 0;
      break;
    case Opt_err_cont: opts->errors = FAT_ERRORS_CONT; break;
    case Opt_err_panic: opts->errors = FAT_ERRORS_PANIC; break;
    case Opt_err_ro: opts->errors = FAT_ERRORS_RO; break;
    case Opt_nodots: opts->dotsOK = 0; break;
    case Opt_dots: opts->dotsOK = 1; break;
    case Opt_charset: {
      char* copy = match_strdup(&args[0]);
      if (!copy) return -ENOMEM;
      if (opts->iocharset != fat_default_iocharset) kfree(opts->iocharset);
      opts->iocharset = copy;
      break;
    }
    case Opt_shortname_lower: opts->shortname = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95; break;
    case Opt_shortname_win95: opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95; break;
    case Opt_shortname_winnt: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT; break;
    case Opt_shortname_mixed: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95; break;
    case Opt_utf8_no: opts->utf8 = 0; break;
    case Opt_utf8_yes: opts->utf8 = 1; break;
    case Opt_uni_xl_no: opts->unicode_xlate = 0; break;
    case Opt_uni_xl_yes: opts->unicode_xlate = 1; break;
    case Opt_nonumtail_no: opts->numtail = 1; break;
    case Opt_nonumtail_yes: opts->numtail = 0; break;
    case Opt_rodir: opts->rodir = 1; break;
    case Opt_discard: opts->discard = 1; break;
    case Opt_nfs: opts->nfs = 1; break;
    case Opt_obsolete: fat_msg(sb, KERN_INFO, "\"%s\" option is obsolete, not supported now", p); break;
    default: return -EINVAL;
  }
  return 0;
}

}  // namespace

int fat_parse_options(super_block* sb, char* options, int is_vfat, int silent, fat_options* opts) {
  set_defaults(opts, is_vfat);
  if (options) {
    char* p;
    while ((p = strsep(&options, ","))) {
      if (!*p) continue;
      substring args[MAX_OPT_ARGS];
      int token = match_token(p, fat_tokens, args);
      if (token == Opt_err) token = match_token(p, is_vfat ? vfat_tokens : msdos_tokens, args);
      if (token == Opt_err) {
        if (!silent) fat_msg(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", p);
        return -EINVAL;
      }
      int err = apply_token(sb, token, args, opts, p);
      if (err) return err;
    }
  }
  if (is_vfat && !strcmp(opts->iocharset, "utf8"))
    fat_msg(sb, KERN_WARNING,
            "utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!");
  if (opts->allow_utime == 0xFFFF) opts->allow_utime = static_cast<u16>(~opts->fs_dmask & 0022);
  if (opts->unicode_xlate) opts->utf8 = 0;
  return 0;
}

int fat_show_options(seq_file* m, dentry* root) {
  fat_volume* v = MSDOS_SB(root->d_sb);
  fat_options* opts = &v->options;
  bool isvfat = opts->isvfat;
  if (!uid_eq(opts->fs_uid, GLOBAL_ROOT_UID)) seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->fs_uid));
  if (opts->fs_gid.val != 0) seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->fs_gid));
  seq_printf(m, ",fmask=%04o", opts->fs_fmask);
  seq_printf(m, ",dmask=%04o", opts->fs_dmask);
  if (opts->allow_utime) seq_printf(m, ",allow_utime=%04o", opts->allow_utime);
  if (v->nls_disk) seq_printf(m, ",codepage=%s", &v->nls_disk->charset[2]);
  if (isvfat) {
    if (v->nls_io) seq_printf(m, ",iocharset=%s", v->nls_io->charset);
    switch (opts->shortname) {
      case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=win95"); break;
      case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT: seq_puts(m, ",shortname=winnt"); break;
      case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=mixed"); break;
      case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=lower"); break;
      default: seq_puts(m, ",shortname=unknown"); break;
    }
  }
  if (opts->name_check != 'n') seq_printf(m, ",check=%c", opts->name_check);
  if (opts->usefree) seq_puts(m, ",usefree");
  if (opts->quiet) seq_puts(m, ",quiet");
  if (opts->nfs) seq_puts(m, ",nfs");
  if (opts->showexec) seq_puts(m, ",showexec");
  if (opts->sys_immutable) seq_puts(m, ",sys_immutable");
  if (!isvfat) {
    if (opts->dotsOK) seq_puts(m, ",dotsOK=yes");
    if (opts->nocase) seq_puts(m, ",nocase");
  } else {
    if (opts->utf8) seq_puts(m, ",utf8");
    if (opts->unicode_xlate) seq_puts(m, ",uni_xlate");
    if (!opts->numtail) seq_puts(m, ",nonumtail");
    if (opts->rodir) seq_puts(m, ",rodir");
  }
  if (opts->flush) seq_puts(m, ",flush");
  if (opts->tz_set) {
    if (opts->time_offset) seq_printf(m, ",time_offset=%d", opts->time_offset);
    else seq_puts(m, ",tz=UTC");
  }
  if (opts->errors == FAT_ERRORS_CONT) seq_puts(m, ",errors=continue");
  else if (opts->errors == FAT_ERRORS_PANIC) seq_puts(m, ",errors=panic");
  else seq_puts(m, ",errors=remount-ro");
  if (opts->discard) seq_puts(m, ",discard");
  return 0;
}

}  // namespace zelvo
