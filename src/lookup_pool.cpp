// SPDX-License-Identifier: MIT
// The lookup pool: resolver calls under one lock, queued oldest first and
// found by host and hints while in flight, and detached workers that run
// them one at a time. See lookup_pool.h for the contract.

#include "lookup_pool.h"

#include "wake.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <limits.h>
#include <pthread.h>
#include <sys/socket.h>
#if QUARN_KEEP_LOADED
#include <dlfcn.h>
#endif
#include <unistd.h>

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
  enum { queued, running, done } state;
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

constexpr int default_limit = 128;
constexpr int max_limit = 1024;
constexpr int idle_seconds = 10;
// getaddrinfo and the NSS modules behind it need a few pages; 8 MiB
// (glibc's default from RLIMIT_STACK) a thread would be address space wasted.
constexpr std::size_t worker_stack_size = std::size_t{256} * 1024;
constexpr std::uint32_t table_size = 1024;

struct pool {
  pthread_mutex_t mutex;
  pthread_cond_t work;
  call *head;  // oldest first
  call *tail;
  int queued;
  int running;  // calls some lookup still waits for
  int threads;
  int idle;
  int limit;  // on running
  unsigned generation;
  call *table[table_size];  // the calls queued or running, by hash
};

pool the_pool;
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

// The lock is held across fork(), so the child's copy is in a known state:
// held by the one thread the child has, which then starts a pool with none
// of the parent's workers, queue or calls.
void before_fork() noexcept { pthread_mutex_lock(&the_pool.mutex); }
void after_fork_in_parent() noexcept { pthread_mutex_unlock(&the_pool.mutex); }
void after_fork_in_child() noexcept {
  init_work_condition();  // the parent's waiters are gone
  the_pool.head = the_pool.tail = nullptr;
  the_pool.queued = the_pool.running = the_pool.threads = the_pool.idle = 0;
  std::memset(the_pool.table, 0, sizeof the_pool.table);
  ++the_pool.generation;
  pthread_mutex_unlock(&the_pool.mutex);
}

void init_pool() noexcept {
#if QUARN_KEEP_LOADED
  keep_loaded();
#endif
  pthread_mutex_init(&the_pool.mutex, nullptr);
  init_work_condition();
  the_pool.limit = read_limit();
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

bool runnable() noexcept { return the_pool.head != nullptr && the_pool.running < the_pool.limit; }

// Waits for a call to run, under the lock, and takes it; null when idle for
// too long.
call *next_call() noexcept {
  timespec until{};
  clock_gettime(idle_clock, &until);
  until.tv_sec += idle_seconds;
  while (!runnable()) {
    ++the_pool.idle;
    const int waited = pthread_cond_timedwait(&the_pool.work, &the_pool.mutex, &until);
    --the_pool.idle;
    if (waited == ETIMEDOUT && !runnable()) {
      return nullptr;
    }
  }
  call *k = the_pool.head;
  unqueue(k);
  k->state = call::running;
  ++the_pool.running;
  return k;
}

// Under the lock: the call is answered; its lookups learn it.
void finish_call(call *k, int status, int error, addrinfo *list) noexcept {
  remove_from_table(k);
  k->state = call::done;
  k->status = status;
  k->error = error;
  k->list = list;
  if (k->lookup_count == 0) {
    free_call(k);  // dropped while running: it no longer counted
    return;
  }
  --the_pool.running;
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

void *worker(void * /*unused*/) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_mutex_lock(&the_pool.mutex);
  while (call *k = next_call()) {
    pthread_mutex_unlock(&the_pool.mutex);
    addrinfo *list = nullptr;
    int error = 0;
    bool strained = false;
    const int status = resolve(*k, list, error, strained);
    pthread_mutex_lock(&the_pool.mutex);
    k->strained = strained;
    finish_call(k, status, error, list);
  }
  --the_pool.threads;
  pthread_mutex_unlock(&the_pool.mutex);
  return nullptr;
}

// Starts a detached worker on a small stack with every signal blocked (it
// inherits the mask); returns pthread_create's error.
int spawn_worker() noexcept {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Refused (below PTHREAD_STACK_MIN somewhere): the default stack will do.
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  (void)pthread_attr_setstacksize(&attr, worker_stack_size < least ? least : worker_stack_size);
  pthread_t thread;
  const int error = pthread_create(&thread, &attr, worker, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

// Under the lock, when a call may have become runnable: wakes an idle worker,
// or starts one while runnable calls outnumber the idle workers and threads
// are below the ceiling. Returns pthread_create's error.
int put_to_work() noexcept {
  int startable = the_pool.limit - the_pool.running;
  if (startable > the_pool.queued) {
    startable = the_pool.queued;
  }
  if (the_pool.idle > 0) {
    pthread_cond_signal(&the_pool.work);
  }
  if (startable <= the_pool.idle || the_pool.threads >= 2 * the_pool.limit) {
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

  pthread_mutex_lock(&the_pool.mutex);
  call *k = find_call(fresh->hash, host, hints);
  if (k != nullptr) {
    if (k->state == call::running && k->lookup_count == 0) {
      ++the_pool.running;  // dropped, and wanted again
    }
    attach(k, l);
    pthread_mutex_unlock(&the_pool.mutex);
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
    pthread_mutex_unlock(&the_pool.mutex);
    std::free(k);
    std::free(l);
    errno = error;
    return nullptr;
  }
  attach(k, l);
  pthread_mutex_unlock(&the_pool.mutex);
  return l;
}

bool lookup_done(lookup *l, lookup_answer &answer) noexcept {
  const call *k = l->of;
  pthread_mutex_lock(&the_pool.mutex);
  const bool done = k->state == call::done && k->generation == the_pool.generation;
  pthread_mutex_unlock(&the_pool.mutex);
  if (done) {
    answer =
        lookup_answer{k->status, k->error, k->strained, k->list, l->other_service};  // fixed now
  }
  return done;
}

void lookup_drop(lookup *l) noexcept {
  pthread_mutex_lock(&the_pool.mutex);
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
      --the_pool.running;   // its thread goes on alone; another may start
      (void)put_to_work();  // refused: a worker takes the queue when free
    }
  }
  pthread_mutex_unlock(&the_pool.mutex);
  std::free(l);
}

}  // namespace quarn_internal
