#pragma once
// Shared set-up of the network commands' loopback tests: an application
// handle on a temp directory, the endpoint overrides, the test CA and the
// log capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "engine/common/state_machine.hpp"
#include "netlib/fake_dns.hpp"
#include "testlib/log_capture.hpp"
#include "netlib/test_ca.hpp"
#include "platform/app_handle.hpp"
#include "platform/runtime.hpp"

namespace nettest {

namespace testlib = varnox::testlib;

// The log of one test, read back from its file.
using LogCapture = testlib::LogCapture;

// Fake resolvers on 127.0.0.1 ... 127.0.0.29, port 53, made once; `n` is
// the last byte of the address. reset_resolvers() sets every one to answer
// 127.0.0.1 at once.
netlib::FakeDnsServer& resolver(int n);
void reset_resolvers();
std::vector<std::string> resolver_addresses(int count);

// One CA per test binary; the server certificate covers the test names.
const netlib::TestCa& test_ca();

// The fallback resolver of every test unless it sets its own: a loopback
// address where nothing answers.
inline constexpr std::string_view kNoResolver = "127.0.0.30";

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces every endpoint override (the extra CA is always added, and the
  // fallback resolver kNoResolver unless given).
  void set_endpoints(nlohmann::json overrides);
  void set_engine_running();
  template <class T>
  T run(asio::awaitable<T> task) {
    return varnox::platform::Runtime::get().block_on(std::move(task));
  }

  std::filesystem::path dir_;
  varnox::platform::AppHandle app_;
  std::shared_ptr<varnox::core::AppData> data_;
};

}  // namespace nettest
