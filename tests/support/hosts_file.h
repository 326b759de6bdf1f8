/* SPDX-License-Identifier: MIT */
/* Whether the C library answers "localhost" from the hosts file, asking no
 * server: tests that resolve localhost through the real resolver skip, and
 * the stand-in resolvers stop forwarding it, where it could reach DNS.
 *
 * What glibc 2.36 was seen to do, in a private namespace against a server of
 * our own: without a localhost line in /etc/hosts (a fresh debootstrap root
 * has no /etc/hosts at all), or with "hosts: dns files", it sends an A and an
 * AAAA query for "localhost"; it has no built-in answer for the name. With
 * "files" first, or with no hosts line or no nsswitch.conf at all, the hosts
 * file answers and nothing is sent. musl has no nsswitch.conf and always reads
 * the hosts file first. Header-only: C and C++ tests and the stand-ins, which
 * some targets compile into programs of their own, include it; getline()
 * needs _GNU_SOURCE or _POSIX_C_SOURCE 200809L, which C++ compilers define. */
#ifndef QUARN_TESTS_HOSTS_FILE_H
#define QUARN_TESTS_HOSTS_FILE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The next blank-separated word of *line (advanced past it) into word, at
 * most capacity - 1 bytes of it; 0 at the end of the line or a comment. */
static inline int hosts_file_word(const char **line, char *word, size_t capacity) {
  const char *p = *line + strspn(*line, " \t\r\n");
  const size_t length = strcspn(p, " \t\r\n#");
  if (length == 0) {
    return 0;
  }
  const size_t kept = length < capacity ? length : capacity - 1;
  memcpy(word, p, kept);
  word[kept] = '\0';
  *line = p + length;
  return 1;
}

/* Whether a line of /etc/hosts ("address name [alias...]") names localhost;
 * glibc compares names without regard to case. */
static inline int hosts_file_names_localhost(const char *line) {
  char word[256];
  if (!hosts_file_word(&line, word, sizeof word)) {
    return 0; /* blank, or a comment */
  }
  while (hosts_file_word(&line, word, sizeof word)) {
    if (strcasecmp(word, "localhost") == 0) {
      return 1;
    }
  }
  return 0;
}

/* Whether a line of nsswitch.conf is a hosts line whose first source is
 * something other than "files" ("hosts: dns files", "hosts:mdns files"). */
static inline int hosts_file_comes_later(const char *line) {
  line += strspn(line, " \t");
  if (strncmp(line, "hosts:", 6) != 0) {
    return 0;
  }
  line += 6;
  char source[64];
  return hosts_file_word(&line, source, sizeof source) && strcmp(source, "files") != 0;
}

/* Whether some line of the file at path satisfies test; -1 when it cannot
 * be read. */
static inline int hosts_file_any_line(const char *path, int (*test)(const char *line)) {
  FILE *file = fopen(path, "re");
  if (file == NULL) {
    return -1;
  }
  char *line = NULL;
  size_t capacity = 0;
  int found = 0;
  while (!found && getline(&line, &capacity, file) >= 0) {
    found = test(line);
  }
  free(line);
  fclose(file);
  return found;
}

/* NULL when a lookup of "localhost" is answered by /etc/hosts before any
 * other source; else why it could reach a DNS server, for a skip message. */
static inline const char *localhost_could_reach_dns(void) {
  if (hosts_file_any_line("/etc/hosts", hosts_file_names_localhost) != 1) {
    return "/etc/hosts does not name localhost, so the resolver would ask DNS for it";
  }
  if (hosts_file_any_line("/etc/nsswitch.conf", hosts_file_comes_later) == 1) {
    return "the hosts line of /etc/nsswitch.conf asks another source before /etc/hosts";
  }
  return NULL;
}

#endif
