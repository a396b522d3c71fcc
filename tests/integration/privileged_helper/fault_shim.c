/* Fault injection for the helper's tests, loaded into the helper with
 * LD_PRELOAD (the tests' pkexec stand-in passes the environment on; the real
 * pkexec never would). Nothing here is built into the product.
 *
 * VARNOX_TEST_FAIL=<call>:<n>   the n-th call of fork, pipe2 or signalfd in
 *                               the process fails with EAGAIN/EMFILE.
 * VARNOX_TEST_PAUSE_LOCK=<n>    before the n-th exclusive flock() the process
 * VARNOX_TEST_PAUSE_DIR=<dir>   creates <dir>/paused and waits until
 *                               <dir>/go exists: a window a test can use to
 *                               run another helper between two locks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

static int nth_call_fails(const char* call) {
  static int counts[3];
  static const char* names[3] = {"fork", "pipe2", "signalfd"};
  const char* spec = getenv("VARNOX_TEST_FAIL");
  int i;
  for (i = 0; i < 3 && strcmp(names[i], call) != 0; ++i) {
  }
  if (i == 3) return 0;
  ++counts[i];
  size_t length = strlen(call);
  return spec && strncmp(spec, call, length) == 0 && spec[length] == ':' && atoi(spec + length + 1) == counts[i];
}

// The real function of that name. POSIX lets dlsym's object pointer be read
// as a function pointer through memcpy; a cast is not ISO C.
typedef void (*any_function)(void);
static any_function next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  any_function function;
  memcpy(&function, &found, sizeof function);
  return function;
}

pid_t fork(void) {
  if (nth_call_fails("fork")) {
    errno = EAGAIN;
    return -1;
  }
  return ((pid_t(*)(void))next("fork"))();
}

int pipe2(int fds[2], int flags) {
  if (nth_call_fails("pipe2")) {
    errno = EMFILE;
    return -1;
  }
  return ((int (*)(int*, int))next("pipe2"))(fds, flags);
}

int signalfd(int fd, const sigset_t* mask, int flags) {
  if (nth_call_fails("signalfd")) {
    errno = EMFILE;
    return -1;
  }
  return ((int (*)(int, const sigset_t*, int))next("signalfd"))(fd, mask, flags);
}

int flock(int fd, int operation) {
  static int exclusive;
  const char* at = getenv("VARNOX_TEST_PAUSE_LOCK");
  const char* dir = getenv("VARNOX_TEST_PAUSE_DIR");
  if ((operation & LOCK_EX) && at && dir && ++exclusive == atoi(at)) {
    char path[4096];
    snprintf(path, sizeof path, "%s/paused", dir);
    close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    snprintf(path, sizeof path, "%s/go", dir);
    while (access(path, F_OK) != 0) usleep(10000);
  }
  return ((int (*)(int, int))next("flock"))(fd, operation);
}
