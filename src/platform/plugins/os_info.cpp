/*
 * Answers questions about the host system, partly from fixed strings and partly from uname and the
 * locale environment. OsPlugin::invoke maps a command name to one of these functions and sends its
 * result as JSON; an unknown name returns false with the call unanswered.
 */
#include "platform/plugins/os_info.hpp"

#include <sys/utsname.h>

#include <cstdlib>

namespace varnox::platform::os_info {

std::string platform() { return "linux"; }
std::string os_type() { return "linux"; }
std::string family() { return "unix"; }
std::string exe_extension() { return ""; }

std::string arch() {
  utsname u{};
  // uname fills the struct only on success, so a failure falls back to a fixed string.
  if (uname(&u) == 0) return u.machine;
  return "x86_64";
}

std::string version() {
  utsname u{};
  if (uname(&u) == 0) return u.release;
  return "unknown";
}

std::optional<std::string> locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // Empty counts as unset: LC_ALL="" with LANG="de_DE.UTF-8" yields "de-DE".
    if (!value || !*value) continue;
    std::string text(value);
    // Drop the encoding and modifier: "zh_CN.UTF-8@pinyin" -> "zh_CN".
    text = text.substr(0, text.find_first_of(".@"));
    // The first non-empty variable decides, so LC_ALL=C ends the search even when LANG names a
    // language.
    if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
    for (char& c : text) {
      if (c == '_') c = '-';
    }
    return text;
  }
  return std::nullopt;
}

}  // namespace varnox::platform::os_info

namespace varnox::platform {

bool OsPlugin::invoke(AppHandle&, PluginCall& call) {
  const std::string& c = call.command;
  nlohmann::json answer;
  if (c == "platform") answer = os_info::platform();
  else if (c == "os_type") answer = os_info::os_type();
  else if (c == "family") answer = os_info::family();
  else if (c == "arch") answer = os_info::arch();
  else if (c == "version") answer = os_info::version();
  else if (c == "exe_extension") answer = os_info::exe_extension();
  // Pages need a language tag to format with; C and POSIX mean no language.
  else if (c == "locale") answer = os_info::locale().value_or(os_info::kFallbackLocale);
  else return false;
  call.respond(std::move(answer));
  return true;
}

}  // namespace varnox::platform
