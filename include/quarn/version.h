/* SPDX-License-Identifier: MIT */
/* quarn's version: the one place it is written. CMakeLists.txt reads it from
 * here, so the headers work from the source tree without a build. */
#ifndef QUARN_VERSION_H
#define QUARN_VERSION_H

#define QUARN_VERSION_MAJOR 0
#define QUARN_VERSION_MINOR 4
#define QUARN_VERSION_PATCH 0
#define QUARN_VERSION_STRING "0.4.0"

/* One number to compare in #if: QUARN_VERSION >= QUARN_MAKE_VERSION(0, 2, 0). */
#define QUARN_MAKE_VERSION(major, minor, patch) ((major)*10000 + (minor)*100 + (patch))
#define QUARN_VERSION \
  QUARN_MAKE_VERSION(QUARN_VERSION_MAJOR, QUARN_VERSION_MINOR, QUARN_VERSION_PATCH)

#endif /* QUARN_VERSION_H */
