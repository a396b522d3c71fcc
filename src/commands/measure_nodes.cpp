/*
 * Starts the core as a child process, reads its log lines and turns them into a list of nodes
 * sorted by delay. Each stdout or stderr line goes through parse_node_report, and what it finds
 * lands in a map keyed by tag, where a missing delay means the node did not answer. Two things can
 * kill the child: the deadline timer, or the read loop once the map holds every wanted tag. Either
 * way the loop goes on until the event stream ends, and only then is the map judged and sorted.
 */
#include "commands/measure_nodes.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "config/app_config.hpp"
#include "platform/child_process.hpp"
#include "platform/log.hpp"

namespace varnox::commands {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::measure_nodes";
constexpr std::string_view kGroupMark = "outbound/urltest[";
constexpr std::string_view kReportMark = "]: outbound ";
// The leading space matters: it keeps this mark from matching inside " unavailable: ".
constexpr std::string_view kAvailable = " available: ";
constexpr std::string_view kUnavailable = " unavailable: ";
constexpr int kLoggedReasons = 3;

// Reads "87ms" as 87. Needs at least one digit and nothing but digits before the suffix, so "ms",
// "-5ms" and "1.5ms" give nullopt. The bound is tested before each multiplication, which keeps the
// value at 10,000,009 or less, well inside an int.
std::optional<int> delay_of(std::string_view text) {
  if (text.size() < 3 || text.substr(text.size() - 2) != "ms") return std::nullopt;
  text.remove_suffix(2);
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 1'000'000) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<NodeReport> parse_node_report(std::string_view line, const std::unordered_set<std::string>& tags) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const auto group = line.find(kGroupMark);
  if (group == std::string_view::npos) return std::nullopt;
  const auto mark = line.find(kReportMark, group + kGroupMark.size());
  if (mark == std::string_view::npos) return std::nullopt;
  const auto rest = line.substr(mark + kReportMark.size());
  // A tag may hold any text, the error too: try each place where the words
  // could begin, and take the one that leaves a known tag before them.
  for (auto at = rest.find(kUnavailable); at != std::string_view::npos; at = rest.find(kUnavailable, at + 1)) {
    std::string tag(rest.substr(0, at));
    if (tags.contains(tag))
      return NodeReport{std::move(tag), std::nullopt, std::string(rest.substr(at + kUnavailable.size()))};
  }
  // The last mark is the right one here: a delay cannot contain the words, while a tag can. With
  // the tag "x available: y", the rest "x available: y available: 87ms" splits into that tag and
  // 87.
  const auto at = rest.rfind(kAvailable);
  if (at == std::string_view::npos) return std::nullopt;
  std::string tag(rest.substr(0, at));
  auto delay = delay_of(rest.substr(at + kAvailable.size()));
  if (!delay || !tags.contains(tag)) return std::nullopt;
  return NodeReport{std::move(tag), delay, {}};
}

asio::awaitable<Result<nlohmann::json>> measure_nodes(std::string config_path, std::vector<std::string> tags,
                                                      std::chrono::milliseconds deadline) {
  deadline = std::clamp(deadline, kMeasureMinDeadline, kMeasureMaxDeadline);
  // Duplicates collapse here, so the size can be compared with the number of distinct tags that
  // have reported.
  const std::unordered_set<std::string> wanted(tags.begin(), tags.end());
  // Taken before the child and the timer start, so a run ended by the timer has lasted at least
  // the deadline by this clock. The check for an early end relies on that.
  const auto begun = std::chrono::steady_clock::now();
  platform::CommandSpec spec{platform::sidecar_path(config::kSidecarName).string(),
                             {"run", "-c", config_path, "--disable-color"},
                             std::filesystem::path(config_path).parent_path(),
                             {},
                             false};
  // It must not outlive us if we are killed while it measures.
  spec.parent_death_signal = SIGKILL;
  auto executor = co_await asio::this_coro::executor;
  auto child = platform::spawn_child(spec, executor);
  if (!child) co_return tl::unexpected(fmt::format("the core could not be started: {}", child.error()));
  log::info(kTarget, "[measure] measuring {} nodes with the core (pid {}, deadline {} ms)", wanted.size(),
            child->handle->pid(), deadline.count());
  std::shared_ptr<platform::ChildHandle> killer = child->handle->another();
  asio::steady_timer timer(executor, deadline);
  // The handler owns its own handle to the child through the shared pointer. Cancelling the timer
  // calls it with an error code, and then it must not kill.
  timer.async_wait([killer](asio::error_code ec) {
    if (!ec) (void)killer->kill();
  });
  std::map<std::string, std::optional<int>> reports;
  std::string last_line;
  bool ended_by_us = false;
  int silent = 0;
  while (auto event = co_await child->events.next()) {
    if (event->kind != platform::CommandEvent::Kind::Stdout && event->kind != platform::CommandEvent::Kind::Stderr)
      continue;
    if (!event->text.empty()) last_line = event->text;
    auto report = parse_node_report(event->text, wanted);
    if (!report) continue;
    // The first few reasons, for the log: a node that did not answer says why.
    if (!report->delay_ms && ++silent <= kLoggedReasons)
      log::info(kTarget, "[measure] {} did not answer: {}", report->tag, report->error);
    // A later report about the same tag replaces the earlier one, so repeats do not bring the end
    // of the run closer.
    reports.insert_or_assign(std::move(report->tag), report->delay_ms);
    if (!ended_by_us && reports.size() == wanted.size()) {
      ended_by_us = true;
      (void)child->handle->kill();
    }
  }
  timer.cancel();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  // No reports before the deadline means the core ended by itself, so its last non-empty line is
  // given as the reason. With no reports at the deadline, the run still succeeds with an empty
  // array.
  if (reports.empty() && std::chrono::steady_clock::now() - begun < deadline && !ended_by_us) {
    log::warn(kTarget, "[measure] the core ended before measuring: {}", last_line);
    co_return tl::unexpected(fmt::format("the core ended before measuring the nodes: {}", last_line));
  }
  std::vector<std::pair<std::string, int>> answered;
  for (const auto& tag : tags)
    if (auto found = reports.find(tag); found != reports.end() && found->second)
      answered.emplace_back(tag, *found->second);
  // Stable, so equal delays keep the order of `tags`: A 120, B 80, C 80 becomes B, C, A.
  std::stable_sort(answered.begin(), answered.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  log::info(kTarget, "[measure] {} of {} nodes answered ({} reported) in {} ms", answered.size(), wanted.size(),
            reports.size(), took.count());
  nlohmann::json result = nlohmann::json::array();
  for (auto& [tag, delay] : answered) result.push_back({{"tag", std::move(tag)}, {"delay", delay}});
  co_return result;
}

}  // namespace varnox::commands
