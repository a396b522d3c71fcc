/*
 * Scripts the test page from outside: open_test_page must have returned for a window before
 * page_call can use window.varnoxTest in it.
 */
#include "page_session.hpp"

namespace varnox::testing {

void open_test_page(AppProcess& app, const std::string& label) {
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  app.op({{"op", "create"}, {"window", label}, {"url", "test.html"}});
  app.wait_for("window.varnoxTest !== undefined && document.getElementById('status').textContent === 'ready'", label);
}

// A rejection becomes data, not a script failure; undefined becomes null so the "ok" key survives
// as JSON.
nlohmann::json page_call(AppProcess& app, const std::string& expression, const std::string& window) {
  return app.script("try { const v = await (" + expression +
                        "); return {ok: v === undefined ? null : v}; } catch (e) { return {err: String(e)}; }",
                    window);
}

std::string js(const nlohmann::json& value) { return value.dump(); }

}  // namespace varnox::testing
