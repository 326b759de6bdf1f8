/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE /* RTLD_NEXT */
#include "scripted_resolver.h"

#include "stand_in.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

/* Answers lookups from tables the test fills, holding an answer back for a set time or until
   released. A query is recorded, then checked against the pending failures, then against the
   scripts, and only when neither matches may it go on to the C library. One mutex guards the
   tables and counters; a waiting query gives it up through the condition variable, so the test can
   release or reset meanwhile. Lists handed out are remembered by pointer until freeaddrinfo gets
   them back. */
enum { max_scripts = 64, max_queries = 256, max_lists = 16384, max_failures = 8 };

struct script {
  char host[256];
  int family;
  int status;
  int delay_ms;
  struct addrinfo *list; /* our own copy */
};

struct failure {
  char host[256];
  int family;
  int count; /* queries still to fail */
  int status;
  int error;
};

/* One node of a list we hand out: the entry and its address together. */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t released_cond = PTHREAD_COND_INITIALIZER;
static struct script scripts[max_scripts];
static int script_count;
static struct failure failures[max_failures];
static int failure_count;
static struct scripted_query queries[max_queries];
static int query_count;
static struct addrinfo *handed_out[max_lists];
static int handed_out_count;
/* Goes up with each release. A waiter compares it with the value it started from, so it still
   leaves if a reset clears released_forever before it runs. */
static unsigned release_round;
static int released_forever;
static int waiting;
static int next_thread_number = 1;
static _Thread_local int thread_number;

/* NULL becomes an empty string, and long text is cut: 40 characters into 32 bytes leave 31 and the
   terminator. */
static void copy_text(char *to, size_t capacity, const char *text) {
  size_t length = text != NULL ? strlen(text) : 0;
  if (length >= capacity) {
    length = capacity - 1;
  }
  if (length > 0) {
    memcpy(to, text, length);
  }
  to[length] = '\0';
}

/* A copy of the entries of list in family (AF_UNSPEC: all), or NULL. */
static struct addrinfo *copy_list(const struct addrinfo *list, int family) {
  struct addrinfo *head = NULL;
  struct addrinfo **tail = &head;
  for (const struct addrinfo *ai = list; ai != NULL; ai = ai->ai_next) {
    if (family != AF_UNSPEC && ai->ai_family != family) {
      continue;
    }
    struct stand_in_node *n = calloc(1, sizeof *n);
    if (n == NULL) {
      abort();
    }
    n->ai = *ai;
    n->ai.ai_next = NULL;
    n->ai.ai_canonname = NULL;
    if (ai->ai_addr != NULL && ai->ai_addrlen <= sizeof n->address) {
      memcpy(&n->address, ai->ai_addr, ai->ai_addrlen);
      /* The entry points into its own node, so the copy does not depend on the source list's
         address. */
      n->ai.ai_addr = (struct sockaddr *)&n->address;
    }
    *tail = &n->ai;
    tail = &n->ai.ai_next;
  }
  return head;
}

void scripted_answer(const char *host, int family, int status, const struct addrinfo *list,
                     int delay_ms) {
  pthread_mutex_lock(&lock);
  if (script_count == max_scripts) {
    abort();
  }
  struct script *s = &scripts[script_count++];
  copy_text(s->host, sizeof s->host, host);
  s->family = family;
  s->status = status;
  s->delay_ms = delay_ms;
  /* Keeps entries of every family; getaddrinfo picks those of the query's family when it copies
     the list again. */
  s->list = copy_list(list, AF_UNSPEC);
  pthread_mutex_unlock(&lock);
}

void scripted_fail_first(const char *host, int family, int count, int status, int error) {
  pthread_mutex_lock(&lock);
  if (failure_count == max_failures) {
    abort();
  }
  struct failure *f = &failures[failure_count++];
  copy_text(f->host, sizeof f->host, host);
  f->family = family;
  f->count = count;
  f->status = status;
  f->error = error;
  pthread_mutex_unlock(&lock);
}

/* Under the lock: the failure due for a query, counted, or NULL. */
static const struct failure *take_failure(const char *host, int family) {
  /* A spent entry keeps its slot until a reset. With count 2, two matching queries fail and a
     third gets past it. */
  for (int i = 0; i < failure_count; ++i) {
    struct failure *f = &failures[i];
    if (f->count > 0 && (f->family == AF_UNSPEC || f->family == family) &&
        strcmp(f->host, host) == 0) {
      --f->count;
      return f;
    }
  }
  return NULL;
}

void scripted_release(void) {
  pthread_mutex_lock(&lock);
  ++release_round;
  released_forever = 1;
  pthread_cond_broadcast(&released_cond);
  pthread_mutex_unlock(&lock);
}

void scripted_reset(void) {
  /* Called before the lock is taken here, because scripted_release takes the same non-recursive
     mutex. */
  scripted_release();
  pthread_mutex_lock(&lock);
  for (int i = 0; i < script_count; ++i) {
    stand_in_free(scripts[i].list);
  }
  /* handed_out is left alone: lists given out before the reset still count as outstanding and can
     still be freed. */
  script_count = 0;
  failure_count = 0;
  query_count = 0;
  released_forever = 0;
  pthread_mutex_unlock(&lock);
}

int scripted_queries(struct scripted_query *out, int capacity) {
  pthread_mutex_lock(&lock);
  const int count = query_count;
  for (int i = 0; i < count && i < capacity; ++i) {
    out[i] = queries[i];
  }
  pthread_mutex_unlock(&lock);
  /* May exceed capacity: with 5 recorded and capacity 3, 3 are copied and 5 is returned. */
  return count;
}

int scripted_thread_number(void) {
  /* Needs no lock, as the variable belongs to the calling thread; 0 means unnumbered, since
     numbers start at 1. */
  if (thread_number == 0) {
    pthread_mutex_lock(&lock);
    thread_number = next_thread_number++;
    pthread_mutex_unlock(&lock);
  }
  return thread_number;
}

int scripted_waiting(void) {
  pthread_mutex_lock(&lock);
  const int count = waiting;
  pthread_mutex_unlock(&lock);
  return count;
}

int scripted_outstanding(void) {
  pthread_mutex_lock(&lock);
  const int count = handed_out_count;
  pthread_mutex_unlock(&lock);
  return count;
}

int scripted_settle(int within_ms) {
  const struct timespec tick = {0, 2000000};
  /* The order of the two checks matters: a query stops waiting and records its list under one hold
     of the lock, so once waiting reads 0 that list is already counted. */
  for (int waited = 0; waited < within_ms && (scripted_waiting() > 0 || scripted_outstanding() > 0);
       waited += 2) {
    nanosleep(&tick, NULL);
  }
  return scripted_outstanding();
}

static int all_signals_blocked(void) {
  const int catchable[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                           SIGPIPE, SIGALRM, SIGTERM, SIGCHLD};
  sigset_t mask;
  /* With no new set, this changes nothing and only reads the thread's mask. */
  pthread_sigmask(SIG_BLOCK, NULL, &mask);
  for (size_t i = 0; i < sizeof catchable / sizeof catchable[0]; ++i) {
    if (!sigismember(&mask, catchable[i])) {
      return 0;
    }
  }
  return 1;
}

static size_t stack_size(void) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

static const struct script *find_script(const char *host, int family) {
  const struct script *any = NULL;
  for (int i = 0; i < script_count; ++i) {
    if (strcmp(scripts[i].host, host) == 0) {
      /* An exact family match wins even over an AF_UNSPEC script added earlier. */
      if (scripts[i].family == family) {
        return &scripts[i];
      }
      if (scripts[i].family == AF_UNSPEC) {
        any = &scripts[i];
      }
    }
  }
  return any;
}

/* A cancelled condition wait takes the mutex again before cleanup handlers run; without this
   unlock, every other thread would block on it. */
static void unlock_on_cancel(void *unused) {
  (void)unused;
  --waiting;
  pthread_mutex_unlock(&lock);
}

/* Waits delay_ms, or until released; a cancellation point. Under the lock. */
static void wait_delay(int delay_ms) {
  const unsigned round = release_round;
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += delay_ms / 1000;
  until.tv_nsec += (long)(delay_ms % 1000) * 1000000L;
  /* Carries whole seconds, as tv_nsec must stay below one billion: 1500 ms added to 0.7 s gives 1
     s and 1200000000 ns, which becomes 2 s and 200000000 ns. */
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  ++waiting;
  pthread_cleanup_push(unlock_on_cancel, NULL);
  /* Loops because a condition wait may wake without a release. */
  while (round == release_round) {
    if (delay_ms == scripted_forever) {
      if (released_forever) {
        break;
      }
      pthread_cond_wait(&released_cond, &lock);
    } else if (pthread_cond_timedwait(&released_cond, &lock, &until) == ETIMEDOUT) {
      break;
    }
  }
  /* Drops the handler without running it: the caller goes on using the tables and needs the lock
     still held. */
  pthread_cleanup_pop(0);
  --waiting;
}

int getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  const int family = hints != NULL ? hints->ai_family : AF_UNSPEC;
  /* Fetched before locking, since a thread's first call takes the lock itself. */
  const int on_thread = scripted_thread_number();
  pthread_mutex_lock(&lock);
  if (query_count < max_queries) {
    struct scripted_query *q = &queries[query_count++];
    copy_text(q->host, sizeof q->host, host);
    copy_text(q->service, sizeof q->service, service);
    memset(&q->hints, 0, sizeof q->hints);
    if (hints != NULL) {
      q->hints = *hints;
    }
    q->on_thread = on_thread;
    q->all_signals_blocked = all_signals_blocked();
    q->stack_size = stack_size();
  }
  const struct failure *f = host != NULL ? take_failure(host, family) : NULL;
  if (f != NULL) {
    /* Copied while locked, as the slot is shared; errno is set last so that the unlock cannot
       disturb it. */
    const int status = f->status;
    const int error = f->error;
    pthread_mutex_unlock(&lock);
    errno = error;
    return status;
  }
  const struct script *s = host != NULL ? find_script(host, family) : NULL;
  if (s == NULL) {
    /* Unlocked first, so that a C library lookup does not hold up other queries. */
    pthread_mutex_unlock(&lock);
    if (!stand_in_may_forward(host)) {
      return EAI_NONAME;
    }
    return stand_in_forward(host, service, hints, res);
  }
  if (s->delay_ms != 0) {
    wait_delay(s->delay_ms);
    s = find_script(host, family); /* a reset may have removed it */
  }
  int status = s != NULL ? s->status : EAI_NONAME;
  if (status == 0) {
    struct addrinfo *list = copy_list(s->list, family);
    /* The script has no entry of the asked family, such as an IPv6 query for a host scripted with
       IPv4 only. */
    if (list == NULL) {
#ifdef EAI_NODATA
      status = EAI_NODATA;
#else
      status = EAI_NONAME;
#endif
    } else if (handed_out_count < max_lists) {
      handed_out[handed_out_count++] = list;
      *res = list;
    } else {
      abort();
    }
  }
  pthread_mutex_unlock(&lock);
  return status;
}

void freeaddrinfo(struct addrinfo *list) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < handed_out_count; ++i) {
    if (handed_out[i] == list) {
      /* The last entry fills the gap, as order does not matter: freeing slot 0 of 3 moves slot 2
         there and leaves 2. */
      handed_out[i] = handed_out[--handed_out_count];
      pthread_mutex_unlock(&lock);
      stand_in_free(list);
      return;
    }
  }
  pthread_mutex_unlock(&lock);
  stand_in_forward_free(list);
}
