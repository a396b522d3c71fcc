// Whole-process benchmark of the configuration builder in the real page:
// config.json built from a 10,000-node and a 20,000-node subscription,
// against a baseline in the same page that reads the same row, parses it,
// splices the nodes into the template, serialises and makes one write of the
// same size. Each round times both sizes, builder then baseline, and the medians are reported.
//   builder/baseline at 10,000 nodes   goal <= 1.3
//   builder 20,000 / builder 10,000    goal <= 2.2
// and where the baseline's time goes (reading the row, parsing, splicing and
// serialising, writing), to tell the builder's growth from the floor's, and
// the longest stall of the page's main thread during each (a heartbeat of
// zero-delay timers in the page, as bench/large_subscription has).
// Needs a display and runs the real app; start it as
//   xvfb-run -a bench/config_build/config_build_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_process.hpp"
#include "../support/page_heartbeat.hpp"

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

struct Medians {
  double build, base;
  double build_stall, base_stall;  // longest main-thread stall
  json steps;  // the baseline's steps: read, parse, splice, write
};

// Times `runs` rounds, each a pair (builder, then baseline of the same size)
// at 10,000 nodes and one at 20,000, so that a change in the machine's load
// falls on both sizes alike. Medians of each, and the median over the rounds
// of each round's 20,000 / 10,000 quotient.
struct Measured {
  Medians m10, m20;
  double growth, base_growth;
};

Measured measure(AppProcess& app, int runs) {
  const auto result = page(app,
      "const d = window.varnoxData; const template = d.builtinTemplate('mixed');"
      " const settle = () => new Promise((r) => setTimeout(r, 50));"
      " const fresh = () => ({build: [], base: [], buildStall: [], baseStall: [], steps: {read: [], parse: [], splice: [], write: []}});"
      " const by = {n10k: fresh(), n20k: fresh()}; const growth = [], baseGrowth = [];"
      " for (let i = -2; i < " + std::to_string(runs) + "; i++) {"
      "   const round = {};"
      "   for (const id of ['n10k', 'n20k']) {"
      "     const r = by[id];"
      "     await settle(); let t = performance.now(); await d.buildCoreConfig('mixed', id);"
      "     let end = performance.now(); const b = end - t; await settle(); const bs = window.__beat.longest(t, end);"
      "     const size = await d.configSize(); await settle();"
      "     t = performance.now(); await d.baselineBuild(id, template, size); end = performance.now();"
      "     const s = end - t; await settle(); const ss = window.__beat.longest(t, end);"
      "     round[id] = [b, s];"
      "     if (i >= 0) { r.build.push(b); r.base.push(s); r.buildStall.push(bs); r.baseStall.push(ss);"
      "                   for (const k in r.steps) r.steps[k].push(d.baselineSteps[k]); } }"
      "   if (i >= 0) { growth.push(round.n20k[0] / round.n10k[0]); baseGrowth.push(round.n20k[1] / round.n10k[1]); } }"
      " const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];"
      " const sum = (r) => { const steps = {}; for (const k in r.steps) steps[k] = median(r.steps[k]);"
      "   return [median(r.build), median(r.base), median(r.buildStall), median(r.baseStall), steps]; };"
      " return [sum(by.n10k), sum(by.n20k), median(growth), median(baseGrowth)];");
  const auto medians = [](const json& r) {
    return Medians{r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>(), r[4]};
  };
  return {medians(result[0]), medians(result[1]), result[2].get<double>(), result[3].get<double>()};
}

std::string steps_text(const json& steps) {
  std::string text;
  for (const char* key : {"read", "parse", "splice", "write"}) {
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.0f ms", text.empty() ? "" : ", ", key, steps[key].get<double>());
    text += part;
  }
  return text;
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
  page(app, varnox::bench::kPageHeartbeat);
  page(app, store_nodes("n10k", 10000));
  page(app, store_nodes("n20k", 20000));

  const auto measured = measure(app, runs);
  const auto& m10 = measured.m10;
  const auto& m20 = measured.m20;
  const double build10 = m10.build, base10 = m10.base, build20 = m20.build, base20 = m20.base;
  std::printf("config.json from 10,000 nodes: builder %.1f ms, baseline %.1f ms, ratio %.2f (goal <= 1.3)\n", build10, base10,
              build10 / base10);
  std::printf("config.json from 20,000 nodes: builder %.1f ms, baseline %.1f ms, ratio %.2f\n", build20, base20,
              build20 / base20);
  std::printf("builder 20,000 / 10,000 nodes: %.2f (goal <= 2.2); baseline 20,000 / 10,000 nodes: %.2f\n",
              build20 / build10, base20 / base10);
  std::printf("the same, as the median of each round's quotient: builder %.2f, baseline %.2f\n", measured.growth,
              measured.base_growth);
  std::printf("longest main-thread stall, builder / baseline: %.0f / %.0f ms at 10,000 nodes, %.0f / %.0f ms at 20,000\n",
              m10.build_stall, m10.base_stall, m20.build_stall, m20.base_stall);
  std::printf("baseline steps at 10,000 nodes: %s\n", steps_text(m10.steps).c_str());
  std::printf("baseline steps at 20,000 nodes: %s\n", steps_text(m20.steps).c_str());
  return 0;
}
