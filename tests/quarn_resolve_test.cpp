// quarn-resolve as a person runs it, on numeric hosts: output lines, options
// and exit statuses.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct run_result {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs quarn-resolve with args; stdout goes to stdout_path when one is given.
run_result run_tool(std::vector<std::string> args, const std::string &stdout_path = "") {
  const std::string dir = ::testing::TempDir();
  const std::string out_path =
      stdout_path.empty() ? dir + "quarn-resolve.out." + std::to_string(getpid()) : stdout_path;
  const std::string err_path = dir + "quarn-resolve.err." + std::to_string(getpid());
  args.insert(args.begin(), QUARN_RESOLVE_PATH);
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);

  // A device given as stdout (/dev/full) is not read back.
  run_result result{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1,
                    stdout_path.empty() ? slurp(out_path) : "", slurp(err_path)};
  if (stdout_path.empty()) {
    std::remove(out_path.c_str());
  }
  std::remove(err_path.c_str());
  return result;
}

struct tool_case {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

void PrintTo(const tool_case &c, std::ostream *os) { *os << c.name; }

const tool_case tool_cases[] = {
    {"tcp", {"tcp/127.0.0.1:8080"}, 0, "ipv4 127.0.0.1 8080 stream tcp\n"},
    {"http_default_port", {"http://127.0.0.1"}, 0, "ipv4 127.0.0.1 80 stream tcp\n"},
    {"udp", {"udp/127.0.0.1:53"}, 0, "ipv4 127.0.0.1 53 dgram udp\n"},
    {"type_dgram", {"-t", "dgram", "127.0.0.1:53"}, 0, "ipv4 127.0.0.1 53 dgram udp\n"},
    {"type_stream_and_port",
     {"-t", "stream", "-p", "443", "127.0.0.1"},
     0,
     "ipv4 127.0.0.1 443 stream tcp\n"},
    {"prefix_beats_type", {"-t", "dgram", "tcp/127.0.0.1:1"}, 0, "ipv4 127.0.0.1 1 stream tcp\n"},
    {"options_after_spec",
     {"127.0.0.1", "-t", "stream", "-p", "65535"},
     0,
     "ipv4 127.0.0.1 65535 stream tcp\n"},
    {"several_specs",
     {"udp/127.0.0.1:53", "tcp/127.0.0.1:25"},
     0,
     "ipv4 127.0.0.1 53 dgram udp\nipv4 127.0.0.1 25 stream tcp\n"},
    {"any_type",
     {"-t", "any", "-p", "7", "127.0.0.1"},
     0,
     "ipv4 127.0.0.1 7 stream tcp\nipv4 127.0.0.1 7 dgram udp\nipv4 127.0.0.1 7 raw 0\n"},
};

class QuarnResolve : public ::testing::TestWithParam<tool_case> {};

TEST_P(QuarnResolve, PrintsOneLinePerAddress) {
  const tool_case &c = GetParam();
  const run_result r = run_tool(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, QuarnResolve, ::testing::ValuesIn(tool_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(QuarnResolveFailure, ReportsAndGoesOn) {
  const std::string long_spec(300, 'r');

  const run_result r = run_tool({long_spec, "tcp/127.0.0.1:1"});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "ipv4 127.0.0.1 1 stream tcp\n");
  EXPECT_EQ(r.err, "quarn-resolve: " + long_spec + ": " + gai_strerror(EAI_NONAME) + "\n");
}

TEST(QuarnResolveFailure, FailedWriteIsNoSuccess) {
  const run_result r = run_tool({"tcp/127.0.0.1:80"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quarn-resolve: stdout"), std::string::npos) << r.err;
}

class QuarnResolveUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(QuarnResolveUsage, PrintsUsageAndExits64) {
  const run_result r = run_tool(GetParam());
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("usage: quarn-resolve ", 0), 0U) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Errors, QuarnResolveUsage,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-t", "seqpacket", "x"},
                                           std::vector<std::string>{"-t"},
                                           std::vector<std::string>{"-p", "65536", "x"},
                                           std::vector<std::string>{"-p", "-1", "x"},
                                           std::vector<std::string>{"-p", "80x", "x"},
                                           std::vector<std::string>{"-p", "", "x"},
                                           std::vector<std::string>{"-x", "127.0.0.1"},
                                           std::vector<std::string>{"-p", "80"}));

TEST(QuarnResolveHelp, PrintsUsageOnStdout) {
  for (const char *flag : {"-h", "--help"}) {
    const run_result r = run_tool({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out.rfind("usage: quarn-resolve ", 0), 0U) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

}  // namespace
