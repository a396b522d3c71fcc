#pragma once
// Command `measure_nodes`: a short run of the core on a configuration that
// holds only the nodes and one latency group over them (no listeners, no
// control API, no remote rule sets), so that it needs no port and can run
// beside a running core. The group measures every node as it starts; the
// run ends as soon as each node has reported, or at the deadline.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace varnox::commands {

inline constexpr std::chrono::milliseconds kMeasureMinDeadline{500};
inline constexpr std::chrono::milliseconds kMeasureMaxDeadline{10000};

// One node's result as the latency group logs it: a delay, or none when it
// did not answer.
struct NodeReport {
  std::string tag;
  std::optional<int> delay_ms;
  std::string error;  // why it did not answer
};

// The report in one line of the core's output about one of `tags`, if any:
// "outbound/urltest[<group>]: outbound <tag> available: <n>ms" or
// "... outbound <tag> unavailable: <error>".
std::optional<NodeReport> parse_node_report(std::string_view line, const std::unordered_set<std::string>& tags);

// Runs the core beside the executable on `config_path` until every one of
// `tags` has reported or `deadline` (clamped to the bounds above) has passed,
// then ends it. Answers the nodes that answered, fastest first, as
// [{"tag", "delay"}]; fails when the core cannot be started or ends before
// reporting anything.
asio::awaitable<Result<nlohmann::json>> measure_nodes(std::string config_path, std::vector<std::string> tags,
                                                      std::chrono::milliseconds deadline);

}  // namespace varnox::commands
