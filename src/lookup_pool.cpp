// SPDX-License-Identifier: MIT
// The lookup pool: a queue of lookups under one lock, and detached workers
// that take them one at a time. See lookup_pool.h for the contract.

#include "lookup_pool.h"

#include "cancellation.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace quarn_internal {

struct lookup {
  lookup *prev;  // in the queue, while queued
  lookup *next;
  enum { queued, running, done } state;
  unsigned generation;  // the pool's when started; another after fork()
  int notify_fd;        // -1: none, the connector looks for the answer itself
  bool dropped;         // while running: the worker frees it
  lookup_answer answer;
  addrinfo hints;
  const char *service;  // both texts follow the struct
  char host[1];
};

namespace {

constexpr int max_workers = 4;
constexpr int idle_seconds = 10;

struct pool {
  pthread_mutex_t mutex;
  pthread_cond_t work;
  lookup *head;  // oldest first
  lookup *tail;
  int queued;
  int workers;
  int idle;
  unsigned generation;
};

pool the_pool;
pthread_once_t once = PTHREAD_ONCE_INIT;

// Idle workers wait with a deadline on the monotonic clock.
void init_work_condition() noexcept {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&the_pool.work, &attr);
  pthread_condattr_destroy(&attr);
}

// The lock is held across fork(), so the child's copy is in a known state:
// held by the one thread the child has, which then starts a pool with none
// of the parent's workers and none of its queue.
void before_fork() noexcept { pthread_mutex_lock(&the_pool.mutex); }
void after_fork_in_parent() noexcept { pthread_mutex_unlock(&the_pool.mutex); }
void after_fork_in_child() noexcept {
  init_work_condition();  // the parent's waiters are gone
  the_pool.head = the_pool.tail = nullptr;
  the_pool.queued = the_pool.workers = the_pool.idle = 0;
  ++the_pool.generation;
  pthread_mutex_unlock(&the_pool.mutex);
}

void init_pool() noexcept {
  pthread_mutex_init(&the_pool.mutex, nullptr);
  init_work_condition();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

void unlink(lookup *l) noexcept {
  (l->prev != nullptr ? l->prev->next : the_pool.head) = l->next;
  (l->next != nullptr ? l->next->prev : the_pool.tail) = l->prev;
  --the_pool.queued;
}

void free_lookup(lookup *l) noexcept {
  if (l->state == lookup::done && l->answer.status == 0) {
    freeaddrinfo(l->answer.list);
  }
  std::free(l);
}

// Waits for work, under the lock; false when idle for too long.
bool wait_for_work() noexcept {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += idle_seconds;
  while (the_pool.head == nullptr) {
    ++the_pool.idle;
    const int waited = pthread_cond_timedwait(&the_pool.work, &the_pool.mutex, &until);
    --the_pool.idle;
    if (waited == ETIMEDOUT && the_pool.head == nullptr) {
      return false;
    }
  }
  return true;
}

void *worker(void * /*unused*/) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_mutex_lock(&the_pool.mutex);
  while (wait_for_work()) {
    lookup *l = the_pool.head;
    unlink(l);
    l->state = lookup::running;
    pthread_mutex_unlock(&the_pool.mutex);

    lookup_answer answer{};
    answer.status = getaddrinfo(l->host, l->service, &l->hints, &answer.list);
    answer.error = errno;

    pthread_mutex_lock(&the_pool.mutex);
    l->answer = answer;
    l->state = lookup::done;
    if (l->dropped) {
      free_lookup(l);
    } else if (l->notify_fd >= 0) {
      const std::uint64_t one = 1;
      const ssize_t written = write(l->notify_fd, &one, sizeof one);  // never blocks
      (void)written;
    }
  }
  --the_pool.workers;
  pthread_mutex_unlock(&the_pool.mutex);
  return nullptr;
}

// Starts a detached worker with every signal blocked (it inherits the mask);
// returns pthread_create's error.
int spawn_worker() noexcept {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attr, worker, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace

lookup *lookup_start(const char *host, const char *service, const addrinfo &hints,
                     int notify_fd) noexcept {
  pthread_once(&once, init_pool);
  const std::size_t host_size = std::strlen(host) + 1;
  const std::size_t service_size = std::strlen(service) + 1;
  auto *l = static_cast<lookup *>(std::calloc(1, sizeof(lookup) + host_size + service_size));
  if (l == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(l->host, host, host_size);
  l->service = static_cast<char *>(std::memcpy(l->host + host_size, service, service_size));
  l->hints = hints;
  l->notify_fd = notify_fd;

  pthread_mutex_lock(&the_pool.mutex);
  if (the_pool.queued >= the_pool.idle && the_pool.workers < max_workers) {
    const int error = spawn_worker();
    if (error == 0) {
      ++the_pool.workers;
    } else if (the_pool.workers == 0) {
      pthread_mutex_unlock(&the_pool.mutex);  // nobody would ever run it
      std::free(l);
      errno = error;
      return nullptr;
    }
  }
  l->generation = the_pool.generation;
  l->prev = the_pool.tail;
  (the_pool.tail != nullptr ? the_pool.tail->next : the_pool.head) = l;
  the_pool.tail = l;
  ++the_pool.queued;
  pthread_cond_signal(&the_pool.work);
  pthread_mutex_unlock(&the_pool.mutex);
  return l;
}

bool lookup_take(lookup *l, lookup_answer &answer) noexcept {
  pthread_mutex_lock(&the_pool.mutex);
  const bool finished = l->state == lookup::done && l->generation == the_pool.generation;
  pthread_mutex_unlock(&the_pool.mutex);
  if (finished) {
    answer = l->answer;
    std::free(l);
  }
  return finished;
}

void lookup_drop(lookup *l) noexcept {
  pthread_mutex_lock(&the_pool.mutex);
  if (l->generation != the_pool.generation || l->state == lookup::done) {
    free_lookup(l);  // no worker knows it (any more)
  } else if (l->state == lookup::queued) {
    unlink(l);
    std::free(l);
  } else {
    l->dropped = true;
  }
  pthread_mutex_unlock(&the_pool.mutex);
}

}  // namespace quarn_internal
