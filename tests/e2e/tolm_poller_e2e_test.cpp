// The real tolm-poller program: requests in through the broker, checks on a fake Sui node,
// completions out to a fake Orvane node, telemetry and requeues on the broker.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/base58.hpp"
#include "poller_support.hpp"
#include "testing/child_process.hpp"

#ifndef TOLM_POLLER_BIN
#error "TOLM_POLLER_BIN must name the program"
#endif
#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace poller_test;

// The program as a child process; its standard output and error are collected until it ends.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : child_(TOLM_POLLER_BIN, args, env, [this](std::string_view line, std::int64_t) {
          std::lock_guard lock(mutex_);
          output_.append(line);
          output_.push_back('\n');
        }) {}
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  std::size_t count(std::string_view text) const {
    const std::string out = output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string output_;
  // Last, so that it goes (and its reader ends) before what the reader writes to.
  poller_testing::ChildProcess child_;
};

std::string digest_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return platform::codec::base58_encode(bytes);
}

const std::string kContract = "0x" + std::string(62, '0') + "ab";

class TolmPollerE2e : public PollerBroker {
 protected:
  void SetUp() override {
    PollerBroker::SetUp();
    sui_.on("rpc.discover", [](const poller_testing::RecordedRequest&) {
      return Reply::with_result(Json{{"info", {{"version", "1.61.2"}}}, {"methods", Json::array()}});
    });
    // A transaction succeeded unless its digest is the failing one.
    sui_.on("sui_getTransactionBlock", [this](const poller_testing::RecordedRequest& r) {
      const std::string digest = r.json["params"][0].get<std::string>();
      return Reply::with_result(
          Json{{"digest", digest},
               {"effects", {{"status", {{"status", digest == failing_ ? "failure" : "success"}}}}},
               {"events", Json::array()}});
    });
    orvane_.on("submitCrossChainClaim",
               [](const poller_testing::RecordedRequest&) { return orvane_value("Submitted"); });
  }
  void TearDown() override {
    program_.reset();
    PollerBroker::TearDown();
  }

  void start_program() {
    const auto c = config();
    program_.emplace(std::vector<std::string>{"token", "mainnet"},
                     std::vector<std::string>{"CHAIN_ID=101", "AMQP_URL=" + c.amqp_url.expose(),
                                              "EXCHANGE_NAME=" + *c.exchange_name, "QUEUE_NAME=" + *c.queue_name,
                                              "EVENT_EXCHANGE=" + c.event_exchange, "EVENT_QUEUE=" + c.event_queue,
                                              "ORVANE_RPC_URLS=" + orvane_.url(), "ORVANE_RPC_RETRY_MAX_ATTEMPTS=1",
                                              "ORVANE_RPC_RETRY_DELAY=0", "FETCH_TX_MAX_RETRY_COUNT=0",
                                              "EXTERNAL_RPC_URL=" + sui_.url(), "EXTERNAL_RPC_RETRY_INITIAL_DELAY=1",
                                              "CONTRACT_ADDRESS=" + kContract, "SPDLOG_LEVEL=info", "NO_COLOR=1"});
  }
  ss::PollerMessage claim(const std::string& digest) {
    ss::PollerMessage m = claim_message(0, digest);
    return m;
  }

  FakeNode sui_;
  std::string failing_ = digest_of(9);
  std::optional<Program> program_;
};

TEST_F(TolmPollerE2e, ARequestFlowsToItsSubmissionAndTelemetry) {
  start_program();
  ASSERT_TRUE(eventually([&] { return program_->count("Poller Started") == 1; })) << program_->output();
  const std::string digest = digest_of(7);
  publish(claim(digest));

  ASSERT_TRUE(eventually([&] { return program_->count("Message processed successfully") == 1; })) << program_->output();
  std::vector<Json> params;
  for (const auto& r : orvane_.requests()) {
    if (r.rpc_method == "submitCrossChainClaim") params.push_back(r.json["params"]);
  }
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0], (Json::array({"101", digest, kAddress})));
  EXPECT_EQ(orvane_.requests()[0].target, "/?token=token");

  const std::vector<std::string> expected = {"Get request data from Orvane", "Check transaction status",
                                             "Fill complete data",           "Send complete data to Orvane",
                                             "Check and complete request",   "Claim Requested"};
  const auto all_seen = [&] {
    const auto names = span_names();
    const std::multiset<std::string> got(names.begin(), names.end());
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& n) { return got.count(n) == 1; });
  };
  EXPECT_TRUE(eventually(all_seen)) << ::testing::PrintToString(span_names());
  for (const auto& s : spans()) {
    if (s["name"] == "Claim Requested") {
      EXPECT_EQ(s["is_trace_terminating"], true);
    }
  }
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  EXPECT_NE(program_->output().find(" INFO common::poller: sui-poller-service initialized"), std::string::npos);
}

TEST_F(TolmPollerE2e, AFailedCheckIsRequeuedAndThenDroppedOverTheLimit) {
  start_program();
  ASSERT_TRUE(eventually([&] { return program_->count("Poller Started") == 1; })) << program_->output();
  publish(claim(failing_));

  ASSERT_TRUE(eventually([&] { return program_->count("Message retry count exceeded") >= 1; })) << program_->output();
  ASSERT_TRUE(eventually([&] { return requests_->size() == 2; }));
  const auto republished = requests_->snapshot();
  EXPECT_EQ(republished[1].routing_key, "101");
  EXPECT_EQ(republished[1].body, claim_message(1, failing_).to_json());
  // The republished copy may be consumed, and dropped, before the first attempt logs its requeue.
  EXPECT_TRUE(eventually([&] { return program_->count("Message requeued with retry count: 1") == 1u; }))
      << program_->output();
  EXPECT_EQ(program_->count("Error processing message: "), 1u);
  for (const auto& r : orvane_.requests()) EXPECT_EQ(r.rpc_method, "getAccountInfo");  // nothing submitted
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The assignments of a text read as systemd reads an EnvironmentFile=: lines starting with # or ;
// are comments (a final backslash continues them); blanks around keys and unquoted values are
// dropped; a quote opens only where the value starts, single quotes verbatim, double quotes with
// \" \\ \` \$ as escapes and other backslashes kept; an unquoted backslash keeps the next
// character, or joins the next line; a key that is no variable name ("export KEY") is ignored.
std::map<std::string, std::string> read_environment_file(std::string_view text) {
  enum class S { PreKey, Key, PreValue, Value, ValueEscape, Single, Double, DoubleEscape, Comment, CommentEscape };
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto newline = [](char c) { return c == '\n' || c == '\r'; };
  std::map<std::string, std::string> out;
  std::string key, value;
  std::size_t key_size = 0, value_size = 0;  // up to the last character that is kept at the end
  const auto add = [&](char c) {
    value += c;
    value_size = value.size();
  };
  const auto push = [&] {
    key.resize(key_size);
    const bool name = !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0])) &&
                      std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(c) || c == '_'; });
    if (name) out[key] = value.substr(0, value_size);
  };
  S state = S::PreKey;
  for (const char c : text) {
    switch (state) {
      case S::PreKey:
        if (c == '#' || c == ';') {
          state = S::Comment;
        } else if (!blank(c)) {
          key.assign(1, c);
          key_size = 1;
          state = S::Key;
        }
        break;
      case S::Key:
        if (newline(c)) {
          state = S::PreKey;
        } else if (c == '=') {
          value.clear();
          value_size = 0;
          state = S::PreValue;
        } else {
          key += c;
          if (!blank(c)) key_size = key.size();
        }
        break;
      case S::PreValue:
      case S::Value:
        if (newline(c)) {
          push();
          state = S::PreKey;
        } else if (c == '\\') {
          state = S::ValueEscape;
        } else if (state == S::PreValue && (c == '\'' || c == '"')) {
          state = c == '"' ? S::Double : S::Single;
        } else if (state == S::Value || !blank(c)) {
          value += c;
          if (!blank(c)) value_size = value.size();
          state = S::Value;
        }
        break;
      case S::ValueEscape:
        value_size = value.size();
        if (!newline(c)) add(c);
        state = S::Value;
        break;
      case S::Single: c == '\'' ? void(state = S::PreValue) : add(c); break;
      case S::Double:
        if (c == '"') {
          state = S::PreValue;
        } else if (c == '\\') {
          state = S::DoubleEscape;
        } else {
          add(c);
        }
        break;
      case S::DoubleEscape:
        if (std::string_view("\"\\`$").find(c) != std::string_view::npos) {
          add(c);
        } else if (c != '\n') {
          add('\\');
          add(c);
        }
        state = S::Double;
        break;
      case S::Comment:
        if (c == '\\') state = S::CommentEscape;
        if (newline(c)) state = S::PreKey;
        break;
      case S::CommentEscape: state = S::Comment; break;
    }
  }
  if (state != S::PreKey && state != S::Key && state != S::Comment && state != S::CommentEscape) push();
  return out;
}

// The environment the unit gives the service: its Environment= lines, then its environment file,
// whose assignments win (systemd's rule). The unit's lines are single unquoted assignments.
std::map<std::string, std::string> unit_environment(const std::string& environment_file) {
  std::map<std::string, std::string> env;
  std::istringstream unit(read_file(SOURCE_DIR "/deploy/tolm-poller.service"));
  for (std::string line; std::getline(unit, line);) {
    if (!line.starts_with("Environment=")) continue;
    const std::string assignment = line.substr(12);
    EXPECT_EQ(assignment.find_first_of(" \t'\"%\\"), std::string::npos) << line;
    const auto equals = assignment.find('=');
    if (equals != std::string::npos) env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
  }
  for (auto& [k, v] : read_environment_file(read_file(environment_file))) env[k] = v;
  return env;
}

TEST(EnvironmentFileRules, AsSystemdReadsThem) {
  const auto got = read_environment_file(
      "export NETWORK=devnet\nA=value # kept\n B = spaced value \t\nC='single \\\" $x # kept'\n"
      "D=\"dq \\\" \\\\ \\$ \\n end\"\nE=un\\quoted\\\\x\n; comment\n# comment \\\nF=swallowed\n"
      "G=\"a\"b\nH\nI=\nJ=last");
  const std::map<std::string, std::string> expected = {{"A", "value # kept"},
                                                       {"B", "spaced value"},
                                                       {"C", "single \\\" $x # kept"},
                                                       {"D", "dq \" \\ $ \\n end"},
                                                       {"E", "unquoted\\x"},
                                                       {"G", "ab"},
                                                       {"I", ""},
                                                       {"J", "last"}};
  EXPECT_EQ(got, expected);
}

// The example environment file under the unit, its placeholders filled in as an operator would:
// the service accepts it and, on mainnet, submits to the listed node without discovery.
TEST_F(TolmPollerE2e, TheExampleEnvironmentFileUnderTheUnitGivesAWorkingService) {
  auto env = unit_environment(SOURCE_DIR "/deploy/tolm-poller.env.example");
  EXPECT_EQ(env["CHAIN_ID"], "101");
  EXPECT_EQ(env["NETWORK"], "mainnet");
  EXPECT_EQ(env["NO_COLOR"], "1");
  const auto c = config();
  const std::map<std::string, std::string> filled = {
      {"AMQP_URL", c.amqp_url.expose()},    {"EXCHANGE_NAME", *c.exchange_name}, {"QUEUE_NAME", *c.queue_name},
      {"EVENT_EXCHANGE", c.event_exchange}, {"EVENT_QUEUE", c.event_queue},      {"ORVANE_RPC_URLS", orvane_.url()},
      {"ORVANE_RPC_AUTH_TOKEN", "token"},   {"EXTERNAL_RPC_URL", sui_.url()},    {"CONTRACT_ADDRESS", kContract},
      {"SWEEP_KEYPAIR", "unused"},          {"BETTERSTACK_HEALTH_URL", ""}};
  for (const auto& [k, v] : filled) {
    EXPECT_TRUE(env.contains(k)) << k << " is not in the file";
    env[k] = v;
  }
  std::vector<std::string> assignments;
  for (const auto& [k, v] : env) {
    EXPECT_EQ(v.find('<'), std::string::npos) << k << " is a placeholder left unfilled: " << v;
    assignments.push_back(k + "=" + v);
  }

  program_.emplace(std::vector<std::string>{}, assignments);
  ASSERT_TRUE(eventually([&] {
    auto listed = poller_testing::rabbitmqctl(env_, {"list_consumers", "queue_name"});
    return listed && listed->find(request_queue()) != std::string::npos;
  })) << program_->output();
  publish(claim(digest_of(7)));
  const auto submitted = [&] {
    const auto requests = orvane_.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& r) { return r.rpc_method == "submitCrossChainClaim"; });
  };
  ASSERT_TRUE(eventually(submitted)) << program_->output();
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  // The journal's lines: no colour codes, and nothing below WARN.
  const std::string out = program_->output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find(" INFO "), std::string::npos) << out;
}

// Without a broker every cycle fails: each failure is logged and the next cycle waits a second.
TEST(TolmPollerCycles, AFailedCycleIsLoggedAndFollowedByAPause) {
  FakeNode sui;
  sui.on("rpc.discover", [](const poller_testing::RecordedRequest&) {
    return Reply::with_result(Json{{"info", {{"version", "1.61.2"}}}, {"methods", Json::array()}});
  });
  Program program({}, {"CHAIN_ID=101", "QUEUE_NAME=q", "AMQP_URL=amqp://guest:guest@127.0.0.1:1/%2f",
                       "EXTERNAL_RPC_URL=" + sui.url(), "CONTRACT_ADDRESS=" + kContract, "NO_COLOR=1"});
  ASSERT_TRUE(eventually([&] { return program.count(" ERROR tolm_poller: Error: ") >= 1; })) << program.output();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return program.count(" ERROR tolm_poller: Error: ") >= 2; })) << program.output();
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(900));
  // Only ERROR records pass without a level filter.
  EXPECT_EQ(program.count(" INFO "), 0u) << program.output();
}

}  // namespace
