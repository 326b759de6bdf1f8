/* SPDX-License-Identifier: MIT */
/* A stand-in resolver linked into test builds of quarn-resolve and of the
 * examples, which the tests start as programs:
 *   - QUARN_TEST_HOSTS="relay=127.0.0.1@5000,127.0.0.1@5001;six=::1" answers
 *     each name with those addresses, in that order (the port after "@", else
 *     the service's);
 *   - "ipv6-loopback" is ::1, "try-again" fails with EAI_AGAIN, and
 *     "never-answers" never returns;
 *   - numeric hosts, and localhost where the hosts file answers it, go to the
 *     C library's resolver, and every other name is EAI_NONAME: no query
 *     leaves the machine.
 * Each query gets the addresses of its own family (hints->ai_family). */
#define _GNU_SOURCE /* RTLD_NEXT */
#include "stand_in.h"

#include <sys/socket.h>
#include <unistd.h>

/* Marks the lists this file allocates, so that freeaddrinfo knows them. */
static char ours[] = "program_resolver";

/* Appends the address text (up to end) to *tail when it is of family. */
static int append(struct addrinfo ***tail, const char *text, size_t length, int family,
                  const char *service, const struct addrinfo *hints) {
  char address[64];
  const char *at = memchr(text, '@', length);
  const size_t address_length = at != NULL ? (size_t)(at - text) : length;
  if (address_length >= sizeof address) {
    return 0;
  }
  memcpy(address, text, address_length);
  address[address_length] = '\0';
  const unsigned port = at != NULL ? (unsigned)strtoul(at + 1, NULL, 10)
                                   : (unsigned)strtoul(service != NULL ? service : "0", NULL, 10);
  struct stand_in_node *n = calloc(1, sizeof *n);
  if (n == NULL) {
    return 0;
  }
  struct sockaddr_in *sin = (struct sockaddr_in *)&n->address;
  if (inet_pton(AF_INET, address, &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons((unsigned short)port);
    n->ai.ai_addrlen = sizeof *sin;
  } else if (inet_pton(AF_INET6, address, &n->address.sin6_addr) == 1) {
    n->address.sin6_family = AF_INET6;
    n->address.sin6_port = htons((unsigned short)port);
    n->ai.ai_addrlen = sizeof n->address;
  }
  n->ai.ai_family = n->address.sin6_family;
  if (n->ai.ai_addrlen == 0 || (family != AF_UNSPEC && family != n->ai.ai_family)) {
    free(n);
    return 0;
  }
  n->ai.ai_socktype = hints->ai_socktype != 0 ? hints->ai_socktype : SOCK_STREAM;
  n->ai.ai_protocol = n->ai.ai_socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
  n->ai.ai_addr = (struct sockaddr *)&n->address;
  n->ai.ai_canonname = ours;
  **tail = &n->ai;
  *tail = &n->ai.ai_next;
  return 1;
}

/* The addresses written for host in hosts ("name=a,b;name=c"); -1 when
 * host is not there, else how many of family were found. */
static int answer_from(const char *hosts, const char *host, const char *service,
                       const struct addrinfo *hints, struct addrinfo **res) {
  const size_t host_length = strlen(host);
  for (const char *entry = hosts; entry != NULL && *entry != '\0';) {
    const char *end = strchr(entry, ';');
    const char *stop = end != NULL ? end : entry + strlen(entry);
    if ((size_t)(stop - entry) > host_length && entry[host_length] == '=' &&
        strncmp(entry, host, host_length) == 0) {
      struct addrinfo *head = NULL;
      struct addrinfo **tail = &head;
      int found = 0;
      for (const char *a = entry + host_length + 1; a < stop;) {
        const char *comma = memchr(a, ',', (size_t)(stop - a));
        const char *a_end = comma != NULL ? comma : stop;
        found += append(&tail, a, (size_t)(a_end - a), hints->ai_family, service, hints);
        a = a_end + 1;
      }
      *res = head;
      return found;
    }
    entry = end != NULL ? end + 1 : NULL;
  }
  return -1;
}

int getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  static const struct addrinfo no_hints;
  if (hints == NULL) {
    hints = &no_hints;
  }
  if (host != NULL && strcmp(host, "try-again") == 0) {
    return EAI_AGAIN;
  }
  while (host != NULL && strcmp(host, "never-answers") == 0) {
    pause(); /* a lookup worker: every signal is blocked */
  }
  if (!stand_in_may_forward(host)) {
    const char *hosts = getenv("QUARN_TEST_HOSTS");
    const int found = answer_from(strcmp(host, "ipv6-loopback") == 0 ? "ipv6-loopback=::1" : hosts,
                                  host, service, hints, res);
    return found > 0 ? 0 : found == 0 ? EAI_NODATA : EAI_NONAME;
  }
  return stand_in_forward(host, service, hints, res);
}

void freeaddrinfo(struct addrinfo *list) {
  if (list != NULL && list->ai_canonname == ours) {
    stand_in_free(list);
    return;
  }
  stand_in_forward_free(list);
}
