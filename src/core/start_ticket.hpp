#pragma once
// Which core's exit may clean up after it. The record, the desktop proxy, the
// DNS override and the engine state belong to the core of the newest start
// that has made its Start transition (its launch). An older core's exit
// leaves them alone: the newer launch owns them now.
//
// A start claims a ticket on entry, before its port clean-up can kill an
// older core, and stays pending until it launches or gives up. An exit that
// comes while any start is pending cannot yet tell whether it was superseded,
// so its handling is parked: dropped when a pending start launches, run when
// the last pending start gives up (a start that failed on its ports must not
// leave the state running over a dead core, the desktop proxy on a dead port
// and DNS overridden). An exit handled while no start is pending runs at
// once, and a launch waits until every such handling has finished, so that
// no clean-up resets the record of the launch that follows it.
//
// A launch's own core may end while its start is still launching (recording
// it, pointing the desktop proxy) or undoing a failed launch, which stops that
// core itself. Its exit is held until the start has settled the launch: the
// start's outcome comes first (a failed launch stays failed with its own
// reason, not idle because the core it stopped ended cleanly), and the exit's
// clean-up then finds the record and desktop proxy the launch left.
#include <cstdint>
#include <functional>
#include <vector>

namespace varnox::core {

// How an exit is to be handled.
enum class ExitVerdict {
  Current,     // run the handling now, then call finish_exit_handling()
  Parked,      // the handling was kept; it is called later
  Held,        // likewise, until the core's own start has settled its launch
  Superseded,  // a newer launch owns everything: skip the handling
};

// A parked handling, called once: with true when a newer launch superseded
// it, with false when it is to run after all.
using ParkedHandling = std::function<void(bool superseded)>;

// Takes a ticket; the start is pending from now on.
std::uint64_t claim_start();

// True while an exit handling that a launch must not overtake is running.
bool exit_handling_running();

// The pending start has made its Start transition: it leaves the pending set
// and its launch number (given to its monitor) is returned. Parked handlings
// of earlier launches are called with superseded=true before this returns.
// Exits of the new launch are held until settle_launch().
std::uint64_t confirm_start(std::uint64_t ticket);

// The start of `launch` has recorded its core, or undone its failed launch.
// When no start is pending, the held exits come back as abandon_start()'s do;
// otherwise they stay parked for the pending starts.
std::vector<std::function<void()>> settle_launch(std::uint64_t launch);

// The pending start gave up before its Start transition. When no start is
// pending any more, the parked handlings come back (they count as running
// from now on); the caller runs each, and each ends with its
// finish_exit_handling() already done.
std::vector<std::function<void()>> abandon_start(std::uint64_t ticket);

// The exit of the core of launch `launch`. `handling` is kept when the
// verdict is Parked.
ExitVerdict begin_exit_handling(std::uint64_t launch, ParkedHandling handling);
void finish_exit_handling();

// The newest launch number (0 before any).
std::uint64_t newest_launch();

}  // namespace varnox::core
