/* SPDX-License-Identifier: MIT */
#include "fake_resolver.h"

#include <string.h>

/* Replaces the resolver's two calls with scripted ones: fake_resolver_answer sets the status and
   list, getaddrinfo records its arguments and gives the scripted result, and freeaddrinfo only
   notes the list. The script, hook and record are thread-local, so setup, lookup and inspection
   must happen on the same thread. */
static _Thread_local struct fake_resolver_request last_request;
static _Thread_local int answer_status;
static _Thread_local struct addrinfo *answer_list;
static _Thread_local void (*call_hook)(void);

void fake_resolver_answer(int status, struct addrinfo *list) {
  memset(&last_request, 0, sizeof last_request);
  answer_status = status;
  answer_list = list;
}

void fake_resolver_on_call(void (*hook)(void)) { call_hook = hook; }

const struct fake_resolver_request *fake_resolver_last(void) { return &last_request; }

/* Copies text, or as much as fits, always NUL-terminated. */
static void record_text(char *to, const char *text, int *is_null) {
  *is_null = text == NULL;
  /* For null the buffer keeps its old text, so is_null has to be checked first. */
  if (text != NULL) {
    size_t length = strlen(text);
    if (length >= fake_resolver_text_capacity) {
      length = fake_resolver_text_capacity - 1;
    }
    memcpy(to, text, length);
    to[length] = '\0';
  }
}

int getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  /* Runs before recording, so a hook that reads the record sees the state before this call. */
  if (call_hook != NULL) {
    call_hook();
  }
  struct fake_resolver_request *r = &last_request;
  ++r->calls;
  record_text(r->host, host, &r->host_is_null);
  record_text(r->service, service, &r->service_is_null);
  r->hints_is_null = hints == NULL;
  if (hints != NULL) {
    r->hints = *hints;
  }
  r->res = res;
  if (answer_status == 0) {
    *res = answer_list;
  }
  return answer_status;
}

void freeaddrinfo(struct addrinfo *list) {
  ++last_request.frees;
  last_request.freed = list;
}
