// Parsing answers and request messages of the worst shapes: time, and the memory the parse
// may hold (counter "held/text", bytes per byte of text by the parser's own accounting).
// Peak RSS of one case: /usr/bin/time -v build/release/bench/codec_bench --benchmark_filter=NAME
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "common/shared_struct.hpp"
#include "platform/json/value.hpp"

namespace {

// Appends comma-separated items until the text is at least bytes long, then adds close; for
// example, open "[", item "0" and bytes 4 give "[0,0]", so the result overshoots by up to one item
// plus the closing text.
std::string repeated(const std::string& open, const std::function<std::string(std::size_t)>& item, std::size_t bytes,
                     const std::string& close) {
  std::string out = open;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i != 0) out += ',';
    out += item(i);
  }
  return out + close;
}

// Most of the large shapes are built to this size, 64 MiB.
constexpr std::size_t kLargest = 64u << 20;

// The index matches kNames; the default branch serves index 6.
std::string shape(int which) {
  switch (which) {
    case 0:
      return repeated(
          "{", [](std::size_t i) { return "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10); }, 1'870'000,
          "}");
    case 1:
      return repeated(
          "[", [](std::size_t) { return "0"; }, kLargest, "]");
    case 2:
      return repeated(
          "{", [](std::size_t i) { return "\"" + std::to_string(i) + "\":0"; }, kLargest, "}");
    case 3:
      return repeated(
          "[", [](std::size_t) { return R"({"a":[1,2],"bb":"cc"})"; }, kLargest, "]");
    // A single 64 MiB string wrapped in an array, with no separators at all.
    case 4: return "[\"" + std::string(kLargest, 'x') + "\"]";
    case 5:
      return repeated(
          "[", [](std::size_t) { return "[]"; }, kLargest, "]");
    default:
      // Each item opens 200 arrays and closes them again, so nesting reaches 200 levels over and
      // over.
      return repeated(
          "[", [](std::size_t) { return std::string(200, '[') + std::string(200, ']'); }, kLargest, "]");
  }
}

const char* const kNames[] = {"160k keys (1.8 MB)",           "64 MiB [0,0,...]", "64 MiB {\"0\":0,...}",
                              "64 MiB small records",         "64 MiB one text",  "64 MiB [[],[],...] (refused)",
                              "64 MiB deep nesting (refused)"};

void BM_JsonParse(benchmark::State& state) {
  const std::string text = shape(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  bool parsed = false;
  for (auto _ : state) {
    // The same text is parsed on every iteration, so only the parse is timed.
    auto v = platform::json::parse(text);
    parsed = v.has_value();
    benchmark::DoNotOptimize(v);
  }
  // Reports whether the last iteration parsed, which tells the accepted shapes from the refused
  // ones.
  state.counters["parsed"] = parsed ? 1 : 0;
  // parsed_size runs once, outside the timed loop, and is divided by the text length to give bytes
  // held per byte of text.
  state.counters["held/text"] =
      static_cast<double>(platform::json::parsed_size(text)) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The request reader: many unknown keys and a long account-data array.
void BM_PollerMessageRead(benchmark::State& state) {
  // The close string is a comma, so the unknown keys run straight into the known fields appended
  // below, all in one object.
  std::string text = repeated(
      "{", [](std::size_t i) { return "\"x" + std::to_string(i) + "\":0"; }, 1'870'000, ",");
  text += R"("transaction_hash":"h","orvane_transaction_hash":null,"type":"Claim","request_account_address":"a",)";
  // The array values cycle from 0 to 255, each a valid byte.
  text += repeated(
      "\"request_account_data\":[", [](std::size_t i) { return std::to_string(i % 256); }, 2'000'000, "],");
  text += R"("retry_count":0,"absolute_start_time_ms":1})";
  for (auto _ : state) {
    auto m = common::shared_struct::PollerMessage::from_json(text);
    // A failed read skips the benchmark and shows the reader's error text.
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PollerMessageRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
