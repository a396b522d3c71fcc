#pragma once
// External system tools (resolvectl, nmcli), run without a shell, with a
// fixed environment, and found only in root-owned system directories.
//
// For tests the directory can be replaced through VARNOX_HELPER_TOOL_DIR;
// it must pass the same ownership checks as the system directories. pkexec
// clears the environment, so the variable never reaches a helper started
// through it.
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace varnox::helper {

inline constexpr const char* kToolDirEnv = "VARNOX_HELPER_TOOL_DIR";
inline constexpr const char* kSafePath = "/usr/sbin:/usr/bin:/sbin:/bin";

struct ToolOutput {
  int status = -1;  // exit status; -1 when it ended by a signal or timed out
  std::string stdout_text;
  std::string stderr_text;
  bool ok() const { return status == 0; }
};

// Where tools are looked for, in order.
std::vector<std::string> tool_directories();

// The trusted path of a tool; nothing when no directory holds it.
// An error when a file is there but fails the ownership checks.
Result<std::optional<std::string>> find_tool(const std::string& name);

// Runs a tool found by find_tool with the given arguments and no input,
// waits for it (at most 15 s) and captures its output.
Result<ToolOutput> run_tool(const std::string& path, const std::vector<std::string>& args);

// The fixed environment of every program the helper starts.
std::vector<std::string> child_environment();

// execve-style pointers into `texts` (which must outlive them), null-terminated.
std::vector<char*> c_string_array(std::vector<std::string>& texts);

}  // namespace varnox::helper
