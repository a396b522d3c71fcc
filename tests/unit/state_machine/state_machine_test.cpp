// The state machine's texts, epochs, time stamps and event emission.
#include <thread>

#include <fmt/format.h>

#include "state_machine_fixture.hpp"

namespace varnox::engine::testing {
namespace {

using namespace std::chrono;
using StateMachineTest = StateMachineFixture;

TEST_F(StateMachineTest, FreshCellIsIdleAtEpochZero) {
  EXPECT_EQ(snapshot(app_).to_json().dump(), R"({"kind":"idle","epoch":0})");
  EXPECT_TRUE(events().empty());
}

TEST(IntentText, FieldValuesAreQuotedAndEscaped) {
  // The text with a NUL is built with its length, 13 bytes, because a plain literal would end at
  // the NUL after "nul". The expected texts are raw strings, so \n in them is a backslash and a
  // letter. Quotes, backslashes and control characters are escaped, U+0085 (bytes c2 85) included,
  // while the apostrophe and the Chinese characters stay as they are.
  struct Case {
    Intent intent;
    std::string_view text;
  } cases[] = {
      {IntentStart{"tun"}, R"(Start { mode: "tun" })"},
      {IntentMarkRunning{}, "MarkRunning"},
      {IntentStop{}, "Stop"},
      {IntentMarkIdle{}, "MarkIdle"},
      {IntentClearFailure{}, "ClearFailure"},
      {IntentFail{"startup timeout"}, R"(Fail { reason: "startup timeout" })"},
      {IntentFail{"say \"hi\""}, R"(Fail { reason: "say \"hi\"" })"},
      {IntentFail{"C:\\dir\nnext\ttab\rcr"}, R"(Fail { reason: "C:\\dir\nnext\ttab\rcr" })"},
      {IntentFail{std::string("nul\0esc\x1b del\x7f", 13)}, R"(Fail { reason: "nul\0esc\u{1b} del\u{7f}" })"},
      {IntentFail{"it's 端口 \xc2\x85"}, R"(Fail { reason: "it's 端口 \u{85}" })"},
      {IntentStart{""}, R"(Start { mode: "" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_text(c.intent), c.text);
}

TEST_F(StateMachineTest, RefusalMessageCarriesTheEscapedIntent) {
  drive({IntentStart{"mixed"}, IntentMarkRunning{}});
  // Start is refused while the core runs, and the message names the current state first and then
  // the intent in the form intent_text gives it.
  auto refused = transition(app_, IntentStart{"mixed"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(illegal transition from running via Start { mode: "mixed" })");

  // Managing a new cell replaces the running one, which brings the machine back to idle without
  // any transition.
  app_.manage(std::make_shared<EngineStateCell>());
  refused = transition(app_, IntentFail{"bad \"quote\""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(illegal transition from idle via Fail { reason: "bad \"quote\"" })");
}

TEST_F(StateMachineTest, EpochsCountOnlyAcceptedTransitions) {
  // This refusal must leave the counter alone: the accepted start that follows gets epoch 1, not
  // 2.
  ASSERT_FALSE(transition(app_, IntentMarkRunning{}));
  EXPECT_EQ(snapshot(app_).epoch, 0u);

  const auto starting = transition(app_, IntentStart{"tun"});
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->to_json().dump(),
            fmt::format(R"({{"kind":"starting","since":{},"epoch":1,"mode":"tun"}})", seconds_of(now_)));

  ASSERT_FALSE(transition(app_, IntentStop{}));  // stop sends MarkIdle for a starting core instead
  // The clock moves between the two transitions, so "since" shows the moment running began and not
  // the one carried over from starting. The mode, in contrast, is carried over.
  now_ += seconds{3};
  const auto running = transition(app_, IntentMarkRunning{});
  ASSERT_TRUE(running);
  EXPECT_EQ(running->to_json().dump(),
            fmt::format(R"({{"kind":"running","since":{},"epoch":2,"mode":"tun"}})", seconds_of(now_)));

  // Another refusal between two accepted steps: running had epoch 2 and stopping still gets 3.
  ASSERT_FALSE(transition(app_, IntentClearFailure{}));
  const auto stopping = transition(app_, IntentStop{});
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->epoch, 3u);

  std::vector<std::uint64_t> emitted;
  // Three refusals were made on the way, yet the events carry 1, 2 and 3 alone, so a refusal emits
  // nothing.
  for (const auto& event : events()) emitted.push_back(event.payload["epoch"].get<std::uint64_t>());
  EXPECT_EQ(emitted, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(StateMachineTest, FailWhileFailedReplacesReasonAndTime) {
  drive({IntentStart{"mixed"}, IntentFail{"spawn failed"}});
  // With the clock moved on by 42 seconds, a kept old time stamp would differ from the expected
  // one. The repeated failure is accepted as a transition and takes epoch 3.
  now_ += seconds{42};
  const auto again = transition(app_, IntentFail{"startup timeout"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json().dump(),
            fmt::format(R"({{"kind":"failed","reason":"startup timeout","at":{},"epoch":3}})", seconds_of(now_)));
}

TEST(UnixSeconds, ClockBeforeTheEpochGivesZero) {
  const system_clock::time_point epoch{};
  // Needs a real clamp: cutting to whole seconds alone would give -86400 here. Half a second
  // before the epoch gives 0 either way, and 1999 ms is cut down to 1, not rounded to 2.
  EXPECT_EQ(unix_seconds(epoch - hours{24}), 0);
  EXPECT_EQ(unix_seconds(epoch - milliseconds{500}), 0);
  EXPECT_EQ(unix_seconds(epoch), 0);
  EXPECT_EQ(unix_seconds(epoch + milliseconds{1999}), 1);
  EXPECT_EQ(unix_seconds(sys_days{year{2026} / 1 / 31}), 1769817600);
}

TEST_F(StateMachineTest, StampsFromAClockBeforeTheEpochAreZero) {
  // The cell's clock reads now_ at each call, so setting the member is enough and the cell need
  // not be replaced.
  now_ = system_clock::time_point{} - hours{1};
  const auto starting = transition(app_, IntentStart{"tun"});
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->to_json().dump(), R"({"kind":"starting","since":0,"epoch":1,"mode":"tun"})");
}

TEST_F(StateMachineTest, EventPayloadsKeepTheMemberOrderOfGetEngineState) {
  // Compared as text: a parsed comparison cannot see the order.
  drive({IntentStart{"tun"}, IntentMarkRunning{}, IntentStop{}, IntentFail{"core \"x\" ended"}, IntentClearFailure{}});
  // The clock stands still during the whole drive, so one value serves all the stamps.
  const auto t = seconds_of(now_);
  const std::vector<std::string> expected = {
      fmt::format(R"({{"kind":"starting","since":{},"epoch":1,"mode":"tun"}})", t),
      fmt::format(R"({{"kind":"running","since":{},"epoch":2,"mode":"tun"}})", t),
      fmt::format(R"({{"kind":"stopping","since":{},"epoch":3}})", t),
      fmt::format(R"({{"kind":"failed","reason":"core \"x\" ended","at":{},"epoch":4}})", t),
      R"({"kind":"idle","epoch":5})",
  };
  std::vector<std::string> texts;
  for (const auto& event : events()) {
    EXPECT_EQ(event.name, "engine-state");
    texts.push_back(event.text);
  }
  EXPECT_EQ(texts, expected);
  // The last event and a snapshot taken afterwards must agree to the letter, so pages can treat
  // both the same way.
  EXPECT_EQ(texts.back(), snapshot(app_).to_json().dump());
}

TEST_F(StateMachineTest, FailedEmissionIsLoggedAndTheTransitionStands) {
  // The fixture's emitters record the event first and then return this text as their error.
  emit_error_ = "window closed";
  const auto starting = transition(app_, IntentStart{"tun"});
  ASSERT_TRUE(starting);
  EXPECT_EQ(snapshot(app_).kind(), "starting");
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The failure is the last line, so it is written after any line about the transition itself. The
  // date and time come from the fixture's clock, which stands at midnight.
  EXPECT_EQ(lines.back(),
            "[2026-01-31][00:00:00][ERROR][quorlet_sing_box_lib::engine::common::state_machine] "
            "[engine-state] emit engine-state failed: window closed");
}

TEST_F(StateMachineTest, ListenersMayUseTheStateMachineWhileHandlingTheEvent) {
  // The event goes out after the state lock is released: a backend listener
  // that reads or changes the state must not deadlock.
  std::vector<std::string> seen;
  // The calls nest: the event for starting enters the listener, whose Fail emits a second event
  // and enters it again before the first call returns. The check on the kind ends this, because
  // Fail is also accepted in a failed state and would otherwise go on without end.
  app_.listen("engine-state", [&](const nlohmann::json& payload) {
    seen.push_back(snapshot(app_).to_json().dump());
    if (payload["kind"] == "starting") (void)transition(app_, IntentFail{"from listener"});
  });
  ASSERT_TRUE(transition(app_, IntentStart{"tun"}));
  EXPECT_EQ(snapshot(app_).kind(), "failed");
  // One call for starting and one for the failure made inside it.
  ASSERT_EQ(seen.size(), 2u);
}

TEST_F(StateMachineTest, ConcurrentSendersGetDistinctIncreasingEpochs) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  // In this order each intent is accepted when a single sender starts from idle, so the threads
  // together get many transitions through, however they interleave.
  const std::vector<Intent> cycle = {IntentStart{"tun"}, IntentMarkRunning{}, IntentStop{}, IntentMarkIdle{},
                                     IntentFail{"x"},    IntentClearFailure{}};
  // Sized before the threads start; each thread appends to its own element, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> accepted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding t starts the threads at different places in the cycle. Many of the 3200 attempts
        // are refused because another thread has moved the state, and those are simply not
        // recorded.
        if (auto state = transition(app_, cycle[(t + i) % cycle.size()])) accepted[t].push_back(state->epoch);
      }
    });
  }
  // The results may be read once all threads have ended, not earlier.
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> all;
  for (const auto& epochs : accepted) {
    // Within one sender, later transitions carry larger epochs.
    EXPECT_TRUE(std::is_sorted(epochs.begin(), epochs.end()));
    all.insert(all.end(), epochs.begin(), epochs.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);  // 1..N, no gaps, no repeats
  // The number of accepted transitions differs from run to run, so the final epoch and the event
  // count are checked against what the senders collected.
  EXPECT_EQ(snapshot(app_).epoch, all.size());
  EXPECT_EQ(events().size(), all.size());
}

}  // namespace
}  // namespace varnox::engine::testing
