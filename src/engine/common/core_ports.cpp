// The ports the core binds, as the engine needs them before and after a start.
#include "engine/common/core_ports.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/core_config.hpp"

namespace varnox::engine {
namespace {

constexpr std::uint16_t kDefaultMixedPort = 6789;

bool is_string(const nlohmann::json& entry, const char* key, std::string_view expected) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::vector<std::uint16_t> ports_to_free(std::uint16_t port) {
  if (port == kControlPort) return {kControlPort};
  return {port, kControlPort};
}

namespace {

std::uint16_t port_from_file(const std::filesystem::path& file) {
  const auto read = read_core_config(file);
  if (!read || !read->is_object()) return kDefaultMixedPort;
  const nlohmann::json& config = *read;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return kDefaultMixedPort;

  for (const auto& entry : *inbounds) {
    if (!entry.is_object() || !is_string(entry, "type", "mixed") || !is_string(entry, "tag", "mixed")) continue;
    auto port = entry.find("listen_port");
    // Integers only: 7890.0, "7890" and out-of-range values do not count.
    if (port == entry.end()) continue;
    if (port->is_number_unsigned()) {
      const auto value = port->get<std::uint64_t>();
      if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (port->is_number_integer()) {
      const auto value = port->get<std::int64_t>();
      if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    }
  }
  return kDefaultMixedPort;
}

// The file a port was read from, told apart by what stat says of it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// The reachability check asks for the port every second, and config.json
// grows with the subscription (megabytes for many thousand nodes): parsing it
// each time made an idle app's cost grow with its node count. The port is
// kept per file, and trusted only once the file had been still for a while
// when it was read: a rewrite in the same tick of the file system's clock
// would otherwise look unchanged.
struct PortCache {
  std::mutex mutex;
  std::filesystem::path file;
  FileIdentity identity;
  bool settled = false;
  std::uint16_t port = kDefaultMixedPort;
};

constexpr long kSettledNs = 1'000'000'000;

long long ns_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::uint16_t mixed_proxy_port(const platform::AppHandle& app) {
  const auto& dir = app.paths().config_dir;
  if (dir.empty()) return kDefaultMixedPort;
  const auto file = dir / kCoreConfigFileName;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return kDefaultMixedPort;
  const FileIdentity identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  // Never destroyed, like the other state that runtime workers reach: the
  // reachability check may still ask while the process exits.
  static auto* const cache_instance = new PortCache();
  auto& cache = *cache_instance;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.settled && cache.file == file && cache.identity == identity) return cache.port;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint16_t port = port_from_file(file);
  std::lock_guard lock(cache.mutex);
  cache.file = file;
  cache.identity = identity;
  cache.settled = ns_of(now) - ns_of(identity.modified) > kSettledNs;
  cache.port = port;
  return port;
}

}  // namespace varnox::engine
