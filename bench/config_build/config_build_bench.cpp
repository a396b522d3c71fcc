// Whole-process benchmark of the configuration builder in the real page:
// config.json built from a 10,000-node and a 20,000-node subscription,
// against a baseline in the same page that reads the same row, parses it,
// splices the nodes into the template, serialises and makes one write of the
// same size. Runs are interleaved and the median of each is reported.
//   builder/baseline at 10,000 nodes   goal <= 1.3
//   builder 20,000 / builder 10,000    goal <= 2.2
// Needs a display and runs the real app; start it as
//   xvfb-run -a bench/config_build/config_build_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_process.hpp"

using nlohmann::json;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;

namespace {

constexpr const char* kWindow = "sing-box-log";

json page(AppProcess& app, const std::string& body) {
  const auto reply = app.script("try { " + body + " } catch (e) { return {err: String(e && e.message || e)}; }", kWindow,
                                std::chrono::minutes(5));
  if (reply.is_object() && reply.contains("err")) {
    std::fprintf(stderr, "page error: %s\n", reply["err"].dump().c_str());
    std::exit(1);
  }
  return reply;
}

// Realistic nodes: TLS, transport and a few scalar members each.
std::string store_nodes(const std::string& identifier, int count) {
  return "const nodes = Array.from({length: " + std::to_string(count) +
         "}, (_, i) => ({tag: `node-${i} 🇯🇵 Tokyo`, type: 'vless', server: `s${i}.example.test`, server_port: 443,"
         " uuid: '6f1c4d2a-9a57-4e0b-b3a1-2d1f0c9e8a7b', flow: 'xtls-rprx-vision', packet_encoding: 'xudp',"
         " tls: {enabled: true, server_name: `s${i}.example.test`, utls: {enabled: true, fingerprint: 'chrome'},"
         " reality: {enabled: true, public_key: 'x'.repeat(43), short_id: 'ab12'}}, transport: {type: 'ws', path: '/ws',"
         " headers: {Host: `s${i}.example.test`}}}));"
         " await window.varnoxData.storeSubscription('" + identifier + "', 'https://127.0.0.1:9/" + identifier + "', {outbounds: nodes});"
         " return true;";
}

// Times `runs` interleaved pairs: builder, then baseline of the same size. Median milliseconds of each.
std::pair<double, double> measure(AppProcess& app, const std::string& identifier, int runs) {
  const auto result = page(app,
      "const d = window.varnoxData; const template = d.builtinTemplate('mixed');"
      " const build = [], base = [];"
      " for (let i = -2; i < " + std::to_string(runs) + "; i++) {"
      "   let t = performance.now(); await d.buildCoreConfig('mixed', '" + identifier + "'); const b = performance.now() - t;"
      "   const size = await d.configSize();"
      "   t = performance.now(); await d.baselineBuild('" + identifier + "', template, size); const s = performance.now() - t;"
      "   if (i >= 0) { build.push(b); base.push(s); } }"
      " const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];"
      " return [median(build), median(base)];");
  return {result[0].get<double>(), result[1].get<double>()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  SessionBus bus;
  AppProcess app(bus, AppOptions{});
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  app.op({{"op", "create"}, {"window", kWindow}, {"url", "data-test.html"}});
  app.wait_for("window.varnoxData !== undefined && document.getElementById('status').textContent === 'ready'", kWindow);
  page(app, "await window.varnoxData.setStoreValue('proxy_mode_key', 'manual'); return true;");
  page(app, store_nodes("n10k", 10000));
  page(app, store_nodes("n20k", 20000));

  const auto [build10, base10] = measure(app, "n10k", runs);
  const auto [build20, base20] = measure(app, "n20k", runs);
  std::printf("config.json from 10,000 nodes: builder %.1f ms, baseline %.1f ms, ratio %.2f (goal <= 1.3)\n", build10, base10,
              build10 / base10);
  std::printf("config.json from 20,000 nodes: builder %.1f ms, baseline %.1f ms, ratio %.2f\n", build20, base20,
              build20 / base20);
  std::printf("builder 20,000 / 10,000 nodes: %.2f (goal <= 2.2)\n", build20 / build10);
  return 0;
}
