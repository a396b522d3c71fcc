#include "platform/plugins/autostart.hpp"

#include <cstdlib>

#include <system_error>

#include "platform/paths.hpp"
#include "platform/plugins/atomic_file.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace fs = std::filesystem;

std::string desktop_exec_quote(const std::string& argument) {
  // Reserved characters force double quotes, inside which ", `, $ and \ are escaped.
  const bool plain = !argument.empty() && argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
  if (plain) return argument;
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // The desktop-entry string rules unescape backslashes once more, and a
  // literal % must be doubled in Exec.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%') escaped += "%%";
    else escaped += c;
  }
  return escaped;
}

Autostart::Autostart(std::string app_name, std::vector<std::string> args, fs::path executable)
    : app_name_(std::move(app_name)), args_(std::move(args)), executable_(std::move(executable)) {
  if (executable_.empty()) executable_ = launcher_path();
}

fs::path Autostart::launcher_path() {
  // Under an AppImage the running executable lives in a mount that is gone
  // once the program ends; the image itself, named by $APPIMAGE, is what the
  // session must start.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) {
    const fs::path path(image);
    std::error_code ec;
    if (path.is_absolute() && fs::is_regular_file(path, ec)) return path;
  }
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

Result<fs::path> Autostart::entry_path() const {
  auto config = config_home();
  if (!config) return tl::unexpected(config.error());
  return *config / "autostart" / (app_name_ + ".desktop");
}

std::string Autostart::entry_text() const {
  std::string exec = desktop_exec_quote(executable_.string());
  for (const auto& arg : args_) exec += " " + desktop_exec_quote(arg);
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0} startup script\nExec={1}\n"
      "StartupNotify=false\nTerminal=false\n",
      app_name_, exec);
}

VoidResult Autostart::enable() const {
  auto path = entry_path();
  if (!path) return tl::unexpected(path.error());
  // A desktop entry, as the session reads every other one.
  return write_file_atomically(*path, entry_text(), 0644);
}

VoidResult Autostart::disable() const {
  auto path = entry_path();
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return Errf("cannot remove {}: {}", path->string(), ec.message());
  return {};
}

Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  const bool present = fs::exists(*path, ec);
  if (ec) return Errf("cannot read {}: {}", path->string(), ec.message());
  return present;
}

bool AutostartPlugin::invoke(AppHandle&, PluginCall& call) {
  const std::string command = call.command;
  if (command != "enable" && command != "disable" && command != "is_enabled") return false;
  respond_in_background(call, [this, command]() -> Result<nlohmann::json> {
    if (command == "is_enabled") {
      auto enabled = autostart_.is_enabled();
      if (!enabled) return tl::unexpected(enabled.error());
      return *enabled;
    }
    auto done = command == "enable" ? autostart_.enable() : autostart_.disable();
    if (!done) return tl::unexpected(done.error());
    return nullptr;
  });
  return true;
}

}  // namespace varnox::platform
