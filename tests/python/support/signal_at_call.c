/* Preloaded into a child interpreter (LD_PRELOAD): raises SIGINT inside the n-th call of one file
 * system call wrapper, as a Ctrl-C that lands while that call runs would. Armed from Python with
 * ctypes: signal_at_call_arm("unlinkat", 2). Only renameat2 and unlinkat are watched: the calls a
 * file vault's clean-up makes for its claims and deletes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static char armed_name[32];
static int armed_at;
static int seen;

void signal_at_call_arm(const char *name, int nth) {
  snprintf(armed_name, sizeof armed_name, "%s", name);
  armed_at = nth;
  seen = 0;
}

static void count(const char *name) {
  if (armed_at > 0 && strcmp(name, armed_name) == 0 && ++seen == armed_at) {
    armed_at = 0;
    raise(SIGINT);
  }
}

int renameat2(int olddir, const char *oldpath, int newdir, const char *newpath, unsigned flags) {
  static int (*real)(int, const char *, int, const char *, unsigned);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
  count("renameat2");
  return real(olddir, oldpath, newdir, newpath, flags);
}

int unlinkat(int dir, const char *path, int flags) {
  static int (*real)(int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  count("unlinkat");
  return real(dir, path, flags);
}
