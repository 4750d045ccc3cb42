// Counts the calls of a process to the allocator and to pthread mutexes, and
// prints them when it ends:  LD_PRELOAD=libcall_counter.so CALL_COUNTER_OUT=file program
// Used to count the work per request of the IPC round trip.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong mallocs, frees, locks;
static void* (*realMalloc)(size_t);
static void (*realFree)(void*);
static void* (*realCalloc)(size_t, size_t);
static void* (*realRealloc)(void*, size_t);
static int (*realLock)(pthread_mutex_t*);

// dlsym may allocate before realCalloc is known: a few bytes from here.
static char early[4096];
static size_t earlyUsed;

static void Resolve(void) {
  if (realMalloc != NULL) return;
  realCalloc = dlsym(RTLD_NEXT, "calloc");
  realMalloc = dlsym(RTLD_NEXT, "malloc");
  realFree = dlsym(RTLD_NEXT, "free");
  realRealloc = dlsym(RTLD_NEXT, "realloc");
  realLock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
}

void* malloc(size_t size) {
  Resolve();
  atomic_fetch_add_explicit(&mallocs, 1, memory_order_relaxed);
  return realMalloc(size);
}

void* calloc(size_t count, size_t size) {
  if (realCalloc == NULL) {
    size_t bytes = (count * size + 15) & ~(size_t)15;
    if (earlyUsed + bytes > sizeof early) return NULL;
    void* p = early + earlyUsed;
    earlyUsed += bytes;
    return p;
  }
  atomic_fetch_add_explicit(&mallocs, 1, memory_order_relaxed);
  return realCalloc(count, size);
}

void* realloc(void* old, size_t size) {
  Resolve();
  if (old == NULL) atomic_fetch_add_explicit(&mallocs, 1, memory_order_relaxed);
  return realRealloc(old, size);
}

void free(void* p) {
  if (p == NULL || ((char*)p >= early && (char*)p < early + sizeof early)) return;
  Resolve();
  atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  realFree(p);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  Resolve();
  atomic_fetch_add_explicit(&locks, 1, memory_order_relaxed);
  return realLock(mutex);
}

__attribute__((destructor)) static void Report(void) {
  const char* out = getenv("CALL_COUNTER_OUT");
  if (out == NULL) return;
  char path[512];
  snprintf(path, sizeof path, "%s.%d", out, (int)getpid());
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "mallocs %lu\nfrees %lu\nlocks %lu\n", (unsigned long)mallocs,
          (unsigned long)frees, (unsigned long)locks);
  fclose(file);
}
