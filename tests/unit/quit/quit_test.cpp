// The quit sequence run from a thread of its own, as the main thread runs it,
// while every thread of the shared runtime is held busy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/quit.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/log_setup.hpp"
#include "platform/runtime.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::app {
namespace {

using namespace std::chrono_literals;

// The shared runtime's default size (Runtime's constructor).
constexpr int kWorkers = 4;
constexpr int kBlockingThreads = 8;

// A listener on a free loopback port, kept open for the test.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

asio::awaitable<void> hold_blocking_thread(std::shared_future<void> released, std::atomic<int>& busy,
                                           std::atomic<int>& finished) {
  co_await platform::Runtime::get().run_blocking([released, &busy] {
    ++busy;
    released.wait();
  });
  ++finished;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(25ms);
  return condition();
}

TEST(QuitSequence, CompletesWhileEveryRuntimeThreadIsBusyAndRunsOnce) {
  testlib::TempDir dir;
  log::LogConfig log_config;
  log_config.directory = dir / "logs";
  log_config.to_stdout = false;
  log::configure(log_config);

  // Something keeps listening on the mixed port, so the stop also waits out
  // its pauses for the port.
  Listener mixed;
  dir.write("config/config.json", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":)" +
                                      std::to_string(mixed.port) + "}]}");
  platform::AppHandle app;
  platform::AppPaths paths;
  paths.config_dir = dir / "config";
  app.set_paths(paths);
  app.manage(std::make_shared<engine::EngineStateCell>());
  std::atomic<int> exits{0};
  std::atomic<int> exit_code{-1};
  app.set_exit_handler([&](int code) {
    exit_code = code;
    ++exits;
  });

  // Every blocking-pool thread, then every runtime worker, waits for the test.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counters outlive every held task: the test waits below until each one has
  // finished, so none is still in flight when the process ends.
  static std::atomic<int> busy{0};
  static std::atomic<int> held_done{0};
  auto& runtime = platform::Runtime::get();
  for (int i = 0; i < kBlockingThreads; ++i) runtime.spawn(hold_blocking_thread(released, busy, held_done));
  ASSERT_TRUE(eventually([&] { return busy == kBlockingThreads; }));
  for (int i = 0; i < kWorkers; ++i) asio::post(runtime.io(), [released] {
      ++busy;
      released.wait();
      ++held_done;
    });
  ASSERT_TRUE(eventually([&] { return busy == kBlockingThreads + kWorkers; }));

  auto quitting = std::async(std::launch::async, [&] { run_quit_blocking(app); });
  // A generous bound: the sequence needs about half a second of pauses here;
  // a quit that waits for the runtime would never finish before the release.
  const bool finished = quitting.wait_for(30s) == std::future_status::ready;
  release.set_value();
  quitting.wait();
  EXPECT_TRUE(eventually([&] { return held_done == kBlockingThreads + kWorkers; })) << "the held tasks did not finish";
  ASSERT_TRUE(finished) << "the quit sequence waited for the busy runtime";
  EXPECT_EQ(exit_code, 0);

  // A second request (another signal, the main window destroyed) does nothing.
  run_quit_blocking(app);
  EXPECT_EQ(exits, 1);

  log::reset();
  const auto text = testlib::TempDir::read(dir / "logs/Varnox.log");
  const std::string quitting_text = "[INFO][quorlet_sing_box_lib::commands::shell] Quitting application...";
  const auto quitting_line = text.find(quitting_text);
  const auto still = text.find(":" + std::to_string(mixed.port) + " STILL LISTENING after 500ms");
  const auto done = text.find("[INFO][quorlet_sing_box_lib::commands::shell] Application stopped successfully.");
  ASSERT_NE(quitting_line, std::string::npos) << text;
  ASSERT_NE(still, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(quitting_line, still);
  EXPECT_LT(still, done);
  EXPECT_EQ(text.find("Quitting application...", quitting_line + quitting_text.size()), std::string::npos) << "ran twice";
}

}  // namespace
}  // namespace varnox::app
