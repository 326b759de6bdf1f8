// SPDX-License-Identifier: MIT
#include "program.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child process with its output sent to files, waits for it to end, and returns its
// status and what it wrote. Using files instead of pipes lets the parent wait first and read
// afterwards, since no full pipe can stall the child. The helpers name the temporary files and
// read them back.
extern char **environ;

namespace program {
namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name depends only on what and the process id, so calls of run in one process share files and
// must not overlap.
std::string temporary(const char *what) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quarn-program." + what + "." +
         std::to_string(getpid());
}

}  // namespace

result run(const std::vector<std::string> &command, std::vector<std::string> args,
           const std::string &stdout_path, const std::vector<std::string> &environment) {
  const std::string out_path = stdout_path.empty() ? temporary("out") : stdout_path;
  const std::string err_path = temporary("err");
  const bool merged = stdout_path == "stderr";
  args.insert(args.begin(), command.begin(), command.end());
  std::vector<char *> argv;
  // argv keeps pointers into args, so args must not change before the spawn.
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> entries(environment);
  std::vector<char *> envp;
  for (std::string &entry : entries) {
    envp.push_back(entry.data());
  }
  // The inherited entries come last, so a getenv that scans from the front finds the extra ones
  // first.
  for (char **e = environ; *e != nullptr; ++e) {
    envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Descriptor 2 must already be open here; the duplicate shares its file offset, so neither
  // stream overwrites the other.
  if (merged) {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int wait_status = 0;
  if (spawned != 0 || waitpid(pid, &wait_status, 0) != pid) {
    return {-1, "", "could not start " + args[0]};
  }

  result r{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1,
           stdout_path.empty() ? slurp(out_path) : "", slurp(err_path)};
  if (merged) {
    r.out = r.err;
  }
  if (stdout_path.empty()) {
    std::remove(out_path.c_str());
  }
  std::remove(err_path.c_str());
  return r;
}

}  // namespace program
