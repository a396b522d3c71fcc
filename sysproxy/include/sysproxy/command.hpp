#pragma once
// A desktop tool run: a program looked up on PATH with an argument vector
// (never a shell), no input, and the caller blocked until it exits. Exit
// statuses are deliberately not reported: only a tool that cannot be started
// is an error.
#include <string>
#include <vector>

#include "sysproxy/error.hpp"

namespace varnox::sysproxy {

class PreparedCommand {
 public:
  explicit PreparedCommand(std::string program) : program_(std::move(program)) {}

  PreparedCommand& arg(std::string value);
  PreparedCommand& args(std::vector<std::string> values);
  // Removes a variable from the tool's environment; the rest is inherited.
  PreparedCommand& env_remove(std::string name);

  const std::string& program() const noexcept { return program_; }
  const std::vector<std::string>& arguments() const noexcept { return args_; }
  const std::vector<std::string>& removed_env() const noexcept { return env_removed_; }

  // Runs the tool and returns its standard output.
  Result<std::string> output() const;
  // Runs the tool and waits for its exit; its output is discarded.
  VoidResult status() const;

 private:
  Result<std::string> run(bool capture) const;

  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> env_removed_;
};

}  // namespace varnox::sysproxy
