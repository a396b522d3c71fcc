/*
 * Lets one start at a time hold the turn, with a single slot behind it, all under one mutex. A
 * caller enters, awaits take_turn and must leave when done, or the waiting start polls on. Stops
 * only raise a counter that places compare with their own copy.
 */
#include "core/start_line.hpp"

#include "platform/runtime.hpp"

namespace varnox::core {

StartLine::Place StartLine::enter() {
  std::lock_guard lock(mutex_);
  const Place place{++last_id_, stops_};
  if (holder_ == 0 && waiting_ == 0) {
    holder_ = place.id;
  } else {
    // The start waiting until now (if any) finds its place taken and gives up.
    waiting_ = place.id;
  }
  return place;
}

asio::awaitable<StartLine::Turn> StartLine::take_turn(const Place& place) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || stops_ != place.stops) {
        if (holder_ == place.id) holder_ = 0;
        if (waiting_ == place.id) waiting_ = 0;
        co_return Turn::Stopped;
      }
      if (holder_ == place.id) co_return Turn::Taken;
      if (waiting_ != place.id) co_return Turn::Replaced;
      if (holder_ == 0) {
        holder_ = place.id;
        waiting_ = 0;
        co_return Turn::Taken;
      }
    }
    // The lock's scope has ended, so enter() and leave() can get in during the pause.
    co_await platform::sleep_for(kPoll);
  }
}

bool StartLine::stopped_since(const Place& place) {
  std::lock_guard lock(mutex_);
  return closed_ || stops_ != place.stops;
}

void StartLine::leave(const Place& place) {
  std::lock_guard lock(mutex_);
  if (holder_ == place.id) holder_ = 0;
  if (waiting_ == place.id) waiting_ = 0;
}

void StartLine::cancel_all() {
  std::lock_guard lock(mutex_);
  // A place entered at count 2 is cancelled once this makes 3; one entered afterwards copies 3 and
  // stays valid.
  ++stops_;
}

void StartLine::close() {
  std::lock_guard lock(mutex_);
  ++stops_;
  closed_ = true;
}

StartLine& start_line() {
  static auto* const instance = new StartLine();
  return *instance;
}

}  // namespace varnox::core
