#include "platform/granted_files.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/plugins/atomic_file.hpp"

namespace varnox::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "varnox::platform::granted_files";

std::mutex sink_mutex;
GrantedFilesSink& sink() {
  static GrantedFilesSink value;
  return value;
}

// The record file and the paths it holds; guarded by record_mutex.
std::mutex record_mutex;
std::optional<fs::path> record_file;
std::vector<fs::path> recorded;

// The path to record: absolute, with links resolved, as the scope compares it.
std::optional<fs::path> recordable(const fs::path& file) {
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return std::nullopt;
  return canonical;
}

void hand_to_sink(const std::vector<fs::path>& files) {
  GrantedFilesSink current;
  {
    std::lock_guard lock(sink_mutex);
    current = sink();
  }
  if (current && !files.empty()) current(files);
}

}  // namespace

std::vector<fs::path> parse_granted_record(const std::string& text) {
  std::vector<fs::path> files;
  const auto json = parse_json_bounded(text);
  if (!json.is_array()) return files;
  for (const auto& entry : json) {
    if (!entry.is_string()) continue;
    fs::path path(entry.get<std::string>());
    if (path.is_absolute()) files.push_back(std::move(path));
  }
  if (files.size() > kMaxRecordedGrants) files.erase(files.begin(), files.end() - kMaxRecordedGrants);
  return files;
}

std::string granted_record_text(const std::vector<fs::path>& files) {
  nlohmann::json json = nlohmann::json::array();
  for (const auto& file : files) json.push_back(file.string());
  return json.dump();
}

std::vector<fs::path> merge_granted(std::vector<fs::path> recorded_files, const std::vector<fs::path>& granted) {
  for (const auto& file : granted) {
    recorded_files.erase(std::remove(recorded_files.begin(), recorded_files.end(), file), recorded_files.end());
    recorded_files.push_back(file);
  }
  if (recorded_files.size() > kMaxRecordedGrants)
    recorded_files.erase(recorded_files.begin(), recorded_files.end() - kMaxRecordedGrants);
  return recorded_files;
}

bool still_grantable(const fs::path& file) {
  std::error_code ec;
  if (!file.is_absolute()) return false;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const fs::path canonical = fs::canonical(file, ec);
  return !ec && canonical == file;
}

void set_granted_files_sink(GrantedFilesSink new_sink) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(new_sink);
}

void grant_files(const std::vector<fs::path>& files) {
  hand_to_sink(files);
  std::vector<fs::path> to_record;
  for (const auto& file : files)
    if (auto path = recordable(file)) to_record.push_back(std::move(*path));
  if (to_record.empty()) return;
  // The file is written under the lock too: otherwise an older list could
  // land after a newer one and lose a grant made at the same time.
  VoidResult written;
  {
    std::lock_guard lock(record_mutex);
    if (!record_file) return;
    recorded = merge_granted(std::move(recorded), to_record);
    // The record lists the user's own files: theirs alone (the writer makes
    // its folder, private, when it is missing).
    written = write_file_atomically(*record_file, granted_record_text(recorded), 0600);
  }
  if (!written) log::warn(kTarget, "cannot record granted files: {}", written.error());
}

void restore_granted_files(const fs::path& file) {
  std::vector<fs::path> loaded;
  if (auto text = read_whole_file(file)) loaded = parse_granted_record(*text);
  std::vector<fs::path> grantable;
  for (const auto& path : loaded)
    if (still_grantable(path)) grantable.push_back(path);
  {
    std::lock_guard lock(record_mutex);
    record_file = file;
    recorded = grantable;
  }
  hand_to_sink(grantable);
}

}  // namespace varnox::platform
