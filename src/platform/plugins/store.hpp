#pragma once
// Key-value JSON store files: one in-process instance per file, shared by
// every window and the backend. Saves are atomic (temp file + rename); a file
// that cannot be parsed is moved aside and logged, never silently overwritten.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace varnox::platform {

class Store {
 public:
  // The shared instance for `path` (loaded on first open). Fails when the
  // file exists but cannot be read.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path);

  std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);  // true when the key existed
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  nlohmann::json entries() const;  // the whole object
  void clear();
  std::size_t length() const;
  VoidResult save();    // writes the file atomically
  VoidResult reload();  // re-reads the file, replacing memory
  const std::filesystem::path& path() const noexcept { return path_; }

  explicit Store(std::filesystem::path path);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  std::uint64_t version_ = 0;  // bumped by every change, guarded by mutex_
  std::mutex save_mutex_;       // orders the writes of concurrent saves
  std::uint64_t saved_version_ = 0;
};

}  // namespace varnox::platform
