#include "core/app_data.hpp"

#include <new>

// A std::mutex cannot be poisoned: a holder that fails can only throw, and
// every slot operation below gives the strong guarantee (the slot is left as
// it was). The few operations that allocate catch that failure and answer as
// a poisoned slot would: nothing read, nothing written, buffers unchanged.

namespace varnox::core {

std::optional<std::string> AppData::get_cached_dns() const {
  try {
    std::lock_guard lock(dns_mutex_);
    return cached_dns_;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void AppData::set_cached_dns(std::optional<std::string> value) {
  std::lock_guard lock(dns_mutex_);
  cached_dns_ = std::move(value);
}

void AppData::set_clash_secret(std::optional<std::string> value) {
  std::lock_guard lock(secret_mutex_);
  clash_secret_ = std::move(value);
}

std::optional<std::string> AppData::clash_secret() const {
  try {
    std::lock_guard lock(secret_mutex_);
    return clash_secret_;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void AppData::write(std::string line, bool is_error) {
  try {
    std::lock_guard lock(logs_mutex_);
    auto& buffer = is_error ? error_lines_ : stderr_lines_;
    buffer.push_back(std::move(line));
    while (buffer.size() > kMaxLogLines) buffer.pop_front();
  } catch (const std::bad_alloc&) {
    // The line is dropped; the buffer keeps what it had.
  }
}

std::string AppData::read_cleared(bool is_error) {
  try {
    std::lock_guard lock(logs_mutex_);
    auto& buffer = is_error ? error_lines_ : stderr_lines_;
    std::string joined;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(buffer[i]);
    }
    buffer.clear();
    return joined;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void AppData::store_pending_deep_link(DeepLinkPayload payload) {
  std::lock_guard lock(deep_link_mutex_);
  pending_deep_link_ = std::move(payload);
}

std::optional<DeepLinkPayload> AppData::take_pending_deep_link() {
  std::lock_guard lock(deep_link_mutex_);
  std::optional<DeepLinkPayload> taken = std::move(pending_deep_link_);
  pending_deep_link_.reset();
  return taken;
}

}  // namespace varnox::core
