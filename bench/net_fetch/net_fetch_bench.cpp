// Times a 5 MB subscription download through fetch_config_with_optimal_dns
// (resolver cached, engine running: no race) against the curl tool on the
// same URL, and the race's time to a winner against the fastest resolver's
// delay. Prints medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_data.hpp"
#include "commands/config_fetch.hpp"
#include "commands/dns.hpp"
#include "engine/common/state_machine.hpp"
#include "netlib/fake_dns.hpp"
#include "testlib/http_server.hpp"
#include "platform/endpoints.hpp"
#include "platform/raw_json.hpp"
#include "platform/runtime.hpp"

using Clock = std::chrono::steady_clock;

namespace {
// Takes the vector by value, so sorting leaves the caller's samples in run order. With an even
// count it picks the upper of the two middle values: for 20 runs, index 10, the eleventh smallest.
// The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main() {
  using namespace varnox;
  // Every generated entry ends in a comma, so the empty object appended after the loop is what
  // keeps the array valid JSON. Each tag holds the body's length at that moment, which makes the
  // tags unique.
  std::string body = "{\"outbounds\":[";
  while (body.size() < 5 * 1024 * 1024) body += "{\"type\":\"vmess\",\"tag\":\"node-" + std::to_string(body.size()) + "\",\"server\":\"a.test\"},";
  body += "{}]}";
  varnox::testlib::HttpServer server("127.0.0.1", 0);
  // The handler holds a reference to body, not a copy. body is declared before server and so is
  // destroyed after it; keep that order, and leave the string unchanged while requests run.
  server.route("/sub", [&body](const auto&, auto& c) { c.write(varnox::testlib::http_response(200, body)); });
  const std::string url = server.base_url() + "/sub";

  platform::AppHandle app;
  auto data = std::make_shared<core::AppData>();
  app.manage(data);
  app.manage(std::make_shared<engine::EngineStateCell>());
  platform::AppPaths paths;
  paths.data_dir = std::filesystem::temp_directory_path() / "varnox-net-bench";
  std::filesystem::create_directories(paths.data_dir);
  app.set_paths(paths);
  engine::transition(app, engine::IntentStart{"SystemProxy"});
  engine::transition(app, engine::IntentMarkRunning{});
  data->set_cached_dns("127.0.0.2");

  const int runs = 20;
  std::vector<double> ours, theirs, answered;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto got = platform::Runtime::get().block_on(commands::fetch_config_with_optimal_dns(app, url, "bench"));
    ours.push_back(ms_since(t));
    // The comma operator prints the message first and then yields 1 as the exit code.
    if (!got || got->status != 200 || !got->data) return std::puts("fetch failed"), 1;
    // And the answer's text as the bridge hands it to the page.
    const std::string reply = platform::dump_with_raw(got->to_json());
    // Measured from the same start as ours, so this figure includes the fetch as well as the
    // conversion to text.
    answered.push_back(ms_since(t));
    if (reply.size() < body.size()) return std::puts("short reply"), 1;
    t = Clock::now();
    // The time covers starting a shell and the curl process as well as the transfer.
    if (std::system(("curl -s -o /dev/null " + url).c_str()) != 0) return std::puts("curl failed"), 1;
    theirs.push_back(ms_since(t));
  }
  // For comparison, the body's way through an nlohmann tree (parse, the
  // answer's ordered copy, dump), which the sorted text replaces.
  std::vector<double> parse, tree;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto parsed = nlohmann::json::parse(body);
    parse.push_back(ms_since(t));
    const nlohmann::ordered_json answer = {{"data", parsed}};
    const std::string text = answer.dump();
    // The clock is not reset after the parse, so this total covers parse, copy and dump together.
    tree.push_back(ms_since(t));
  }
  std::printf("JSON parse of the same body alone: median %.1f ms; through the tree to text: median %.1f ms\n",
              median(parse), median(tree));
  std::printf("5 MB fetch (incl. JSON parse and sorted text): median %.1f ms; curl tool: median %.1f ms; ratio %.2f\n",
              median(ours), median(theirs), median(ours) / median(theirs));
  std::printf("the same up to the answer's text for the page: median %.1f ms; ratio to curl %.2f\n", median(answered),
              median(answered) / median(theirs));

  std::vector<std::unique_ptr<netlib::FakeDnsServer>> resolvers;
  std::vector<std::string> addresses;
  for (int n = 1; n <= 29; ++n) {
    resolvers.push_back(std::make_unique<netlib::FakeDnsServer>("127.0.0." + std::to_string(n)));
    // Resolver 17 answers after 20 ms and the others after 101 to 129 ms, so the expected winner
    // leads by at least 81 ms.
    resolvers.back()->set_delay_ms(n == 17 ? 20 : 100 + n);
    addresses.push_back("127.0.0." + std::to_string(n));
  }
  platform::Endpoints::get().load_overrides_from({{"dns_servers", addresses}});
  std::vector<double> race;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto winner = platform::Runtime::get().block_on(commands::get_best_dns_server());
    race.push_back(ms_since(t));
    if (winner != "127.0.0.17") return std::puts("wrong winner"), 1;
    // Outside the timed span, and longer than the slowest delay of 129 ms, so late answers from
    // one race are due before the next begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("race of 29: median %.1f ms to a winner; fastest resolver's delay 20 ms\n", median(race));
  return 0;
}
