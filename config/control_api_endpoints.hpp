#pragma once
// The outside address of the interface's node delay test. The core is asked
// to fetch this public page (it answers "/generate_204" with status 204)
// through each node; the interface reads the effective value from the
// endpoint table handed to every page. A build may choose another host with
// -DVARNOX_DELAY_TEST_URL=\"https://…/generate_204\".
#include <mutex>
#include <string>
#include <string_view>

#include "platform/endpoints.hpp"

#ifndef VARNOX_DELAY_TEST_URL
#define VARNOX_DELAY_TEST_URL "https://www.gstatic.com/generate_204"
#endif

namespace varnox::config {

inline constexpr std::string_view kDelayTestUrlKey = "delay_test_url";

// Registers the built-in default (once).
inline void register_control_api_endpoints() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::Endpoints::get().register_default(std::string(kDelayTestUrlKey), VARNOX_DELAY_TEST_URL);
  });
}

}  // namespace varnox::config
