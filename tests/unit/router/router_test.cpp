// The command router without a display: name matching, argument errors, and
// answers of main-thread and runtime commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "core/app_data.hpp"
#include "engine/common/state_machine.hpp"
#include "lib/router.hpp"
#include "platform/runtime.hpp"

namespace varnox::lib {
namespace {

using nlohmann::json;

// Supplies the two managed states that the commands under test look up, and a call() that turns
// the router's callback answer into a return value. A new handle is built for each test, so the
// epoch starts at 0 and the log buffers start empty.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    app_.manage(std::make_shared<core::AppData>());
    app_.manage(std::make_shared<engine::EngineStateCell>());
  }

  // Routes one call and waits for its answer; nullopt when not handled.
  std::optional<Result<Answer>> call(const std::string& name, json args) {
    // The callback shares ownership of the promise, so an answer that arrives after call() has
    // given up still has a live promise to set.
    auto promise = std::make_shared<std::promise<Result<Answer>>>();
    auto future = promise->get_future();
    platform::CommandRequest request{name, std::move(args), "main",
                                     [promise](Result<Answer> result) { promise->set_value(std::move(result)); }};
    if (!route(app_, request)) return std::nullopt;
    // A lost answer becomes an error after 10 s, so a test fails on its comparison instead of
    // hanging.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Err("no answer");
    return future.get();
  }

  platform::AppHandle app_;
};

TEST_F(RouterTest, NamesMatchExactly) {
  // In order: wrong case, a trailing space, an extra letter, the empty name and a mere prefix.
  // Trimming, case folding or prefix matching in the lookup would let one of them through.
  for (const char* name : {"Get_engine_state", "get_engine_state ", "get_engine_statex", "", "get_engine"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::object()).has_value());
  }
  auto answer = call("get_engine_state", json::object());
  // Two layers are checked: the optional says the name was routed, the Result inside it says the
  // command succeeded.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->dump(), R"({"kind":"idle","epoch":0})");
}

TEST_F(RouterTest, ArgumentErrorsAreAnsweredBeforeAnyWork) {
  // Puts text in the buffer that read_logs with isError false would empty, so the last check of
  // this test can tell whether a refused call got that far.
  app_.state<core::AppData>().write("kept", false);
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Each row breaks one argument. 70000 is above the u16 limit of 65535, "7890" and "true" are not
  // converted from text, and -1 does not fit an unsigned type. A bad list element is reported
  // under the list's name but with the element's own value, here the integer 1 in `nodes`. A
  // missing key and a wrong type have different texts.
  const Case cases[] = {
      {"read_logs", json::object(),
       "invalid args `isError` for command `read_logs`: command read_logs missing required key isError"},
      {"read_logs", {{"isError", "true"}},
       "invalid args `isError` for command `read_logs`: invalid type: string \"true\", expected a boolean"},
      {"prestart_check", {{"port", 70000}},
       "invalid args `port` for command `prestart_check`: invalid value: integer `70000`, expected u16"},
      {"kill_orphans", {{"port", "7890"}},
       "invalid args `port` for command `kill_orphans`: invalid type: string \"7890\", expected u16"},
      {"is_running", json::object(),
       "invalid args `secret` for command `is_running`: command is_running missing required key secret"},
      {"start", {{"path", "/tmp/config.json"}, {"mode", "tun"}},
       "invalid args `mode` for command `start`: unknown variant `tun`, expected one of `SystemProxy`, `ManualProxy`, "
       "`TunProxy`"},
      {"start", {{"mode", "ManualProxy"}},
       "invalid args `path` for command `start`: command start missing required key path"},
      {"measure_nodes", {{"path", "/tmp/m.json"}, {"nodes", json::array({"a", 1})}, {"timeoutMs", 3000}},
       "invalid args `nodes` for command `measure_nodes`: invalid type: integer `1`, expected a string"},
      {"measure_nodes", {{"path", "/tmp/m.json"}, {"nodes", "a"}, {"timeoutMs", 3000}},
       "invalid args `nodes` for command `measure_nodes`: invalid type: string \"a\", expected a sequence"},
      {"measure_nodes", {{"path", "/tmp/m.json"}, {"nodes", json::array({"a"})}, {"timeoutMs", -1}},
       "invalid args `timeoutMs` for command `measure_nodes`: invalid value: integer `-1`, expected u64"},
      {"measure_nodes", {{"path", "/tmp/m.json"}, {"nodes", json::array({"a"})}},
       "invalid args `timeoutMs` for command `measure_nodes`: command measure_nodes missing required key timeoutMs"},
      {"verify_deep_link_url", {{"url", nullptr}},
       "invalid args `url` for command `verify_deep_link_url`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    // A bad argument still counts as handled: the outer optional is set and the error sits in the
    // Result, unlike an unknown name, which gives nullopt.
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), c.error);
  }
  // The refused start changed nothing, the refused read_logs emptied nothing.
  EXPECT_EQ(engine::snapshot(app_).epoch, 0u);
  EXPECT_EQ(app_.state<core::AppData>().read_cleared(false), "kept");
}

TEST_F(RouterTest, RuntimeCommandsAnswerFromTheRuntime) {
  auto answer = call("is_running", {{"secret", "s3cret"}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, false);
  // call() returns only once the answer is there, so the secret written on the runtime's side can
  // already be read here.
  EXPECT_EQ(app_.state<core::AppData>().clash_secret(), "s3cret");
}

// Where each command's body runs: a main-thread command answers on the
// calling (main) thread before route() returns; a runtime command is handed
// to the shared runtime and answers from one of its threads.
TEST_F(RouterTest, EachCommandAnswersOnTheThreadItRunsOn) {
  struct Case {
    const char* command;
    json args;
    RunsOn runs_on;
  };
  const Case cases[] = {
      {"get_engine_state", json::object(), RunsOn::Main},
      {"read_logs", {{"isError", false}}, RunsOn::Main},
      {"is_running", {{"secret", "s"}}, RunsOn::Runtime},
      {"read_effective_config", json::object(), RunsOn::Runtime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Command* command = find_command(c.command);
    ASSERT_NE(command, nullptr);
    // Checks the declared thread first; the rest of the loop checks that the answer really comes
    // from it.
    EXPECT_EQ(command->runs_on, c.runs_on);
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    auto future = answered_on->get_future();
    // Only the answering thread's id is recorded. The result is ignored, so a command that answers
    // with an error proves its thread just as well.
    platform::CommandRequest request{c.command, c.args, "main",
                                     [answered_on](Result<Answer>) { answered_on->set_value(std::this_thread::get_id()); }};
    ASSERT_TRUE(route(app_, request));
    if (c.runs_on == RunsOn::Main) {
      // A zero wait only polls. An answer posted to run later fails here even if it would arrive a
      // moment afterwards.
      ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered later";
      EXPECT_EQ(future.get(), std::this_thread::get_id());
    } else {
      ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_NE(future.get(), std::this_thread::get_id());
    }
  }
}

// Every routed command is found by its own name, and by nothing near it.
TEST_F(RouterTest, EveryRoutedCommandIsFoundByItsExactName) {
  std::set<std::string_view> names;
  for (const auto& command : command_table()) {
    // insert() reports false for a name already seen. A lookup by name yields one entry, so a
    // duplicate could never be told apart from the first.
    EXPECT_TRUE(names.insert(command.name).second) << "routed twice: " << command.name;
    // Compares addresses, not contents: the lookup has to return the table's own entry, and
    // command_table() has to hand out the same storage on each call.
    EXPECT_EQ(find_command(command.name), &command);
    EXPECT_TRUE(command.runs_on == RunsOn::Main ? bool(command.main_body) : bool(command.runtime_body))
        << command.name << " has no body for the thread it runs on";
  }
  for (const char* near : {"Version", "version ", "get_app_version2", "", "create_windo"})
    EXPECT_EQ(find_command(near), nullptr) << near;
}

TEST_F(RouterTest, InjectedNamesInTheArgumentsAreIgnored) {
  // Only `isError` decides the answer. The extra keys carry a string and a number, and neither
  // causes a type error. The text is empty because nothing was written to this test's AppData.
  auto answer = call("read_logs", {{"isError", true}, {"app", "x"}, {"appData", 1}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "");
}

}  // namespace
}  // namespace varnox::lib
