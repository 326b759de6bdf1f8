// SPDX-License-Identifier: MIT
// A test whose names the scripted resolver answers: it starts with no script
// and ends with every list the stand-in handed out given back (dropped
// lookups answer after their release) and every descriptor it found closed.
#ifndef QUARN_TESTS_SCRIPTED_TEST_H
#define QUARN_TESTS_SCRIPTED_TEST_H

#include "loopback.h"
#include "scripted_resolver.h"

#include <gtest/gtest.h>

template <typename Base = ::testing::Test>
class scripted_test : public Base {
 protected:
  void SetUp() override {
    scripted_reset();
    descriptors_ = loopback::open_descriptors();
  }
  void TearDown() override {
    scripted_reset();
    EXPECT_EQ(scripted_settle(10000), 0);
    EXPECT_EQ(loopback::open_descriptors_settled(descriptors_), descriptors_);
  }
  int descriptors_ = 0;
};

#endif
