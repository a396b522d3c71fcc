/* Preloaded into engine_host by a test: with VARNOX_TEST_NO_THREADS_OFF_MAIN
 * set, the first thread that a thread other than the main one tries to
 * create fails with EAGAIN, as when the process has no threads left. The
 * runtime's workers come from the main thread and still start; the thread
 * that spawns the core, started on first use from a worker, does not (later
 * ones, such as the one that hands the start's answer back, do). Nothing
 * here is built into the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_function)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static atomic_int failed;
  if (getenv("VARNOX_TEST_NO_THREADS_OFF_MAIN") && gettid() != getpid() && atomic_exchange(&failed, 1) == 0)
    return EAGAIN;
  /* POSIX lets dlsym's object pointer be read as a function pointer through
   * memcpy; a cast is not ISO C. */
  void* found = dlsym(RTLD_NEXT, "pthread_create");
  create_function next;
  memcpy(&next, &found, sizeof next);
  return next(thread, attr, start, arg);
}
