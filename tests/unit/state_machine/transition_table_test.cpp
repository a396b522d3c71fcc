// Every (state, intent) pair: the allowed edges give the listed state with the
// next epoch, one event and an Info line; every other pair is refused with
// its message, a Warn line, no event and no epoch consumed.
#include <map>

#include <fmt/format.h>

#include "state_machine_fixture.hpp"

namespace varnox::engine::testing {
namespace {

// The target name as it stands in the log lines; accepted and refused transitions are both
// expected under it.
constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::common::state_machine";

// A state to start from, with the intents that lead there from a fresh cell. The length of the
// path is also the epoch at which the tested intent is sent.
struct Origin {
  std::string_view kind;
  std::vector<Intent> path;  // from idle, taken at the start time
};

// These paths use the mode "tun" and the reason "boom", while the tested intents use "mixed" and
// "late", so a result shows whether a value was kept or replaced: starting to running keeps "tun",
// and a start after a failure takes "mixed".
const std::vector<Origin>& origins() {
  static const std::vector<Origin> all = {
      {"idle", {}},
      {"starting", {IntentStart{"tun"}}},
      {"running", {IntentStart{"tun"}, IntentMarkRunning{}}},
      {"stopping", {IntentStart{"tun"}, IntentMarkRunning{}, IntentStop{}}},
      {"failed", {IntentStart{"tun"}, IntentFail{"boom"}}},
  };
  return all;
}

// One of each intent; with the five origins this makes 30 pairs.
const std::vector<Intent>& intents() {
  static const std::vector<Intent> all = {IntentStart{"mixed"}, IntentMarkRunning{}, IntentStop{},
                                          IntentMarkIdle{},     IntentFail{"late"},  IntentClearFailure{}};
  return all;
}

// The new state of an allowed edge, made 100 s after the origin's path
// (1769817700 = 2026-01-31 00:01:40 UTC); absent pairs are refused.
const std::map<std::pair<std::string_view, std::string>, std::string>& allowed() {
  // The key is the state's kind and the exact text of intent_text, so a change to that text needs
  // a change here. The epoch is the length of the origin's path plus one: stopping is reached in
  // three steps, so its edges give 4.
  static const std::map<std::pair<std::string_view, std::string>, std::string> table = {
      {{"idle", "Start { mode: \"mixed\" }"}, R"({"kind":"starting","since":1769817700,"epoch":1,"mode":"mixed"})"},
      {{"starting", "MarkRunning"}, R"({"kind":"running","since":1769817700,"epoch":2,"mode":"tun"})"},
      {{"starting", "MarkIdle"}, R"({"kind":"idle","epoch":2})"},
      {{"starting", "Fail { reason: \"late\" }"}, R"({"kind":"failed","reason":"late","at":1769817700,"epoch":2})"},
      {{"running", "Stop"}, R"({"kind":"stopping","since":1769817700,"epoch":3})"},
      {{"running", "MarkIdle"}, R"({"kind":"idle","epoch":3})"},
      {{"running", "Fail { reason: \"late\" }"}, R"({"kind":"failed","reason":"late","at":1769817700,"epoch":3})"},
      {{"stopping", "MarkIdle"}, R"({"kind":"idle","epoch":4})"},
      {{"stopping", "Fail { reason: \"late\" }"}, R"({"kind":"failed","reason":"late","at":1769817700,"epoch":4})"},
      {{"failed", "Start { mode: \"mixed\" }"}, R"({"kind":"starting","since":1769817700,"epoch":3,"mode":"mixed"})"},
      {{"failed", "Fail { reason: \"late\" }"}, R"({"kind":"failed","reason":"late","at":1769817700,"epoch":3})"},
      {{"failed", "ClearFailure"}, R"({"kind":"idle","epoch":3})"},
  };
  return table;
}

using TransitionTableTest = StateMachineFixture;

TEST_F(TransitionTableTest, EveryPairOfStateAndIntent) {
  const auto start = now_;
  int accepted_count = 0;
  for (const auto& origin : origins()) {
    for (const auto& intent : intents()) {
      const std::string text = intent_text(intent);
      SCOPED_TRACE(fmt::format("{} via {}", origin.kind, text));
      // A fresh cell for each pair sets the epoch back to 0, without which the numbers in the
      // table would not hold.
      app_.manage(std::make_shared<EngineStateCell>([this] { return now_; }));
      // The pair before left the clock 100 seconds ahead; the path has to be taken at the start
      // time again.
      now_ = start;
      drive(origin.path);
      const auto before = snapshot(app_);
      ASSERT_EQ(before.kind(), origin.kind);
      // Events and log lines pile up over all pairs, and the path adds its own, so the counts are
      // taken right before the tested intent.
      const auto events_before = events().size();
      const auto lines_before = log_lines().size();
      now_ = start + std::chrono::seconds{100};

      const auto result = transition(app_, intent);
      const auto lines = log_lines();
      // Accepted or refused, a transition writes exactly one line, and it must be in the file by
      // the time the call returns.
      ASSERT_EQ(lines.size(), lines_before + 1);
      const std::string& line = lines.back();

      const auto edge = allowed().find({origin.kind, text});
      if (edge != allowed().end()) {
        ++accepted_count;
        ASSERT_TRUE(result.has_value()) << result.error();
        // The returned state and the stored one are both compared, as text, so the member order is
        // checked too.
        EXPECT_EQ(result->to_json().dump(), edge->second);
        EXPECT_EQ(snapshot(app_).to_json().dump(), edge->second);
        const auto emitted = events();
        ASSERT_EQ(emitted.size(), events_before + 1);
        EXPECT_EQ(emitted.back().name, "engine-state");
        EXPECT_EQ(emitted.back().payload, nlohmann::json::parse(edge->second));
        EXPECT_EQ(line, fmt::format("[2026-01-31][00:01:40][INFO][{}] [engine-state] {} -> {} (epoch={})", kTarget,
                                    origin.kind, result->kind(), result->epoch));
      } else {
        const std::string message = fmt::format("illegal transition from {} via {}", origin.kind, text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), message);
        // The whole state is compared, so a refusal may change neither the epoch nor the time
        // stamp from 100 seconds earlier.
        EXPECT_EQ(snapshot(app_).to_json(), before.to_json());
        EXPECT_EQ(events().size(), events_before);
        EXPECT_EQ(line, fmt::format("[2026-01-31][00:01:40][WARN][{}] [engine-state] {}", kTarget, message));
      }
    }
  }
  // Equals the number of rows in the table: 12 of the 30 pairs are allowed and 18 refused. A row
  // whose key matches no pair would leave the count short.
  EXPECT_EQ(accepted_count, 12);
}

}  // namespace
}  // namespace varnox::engine::testing
