// SPDX-License-Identifier: MIT
// Starting a program of the project as a person would, and reading what it
// said: for the tool's and the examples' tests.
#ifndef QUARN_TESTS_PROGRAM_H
#define QUARN_TESTS_PROGRAM_H

#include <string>
#include <vector>

namespace program {

struct result {
  int status;  // exit status, -1 when killed
  std::string out;
  std::string err;
};

// Runs command (an argv prefix, emulator first when there is one) with args
// and extra NAME=value environment entries. stdout goes to stdout_path when
// one is given (and is not read back), to the same file as stderr when that
// is "stderr".
result run(const std::vector<std::string> &command, std::vector<std::string> args,
           const std::string &stdout_path = "", const std::vector<std::string> &environment = {});

}  // namespace program

#endif
