#pragma once
// A sandbox for runs of the real desktop tools: a temporary XDG_CONFIG_HOME
// (gsettings' keyfile backend and kioslaverc live there), a directory of stub
// tools placed first on PATH, and a log in which the stubs record every run
// (tool name, whether LD_LIBRARY_PATH was in its environment, arguments).
// The process environment is restored when the sandbox ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sysproxy/command.hpp"

namespace varnox::testing {

struct ToolRun {
  std::string tool;
  bool saw_ld_library_path = false;
  std::vector<std::string> args;
};

// The path of a program on the original PATH, for stubs that delegate.
inline std::string real_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

class ToolSandbox {
 public:
  ToolSandbox() {
    char pattern[] = "/tmp/varnox-sysproxy-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(config_home());
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(empty_bin());
    set_env("XDG_CONFIG_HOME", config_home().string());
    set_env("GSETTINGS_BACKEND", "keyfile");
    unset_env("XDG_CURRENT_DESKTOP");
    unset_env("KDE_SESSION_VERSION");
    const char* path = std::getenv("PATH");
    set_env("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  ~ToolSandbox() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ToolSandbox(const ToolSandbox&) = delete;
  ToolSandbox& operator=(const ToolSandbox&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path kioslaverc() const { return config_home() / "kioslaverc"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path empty_bin() const { return root_ / "empty-bin"; }
  std::filesystem::path log_path() const { return root_ / "runs.log"; }

  // Sets or removes a variable for the sandbox's lifetime; the first value
  // seen is the one restored.
  void set_env(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // No tool can be started any more.
  void hide_all_tools() { set_env("PATH", empty_bin().string()); }
  // Only the stubs can be started: a stub that removes itself leaves no
  // real tool behind it on PATH.
  void only_stubs_on_path() { set_env("PATH", bin().string()); }

  // A stub named `name` first on PATH: records its run, then runs `body`
  // (shell text; "$@" are its arguments).
  void stub(const std::string& name, const std::string& body) {
    const auto path = bin() / name;
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "{\n"
        << "  printf '%s' '" << name << "'\n"
        << "  if [ -n \"${LD_LIBRARY_PATH+x}\" ]; then printf '\\037LD=set'; else printf '\\037LD=unset'; fi\n"
        << "  for a in \"$@\"; do printf '\\037%s' \"$a\"; done\n"
        << "  printf '\\n'\n"
        << "} >> '" << log_path().string() << "'\n"
        << body << "\n";
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A stub that records, then hands over to the real tool `real`.
  void recording_wrapper(const std::string& name, const std::string& real) {
    stub(name, "exec '" + real_tool(real) + "' \"$@\"");
  }
  void recording_wrapper(const std::string& name) { recording_wrapper(name, name); }

  std::vector<ToolRun> runs() const {
    std::vector<ToolRun> result;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::string field;
      std::istringstream split(line);
      while (std::getline(split, field, '\037')) fields.push_back(field);
      if (fields.size() < 2) continue;
      ToolRun run;
      run.tool = fields[0];
      run.saw_ld_library_path = fields[1] == "LD=set";
      run.args.assign(fields.begin() + 2, fields.end());
      result.push_back(std::move(run));
    }
    return result;
  }
  std::vector<ToolRun> runs_of(const std::string& tool) const {
    std::vector<ToolRun> result;
    for (auto& run : runs()) {
      if (run.tool == tool) result.push_back(run);
    }
    return result;
  }
  // The arguments of every "set" run of a tool (gsettings writes), in order.
  std::vector<std::vector<std::string>> set_runs_of(const std::string& tool) const {
    std::vector<std::vector<std::string>> result;
    for (const auto& run : runs_of(tool)) {
      if (!run.args.empty() && run.args.front() == "set") result.push_back(run.args);
    }
    return result;
  }
  void clear_runs() const { std::filesystem::remove(log_path()); }

 private:
  void remember(const std::string& name) {
    for (const auto& [saved_name, _] : saved_) {
      if (saved_name == name) return;
    }
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads a key with the real gsettings (in the sandbox's environment).
inline std::string gsettings_get(const std::string& schema, const std::string& key) {
  auto out = sysproxy::PreparedCommand(real_tool("gsettings")).args({"get", schema, key}).output();
  if (!out) return "<cannot run gsettings>";
  std::string text = *out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline void gsettings_set(const std::string& schema, const std::string& key, const std::string& value) {
  auto done = sysproxy::PreparedCommand(real_tool("gsettings")).args({"set", schema, key, value}).status();
  ASSERT_TRUE(done);
}

// Reads and writes a kioslaverc entry with the real version 5 tools.
inline std::string kde_get(const std::filesystem::path& file, const std::string& key) {
  auto out = sysproxy::PreparedCommand(real_tool("kreadconfig5"))
                 .args({"--file", file.string(), "--group", "Proxy Settings", "--key", key})
                 .output();
  if (!out) return "<cannot run kreadconfig5>";
  std::string text = *out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline void kde_set(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  auto done = sysproxy::PreparedCommand(real_tool("kwriteconfig5"))
                  .args({"--file", file.string(), "--group", "Proxy Settings", "--key", key, value})
                  .status();
  ASSERT_TRUE(done);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace varnox::testing
