/* SPDX-License-Identifier: MIT */
/*
 * A stand-in getaddrinfo and freeaddrinfo for the connection tests, whose
 * lookups run on the library's own worker threads: one script for the whole
 * process, answered by host name and by the query's family, after a delay if
 * asked. Defined in the test program, it comes before the C library's for
 * the libraries' calls. Hosts without a script get EAI_NONAME, but numeric
 * ones and "localhost" (where the hosts file answers it), which go to the C
 * library: no query leaves the machine.
 *
 * The lists it answers with are copies it allocates; its freeaddrinfo frees
 * them and counts what is still out, so a test sees a list never freed.
 */
#ifndef QUARN_TESTS_SCRIPTED_RESOLVER_H
#define QUARN_TESTS_SCRIPTED_RESOLVER_H

#include <netdb.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { scripted_forever = -1 };

/*
 * Queries for host of the given family (AF_UNSPEC: of any family without a
 * script of their own) answer status after delay_ms (scripted_forever: when
 * released), and on success a copy of the entries of list in the query's
 * family; none in it gives EAI_NODATA.
 */
void scripted_answer(const char *host, int family, int status, const struct addrinfo *list,
                     int delay_ms);

/*
 * The next count queries for host of family (AF_UNSPEC: any) fail at once
 * with status and errno error, before any script answers: a resolver short
 * of descriptors or memory.
 */
void scripted_fail_first(const char *host, int family, int count, int status, int error);

/* Waiting queries answer now; later ones of a forever script do not wait. */
void scripted_release(void);

/* Releases every waiting query, then forgets every script and record. */
void scripted_reset(void);

struct scripted_query {
  char host[256];
  char service[32];
  struct addrinfo hints;
  int on_thread;           /* the thread's number: scripted_thread_number() when it asked */
  int all_signals_blocked; /* of those a program may catch, in the asking thread */
  size_t stack_size;       /* the asking thread's */
};

/* Copies at most capacity recorded queries, oldest first; returns how many. */
int scripted_queries(struct scripted_query *queries, int capacity);

/* A number for the calling thread, as recorded in on_thread. */
int scripted_thread_number(void);

/* Queries waiting for their delay now. */
int scripted_waiting(void);

/* Lists handed out and not yet given to freeaddrinfo. */
int scripted_outstanding(void);

/*
 * Waits up to within_ms for every query to have answered and every list to
 * be freed (a dropped lookup's worker frees its list after the call that
 * dropped it returned); returns the lists still out.
 */
int scripted_settle(int within_ms);

#ifdef __cplusplus
}
#endif

#endif
