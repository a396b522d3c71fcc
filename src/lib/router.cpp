/*
 * Turns a command call from a page into a backend call and a JSON answer. Each command has a thin
 * wrapper that reads the arguments it needs by key, stops at the first one that cannot be read,
 * calls the backend and converts what comes back. A table built on first use binds the wrappers to
 * their names and to the place they run. The router looks the name up there, then either runs the
 * body to its end before returning or spawns a coroutine that answers later. On both paths a
 * std::exception becomes an error answer.
 */
#include "lib/router.hpp"

#include <array>

#include "core/app_data.hpp"
#include "app/read_logs.hpp"
#include "commands/config_fetch.hpp"
#include "commands/dns.hpp"
#include "commands/measure_nodes.hpp"
#include "commands/network.hpp"
#include "commands/prestart.hpp"
#include "commands/shell/pending_deep_link.hpp"
#include "commands/shell/shell_commands.hpp"
#include "commands/shell/startup_notices.hpp"
#include "commands/whitelist.hpp"
#include "core/engine_commands.hpp"
#include "core/engine_control.hpp"
#include "core/status_commands.hpp"
#include "engine/linux/helper_commands.hpp"
#include "lib/args.hpp"
#include "platform/runtime.hpp"

namespace varnox::lib {
namespace {

using json = nlohmann::json;
using platform::AppHandle;

// Turns a body's value (or error) into the call's answer.
Result<Answer> to_answer(VoidResult result) {
  // An error passes through unchanged; success carries no value, so the page is answered with JSON
  // null.
  if (!result) return tl::unexpected(result.error());
  return Answer(nullptr);
}
// Does the same for calls that yield a value, which is moved into the JSON, so T must convert to
// ordered_json.
template <class T>
Result<Answer> to_answer(Result<T> result) {
  if (!result) return tl::unexpected(result.error());
  return Answer(std::move(*result));
}

// ---- main-thread bodies ----

Result<Answer> get_engine_state(CommandCall& call) { return core::get_engine_state(call.app); }

Result<Answer> clear_engine_error(CommandCall& call) {
  core::clear_engine_error(call.app);
  // nullptr converts to an Answer holding JSON null, which is a successful answer and not an
  // error.
  return nullptr;
}

Result<Answer> prestart_check(CommandCall& call) {
  auto port = optional_port(call.args, "prestart_check", "port");
  if (!port) return tl::unexpected(port.error());
  return commands::prestart_check(call.app, *port).to_json();
}

Result<Answer> kill_orphans(CommandCall& call) {
  auto port = optional_port(call.args, "kill_orphans", "port");
  // Returns before kill_orphans is called, so a port that cannot be read has no side effect.
  if (!port) return tl::unexpected(port.error());
  return commands::kill_orphans(call.app, *port).to_json();
}

Result<Answer> read_logs(CommandCall& call) {
  auto is_error = required_flag(call.args, "read_logs", "isError");
  if (!is_error) return tl::unexpected(is_error.error());
  // state throws std::logic_error when no AppData is managed; route catches it, so the page gets
  // that message as an error answer.
  return app::read_logs(call.app.state<core::AppData>(), *is_error);
}

Result<Answer> get_pending_deep_link(CommandCall& call) {
  return commands::get_pending_deep_link(call.app.state<core::AppData>());
}

Result<Answer> take_startup_notices(CommandCall& call) {
  // The file is taken from the handle's data directory, so the paths must be set before this runs;
  // Application::build does that.
  return commands::take_startup_notices(call.app.paths().data_dir / "settings.json");
}

Result<Answer> get_app_version(CommandCall& call) { return commands::get_app_version(call.app); }

Result<Answer> get_app_paths(CommandCall& call) { return commands::get_app_paths(call.app); }

Result<Answer> get_tray_icon(CommandCall& call) {
  // A byte sequence answers as an array of numbers.
  return Answer(commands::get_tray_icon(call.app));
}

Result<Answer> open_devtools(CommandCall& call) {
  commands::open_devtools(call.app);
  return nullptr;
}

Result<Answer> open_directory(CommandCall& call) {
  auto path = required_text(call.args, "open_directory", "path");
  if (!path) return tl::unexpected(path.error());
  return to_answer(commands::open_directory(*path));
}

Result<Answer> set_native_window_theme(CommandCall& call) {
  auto theme = optional_text(call.args, "set_native_window_theme", "theme");
  if (!theme) return tl::unexpected(theme.error());
  commands::set_native_window_theme(*theme);
  return nullptr;
}

// ---- runtime bodies: named coroutines, arguments as parameters ----

asio::awaitable<Result<Answer>> create_window(AppHandle& app, json args, std::string) {
  // args is a by-value parameter, so it lives in the coroutine frame and stays readable after a
  // suspension, when the request it came from may be gone. app is only a reference, so the handle
  // has to outlive the task. The same holds for the bodies below.
  auto label = required_text(args, "create_window", "label");
  if (!label) co_return tl::unexpected(label.error());
  auto window_tag = required_text(args, "create_window", "windowTag");
  if (!window_tag) co_return tl::unexpected(window_tag.error());
  auto title = required_text(args, "create_window", "title");
  if (!title) co_return tl::unexpected(title.error());
  // All three texts have been read by now, so a call without a readable title never gets as far as
  // asking for a window.
  co_await commands::create_window(app, std::move(*label), std::move(*window_tag), std::move(*title));
  co_return Answer(nullptr);
}

asio::awaitable<Result<Answer>> version(AppHandle& app, json, std::string) {
  co_return to_answer(co_await commands::version(app));
}

asio::awaitable<Result<Answer>> read_effective_config(AppHandle& app, json, std::string) {
  co_return to_answer(co_await core::read_effective_config(app));
}

asio::awaitable<Result<Answer>> is_running(AppHandle& app, json args, std::string) {
  auto secret = required_text(args, "is_running", "secret");
  if (!secret) co_return tl::unexpected(secret.error());
  // Nothing is awaited here; the co_return statements alone make this a coroutine, which the
  // RuntimeBody signature requires.
  co_return Answer(core::is_running(app, std::move(*secret)));
}

asio::awaitable<Result<Answer>> start(AppHandle& app, json args, std::string) {
  auto path = required_text(args, "start", "path");
  if (!path) co_return tl::unexpected(path.error());
  auto mode = required_proxy_mode(args, "start", "mode");
  if (!mode) co_return tl::unexpected(mode.error());
  // Both arguments are read before core::start is called, so an unreadable mode never starts
  // anything.
  co_return to_answer(co_await core::start(app, std::move(*path), *mode));
}

asio::awaitable<Result<Answer>> stop(AppHandle& app, json, std::string) {
  // The answer waits for the stop to complete. Nothing from core::stop is forwarded, so the page
  // gets null, or an error if a std::exception is thrown.
  co_await core::stop(app);
  co_return Answer(nullptr);
}

asio::awaitable<Result<Answer>> reload_config(AppHandle& app, json, std::string) {
  co_return to_answer(co_await core::reload_config(app));
}

asio::awaitable<Result<Answer>> measure_nodes(AppHandle&, json args, std::string) {
  auto path = required_text(args, "measure_nodes", "path");
  if (!path) co_return tl::unexpected(path.error());
  auto tags = required_texts(args, "measure_nodes", "nodes");
  if (!tags) co_return tl::unexpected(tags.error());
  auto deadline = required_count(args, "measure_nodes", "timeoutMs");
  if (!deadline) co_return tl::unexpected(deadline.error());
  // The count is taken as milliseconds: a timeoutMs of 3000 gives a limit of three seconds.
  co_return to_answer(
      co_await commands::measure_nodes(std::move(*path), std::move(*tags), std::chrono::milliseconds(*deadline)));
}

asio::awaitable<Result<Answer>> engine_ensure_installed(AppHandle&, json, std::string) {
  co_return to_answer(co_await engine::engine_ensure_installed());
}

asio::awaitable<Result<Answer>> engine_probe(AppHandle&, json, std::string) {
  co_return to_answer(co_await engine::engine_probe());
}

asio::awaitable<Result<Answer>> fetch_config_with_optimal_dns(AppHandle& app, json args, std::string) {
  auto url = required_text(args, "fetch_config_with_optimal_dns", "url");
  if (!url) co_return tl::unexpected(url.error());
  auto user_agent = required_text(args, "fetch_config_with_optimal_dns", "userAgent");
  if (!user_agent) co_return tl::unexpected(user_agent.error());
  auto response = co_await commands::fetch_config_with_optimal_dns(app, std::move(*url), std::move(*user_agent));
  if (!response) co_return tl::unexpected(response.error());
  // The response is turned into JSON by its own to_json, so the error is checked by hand above
  // instead of through to_answer.
  co_return response->to_json();
}

asio::awaitable<Result<Answer>> get_optimal_local_dns_server(AppHandle& app, json, std::string) {
  co_return Answer(co_await commands::get_optimal_local_dns_server(app));
}

asio::awaitable<Result<Answer>> verify_deep_link_url(AppHandle& app, json args, std::string) {
  auto url = required_text(args, "verify_deep_link_url", "url");
  if (!url) co_return tl::unexpected(url.error());
  co_return Answer(co_await commands::verify_deep_link_url(app, std::move(*url)));
}

asio::awaitable<Result<Answer>> check_captive_portal_status(AppHandle& app, json, std::string) {
  // The status reaches the page as a plain number, so changing its underlying values changes what
  // the page receives.
  co_return Answer(static_cast<int>(co_await commands::check_captive_portal_status(app)));
}

asio::awaitable<Result<Answer>> get_captive_redirect_url(AppHandle& app, json, std::string) {
  co_return Answer(co_await commands::get_captive_redirect_url(app));
}

asio::awaitable<Result<Answer>> open_browser(AppHandle& app, json args, std::string) {
  auto url = required_text(args, "open_browser", "url");
  if (!url) co_return tl::unexpected(url.error());
  co_return to_answer(co_await commands::open_browser(app, std::move(*url)));
}

asio::awaitable<Result<Answer>> ping_google(AppHandle& app, json, std::string) {
  co_return Answer(co_await commands::ping_google(app));
}

asio::awaitable<Result<Answer>> get_lan_ip(AppHandle& app, json, std::string) {
  co_return to_answer(co_await commands::get_lan_ip(app));
}

// Fills only the body that matches runs_on and leaves the other empty. The router picks the body
// by runs_on alone, and calling an empty std::function throws std::bad_function_call, so entries
// should be made through these two helpers.
Command main_command(std::string_view name, MainBody body) { return Command{name, RunsOn::Main, std::move(body), {}}; }
Command runtime_command(std::string_view name, RuntimeBody body) {
  return Command{name, RunsOn::Runtime, {}, std::move(body)};
}

// The table is a function-local static: it is built once, on the first call, and is const from
// then on, so pointers and spans into it stay valid while tasks run. Sharing a name with the
// commands namespace is harmless, because a name before :: is looked up among namespaces and types
// only. A new command needs a wrapper above and an entry here, made with the helper that fits the
// wrapper's signature.
const std::vector<Command>& commands() {
  static const std::vector<Command> table{
      main_command("get_engine_state", get_engine_state),
      main_command("clear_engine_error", clear_engine_error),
      runtime_command("read_effective_config", read_effective_config),
      runtime_command("is_running", is_running),
      runtime_command("start", start),
      runtime_command("stop", stop),
      runtime_command("reload_config", reload_config),
      runtime_command("measure_nodes", measure_nodes),
      main_command("prestart_check", prestart_check),
      main_command("kill_orphans", kill_orphans),
      runtime_command("engine_ensure_installed", engine_ensure_installed),
      runtime_command("engine_probe", engine_probe),
      runtime_command("fetch_config_with_optimal_dns", fetch_config_with_optimal_dns),
      runtime_command("get_optimal_local_dns_server", get_optimal_local_dns_server),
      runtime_command("verify_deep_link_url", verify_deep_link_url),
      runtime_command("check_captive_portal_status", check_captive_portal_status),
      runtime_command("get_captive_redirect_url", get_captive_redirect_url),
      runtime_command("open_browser", open_browser),
      runtime_command("ping_google", ping_google),
      runtime_command("get_lan_ip", get_lan_ip),
      main_command("read_logs", read_logs),
      main_command("get_pending_deep_link", get_pending_deep_link),
      main_command("take_startup_notices", take_startup_notices),
      main_command("get_app_version", get_app_version),
      main_command("get_app_paths", get_app_paths),
      main_command("get_tray_icon", get_tray_icon),
      main_command("open_devtools", open_devtools),
      main_command("open_directory", open_directory),
      main_command("set_native_window_theme", set_native_window_theme),
      runtime_command("create_window", create_window),
      runtime_command("version", version),
  };
  return table;
}

// Runs one runtime command and answers its call.
asio::awaitable<void> run_runtime_command(const Command* command, AppHandle& app, json args, std::string label,
                                          std::function<void(Result<Answer>)> respond) {
  // Result needs a value before the try block; both the normal path and the handler replace this
  // one.
  Result<Answer> result = Err("background task failed");
  try {
    // The body receives its own args and label by move. command can be a raw pointer because it
    // points into the static table.
    result = co_await command->runtime_body(app, std::move(args), std::move(label));
  } catch (const std::exception& e) {
    result = Err(e.what());
  }
  // Called after the try block, so an exception thrown by respond itself is not caught here and
  // turned into a second answer.
  respond(std::move(result));
}

}  // namespace

std::span<const Command> command_table() { return commands(); }

// Scans the table from the front and compares whole names, case included: "version" is found,
// "Version" gives null. If a name were entered twice, only the first entry would be reached.
const Command* find_command(std::string_view name) {
  for (const auto& command : commands())
    if (command.name == name) return &command;
  return nullptr;
}

// On false the request is left untouched, so the caller can still answer it. True means it has
// been answered or that a spawned task will answer it.
bool route(AppHandle& app, platform::CommandRequest& request) {
  const Command* command = find_command(request.name);
  if (!command) return false;
  if (command->runs_on == RunsOn::Main) {
    // The call only refers to the request's arguments and label. That is enough because the body
    // finishes before this function returns, but a main body must not keep the call or its views
    // for later.
    CommandCall call{app, request.args, request.window_label};
    Result<Answer> result = Err("background task failed");
    try {
      result = command->main_body(call);
    } catch (const std::exception& e) {
      result = Err(e.what());
    }
    request.respond(std::move(result));
    return true;
  }
  // The task can outlive the request, so it gets its own data: args is moved out, leaving the
  // request's copy spent, while the label and respond are copied. Only app is held by reference.
  platform::Runtime::get().spawn(
      run_runtime_command(command, app, std::move(request.args), request.window_label, request.respond));
  return true;
}

}  // namespace varnox::lib
