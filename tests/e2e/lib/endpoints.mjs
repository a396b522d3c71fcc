// Every outside address of the app, pointed at loopback for a run. Port 9 on
// 127.0.0.1 has no listener, so a stray request fails at once instead of
// leaving the machine. A key the app adds later and this table misses is
// caught by checkLoopback, which reads the table the page got.
export const loopbackEndpoints = {
  dns_servers: ['127.0.0.1'],
  dns_probe_name: 'probe.invalid',
  dns_fallback_server: '127.0.0.1',
  allowlist_remote_url: 'http://127.0.0.1:9/allowlist.txt',
  accelerator_base_url: 'http://127.0.0.1:9/accelerator',
  captive_check_url: 'http://127.0.0.1:9/connecttest.txt',
  captive_redirect_endpoint: 'http://127.0.0.1:9/captive',
  reachability_check_url: 'http://127.0.0.1:9/generate_204',
  updater_endpoints: ['http://127.0.0.1:9/latest'],
  startup_report_url: 'http://127.0.0.1:9/report',
  template_base_url: 'https://127.0.0.1:9/conf-template',
  ruleset_base_url: 'https://127.0.0.1:9',
  urltest_url: 'http://127.0.0.1:9/generate_204',
  delay_test_url: 'http://127.0.0.1:9/generate_204',
  official_website_url: 'https://127.0.0.1:9',
};

const loopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

// The addresses in the page's table that do not point at loopback; values
// that are not addresses (a key, a name to resolve) are not addresses.
export function nonLoopback(table) {
  const bad = [];
  for (const [key, value] of Object.entries(table ?? {})) {
    for (const item of Array.isArray(value) ? value : [value]) {
      if (typeof item !== 'string') continue;
      let host = null;
      if (/^[a-z][a-z0-9+.-]*:\/\//i.test(item)) {
        try {
          host = new URL(item).hostname;
        } catch {
          host = item;
        }
      } else if (/^[0-9.:[\]]+$/.test(item) && /[.:]/.test(item)) {
        host = item; // a resolver's address
      }
      if (host !== null && !loopbackHosts.has(host)) bad.push(`${key}: ${item}`);
    }
  }
  return bad;
}
