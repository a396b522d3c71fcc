#pragma once
// Facts about the operating system, for the backend and "plugin:os|<command>".
#include <optional>
#include <string>

#include "platform/plugin.hpp"

namespace varnox::platform::os_info {

std::string platform();       // "linux"
std::string os_type();        // "linux"
std::string family();         // "unix"
std::string arch();           // "x86_64"
std::string version();        // the kernel release
std::string exe_extension();  // ""
// BCP-47 tag from LC_ALL, LC_MESSAGES or LANG ("zh_CN.UTF-8" -> "zh-CN");
// nothing for an unset, "C" or "POSIX" locale.
std::optional<std::string> locale();

// What `plugin:os|locale` answers when locale() has nothing.
inline constexpr const char* kFallbackLocale = "en-US";

}  // namespace varnox::platform::os_info

namespace varnox::platform {

class OsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
