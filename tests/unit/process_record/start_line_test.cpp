// The line of starts: one start at a time, at most one waiting (a newer one
// takes its place), and a stop or the quit cancels every start in the line.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/start_line.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

using Turn = StartLine::Turn;
using namespace std::chrono_literals;

// A start's wait for its turn, running on the runtime.
std::future<Turn> wait_turn(StartLine& line, StartLine::Place place) {
  return asio::co_spawn(platform::Runtime::get().io(), line.take_turn(place), asio::use_future);
}

bool answered(std::future<Turn>& turn) { return turn.wait_for(0s) == std::future_status::ready; }

TEST(StartLine, ANewerStartTakesTheWaitingPlaceAndGetsTheTurnWhenTheHolderLeaves) {
  StartLine line;
  const auto first = line.enter();
  EXPECT_EQ(platform::Runtime::get().block_on(line.take_turn(first)), Turn::Taken);

  auto second = wait_turn(line, line.enter());
  const auto third_place = line.enter();
  // The second start's place is taken: it gives up at once.
  EXPECT_EQ(second.get(), Turn::Replaced);
  auto third = wait_turn(line, third_place);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(answered(third)) << "the turn is still the first start's";

  line.leave(first);
  EXPECT_EQ(third.get(), Turn::Taken);
  EXPECT_FALSE(line.stopped_since(third_place));
}

TEST(StartLine, AStopCancelsTheWaitingStartAndTheOneWhoseTurnItIsButNotALaterOne) {
  StartLine line;
  const auto holder = line.enter();
  EXPECT_EQ(platform::Runtime::get().block_on(line.take_turn(holder)), Turn::Taken);
  auto waiting = wait_turn(line, line.enter());

  line.cancel_all();
  EXPECT_EQ(waiting.get(), Turn::Stopped);
  EXPECT_TRUE(line.stopped_since(holder));

  // A start after the stop is a new request: it waits for the holder, who
  // gives up, and then runs.
  const auto later = line.enter();
  auto turn = wait_turn(line, later);
  line.leave(holder);
  EXPECT_EQ(turn.get(), Turn::Taken);
  EXPECT_FALSE(line.stopped_since(later));
  line.leave(later);
}

TEST(StartLine, AfterTheQuitEveryStartGivesUp) {
  StartLine line;
  const auto before = line.enter();
  line.close();
  EXPECT_TRUE(line.stopped_since(before));
  EXPECT_EQ(platform::Runtime::get().block_on(line.take_turn(before)), Turn::Stopped);
  const auto after = line.enter();
  EXPECT_TRUE(line.stopped_since(after));
  EXPECT_EQ(platform::Runtime::get().block_on(line.take_turn(after)), Turn::Stopped);
}

}  // namespace
}  // namespace varnox::core
