// SPDX-License-Identifier: MIT
// A shared object built with hidden visibility that uses <quarn/hostspec.hpp>
// on its own: built twice, as side a and side b.
#include "side.h"

#include <quarn/hostspec.hpp>

#define QUARN_SIDE_FUNCTION(side, name) quarn_category_##side##_##name
#define QUARN_SIDE_NAME(side, name) QUARN_SIDE_FUNCTION(side, name)

const std::error_category *QUARN_SIDE_NAME(QUARN_SIDE, category)() {
  return &quarn::resolver_category();
}

std::error_code QUARN_SIDE_NAME(QUARN_SIDE, host_not_found)() {
  return quarn::resolver_errc::host_not_found;
}
