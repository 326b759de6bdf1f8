/* SPDX-License-Identifier: MIT */
/* The fault-injection library; see fault.h. */
#define _GNU_SOURCE
#include "fault.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

/* The stand-in resolver, compiled in under these names (see CMakeLists.txt). */
int quarn_test_getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **);
void quarn_test_freeaddrinfo(struct addrinfo *);

void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

/* What to fail, from the environment. */
static char target[32];
static long nth;
static int fault_error;
static atomic_long calls;
static atomic_long injected;

/* Where quarn's code is. */
enum { max_ranges = 16 };
static uintptr_t range_start[max_ranges], range_end[max_ranges];
static int range_count;

static int add_range(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  if (info->dlpi_name == NULL || strstr(info->dlpi_name, "libquarn") == NULL ||
      strstr(info->dlpi_name, "libquarn_fault") != NULL) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum && range_count < max_ranges; ++i) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X) != 0) {
      range_start[range_count] = info->dlpi_addr + ph->p_vaddr;
      range_end[range_count] = range_start[range_count] + ph->p_memsz;
      ++range_count;
    }
  }
  return 0;
}

static int from_quarn(const void *return_address) {
  const uintptr_t a = (uintptr_t)return_address;
  for (int i = 0; i < range_count; ++i) {
    if (a >= range_start[i] && a < range_end[i]) {
      return 1;
    }
  }
  return 0;
}

/* Counts a call of function; true when this one is to fail. */
static int should_fail(const char *function) {
  if (strcmp(function, target) != 0) {
    return 0;
  }
  const long k = atomic_fetch_add(&calls, 1) + 1;
  if (nth > 0 && k == nth) {
    atomic_fetch_add(&injected, 1);
    return 1;
  }
  return 0;
}

/* The C library's own function, found once. */
#define NEXT(name)                                    \
  static __typeof__(&name) next_##name;               \
  if (next_##name == NULL) {                          \
    *(void **)&next_##name = dlsym(RTLD_NEXT, #name); \
  }

/* quarn's live allocations: a small open-addressing set of pointers. */
enum { slots = 1 << 16 };
static void *live[slots];
static atomic_flag live_lock = ATOMIC_FLAG_INIT;
static int live_count;

static void lock_live(void) {
  while (atomic_flag_test_and_set_explicit(&live_lock, memory_order_acquire)) {
  }
}
static void unlock_live(void) { atomic_flag_clear_explicit(&live_lock, memory_order_release); }
static size_t slot_of(const void *p) { return ((uintptr_t)p >> 4) * 2654435761u % slots; }

static void remember(void *p) {
  if (p == NULL) {
    return;
  }
  lock_live();
  for (size_t i = slot_of(p);; i = (i + 1) % slots) {
    if (live[i] == NULL || live[i] == (void *)1) {
      live[i] = p;
      ++live_count;
      break;
    }
  }
  unlock_live();
}

static void forget(void *p) {
  if (p == NULL || live_count == 0) {
    return;
  }
  lock_live();
  for (size_t i = slot_of(p); live[i] != NULL; i = (i + 1) % slots) {
    if (live[i] == p) {
      live[i] = (void *)1; /* a tombstone keeps later entries reachable */
      --live_count;
      break;
    }
  }
  unlock_live();
}

void *malloc(size_t size) {
  if (from_quarn(__builtin_return_address(0))) {
    if (should_fail("malloc")) {
      errno = ENOMEM;
      return NULL;
    }
    void *p = __libc_malloc(size);
    remember(p);
    return p;
  }
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  if (from_quarn(__builtin_return_address(0))) {
    if (should_fail("calloc")) {
      errno = ENOMEM;
      return NULL;
    }
    void *p = __libc_calloc(count, size);
    remember(p);
    return p;
  }
  return __libc_calloc(count, size);
}

void *realloc(void *old, size_t size) {
  if (from_quarn(__builtin_return_address(0))) {
    if (should_fail("realloc")) {
      errno = ENOMEM;
      return NULL;
    }
    void *p = __libc_realloc(old, size);
    if (p != NULL) {
      forget(old);
      remember(p);
    }
    return p;
  }
  void *p = __libc_realloc(old, size);
  if (p != NULL && p != old) {
    forget(old); /* quarn's block, grown by someone else: no longer live under that name */
  }
  return p;
}

void free(void *p) {
  forget(p);
  __libc_free(p);
}

/* Resolver lists handed to quarn and not yet freed. */
enum { max_lists = 1024 };
static struct addrinfo *lists[max_lists];
static int list_count;
static pthread_mutex_t lists_lock = PTHREAD_MUTEX_INITIALIZER;

int getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  if (!from_quarn(__builtin_return_address(0))) {
    return quarn_test_getaddrinfo(host, service, hints, res);
  }
  if (should_fail("getaddrinfo")) {
    return fault_error;
  }
  const int status = quarn_test_getaddrinfo(host, service, hints, res);
  if (status == 0) {
    pthread_mutex_lock(&lists_lock);
    if (list_count < max_lists) {
      lists[list_count++] = *res;
    }
    pthread_mutex_unlock(&lists_lock);
  }
  return status;
}

void freeaddrinfo(struct addrinfo *list) {
  pthread_mutex_lock(&lists_lock);
  for (int i = 0; i < list_count; ++i) {
    if (lists[i] == list) {
      lists[i] = lists[--list_count];
      break;
    }
  }
  pthread_mutex_unlock(&lists_lock);
  quarn_test_freeaddrinfo(list);
}

int quarn_fault_live_allocations(void) {
  lock_live();
  const int n = live_count;
  unlock_live();
  return n;
}

int quarn_fault_live_lists(void) {
  pthread_mutex_lock(&lists_lock);
  const int n = list_count;
  pthread_mutex_unlock(&lists_lock);
  return n;
}

/* The system calls: from quarn, the k-th fails with fault_error. */
int socket(int domain, int type, int protocol) {
  NEXT(socket)
  if (from_quarn(__builtin_return_address(0)) && should_fail("socket")) {
    errno = fault_error;
    return -1;
  }
  return next_socket(domain, type, protocol);
}

int connect(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) {
  NEXT(connect)
  if (from_quarn(__builtin_return_address(0)) && should_fail("connect")) {
    errno = fault_error;
    return -1;
  }
  return next_connect(fd, address, length);
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  NEXT(poll)
  if (from_quarn(__builtin_return_address(0)) && should_fail("poll")) {
    errno = fault_error;
    return -1;
  }
  return next_poll(fds, nfds, timeout);
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *length) {
  NEXT(getsockopt)
  if (from_quarn(__builtin_return_address(0)) && should_fail("getsockopt")) {
    errno = fault_error;
    return -1;
  }
  return next_getsockopt(fd, level, name, value, length);
}

int fcntl(int fd, int command, ...) {
  NEXT(fcntl)
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  if (from_quarn(__builtin_return_address(0)) && should_fail("fcntl")) {
    errno = fault_error;
    return -1;
  }
  return next_fcntl(fd, command, argument);
}

int eventfd(unsigned int initial, int flags) {
  NEXT(eventfd)
  if (from_quarn(__builtin_return_address(0)) && should_fail("eventfd")) {
    errno = fault_error;
    return -1;
  }
  return next_eventfd(initial, flags);
}

int pipe2(int fds[2], int flags) {
  NEXT(pipe2)
  if (from_quarn(__builtin_return_address(0)) && should_fail("pipe2")) {
    errno = fault_error;
    return -1;
  }
  return next_pipe2(fds, flags);
}

int pipe(int fds[2]) {
  NEXT(pipe)
  if (from_quarn(__builtin_return_address(0)) && should_fail("pipe")) {
    errno = fault_error;
    return -1;
  }
  return next_pipe(fds);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  NEXT(pthread_create)
  if (from_quarn(__builtin_return_address(0)) && should_fail("pthread_create")) {
    return fault_error;
  }
  return next_pthread_create(thread, attr, start, arg);
}

int pthread_attr_setstack(pthread_attr_t *attr, void *stack, size_t size) {
  NEXT(pthread_attr_setstack)
  if (from_quarn(__builtin_return_address(0)) && should_fail("pthread_attr_setstack")) {
    return fault_error;
  }
  return next_pthread_attr_setstack(attr, stack, size);
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  NEXT(mmap)
  if (from_quarn(__builtin_return_address(0)) && should_fail("mmap")) {
    errno = fault_error;
    return MAP_FAILED;
  }
  return next_mmap(address, length, protection, flags, fd, offset);
}

int mprotect(void *address, size_t length, int protection) {
  NEXT(mprotect)
  if (from_quarn(__builtin_return_address(0)) && should_fail("mprotect")) {
    errno = fault_error;
    return -1;
  }
  return next_mprotect(address, length, protection);
}

/* stdout, by whoever writes it. stdio writes through glibc's internal
 * __write, past any wrapper, so the fault is made where every writer meets
 * it: from the k-th write on, descriptor 1 is one whose writes fail with the
 * error (/dev/full for ENOSPC, a pty whose other side is gone for EIO). A
 * write is a raw write(1, ...), or stdio's flush of pending output: an
 * fflush(stdout), or the flush at exit (seen from the destructor, which runs
 * before it). */
static int failing_descriptor(void) {
  if (fault_error == ENOSPC) {
    return open("/dev/full", O_WRONLY | O_CLOEXEC);
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    return -1;
  }
  const int slave = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  close(master); /* its writes now fail with EIO */
  return slave;
}

static void stdout_written(void) {
  if (should_fail("write")) {
    const int fd = failing_descriptor();
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
  }
}

static int stdout_pending(void) { return stdout->_IO_write_ptr > stdout->_IO_write_base; }

ssize_t write(int fd, const void *buffer, size_t count) {
  NEXT(write)
  if (fd == STDOUT_FILENO) {
    stdout_written();
  }
  return next_write(fd, buffer, count);
}

int fflush(FILE *stream) {
  NEXT(fflush)
  if ((stream == stdout || stream == NULL) && stdout_pending()) {
    stdout_written();
  }
  return next_fflush(stream);
}

static int open_descriptors(void) {
  DIR *dir = opendir("/proc/self/fd");
  int count = 0;
  if (dir == NULL) {
    return -1;
  }
  for (struct dirent *e; (e = readdir(dir)) != NULL;) {
    count += e->d_name[0] != '.' && atoi(e->d_name) > 2;
  }
  closedir(dir);
  return count - 1; /* the directory's own */
}

__attribute__((constructor)) static void start(void) {
  const char *call = getenv("QUARN_FAULT_CALL");
  const char *k = getenv("QUARN_FAULT_NTH");
  const char *error = getenv("QUARN_FAULT_ERROR");
  if (call != NULL) {
    snprintf(target, sizeof target, "%s", call);
  }
  nth = k != NULL ? atol(k) : 0;
  fault_error = error != NULL ? atoi(error) : 0;
  dl_iterate_phdr(add_range, NULL);
}

__attribute__((destructor)) static void report(void) {
  if (stdout_pending()) {
    stdout_written(); /* the flush at exit comes next */
  }
  const char *path = getenv("QUARN_FAULT_REPORT");
  if (path == NULL) {
    return;
  }
  /* A lookup dropped just before exit is freed by its worker when its
   * answer arrives, which the stand-in gives at once: wait for that, as
   * the scenarios do, rather than count it as left behind. */
  for (int i = 0; i < 400 && (quarn_fault_live_allocations() > 0 || quarn_fault_live_lists() > 0);
       ++i) {
    usleep(5000);
  }
  const int descriptors = open_descriptors();
  FILE *out = fopen(path, "w");
  if (out != NULL) {
    fprintf(out, "calls %ld injected %ld allocations %d lists %d descriptors %d\n",
            atomic_load(&calls), atomic_load(&injected), quarn_fault_live_allocations(),
            quarn_fault_live_lists(), descriptors);
    fclose(out);
  }
}
