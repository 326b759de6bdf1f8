// SPDX-License-Identifier: MIT
// resolver_category() is one object in the whole program: two shared objects
// built with -fvisibility=hidden -fvisibility-inlines-hidden and the program
// itself all see the same one, so their error codes compare equal.
#include "side.h"

#include <quarn/hostspec.hpp>

#include <gtest/gtest.h>

namespace {

TEST(ResolverCategory, OneIdentityAcrossSharedObjects) {
  EXPECT_EQ(quarn_category_a_category(), &quarn::resolver_category());
  EXPECT_EQ(quarn_category_b_category(), &quarn::resolver_category());

  const std::error_code a = quarn_category_a_host_not_found();
  const std::error_code b = quarn_category_b_host_not_found();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.category(), quarn::resolver_category());
  EXPECT_EQ(b, quarn::resolver_errc::host_not_found);
  EXPECT_EQ(b, std::error_code(EAI_NONAME, quarn::resolver_category()));
}

}  // namespace
