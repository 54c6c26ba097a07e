// Stand-in Sui and Orvane nodes on loopback for a local run of the service: every Sui
// transaction succeeds without events, Orvane accounts are not found (the poller then uses the
// copy carried in the message) and every cross-chain submission is accepted.
// Prints the URLs as export lines, then serves until it is stopped.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "testing/fake_node.hpp"

namespace {

using Json = nlohmann::ordered_json;
using poller_testing::FakeNode;
using poller_testing::RecordedRequest;
using poller_testing::Reply;

Reply orvane_value(Json value) { return Reply::with_result({{"context", {{"slot", 1}}}, {"value", std::move(value)}}); }

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the node threads start, so they inherit it

  FakeNode sui;
  sui.on("rpc.discover", [](const RecordedRequest&) {
    return Reply::with_result(Json{{"info", {{"version", "local"}}}, {"methods", Json::array()}});
  });
  sui.on("sui_getTransactionBlock", [](const RecordedRequest& r) {
    Json digest = r.json.contains("params") && r.json["params"].is_array() && !r.json["params"].empty()
                      ? r.json["params"][0]
                      : Json("");
    return Reply::with_result(
        Json{{"digest", digest}, {"effects", {{"status", {{"status", "success"}}}}}, {"events", Json::array()}});
  });

  FakeNode orvane;
  orvane.on("getAccountInfo", [](const RecordedRequest&) { return orvane_value(nullptr); });
  for (const char* method :
       {"submitCrossChainCompleteSwap", "submitCrossChainCompleteWithdrawal", "submitCrossChainClaim"}) {
    orvane.on(method, [](const RecordedRequest&) { return orvane_value("Submitted"); });
  }
  orvane.fallback([](const RecordedRequest&) { return Reply::with_error(-32601, "Method not found"); });

  std::cout << "export EXTERNAL_RPC_URL=" << sui.url() << "\n"
            << "export ORVANE_RPC_URLS=" << orvane.url() << "\n"
            << std::flush;

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
