// SPDX-License-Identifier: MIT
// The check that keeps the tests' localhost away from DNS
// (tests/support/hosts_file.h), line by line: a line it misreads would let a
// lookup of localhost ask the machine's server, or skip tests for nothing.

#include "support/hosts_file.h"

#include <gtest/gtest.h>

namespace {

struct line_case {
  const char *line;
  int expected;
};

const line_case hosts_lines[] = {
    {"127.0.0.1 localhost\n", 1},
    {"::1\tip6-localhost localhost ip6-loopback\n", 1},
    {"127.0.0.1\tLocalHost", 1},  // glibc compares names without case
    {"  127.0.0.1   localhost  # the loopback\r\n", 1},
    {"127.0.0.1 localhost.localdomain\n", 0},
    {"127.0.0.1 mylocalhost\n", 0},
    {"localhost 127.0.0.1\n", 0},  // the first word is the address
    {"# 127.0.0.1 localhost\n", 0},
    {"127.0.0.1 relay # localhost\n", 0},
    {"127.0.0.1 relay#localhost\n", 0},
    {"127.0.0.1\n", 0},
    {"\n", 0},
    {"", 0},
};

const line_case nsswitch_lines[] = {
    {"hosts:          files dns\n", 0},
    {"hosts:files\n", 0},
    {"  hosts:\tfiles [NOTFOUND=return] dns", 0},
    {"hosts: dns files\n", 1},
    {"hosts: dns [!UNAVAIL=return] files\n", 1},
    {"hosts: mdns4_minimal [NOTFOUND=return] files dns\n", 1},
    {"hosts: filesystem dns\n", 1},
    {"# hosts: dns files\n", 0},
    {"passwd: dns\n", 0},
    {"hostsfile: dns\n", 0},
    {"networks: files\n", 0},
};

TEST(HostsFile, LinesThatNameLocalhost) {
  for (const line_case &c : hosts_lines) {
    EXPECT_EQ(hosts_file_names_localhost(c.line), c.expected) << '"' << c.line << '"';
  }
}

TEST(HostsFile, HostsLinesThatAskAnotherSourceFirst) {
  for (const line_case &c : nsswitch_lines) {
    EXPECT_EQ(hosts_file_comes_later(c.line), c.expected) << '"' << c.line << '"';
  }
}

TEST(HostsFile, AFileThatCannotBeReadIsNoAnswer) {
  EXPECT_EQ(hosts_file_any_line("/nonexistent/hosts", hosts_file_names_localhost), -1);
}

}  // namespace
