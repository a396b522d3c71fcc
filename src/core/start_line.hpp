#pragma once
// The line of starts. Starts launch one at a time, from the port clean-up to
// the recorded core: two that overlapped could each find the record empty and
// spawn, and the later record dropped the earlier core without a signal.
//
// The line keeps what a user asked for last, not every press: at most one
// start waits for its turn, and a newer start takes the place of the one
// waiting (which gives up). A stop, or the quit, cancels every start that is
// in the line when it comes: the one waiting and the one whose turn it is,
// which gives up before its Start transition (a later check of the engine
// state covers a stop that comes after it). Otherwise a start queued behind
// a slow one would connect again after the user disconnected, and fifty
// quick presses would replay for half a minute, each one replacing the core
// and setting the desktop proxy again.
#include <chrono>
#include <cstdint>
#include <mutex>

#include <asio/awaitable.hpp>

namespace varnox::core {

class StartLine {
 public:
  // A start's place: its number and the stops it saw on entry.
  struct Place {
    std::uint64_t id = 0;
    std::uint64_t stops = 0;
  };
  enum class Turn { Taken, Stopped, Replaced };

  // Joins the line, taking the waiting start's place if there is one. After
  // close() the place is cancelled from the start.
  Place enter();
  // Waits for the turn; Stopped or Replaced when the start is to give up
  // instead (then the place is already left).
  asio::awaitable<Turn> take_turn(const Place& place);
  // Whether a stop (or the quit) came since the place was entered.
  bool stopped_since(const Place& place);
  // Gives up the turn (or the waiting place); idempotent.
  void leave(const Place& place);

  // A stop: cancels every start in the line now.
  void cancel_all();
  // The quit: cancels them and every start that comes later.
  void close();

 private:
  // Waiters look again this often: the section is short, and at most one
  // start waits.
  static constexpr std::chrono::milliseconds kPoll{10};

  std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::uint64_t holder_ = 0;   // whose turn it is, 0 when nobody's
  std::uint64_t waiting_ = 0;  // the one start waiting, 0 when none
  std::uint64_t stops_ = 0;    // stops (and the quit) so far
  bool closed_ = false;
};

// The process-wide line of the start command; never destroyed, like the
// process record.
StartLine& start_line();

}  // namespace varnox::core
