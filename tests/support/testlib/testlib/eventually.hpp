#pragma once
// Waits for a condition that another thread or process brings about. The
// limit is generous because a loaded machine may take seconds for what a
// quiet one does at once; a test only waits that long when it fails.
#include <chrono>
#include <functional>
#include <thread>

namespace varnox::testlib {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace varnox::testlib
