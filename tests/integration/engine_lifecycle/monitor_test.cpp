// The monitor fed a scripted event stream: what reaches the file, the line
// buffers and the log, the clean-up decision, and the moves on termination.
#include <fcntl.h>

#include "core/app_data.hpp"
#include "core/monitor.hpp"
#include "core/process_manager.hpp"
#include "core/start_ticket.hpp"
#include "engine/common/state_machine.hpp"
#include "engine_fixture.hpp"
#include "platform/child_process_events.hpp"

namespace varnox::testing {
namespace {

using engine::ProxyMode;
using Kind = platform::CommandEvent::Kind;

// Replays a core's events without a process. The queue is shared with the handles that events()
// gives out, so a whole script can be pushed before a monitor is attached. The push helpers return
// the object itself for chaining, and the order of the chain is the order in which the monitor
// sees the events.
class ScriptedCore {
 public:
  ScriptedCore() : impl_(std::make_shared<platform::CommandEvents::Impl>()) {}
  platform::CommandEvents events() const { return platform::CommandEvents(impl_); }
  ScriptedCore& out(std::string text) { return push({Kind::Stdout, std::move(text)}); }
  ScriptedCore& err(std::string text) { return push({Kind::Stderr, std::move(text)}); }
  ScriptedCore& error(std::string text) { return push({Kind::Error, std::move(text)}); }
  ScriptedCore& exit(std::optional<int> code, std::optional<int> signal) {
    return push({Kind::Terminated, {}, code, signal});
  }
  // Closes the stream without dropping what is queued: the tests call this right after attaching
  // the monitor and still expect the last scripted line to arrive.
  void end() { impl_->close(); }

 private:
  ScriptedCore& push(platform::CommandEvent event) {
    impl_->push(std::move(event));
    return *this;
  }
  std::shared_ptr<platform::CommandEvents::Impl> impl_;
};

// A launch as a start makes it, settled at once (its core recorded).
std::uint64_t launch() {
  // Settling matters because a monitor holds back its clean-up while the launch of its core is
  // still open. The returned number is the ticket the monitor compares with the newest launch, so
  // calling this again makes the earlier ticket stale.
  const std::uint64_t launched = core::confirm_start(core::claim_start());
  (void)core::settle_launch(launched);
  return launched;
}

// Returns the epoch of the starting state, read between the two moves. On a fresh state cell
// starting is epoch 1 and running is epoch 2, so this gives 1, the value a start would hand to its
// monitor.
std::uint64_t go_running(platform::AppHandle& app) {
  (void)engine::transition(app, engine::IntentStart{"mixed"});
  const auto epoch = engine::snapshot(app).epoch;
  (void)engine::transition(app, engine::IntentMarkRunning{});
  return epoch;
}

TEST_F(EngineLifecycle, MonitorCopiesOutputAndFeedsTheBuffersUntilTheExitThenOnlyTheFile) {
  const auto epoch = go_running(app());
  // Must equal the mode passed to the monitor below, or the exit would be logged as a mode
  // mismatch and the record kept.
  core::acquire()->mode = ProxyMode::ManualProxy;
  ScriptedCore core;
  // The first three lines probe the classification: an address in use is a bind failure, "listen
  // tcp" in a line that reports no failure is nothing special, and another listen failure is a
  // listener error. The 0xFF byte is not valid UTF-8. What follows the first exit shows which
  // outputs are still served after it.
  core.err("FATAL start service: listen tcp 127.0.0.1:7890: bind: Address already in use  ")
      .err("INFO listen tcp started without a colon word")
      .err("ERROR listen tcp 127.0.0.1:80: bind: permission denied")
      .out("plain stdout line")
      .err("bad \xff byte")
      .error("read pipe failed")
      .exit(1, std::nullopt)
      .out("late stdout")
      .err("late stderr")
      .error("late error")
      .exit(0, std::nullopt);
  core::spawn_process_monitor(app(), core.events(), ProxyMode::ManualProxy, 4242, epoch, launch());
  core.end();
  // This is the last line of the script that reaches the file, so once it is there the earlier
  // ones are too. The state is moved separately and needs its own wait.
  ASSERT_TRUE(core_testing::eventually([&] { return today_core_log().find("late stderr") != std::string::npos; }));
  ASSERT_TRUE(wait_kind("failed"));

  EXPECT_EQ(today_core_log(),
            "FATAL start service: listen tcp 127.0.0.1:7890: bind: Address already in use  \n"
            "INFO listen tcp started without a colon word\n"
            "ERROR listen tcp 127.0.0.1:80: bind: permission denied\n"
            "plain stdout line\n"
            "bad \xEF\xBF\xBD byte\n"
            "[ERROR] read pipe failed\n"
            "late stdout\n"
            "late stderr\n");
  auto& data = app().state<core::AppData>();
  // Stderr lines up to the exit, joined by newlines with none at the end; the stdout line and the
  // late lines are absent. The pipe error is held apart and read with true.
  EXPECT_EQ(data.read_cleared(false),
            "FATAL start service: listen tcp 127.0.0.1:7890: bind: Address already in use  \n"
            "INFO listen tcp started without a colon word\n"
            "ERROR listen tcp 127.0.0.1:80: bind: permission denied\n"
            "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(data.read_cleared(true), "read pipe failed");

  const std::string log = log_text();
  EXPECT_EQ(log_count("BIND FAILED"), 1u);
  // The log has the line without its two trailing spaces, which the file and the buffer keep.
  EXPECT_NE(log.find("[sing-box] pid=4242 BIND FAILED: FATAL start service: listen tcp 127.0.0.1:7890: bind: Address "
                     "already in use\n"),
            std::string::npos);
  EXPECT_EQ(log_count("listener error"), 1u);
  EXPECT_NE(log.find("[sing-box] pid=4242 listener error: ERROR listen tcp 127.0.0.1:80: bind: permission denied"),
            std::string::npos);
  EXPECT_NE(log.find("[sing-box] pid=4242 process error: read pipe failed"), std::string::npos);
  EXPECT_EQ(log.find("late error"), std::string::npos);
  EXPECT_NE(log.find("[sing-box] pid=4242 terminated runtime="), std::string::npos);
  EXPECT_NE(log.find("s code=Some(1) signal=None"), std::string::npos);
  EXPECT_NE(log.find("[monitor] handle_process_termination entry pid=None code=Some(1) signal=None is_stopping=false "
                     "process_mode=ManualProxy manager_mode=Some(ManualProxy) engine_state=running"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[monitor] should_cleanup=true is_stopping=false mode=ManualProxy"), std::string::npos);
  // One termination handled, the second dropped.
  EXPECT_EQ(payloads("status-changed"), std::vector<json>{json({{"code", 1}, {"signal", nullptr}})});
  EXPECT_EQ(state_json()["reason"], "sing-box exited unexpectedly (code=1)");
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
}

TEST_F(EngineLifecycle, MonitorTakesBlocksOfLinesAsTheirLines) {
  const auto epoch = go_running(app());
  std::string block;
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) block += "\n";
    block += i == 5 ? "FATAL listen tcp 127.0.0.1:7890: bind: address already in use" : "line " + std::to_string(i);
  }
  ScriptedCore core;
  core.out("out 1\nout 2").err(block).err("last \xff").exit(0, std::nullopt);
  core::spawn_process_monitor(app(), core.events(), ProxyMode::ManualProxy, 77, epoch, launch());
  core.end();
  // The intent line is written while the exit is handled, after the output queued ahead of it, so
  // file and buffer are complete by then.
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("[monitor] intent=") == 1; })) << log_text();
  EXPECT_EQ(today_core_log(), "out 1\nout 2\n" + block + "\nlast \xEF\xBF\xBD\n");
  EXPECT_EQ(log_count("BIND FAILED"), 1u);
  EXPECT_NE(log_text().find("[sing-box] pid=77 BIND FAILED: FATAL listen tcp 127.0.0.1:7890: bind: address already in "
                            "use\n"),
            std::string::npos);
  // The buffer keeps the newest ten lines, as if they had come one by one.
  std::string newest;
  for (int i = 4; i <= 12; ++i) newest += (i == 5 ? "FATAL listen tcp 127.0.0.1:7890: bind: address already in use"
                                                  : "line " + std::to_string(i)) + "\n";
  EXPECT_EQ(app().state<core::AppData>().read_cleared(false), newest + "last \xEF\xBF\xBD");
}

TEST_F(EngineLifecycle, MonitorCleanUpDecision) {
  struct Case {
    std::string name;
    std::optional<ProxyMode> recorded;
    bool superseded;
    bool cleaned;
    std::string line;
  } cases[] = {
      {"same mode", ProxyMode::ManualProxy, false, true, "[monitor] should_cleanup=true is_stopping=false mode=ManualProxy"},
      {"no mode", std::nullopt, false, false,
       "[monitor] should_cleanup=false reason=mode_mismatch process_mode=ManualProxy manager_mode=None"},
      {"other mode", ProxyMode::TunProxy, false, false,
       "[monitor] should_cleanup=false reason=mode_mismatch process_mode=ManualProxy manager_mode=Some(TunProxy)"},
      {"superseded", ProxyMode::ManualProxy, true, false, "[monitor] guard: stale epoch captured="},
  };
  // The superseded case has to stay last, as it leaves the engine running while the others bring
  // it back to idle for the next go_running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto epoch = go_running(app());
    {
      auto record = core::acquire();
      record->reset();
      record->mode = c.recorded;
      record->config_path = "/kept";
    }
    const auto ticket = launch();
    // A second launch makes the ticket taken above stale, although the recorded mode still
    // matches.
    if (c.superseded) (void)launch();
    // The log grows over all the cases, so the wait below looks for one more line than before, not
    // for a fixed count.
    const auto before = log_count("[monitor] intent=");
    ScriptedCore core;
    core.exit(0, std::nullopt);
    core::spawn_process_monitor(app(), core.events(), ProxyMode::ManualProxy, 7, epoch, ticket);
    core.end();
    ASSERT_TRUE(core_testing::eventually([&] { return log_count("[monitor] intent=") == before + 1; }));
    EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    auto record = core::acquire();
    // The path serves as a marker: it is gone only if the clean-up reset the record. The mode
    // alone could not tell, since one case starts without any.
    EXPECT_EQ(record->config_path.has_value(), !c.cleaned);
    EXPECT_EQ(record->mode.has_value(), !c.cleaned && c.recorded.has_value());
    // The event is raised in every case; a superseded core leaves the state
    // to the newer start, which may already be starting.
    EXPECT_EQ(payloads("status-changed").back(), json({{"code", 0}, {"signal", nullptr}}));
    // The monitor notes its intent, then moves the state.
    EXPECT_TRUE(wait_kind(c.superseded ? "running" : "idle")) << state_kind();
  }
  // The superseded case leaves its mode recorded, and TearDown would take that for a live core and
  // call stop().
  core::acquire()->reset();
}

TEST_F(EngineLifecycle, MonitorRunsWithoutAFileWhenTheLogDirectoryCannotBeMade) {
  // A regular file in the parent's place makes creating the directory fail even for root, whom
  // permission bits would not hold back.
  core_testing::write_file(root_ / "not-a-dir", "x");
  auto paths = app().paths();
  paths.log_dir = root_ / "not-a-dir" / "logs";
  app().set_paths(paths);
  ScriptedCore core;
  core.err("some line").exit(0, std::nullopt);
  core::spawn_process_monitor(app(), core.events(), ProxyMode::ManualProxy, 9, 0, launch());
  core.end();
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("[monitor] intent=") == 1; }));
  EXPECT_NE(log_text().find("[sing-box] prepare log dir failed: Not a directory (os error 20)"), std::string::npos)
      << log_text();
  EXPECT_EQ(app().state<core::AppData>().read_cleared(false), "some line");
  EXPECT_FALSE(std::filesystem::exists(root_ / "not-a-dir" / "logs"));
}

}  // namespace
}  // namespace varnox::testing
