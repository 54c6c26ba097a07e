// Runs the real tolm-poller program: command line, environment and `.env` file, exit statuses and
// the texts on standard output and standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fake_node.hpp"

#ifndef TOLM_POLLER_BIN
#error "TOLM_POLLER_BIN must name the program"
#endif

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs the program in `cwd` with exactly `env` as its environment; kills it after 30 s.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::vector<std::string> argv_s = {TOLM_POLLER_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    o.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    o.status = 128 + WTERMSIG(wstatus);
  }
  EXPECT_FALSE(killed) << "the program did not end within 30 s";
  return o;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("a_cli_e2e_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sub");
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome run_in(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run(args, env, dir);
  }
  Outcome run_here(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run(args, env, root_);
  }
  void write_env_file(const fs::path& dir, const std::string& text) { std::ofstream(dir / ".env") << text; }

  fs::path root_;
};

void expect_usage_error(const Outcome& o) {
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Usage: tolm-poller"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
}

TEST_F(Cli, HelpOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Outcome o = run_here({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with("Usage: tolm-poller [OPTIONS]")) << o.out;
    EXPECT_NE(o.out.find("--chain-id <CHAIN_ID>"), std::string::npos);
    EXPECT_NE(o.out.find("[env: SWEEP_KEYPAIR]"), std::string::npos);
  }
}

TEST_F(Cli, MissingChainId) {
  const Outcome o = run_here({});
  expect_usage_error(o);
  EXPECT_NE(o.err.find("--chain-id"), std::string::npos);
}

TEST_F(Cli, NoVersionOption) {
  const Outcome o = run_here({"--version"}, {"CHAIN_ID=101"});
  expect_usage_error(o);
  EXPECT_NE(o.err.find("--version"), std::string::npos);
}

TEST_F(Cli, BadNumbers) {
  expect_usage_error(run_here({"--chain-id", "abc"}));
  expect_usage_error(run_here({"--chain-id", "0x65"}));
  expect_usage_error(run_here({"--chain-id=-1"}));
  expect_usage_error(run_here({"--chain-id", "4294967296"}));
  expect_usage_error(run_here({}, {"CHAIN_ID=101", "PREFETCH_COUNT=65536"}));
  expect_usage_error(run_here({}, {"CHAIN_ID=101", "PREFETCH_COUNT=0"}));
  expect_usage_error(run_here({}, {"CHAIN_ID="}));
}

TEST_F(Cli, ThirdPositional) { expect_usage_error(run_here({"tok", "mainnet", "extra"}, {"CHAIN_ID=101"})); }

// A configuration that is accepted goes on to build the chain logic, whose probe of the Sui node
// ends the process with status 101 when nothing answers.
const std::string kNoSuiNode = "EXTERNAL_RPC_URL=http://127.0.0.1:1/";

void expect_accepted(const Outcome& o) {
  EXPECT_EQ(o.status, 101) << o.err;
  EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.starts_with("Failed building the Sui client: ")) << o.err;
}

TEST_F(Cli, ValidRunsReachTheChainLogic) {
  expect_accepted(run_here({"--chain-id", "101"}, {kNoSuiNode}));
  expect_accepted(
      run_here({"tok", "mainnet"}, {"CHAIN_ID=4294967295", "ORVANE_RPC_URLS=http://a,http://b", kNoSuiNode}));
  expect_accepted(
      run_here({"--chain-id", "101", "--orvane-rpc-urls", "a,b", "--orvane-rpc-urls", "c", "--exchange-name=", "tok"},
               {kNoSuiNode}));
}

TEST_F(Cli, AContractAddressThatIsNoSuiAddressStopsStartUp) {
  poller_testing::FakeNode sui;
  sui.on("rpc.discover", [](const poller_testing::RecordedRequest&) {
    return poller_testing::Reply::with_result(
        nlohmann::ordered_json{{"info", {{"version", "1.61.2"}}}, {"methods", nlohmann::ordered_json::array()}});
  });
  for (const char* contract : {"", "0xnothex"}) {
    SCOPED_TRACE(contract);
    const Outcome o =
        run_here({"--chain-id", "101"}, {"EXTERNAL_RPC_URL=" + sui.url(), std::string("CONTRACT_ADDRESS=") + contract});
    EXPECT_EQ(o.status, 101) << o.err;
    EXPECT_TRUE(o.err.starts_with("Invalid contract address: ")) << o.err;
  }
  EXPECT_EQ(sui.request_count(), 2u);  // one probe per start
}

TEST_F(Cli, DotenvFileInTheWorkingDirectoryOrAParent) {
  write_env_file(root_, "CHAIN_ID=900\n" + kNoSuiNode + "\n");
  expect_accepted(run_here({}));
  expect_accepted(run_in(root_ / "sub", {}));
}

TEST_F(Cli, DotenvNeverOverridesTheEnvironment) {
  write_env_file(root_, "CHAIN_ID=not-a-number\n");
  expect_usage_error(run_here({}));                                // the file's value is used ...
  expect_accepted(run_here({}, {"CHAIN_ID=101", kNoSuiNode}));     // ... unless the variable is set
  expect_accepted(run_here({"--chain-id", "101"}, {kNoSuiNode}));  // ... or the command line gives it
}

TEST_F(Cli, MalformedDotenvIsIgnoredAfterItsGoodEntries) {
  write_env_file(root_, "CHAIN_ID=101\n" + kNoSuiNode + "\nthis line is malformed\nPREFETCH_COUNT=0\n");
  expect_accepted(run_here({}));
}

TEST_F(Cli, SecretsNeverShown) {
  const std::string marker = "S3CR3T-MARKER";
  const std::vector<std::string> env = {"SWEEP_KEYPAIR=" + marker, "ORVANE_RPC_AUTH_TOKEN=" + marker,
                                        "CONTRACT_ADDRESS=" + marker};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {}, {"--chain-id", "x"}, {"--version"}, {"a", "b", "c", "--chain-id", "1"}}) {
    const Outcome o = run_here(args, env);
    EXPECT_EQ(o.out.find(marker), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(marker), std::string::npos) << o.err;
  }
  const Outcome o = run_here({marker, "--sweep-keypair", marker, "--sweep-key=" + marker});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.find(marker), std::string::npos) << o.err;
}

}  // namespace
