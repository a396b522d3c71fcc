#include "platform/granted_files.hpp"

#include <mutex>

namespace varnox::platform {
namespace {
std::mutex sink_mutex;
GrantedFilesSink& sink() {
  static GrantedFilesSink value;
  return value;
}
}  // namespace

void set_granted_files_sink(GrantedFilesSink new_sink) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(new_sink);
}

void grant_files(const std::vector<std::filesystem::path>& files) {
  GrantedFilesSink current;
  {
    std::lock_guard lock(sink_mutex);
    current = sink();
  }
  if (current) current(files);
}

}  // namespace varnox::platform
