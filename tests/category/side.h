// SPDX-License-Identifier: MIT
#ifndef QUARN_TESTS_CATEGORY_SIDE_H
#define QUARN_TESTS_CATEGORY_SIDE_H

#include <system_error>

// Declares the functions through which each shared object reports its category and error code for
// comparison; default visibility keeps them linkable when built with -fvisibility=hidden.
#define QUARN_SIDE_EXPORT __attribute__((__visibility__("default")))

QUARN_SIDE_EXPORT const std::error_category *quarn_category_a_category();
QUARN_SIDE_EXPORT std::error_code quarn_category_a_host_not_found();
QUARN_SIDE_EXPORT const std::error_category *quarn_category_b_category();
QUARN_SIDE_EXPORT std::error_code quarn_category_b_host_not_found();

#endif
