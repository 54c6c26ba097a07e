// The endpoint fan-out on a runtime with several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../src/orvane_rpc_pool_fan_out.hpp"
#include "testing/run_async.hpp"

namespace {

namespace client_error = orvane_rpc_client_api::client_error;
using common::orvane_rpc_pool::detail::Decision;
using common::orvane_rpc_pool::detail::fan_out;
using orvane_rpc_client::rpc_sender::Unwanted;

const auto never_decides = [](const client_error::Result<std::string>&) { return false; };
const auto always_decides = [](const client_error::Result<std::string>&) { return true; };
const auto no_late = [](std::size_t, const client_error::Result<std::string>&) {};

boost::asio::awaitable<client_error::Result<std::string>> echo(std::string url) { co_return url; }

boost::asio::awaitable<client_error::Result<std::string>> failing(std::string url) {
  co_return tl::unexpected(client_error::Error::custom("no " + url));
}

// The URL after `delay`, or then a time-out.
boost::asio::awaitable<client_error::Result<std::string>> answer_after(std::string url, std::chrono::milliseconds delay,
                                                                       bool times_out) {
  co_await poller_testing::sleep_for(delay);
  if (!times_out) co_return url;
  auto error = platform::http::HttpError::make(platform::http::HttpError::Kind::Request, url, "timed out");
  co_return tl::unexpected(client_error::Error(error.mark_timeout()));
}

boost::asio::awaitable<int> fan_out_many_times(int rounds) {
  int in_order = 0;
  for (int i = 0; i < rounds; ++i) {
    std::vector<std::string> urls;
    for (int u = 0; u < 8; ++u) urls.push_back("http://node-" + std::to_string(u));
    std::vector<client_error::Result<std::string>> results;
    auto calls = fan_out<std::string>(
        urls, [](std::string url, Unwanted) { return echo(std::move(url)); }, Decision::ListOrder, never_decides,
        [&results](std::size_t, client_error::Result<std::string> answer) { results.push_back(std::move(answer)); },
        no_late, common::orvane_rpc_pool::detail::CallBudget{});
    co_await std::move(calls);
    bool ok = results.size() == urls.size();
    for (std::size_t u = 0; ok && u < urls.size(); ++u) ok = results[u] && *results[u] == urls[u];
    in_order += ok ? 1 : 0;
  }
  co_return in_order;
}

// Calls that finish at once on other threads still reach the caller in URL order, each once.
TEST(FanOut, CallsThatFinishAtOnceOnOtherThreadsComeBackInUrlOrder) {
  EXPECT_EQ(poller_testing::run_async(fan_out_many_times(2000), 4), 2000);
}

using common::orvane_rpc_pool::detail::CallBudget;
using common::orvane_rpc_pool::detail::LeftoverCalls;

const auto succeeds = [](const client_error::Result<std::string>& answer) { return answer.has_value(); };

// Calls that answer at once on other threads, only the one at `decider` with a success: however
// the answers race the decision, each failure of an endpoint listed before the deciding one is
// seen once, in time or late, and nothing listed after it. What each round saw, by URL.
using Seen = std::array<std::atomic<int>, 8>;
boost::asio::awaitable<void> race_decisions(int rounds, std::vector<std::shared_ptr<Seen>>* seen) {
  for (int round = 0; round < rounds; ++round) {
    const std::size_t decider = static_cast<std::size_t>(round) % 8;
    std::vector<std::string> urls;
    for (std::size_t u = 0; u < 8; ++u) urls.push_back("http://race-" + std::to_string(u));
    auto counts = std::make_shared<Seen>();
    seen->push_back(counts);
    auto start = [decider](std::string url, Unwanted) -> boost::asio::awaitable<client_error::Result<std::string>> {
      if (url == "http://race-" + std::to_string(decider)) return echo(std::move(url));
      return failing(std::move(url));
    };
    auto calls = fan_out<std::string>(
        std::move(urls), start, round % 2 == 0 ? Decision::FirstSuccess : Decision::ListOrder, succeeds,
        [counts](std::size_t i, const client_error::Result<std::string>&) { ++(*counts)[i]; },
        [counts](std::size_t i, const client_error::Result<std::string>&) { ++(*counts)[i]; }, CallBudget{});
    co_await std::move(calls);
  }
}

TEST(FanOut, EachFailureBeforeTheDecidingAnswerIsSeenOnce) {
  std::vector<std::shared_ptr<Seen>> seen;
  poller_testing::run_async(race_decisions(2000, &seen), 4);  // returns once every call has ended
  ASSERT_EQ(seen.size(), 2000u);
  for (std::size_t round = 0; round < seen.size(); ++round) {
    for (std::size_t u = 0; u < 8; ++u) {
      ASSERT_EQ((*seen[round])[u].load(), u <= round % 8 ? 1 : 0) << "round " << round << ", URL " << u;
    }
  }
}

// Once decided, the calls to the endpoints listed after the deciding one are unwanted, so their
// answers are not parsed; an earlier endpoint's answer is still wanted, since its failure is
// logged, and so is any answer when nothing decides.
boost::asio::awaitable<std::vector<bool>> unwanted_after(bool anything_succeeds) {
  std::vector<Unwanted> flags(3);
  auto start = [&flags, anything_succeeds](
                   std::string url, Unwanted unwanted) -> boost::asio::awaitable<client_error::Result<std::string>> {
    const std::size_t i = static_cast<std::size_t>(url.back() - '0');
    flags[i] = std::move(unwanted);
    if (i == 1) return anything_succeeds ? echo(std::move(url)) : failing(std::move(url));
    return answer_after(std::move(url), std::chrono::milliseconds(100), false);
  };
  auto calls = fan_out<std::string>(
      {"http://unwanted-0", "http://unwanted-1", "http://unwanted-2"}, start, Decision::FirstSuccess,
      [](const client_error::Result<std::string>& answer) { return answer && answer->ends_with("1"); },
      [](std::size_t, client_error::Result<std::string>) {}, no_late, CallBudget{});
  co_await std::move(calls);
  std::vector<bool> unwanted;
  for (const auto& flag : flags) unwanted.push_back(flag.answer->load());
  co_return unwanted;
}

TEST(FanOut, OnlyCallsListedAfterTheDecidingOneAreUnwanted) {
  EXPECT_EQ(poller_testing::run_async(unwanted_after(true), 2), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(poller_testing::run_async(unwanted_after(false), 2), (std::vector<bool>{false, false, false}));
}

// A read of [first, second] where the first answers after `delay` (or times out then) and the
// second at once: the URL whose answer decided it.
boost::asio::awaitable<std::string> read_once(std::string first, std::chrono::milliseconds delay, bool times_out,
                                              std::string second) {
  std::string decided;
  auto start = [first, delay, times_out](std::string url,
                                         Unwanted) -> boost::asio::awaitable<client_error::Result<std::string>> {
    if (url == first) return answer_after(std::move(url), delay, times_out);
    return echo(std::move(url));
  };
  auto calls = fan_out<std::string>(
      {first, second}, start, Decision::ListOrder, succeeds,
      [&decided](std::size_t, client_error::Result<std::string> answer) {
        if (answer) decided = *answer;
      },
      no_late, CallBudget{});
  co_await std::move(calls);
  co_return decided;
}

// An endpoint whose last call timed out is judged stuck, and a read gives it no head start, until
// a call of it ends with an answer.
TEST(FanOut, AnEndpointWhoseLastCallTimedOutGetsNoHeadStart) {
  using std::chrono::milliseconds;
  const std::string first = "http://timed-out-first";
  const std::string second = "http://timed-out-second";
  EXPECT_EQ(poller_testing::run_async(read_once(first, milliseconds(100), false, second), 2), first);
  EXPECT_EQ(poller_testing::run_async(read_once(first, milliseconds(0), true, second), 2), second);
  EXPECT_EQ(poller_testing::run_async(read_once(first, milliseconds(100), false, second), 2), second);
  EXPECT_EQ(poller_testing::run_async(read_once(first, milliseconds(100), false, second), 2), first);
}

// An endpoint that never answers.
boost::asio::awaitable<client_error::Result<std::string>> never(std::string) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::hours(1));
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
  co_return std::string("late");
}

// Decided by the first answer, so the call to the second URL is left running.
boost::asio::awaitable<void> decided_at_once(std::vector<std::string> urls) {
  auto calls = fan_out<std::string>(
      std::move(urls),
      [](std::string url, Unwanted) {
        if (url == "http://no-memory") throw std::bad_alloc();
        if (url == "http://never") return never(std::move(url));
        return echo(std::move(url));
      },
      Decision::ListOrder, always_decides, [](std::size_t, const client_error::Result<std::string>&) {}, no_late,
      CallBudget{});
  try {
    co_await std::move(calls);
  } catch (const std::bad_alloc&) {}
}

// The leftover count follows the calls that exist: a call that could not be made is never in it,
// and a leftover that goes without ending (its runtime shuts down) leaves it.
TEST(FanOut, TheLeftoverCountHoldsOnlyCallsThatExist) {
  const std::size_t before = LeftoverCalls::process().count();
  {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, decided_at_once({"http://node-0", "http://no-memory"}), boost::asio::detached);
    boost::asio::co_spawn(context, decided_at_once({"http://node-0", "http://never"}), boost::asio::detached);
    context.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LeftoverCalls::process().count(), before + 1);
  }
  EXPECT_EQ(LeftoverCalls::process().count(), before);
}

using common::orvane_rpc_pool::detail::Call;
using common::orvane_rpc_pool::detail::CallCancel;
using common::orvane_rpc_pool::detail::CallSignals;
using common::orvane_rpc_pool::detail::LeftoverLimits;

// Leftovers made by hand: `count` calls of one fan-out, cancellable or not, each noting its
// cancellation.
struct HandMadeLeftovers {
  HandMadeLeftovers(boost::asio::io_context& context, std::size_t count, bool cancellable)
      : signals(std::make_shared<CallSignals>(count)), cancelled(count, false) {
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
    if (cancellable) strand.emplace(boost::asio::make_strand(context.get_executor()));
    for (std::size_t i = 0; i < count; ++i) {
      signals->signals[i].slot().assign([this, i](boost::asio::cancellation_type_t) { cancelled[i] = true; });
      calls.push_back(std::make_shared<Call>(CallCancel{strand, signals, i}));
    }
  }
  std::size_t cancelled_count() const {
    return static_cast<std::size_t>(std::count(cancelled.begin(), cancelled.end(), true));
  }

  std::shared_ptr<CallSignals> signals;
  std::vector<bool> cancelled;
  std::vector<std::shared_ptr<Call>> calls;
};

// A leftover is cancelled only once it is stuck and the process holds more than the budget, or
// when the leftovers of any age pass what the descriptor limit leaves them; the oldest go first,
// and calls made without a way to cancel them are passed over.
TEST(FanOut, OnlyStuckOrExcessLeftoversAreCancelledOldestFirst) {
  LeftoverCalls& leftovers = LeftoverCalls::process();
  leftovers.set_stuck_bound(std::chrono::milliseconds(30));
  const std::size_t before = leftovers.count();
  ASSERT_FALSE(leftovers.has_stuck());
  boost::asio::io_context context;
  // Runs the cancellations posted meanwhile (a context that ran out of work must be restarted).
  const auto settle = [&context] {
    context.restart();
    context.poll();
  };
  const LeftoverLimits limits{.stuck_kept = 2, .descriptors = 1000};
  {
    // Young ones are kept far beyond the budget: a slower endpoint's calls at a high rate.
    HandMadeLeftovers plain(context, 3, false), old(context, 5, true);
    leftovers.add(plain.calls, limits);
    leftovers.add(old.calls, limits);
    settle();
    EXPECT_EQ(old.cancelled_count(), 0u);
    EXPECT_EQ(leftovers.count(), before + 8);
    EXPECT_FALSE(leftovers.has_stuck());

    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(leftovers.has_stuck());
    HandMadeLeftovers young(context, 4, true);
    leftovers.add(young.calls, limits);
    settle();
    // Stuck and cancellable: all of `old` (the process still holds more than 2); never the young.
    EXPECT_EQ(old.cancelled_count(), 5u);
    EXPECT_EQ(young.cancelled_count(), 0u);
    EXPECT_EQ(leftovers.count(), before + 7);

    // Past the descriptors left to them, the oldest cancellable go whatever their age.
    HandMadeLeftovers more(context, 2, true);
    leftovers.add(more.calls, LeftoverLimits{.stuck_kept = 2, .descriptors = before + 6});
    settle();
    EXPECT_EQ(young.cancelled, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(more.cancelled_count(), 0u);
    EXPECT_EQ(leftovers.count(), before + 6);
  }
  EXPECT_EQ(leftovers.count(), before);
  leftovers.set_stuck_bound(common::orvane_rpc_pool::detail::STUCK_BOUND);
}

using common::orvane_rpc_pool::detail::Ending;

// What one fan-out handed on: to `take` in the calling task, and to `late` afterwards.
struct Handed {
  std::mutex mutex;
  std::vector<std::string> taken;
  std::vector<std::string> late;
};

std::string shown(std::size_t i, const client_error::Result<std::string>& answer) {
  return std::to_string(i) + (answer ? " " + *answer : " failed");
}

// A call per URL as `calls` scripts it by the URL's index: its answer after a delay, a failure,
// or a time-out.
struct Script {
  std::chrono::milliseconds delay{0};
  enum { Answers, Fails, TimesOut } how = Answers;
};

boost::asio::awaitable<void> fan_out_scripted(std::vector<std::string> urls, std::vector<Script> calls,
                                              Decision decision, Ending ending, std::shared_ptr<Handed> handed) {
  auto start = [urls, calls](std::string url, Unwanted) -> boost::asio::awaitable<client_error::Result<std::string>> {
    const auto i = static_cast<std::size_t>(std::find(urls.begin(), urls.end(), url) - urls.begin());
    const Script& script = calls[i];
    if (script.how == Script::Fails) return failing(std::move(url));
    return answer_after(std::move(url), script.delay, script.how == Script::TimesOut);
  };
  auto calling = fan_out<std::string>(
      urls, start, decision, succeeds,
      [handed](std::size_t i, client_error::Result<std::string> answer) {
        std::lock_guard lock(handed->mutex);
        handed->taken.push_back(shown(i, answer));
      },
      [handed](std::size_t i, const client_error::Result<std::string>& answer) {
        std::lock_guard lock(handed->mutex);
        handed->late.push_back(shown(i, answer));
      },
      CallBudget{}, ending);
  co_await std::move(calling);
}

using std::chrono::milliseconds;

// One step of a case: a fan-out over the case's URLs, then a pause.
struct Step {
  std::vector<Script> calls;
  Decision decision = Decision::FirstSuccess;
  Ending ending = Ending::WithoutStuck;
  milliseconds pause{0};
};

// Runs the steps one after the other in one task (so that leftovers run on across them); what
// the last step handed on, once every call has ended.
std::shared_ptr<Handed> run_steps(const std::string& name, const std::vector<Step>& steps) {
  const std::vector<std::string> urls = {"http://" + name + "-0", "http://" + name + "-1"};
  auto last = std::make_shared<Handed>();
  auto running = [&]() -> boost::asio::awaitable<void> {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      auto handed = s + 1 == steps.size() ? last : std::make_shared<Handed>();
      co_await fan_out_scripted(urls, steps[s].calls, steps[s].decision, steps[s].ending, handed);
      co_await poller_testing::sleep_for(steps[s].pause);
    }
  };
  poller_testing::run_async(running(), 2);  // returns once every call has ended
  return last;
}

// The newest evidence judges an endpoint, and an operation whose repetition costs never ends
// without an endpoint judged stuck. Each case ends with a step whose outcome shows the judgement.
TEST(FanOut, TheNewestEvidenceJudgesAndAnEarlyEndNeverLosesASuccess) {
  LeftoverCalls& leftovers = LeftoverCalls::process();
  leftovers.set_stuck_bound(milliseconds(100));
  leftovers.set_head_start(milliseconds(2000));  // far beyond a loaded machine's delays
  leftovers.set_probe_interval(std::chrono::hours(1));
  const Script now{}, fails{.how = Script::Fails}, times_out{.how = Script::TimesOut};
  const Script soon{.delay = milliseconds(300)}, later{.delay = milliseconds(1500)};
  const Script times_out_later{.delay = milliseconds(1000), .how = Script::TimesOut};
  // The second endpoint's last call timed out: it is judged stuck.
  const Step second_times_out{.calls = {now, times_out}, .pause = milliseconds(50)};
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> taken, late;
  } cases[] = {
      // A send refused by the first endpoint waits for the second one's acceptance.
      {"send-waits",
       {second_times_out, {.calls = {fails, soon}, .ending = Ending::EveryCall}},
       {"0 failed", "1 http://send-waits-1"},
       {}},
      // A submission round ends without it, and its acceptance comes to `late`, once.
      {"submission-late", {second_times_out, {.calls = {fails, soon}}}, {"0 failed"}, {"1 http://submission-late-1"}},
      // A leftover past the stuck bound, then a newer call answered: not stuck, so a read waits
      // for it while the old call still runs.
      {"stale-leftover",
       {{.calls = {later, now}, .pause = milliseconds(200)},
        {.calls = {now, now}, .pause = milliseconds(50)},
        {.calls = {soon, now}, .decision = Decision::ListOrder}},
       {"0 http://stale-leftover-0"},
       {}},
      // A time-out of a call made before a newer answered one: not stuck.
      {"old-time-out",
       {{.calls = {times_out_later, now}},
        {.calls = {now, now}, .pause = milliseconds(1200)},
        {.calls = {soon, now}, .decision = Decision::ListOrder}},
       {"0 http://old-time-out-0"},
       {}},
      // A time-out after the newest answered call: stuck, no head start.
      {"new-time-out",
       {{.calls = {now, now}},
        {.calls = {times_out, now}, .pause = milliseconds(50)},
        {.calls = {soon, now}, .decision = Decision::ListOrder}},
       {"1 http://new-time-out-1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto handed = run_steps(c.name, c.steps);
    std::lock_guard lock(handed->mutex);
    EXPECT_EQ(handed->taken, c.taken);
    EXPECT_EQ(handed->late, c.late);
  }
  leftovers.set_stuck_bound(common::orvane_rpc_pool::detail::STUCK_BOUND);
  leftovers.set_head_start(common::orvane_rpc_pool::detail::HEAD_START);
  leftovers.set_probe_interval(common::orvane_rpc_pool::detail::PROBE_INTERVAL);
}

// An earlier endpoint that lost its head start on each of its last eight reads gets none, but
// for a probe now and then; winning the probe within the head start ends the judgement.
TEST(FanOut, AnEndpointThatKeepsLosingItsHeadStartIsJudgedSlowUntilItWinsOne) {
  LeftoverCalls& leftovers = LeftoverCalls::process();
  leftovers.set_probe_interval(std::chrono::hours(1));
  const Script soon{.delay = milliseconds(300)}, lagging{.delay = milliseconds(1000)};
  const auto read = [](Script first) { return Step{.calls = {first, Script{}}, .decision = Decision::ListOrder}; };
  const auto decider = [](const std::shared_ptr<Handed>& handed) {
    std::lock_guard lock(handed->mutex);
    return handed->taken.empty() ? std::string() : handed->taken.back();
  };
  // Eight reads whose short head start the first endpoint loses; each of its calls is answered.
  leftovers.set_head_start(milliseconds(100));
  std::vector<Step> losses(8, read(lagging));
  // Now the head start is long, but a slow endpoint gets none.
  auto judged = losses;
  judged.back().pause = milliseconds(1100);  // the last lagging call has ended meanwhile
  run_steps("slow", judged);
  leftovers.set_head_start(milliseconds(2000));
  EXPECT_EQ(decider(run_steps("slow", {read(soon)})), "1 http://slow-1");
  // The probe gives it the head start; it wins it, and is trusted again.
  leftovers.set_probe_interval(milliseconds(0));
  EXPECT_EQ(decider(run_steps("slow", {read(soon)})), "0 http://slow-0");
  leftovers.set_probe_interval(std::chrono::hours(1));
  EXPECT_EQ(decider(run_steps("slow", {read(soon)})), "0 http://slow-0");
  // Seven losses are not enough.
  leftovers.set_head_start(milliseconds(100));
  std::vector<Step> seven(7, read(lagging));
  seven.back().pause = milliseconds(1100);
  run_steps("nearly-slow", seven);
  leftovers.set_head_start(milliseconds(2000));
  EXPECT_EQ(decider(run_steps("nearly-slow", {read(soon)})), "0 http://nearly-slow-0");
  leftovers.set_probe_interval(common::orvane_rpc_pool::detail::PROBE_INTERVAL);
  leftovers.set_head_start(common::orvane_rpc_pool::detail::HEAD_START);
}

// A call cut off young for the descriptors is no evidence either way: an endpoint answered last
// stays trusted, one that timed out last stays stuck.
TEST(FanOut, ACallCancelledYoungForTheDescriptorsIsNoEvidence) {
  LeftoverCalls& leftovers = LeftoverCalls::process();
  boost::asio::io_context context;
  for (const bool answered_before : {true, false}) {
    SCOPED_TRACE(answered_before ? "answered before" : "timed out before");
    const std::string url = answered_before ? "http://cut-young-answered" : "http://cut-young-timed-out";
    HandMadeLeftovers before(context, 1, true), young(context, 1, true);
    leftovers.enter(before.calls, {url});
    leftovers.enter(young.calls, {url});
    before.calls[0]->answered = answered_before;
    before.calls[0]->timed_out = !answered_before;
    leftovers.ended(*before.calls[0]);
    leftovers.add(young.calls, LeftoverLimits{.stuck_kept = 10, .descriptors = 0});
    context.restart();
    context.poll();
    EXPECT_EQ(young.cancelled_count(), 1u);
    leftovers.ended(*young.calls[0]);
    EXPECT_EQ(leftovers.all_stuck({young.calls[0].get()}), !answered_before);
  }
}

}  // namespace
