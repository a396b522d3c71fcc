#pragma once
// Captures what the process writes on standard output (where the log goes
// in tests) while it lives.
#include <string>

namespace netlib {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Everything written since construction.
  std::string text();

 private:
  int saved_fd_ = -1;
  std::string path_;
};

}  // namespace netlib
