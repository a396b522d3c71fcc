/*
 * Turns the notices about files read at start into the JSON array the page receives. The command
 * form empties the platform's pending list and hands it to the conversion, which keeps the order
 * of the notices and drops those without a kind for the page.
 */
#include "commands/shell/startup_notices.hpp"

namespace varnox::commands {
namespace {

// The store names its files with their links resolved.
std::filesystem::path comparable(const std::filesystem::path& path) {
  // weakly_canonical accepts a path whose last parts do not exist, so a settings file just moved
  // aside can still be compared.
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

}  // namespace

nlohmann::ordered_json startup_notices_json(const std::vector<platform::StartupNotice>& notices,
                                            const std::filesystem::path& settings_file) {
  using Kind = platform::StartupNotice::Kind;
  auto out = nlohmann::ordered_json::array();
  for (const auto& notice : notices) {
    // Stays null for the reset of a store other than the settings file, which makes the loop skip
    // that notice.
    const char* kind = nullptr;
    switch (notice.kind) {
      case Kind::StoreReset:
        if (comparable(notice.file) == comparable(settings_file))
          kind = "settings_reset";
        break;
      case Kind::DatabaseReset: kind = "database_reset"; break;
      case Kind::DatabaseUnreadable: kind = "database_unreadable"; break;
    }
    if (!kind) continue;
    out.push_back({{"kind", kind}, {"file", notice.file}, {"copy", notice.copy}, {"reason", notice.reason}});
  }
  return out;
}

nlohmann::ordered_json take_startup_notices(const std::filesystem::path& settings_file) {
  return startup_notices_json(platform::take_startup_notices(), settings_file);
}

}  // namespace varnox::commands
