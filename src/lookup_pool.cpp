// SPDX-License-Identifier: MIT
// The lookup pool: resolver calls under one lock, queued oldest first and
// found by host and hints while someone waits for them, and workers on
// stacks the pool maps itself that run them one at a time. See
// lookup_pool.h for the contract.

#include "lookup_pool.h"

#include "wake.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <limits.h>
#include <pthread.h>
#include <sys/socket.h>
#if QUARN_KEEP_LOADED
#include <dlfcn.h>
#endif
#if QUARN_HAVE_DL_ITERATE_PHDR
#include <link.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#if !defined(MAP_ANONYMOUS) && defined(MAP_ANON)
#define MAP_ANONYMOUS MAP_ANON
#endif

namespace quarn_internal {

struct call;

struct lookup {
  call *of;
  lookup *prev;  // among the call's lookups
  lookup *next;
  int notify_fd;  // -1: none, the connector looks for the answer itself
  bool other_service;
};

// One getaddrinfo call and the lookups waiting for it.
struct call {
  call *prev;  // in the queue, while queued
  call *next;
  call *bucket_next;  // in the table, while queued or running
  lookup *lookups;
  int lookup_count;
  // running: in the resolver for its lookups; abandoned: in the resolver
  // with every lookup dropped, out of the table; done: answered.
  enum { queued, running, abandoned, done } state;
  unsigned generation;  // the pool's when started; another after fork()
  std::uint32_t hash;
  int status;
  int error;
  bool strained;  // failed while the process was short of descriptors
  addrinfo *list;
  addrinfo hints;
  const char *service;  // both texts follow the struct
  char host[1];
};

namespace {

// 128 calls at once resolve about 25 names a millisecond from a server
// that answers in 5 ms (bench/dns_bench.cpp) and hold 128 resolver
// sockets; 1,024 is as many descriptors as a process has by default.
constexpr int default_limit = 128;
constexpr int max_limit = 1024;
// An abandoned call keeps its thread until the resolver gives up: glibc
// does after timeout x attempts x servers (10 s with its defaults and one
// server, 30 s with three). Each holds about 25 KiB resident and a socket
// per server it has tried (observed). 256 lets two rounds of the default
// limit be given up at once, and a steady 8 to 25 a second, at a cost of
// 256 threads and, with one server, a quarter of the 1,024 descriptors a
// process has by default. Past it, abandoned calls count against the limit
// again: the threads stay bounded, and lookups queue as they would behind
// waited-for calls.
constexpr int abandoned_bound = 256;
// Long enough to carry a burst's workers over to the next burst, short
// enough that an idle program holds no threads for long.
constexpr int idle_seconds = 10;
// getaddrinfo and the NSS modules behind it need a few pages; 8 MiB
// (glibc's default from RLIMIT_STACK) a thread would be address space wasted.
constexpr std::size_t worker_stack_size = std::size_t{256} * 1024;
constexpr std::uint32_t table_size = 1024;

// A worker's stack. The pool maps it, and unmaps it once the worker has
// been joined, so glibc never gives it to another thread. In a child after
// fork(), glibc gives new threads the stacks it cached of the parent's; a
// worker on that of one which was inside getaddrinfo sent its queries on
// the parent's DNS sockets, and each process read the other's answers
// (observed with glibc 2.36: lookups answered in 5 ms took the 1 s timeout,
// or failed).
struct worker {
  void *mapping;  // null: a free entry
  pthread_t thread;
};

// Every worker alive, and the last one that has returned (not yet joined).
constexpr int max_workers = max_limit + abandoned_bound + 1;

struct pool {
  pthread_cond_t work;
  call *head;  // oldest first
  call *tail;
  int queued;
  int running;    // calls in the resolver that some lookup waits for
  int abandoned;  // calls in the resolver whose every lookup was dropped
  int threads;
  int idle;
  int limit;  // on the calls counted, see counted()
  unsigned generation;
  std::size_t guard_size;    // below each stack, never mapped readable
  std::size_t mapping_size;  // a stack with its guard
  worker *exited;            // returned, to be joined by the next to return
  worker workers[max_workers];
  call *table[table_size];  // the calls someone waits for, queued or running, by hash
};

pool the_pool;
// Set statically: the destructor below may take it though no lookup ever ran.
pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t once = PTHREAD_ONCE_INIT;

// Idle workers wait with a deadline on the monotonic clock, or where a
// condition variable cannot take it, on the realtime clock: a clock set back
// then only keeps an idle worker longer. Connectors' limits are monotonic.
#if QUARN_HAVE_CONDATTR_SETCLOCK
constexpr clockid_t idle_clock = CLOCK_MONOTONIC;
void init_work_condition() noexcept {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, idle_clock);
  pthread_cond_init(&the_pool.work, &attr);
  pthread_condattr_destroy(&attr);
}
#else
constexpr clockid_t idle_clock = CLOCK_REALTIME;
void init_work_condition() noexcept { pthread_cond_init(&the_pool.work, nullptr); }
#endif

#if QUARN_KEEP_LOADED
// Without the linker's -z nodelete: a reference of our own to this shared
// library that is never given back, so that dlclose() by its last user
// never unloads code a worker may still run.
void keep_loaded() noexcept {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&keep_loaded), &self) != 0 && self.dli_fname != nullptr) {
    (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_LOCAL);
  }
}
#endif

// QUARN_LOOKUP_THREADS: a decimal number from 1 to max_limit, else the default.
int read_limit() noexcept {
  const char *text = std::getenv("QUARN_LOOKUP_THREADS");
  int limit = 0;
  for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || limit > max_limit) {
      return default_limit;
    }
    limit = limit * 10 + (*p - '0');
  }
  return limit >= 1 && limit <= max_limit ? limit : default_limit;
}

// The calls that count against the limit: those running for a lookup, and
// the abandoned ones past their bound.
int counted() noexcept {
  const int past = the_pool.abandoned - abandoned_bound;
  return the_pool.running + (past > 0 ? past : 0);
}

// How many queued calls may start now.
int startable() noexcept {
  const int room = the_pool.limit - counted();
  return room < the_pool.queued ? room : the_pool.queued;
}

// Under the lock. Every worker is busy with one call, idle, or starting;
// and none is started that could not run (see put_to_work).
void check_counts() noexcept {
  assert(the_pool.queued >= 0 && the_pool.running >= 0 && the_pool.abandoned >= 0);
  assert(counted() <= the_pool.limit);
  assert(the_pool.running + the_pool.abandoned + the_pool.idle <= the_pool.threads);
  assert(the_pool.threads <= the_pool.limit + abandoned_bound);
}

[[maybe_unused]] bool listed(const call *k) noexcept {
  for (const call *c = the_pool.table[k->hash % table_size]; c != nullptr; c = c->bucket_next) {
    if (c == k) {
      return true;
    }
  }
  return false;
}

// Under the lock: a call is in the table exactly while someone waits for it.
void check_listed([[maybe_unused]] const call *k) noexcept {
  assert(listed(k) ==
         ((k->state == call::queued || k->state == call::running) && k->lookup_count > 0));
}

#if QUARN_HAVE_DL_ITERATE_PHDR
int add_tls_segment(dl_phdr_info *info, std::size_t /*unused*/, void *total) noexcept {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_TLS) {
      *static_cast<std::size_t *>(total) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    }
  }
  return 0;
}

// The static TLS of the objects loaded (ThreadSanitizer's alone is 768 KiB),
// which glibc adds to a stack of its own but carves out of a stack it is
// given, at the top.
std::size_t static_tls_size() noexcept {
  std::size_t total = 0;
  (void)dl_iterate_phdr(add_tls_segment, &total);
  return total;
}
#else
std::size_t static_tls_size() noexcept { return std::size_t{64} * 1024; }
#endif

// A worker's stack takes a whole mapping but its lowest page, the guard,
// which faults on an overflow rather than let it write over the mapping
// below. Beside worker_stack_size, it holds the static TLS and what the C
// library keeps there: its thread descriptor and room for TLS of objects
// loaded later, in 16 KiB (glibc 2.36 takes 4.3 KiB of it, observed).
void init_stack_sizes() noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  the_pool.guard_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t stack = (worker_stack_size < least ? least : worker_stack_size) + static_tls_size() +
                      std::size_t{16} * 1024;
  stack = (stack + the_pool.guard_size - 1) / the_pool.guard_size * the_pool.guard_size;
  the_pool.mapping_size = the_pool.guard_size + stack;
}

// The lock is held across fork(), so the child's copy is in a known state:
// held by the one thread the child has, which then starts a pool with none
// of the parent's workers, queue or calls, and unmaps the parent's workers'
// stacks, which no thread of the child runs on (unless the child was forked
// by a worker, say from an NSS module: that one it leaves alone).
void before_fork() noexcept { pthread_mutex_lock(&pool_lock); }
void after_fork_in_parent() noexcept { pthread_mutex_unlock(&pool_lock); }
void after_fork_in_child() noexcept {
  init_work_condition();  // the parent's waiters are gone
  const char here = 0;
  const auto own = reinterpret_cast<std::uintptr_t>(&here);
  for (worker &w : the_pool.workers) {
    if (w.mapping != nullptr &&
        own - reinterpret_cast<std::uintptr_t>(w.mapping) >= the_pool.mapping_size) {
      (void)munmap(w.mapping, the_pool.mapping_size);
    }
    w.mapping = nullptr;
  }
  the_pool.exited = nullptr;
  the_pool.head = the_pool.tail = nullptr;
  the_pool.queued = the_pool.running = the_pool.abandoned = 0;
  the_pool.threads = the_pool.idle = 0;
  std::memset(the_pool.table, 0, sizeof the_pool.table);
  ++the_pool.generation;
  pthread_mutex_unlock(&pool_lock);
}

void init_pool() noexcept {
#if QUARN_KEEP_LOADED
  keep_loaded();
#endif
  init_work_condition();
  the_pool.limit = read_limit();
  init_stack_sizes();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// FNV-1a over what makes two lookups the same call.
std::uint32_t call_hash(const char *host, const addrinfo &hints) noexcept {
  std::uint32_t h = 2166136261U;
  const auto mix = [&h](std::uint32_t value) { h = (h ^ value) * 16777619U; };
  for (const char *p = host; *p != '\0'; ++p) {
    mix(static_cast<unsigned char>(*p));
  }
  mix(static_cast<std::uint32_t>(hints.ai_family));
  mix(static_cast<std::uint32_t>(hints.ai_socktype));
  mix(static_cast<std::uint32_t>(hints.ai_protocol));
  mix(static_cast<std::uint32_t>(hints.ai_flags));
  return h;
}

call *find_call(std::uint32_t hash, const char *host, const addrinfo &hints) noexcept {
  for (call *k = the_pool.table[hash % table_size]; k != nullptr; k = k->bucket_next) {
    if (k->hash == hash && k->hints.ai_family == hints.ai_family &&
        k->hints.ai_socktype == hints.ai_socktype && k->hints.ai_protocol == hints.ai_protocol &&
        k->hints.ai_flags == hints.ai_flags && std::strcmp(k->host, host) == 0) {
      return k;
    }
  }
  return nullptr;
}

void remove_from_table(call *k) noexcept {
  call **link = &the_pool.table[k->hash % table_size];
  while (*link != k) {
    link = &(*link)->bucket_next;
  }
  *link = k->bucket_next;
}

void unqueue(call *k) noexcept {
  (k->prev != nullptr ? k->prev->next : the_pool.head) = k->next;
  (k->next != nullptr ? k->next->prev : the_pool.tail) = k->prev;
  --the_pool.queued;
}

void free_call(call *k) noexcept {
  if (k->state == call::done && k->status == 0) {
    freeaddrinfo(k->list);
  }
  std::free(k);
}

// Waits for a call to run, under the lock, and takes it; null when idle for
// too long.
call *next_call() noexcept {
  timespec until{};
  clock_gettime(idle_clock, &until);
  until.tv_sec += idle_seconds;
  while (startable() <= 0) {
    ++the_pool.idle;
    const int waited = pthread_cond_timedwait(&the_pool.work, &pool_lock, &until);
    --the_pool.idle;
    if (waited == ETIMEDOUT && startable() <= 0) {
      return nullptr;
    }
  }
  call *k = the_pool.head;
  unqueue(k);
  k->state = call::running;
  ++the_pool.running;
  check_counts();
  return k;
}

// Under the lock: the call is answered; its lookups learn it, or, abandoned,
// it is freed.
void finish_call(call *k, int status, int error, addrinfo *list) noexcept {
  const bool abandoned = k->state == call::abandoned;
  k->state = call::done;
  k->status = status;
  k->error = error;
  k->list = list;
  if (abandoned) {
    --the_pool.abandoned;
    free_call(k);
    return;
  }
  remove_from_table(k);
  --the_pool.running;
  check_listed(k);
  for (const lookup *l = k->lookups; l != nullptr; l = l->next) {
    if (l->notify_fd >= 0) {
      wake_notify(l->notify_fd);
    }
  }
}

// 0 when the process can open three sockets now (a query's socket, and the
// files glibc may open beside it); else socket()'s errno.
int socket_shortage() noexcept {
  int fds[3];
  int opened = 0;
  int error = 0;
  for (; opened < 3; ++opened) {
    fds[opened] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fds[opened] < 0) {
      error = errno;
      break;
    }
  }
  while (opened > 0) {
    close(fds[--opened]);
  }
  return error;
}

// Shortages of descriptors seen by any worker so far.
std::atomic<unsigned> shortages{0};

// getaddrinfo for k, with errno as it left it. Short of descriptors, glibc
// misreports: EAI_NONAME or EAI_AGAIN with errno 0 for a name that exists
// (seen with 2,000 lookups under a limit of 1,024). So a failure while the
// process cannot open the sockets a query needs, just before the call or
// just after it, is that shortage: EAI_SYSTEM with socket()'s errno. Any
// other failure while some worker met a shortage is strained: no sure answer.
int resolve(const call &k, addrinfo *&list, int &error, bool &strained) noexcept {
  const unsigned seen = shortages.load(std::memory_order_relaxed);
  error = socket_shortage();
  if (error == 0) {
    errno = 0;
    const int status = getaddrinfo(k.host, k.service, &k.hints, &list);
    error = errno;
    if (status == 0) {
      return 0;
    }
    const int shortage = socket_shortage();
    if (shortage == 0) {
      strained = shortages.load(std::memory_order_relaxed) != seen;
      return status;
    }
    error = shortage;
  }
  shortages.fetch_add(1, std::memory_order_relaxed);
  return EAI_SYSTEM;
}

// Under the lock: makes next the worker to be joined later, and returns
// the one it replaces, its entry free again, to be reaped.
worker replace_exited(worker *next) noexcept {
  worker *const previous = the_pool.exited;
  the_pool.exited = next;
  if (previous == nullptr) {
    return worker{nullptr, {}};
  }
  const worker copy = *previous;
  previous->mapping = nullptr;
  return copy;
}

// Outside the lock: waits for a worker that has returned to end, then
// unmaps its stack.
void reap(const worker &w) noexcept {
  if (w.mapping != nullptr) {
    pthread_join(w.thread, nullptr);
    (void)munmap(w.mapping, the_pool.mapping_size);
  }
}

// Runs calls until idle for too long. The last worker to return is joined
// by the next one, which then unmaps its stack: a thread cannot unmap the
// stack it runs on, and only a join says that it no longer does.
void *run_worker(void *arg) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_mutex_lock(&pool_lock);
  while (call *k = next_call()) {
    pthread_mutex_unlock(&pool_lock);
    addrinfo *list = nullptr;
    int error = 0;
    bool strained = false;
    const int status = resolve(*k, list, error, strained);
    pthread_mutex_lock(&pool_lock);
    k->strained = strained;
    finish_call(k, status, error, list);
    check_counts();
  }
  --the_pool.threads;
  const worker previous = replace_exited(static_cast<worker *>(arg));
  pthread_mutex_unlock(&pool_lock);
  reap(previous);
  return nullptr;
}

// At exit, the last worker to return is joined too, so that no thread is
// left finished and unjoined (ThreadSanitizer reports one as a leak).
__attribute__((destructor)) void join_last_worker() noexcept {
  pthread_mutex_lock(&pool_lock);
  const worker last = replace_exited(nullptr);
  pthread_mutex_unlock(&pool_lock);
  reap(last);
}

worker *free_worker_entry() noexcept {
  worker *const end = std::end(the_pool.workers);
  worker *const w = std::find_if(std::begin(the_pool.workers), end,
                                 [](const worker &entry) { return entry.mapping == nullptr; });
  return w != end ? w : nullptr;
}

// Under the lock: starts a worker on a stack of the pool's own with every
// signal blocked (it inherits the mask); returns the error of the call that
// failed (mmap, mprotect, pthread_create).
int spawn_worker() noexcept {
  worker *w = free_worker_entry();
  if (w == nullptr) {
    return EAGAIN;  // cannot happen: threads stay within limit + abandoned_bound
  }
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_STACK
  flags |= MAP_STACK;
#endif
  void *mapping = mmap(nullptr, the_pool.mapping_size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (mapping == MAP_FAILED) {
    return errno;
  }
  int error = mprotect(mapping, the_pool.guard_size, PROT_NONE) == 0 ? 0 : errno;
  if (error == 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    error = pthread_attr_setstack(&attr, static_cast<char *>(mapping) + the_pool.guard_size,
                                  the_pool.mapping_size - the_pool.guard_size);
    if (error == 0) {
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      w->mapping = mapping;
      error = pthread_create(&w->thread, &attr, run_worker, w);
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    pthread_attr_destroy(&attr);
  }
  if (error != 0) {
    w->mapping = nullptr;
    (void)munmap(mapping, the_pool.mapping_size);
  }
  return error;
}

// Under the lock, when a call may have become startable: wakes an idle
// worker, and starts one only when the calls that may start outnumber the
// workers not busy (idle, or started and not yet running). So no more
// threads are started than can run: limit for waited-for calls, plus the
// abandoned ones, at most abandoned_bound. Returns the error of starting one.
int put_to_work() noexcept {
  const int wanted = startable();
  if (wanted <= 0) {
    return 0;
  }
  if (the_pool.idle > 0) {
    pthread_cond_signal(&the_pool.work);
  }
  if (wanted <= the_pool.threads - the_pool.running - the_pool.abandoned) {
    return 0;
  }
  const int error = spawn_worker();
  if (error == 0) {
    ++the_pool.threads;
  }
  return error;
}

void attach(call *k, lookup *l) noexcept {
  l->of = k;
  l->next = k->lookups;
  if (k->lookups != nullptr) {
    k->lookups->prev = l;
  }
  k->lookups = l;
  ++k->lookup_count;
}

call *new_call(const char *host, const char *service, const addrinfo &hints) noexcept {
  const std::size_t host_size = std::strlen(host) + 1;
  const std::size_t service_size = std::strlen(service) + 1;
  auto *k = static_cast<call *>(std::calloc(1, sizeof(call) + host_size + service_size));
  if (k != nullptr) {
    std::memcpy(k->host, host, host_size);
    k->service = static_cast<char *>(std::memcpy(k->host + host_size, service, service_size));
    k->hints = hints;
    k->hash = call_hash(host, hints);
  }
  return k;
}

}  // namespace

lookup *lookup_start(const char *host, const char *service, const addrinfo &hints,
                     int notify_fd) noexcept {
  pthread_once(&once, init_pool);
  auto *l = static_cast<lookup *>(std::calloc(1, sizeof(lookup)));
  call *fresh = new_call(host, service, hints);  // unused if one is in flight
  if (l == nullptr || fresh == nullptr) {
    std::free(l);
    std::free(fresh);
    errno = ENOMEM;
    return nullptr;
  }
  l->notify_fd = notify_fd;

  pthread_mutex_lock(&pool_lock);
  call *k = find_call(fresh->hash, host, hints);
  if (k != nullptr) {
    attach(k, l);
    check_listed(k);
    pthread_mutex_unlock(&pool_lock);
    l->other_service = std::strcmp(k->service, fresh->service) != 0;  // both fixed
    std::free(fresh);
    return l;
  }
  k = fresh;
  k->generation = the_pool.generation;
  k->prev = the_pool.tail;
  (the_pool.tail != nullptr ? the_pool.tail->next : the_pool.head) = k;
  the_pool.tail = k;
  ++the_pool.queued;
  k->bucket_next = the_pool.table[k->hash % table_size];
  the_pool.table[k->hash % table_size] = k;
  const int error = put_to_work();
  if (error != 0 && the_pool.threads == 0) {
    unqueue(k);  // nobody would ever run it
    remove_from_table(k);
    pthread_mutex_unlock(&pool_lock);
    std::free(k);
    std::free(l);
    errno = error;
    return nullptr;
  }
  attach(k, l);
  check_listed(k);
  check_counts();
  pthread_mutex_unlock(&pool_lock);
  return l;
}

bool lookup_done(lookup *l, lookup_answer &answer) noexcept {
  const call *k = l->of;
  pthread_mutex_lock(&pool_lock);
  const bool done = k->state == call::done && k->generation == the_pool.generation;
  pthread_mutex_unlock(&pool_lock);
  if (done) {
    answer =
        lookup_answer{k->status, k->error, k->strained, k->list, l->other_service};  // fixed now
  }
  return done;
}

void lookup_drop(lookup *l) noexcept {
  pthread_mutex_lock(&pool_lock);
  call *k = l->of;
  (l->prev != nullptr ? l->prev->next : k->lookups) = l->next;
  if (l->next != nullptr) {
    l->next->prev = l->prev;
  }
  if (--k->lookup_count == 0) {
    if (k->generation != the_pool.generation || k->state == call::done) {
      free_call(k);  // no worker knows it (any more)
    } else if (k->state == call::queued) {
      unqueue(k);
      remove_from_table(k);
      free_call(k);
    } else {
      // Its thread goes on alone; a new lookup of the same name starts a
      // call of its own rather than wait for this one's stale answer.
      remove_from_table(k);
      k->state = call::abandoned;
      --the_pool.running;
      ++the_pool.abandoned;
      check_listed(k);
      (void)put_to_work();  // refused: a worker takes the queue when free
      check_counts();
    }
  }
  pthread_mutex_unlock(&pool_lock);
  std::free(l);
}

}  // namespace quarn_internal
