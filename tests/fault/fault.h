/* SPDX-License-Identifier: MIT */
/*
 * The fault-injection library (libquarn_fault.so, loaded with LD_PRELOAD):
 * makes the k-th call of one function, made by quarn's libraries, fail with
 * a given error, and counts what those libraries hold.
 *
 *   QUARN_FAULT_CALL    the function: socket, connect, poll, getsockopt, fcntl,
 *                       eventfd, pipe2, pthread_create, malloc, calloc,
 *                       realloc, getaddrinfo, or write (to stdout, by anyone)
 *   QUARN_FAULT_NTH     k, counting from 1; 0 or unset: count only
 *   QUARN_FAULT_ERROR   the errno to fail with, or getaddrinfo's EAI_ status
 *   QUARN_FAULT_REPORT  a file that receives, at exit, "calls N injected N
 *                       allocations N lists N descriptors N": calls of the
 *                       function, faults injected, quarn's allocations and
 *                       resolver lists not yet freed, descriptors above 2
 *                       still open
 *
 * Only calls made from code in libquarn*.so count (the return address says
 * whose), so a test program's own calls and libc's inner ones are left
 * alone; write counts every write to descriptor 1, stdio's included, and
 * from the k-th on makes descriptor 1 fail. The library also carries
 * the programs' stand-in resolver (QUARN_TEST_HOSTS), so that names resolve
 * without DNS and getaddrinfo can fail on cue.
 */
#ifndef QUARN_TESTS_FAULT_H
#define QUARN_TESTS_FAULT_H

#ifdef __cplusplus
extern "C" {
#endif

/* For programs run under the library (found with dlsym): quarn's live
 * allocations and resolver lists. */
typedef int quarn_fault_count_function(void);

#ifdef __cplusplus
}
#endif

#endif
