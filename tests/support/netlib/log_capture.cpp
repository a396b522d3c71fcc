/*
 * Points descriptor 1 at a temporary file and reads that file back by path, until the destructor
 * restores the saved descriptor and removes the file.
 */
#include "netlib/log_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace netlib {

StdoutCapture::StdoutCapture() {
  // Sends earlier buffered output to the old target, not the file.
  std::fflush(stdout);
  char name[] = "/tmp/netlib-stdout-XXXXXX";
  const int fd = mkstemp(name);
  path_ = name;
  saved_fd_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  std::remove(path_.c_str());
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  std::ifstream in(path_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace netlib
