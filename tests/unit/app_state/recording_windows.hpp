/*
 * Stands in for the desktop's window service in tests. Requests pass through one private helper,
 * which appends them to a list under a mutex and then reports success or the error "window gone",
 * depending on a switch the test can flip. Questions about which windows are open read a fixed
 * label list and leave no trace in the recording. A test hands the object to an AppHandle, runs
 * the code and compares calls() with the expected order.
 */
#pragma once
// A WindowApi that records every request as "<op>:<label>" and answers from
// a fixed set of open windows.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/windows.hpp"

namespace varnox::testing {

class RecordingWindows : public platform::WindowApi {
 public:
  explicit RecordingWindows(std::vector<std::string> open = {"main"}) : open_(std::move(open)) {}

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void fail_requests(bool fail) { fail_ = fail; }

  bool exists(const std::string& label) override {
    for (const auto& open : open_)
      if (open == label) return true;
    return false;
  }
  VoidResult create(const platform::WindowOptions& options) override { return record("create", options.label); }
  VoidResult show(const std::string& label) override { return record("show", label); }
  VoidResult hide(const std::string& label) override { return record("hide", label); }
  VoidResult minimize(const std::string& label) override { return record("minimize", label); }
  VoidResult unminimize(const std::string& label) override { return record("unminimize", label); }
  VoidResult set_focus(const std::string& label) override { return record("set_focus", label); }
  // Records first and drops that result because the return type differs, then decides on failure
  // again, so a failed query still shows up in calls().
  Result<bool> is_visible(const std::string& label) override {
    (void)record("is_visible", label);
    if (fail_) return Err("window gone");
    return true;
  }
  VoidResult open_devtools(const std::string& label) override { return record("open_devtools", label); }
  VoidResult close(const std::string& label) override { return record("close", label); }
  VoidResult destroy(const std::string& label) override { return record("destroy", label); }
  Result<Geometry> geometry(const std::string&) override { return Geometry{}; }
  std::vector<std::string> labels() override { return open_; }

 private:
  VoidResult record(const std::string& op, const std::string& label) {
    std::lock_guard lock(mutex_);
    // Stored before the failure check, so refused requests are counted too.
    calls_.push_back(op + ":" + label);
    if (fail_) return Err("window gone");
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // create(), close() and destroy() leave this list alone, so exists() keeps its answer.
  std::vector<std::string> open_;
  bool fail_ = false;
};

}  // namespace varnox::testing
