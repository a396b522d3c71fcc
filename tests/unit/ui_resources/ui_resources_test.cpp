// The embedded interface as the scheme handler will see it: both pages
// exist under the resource prefix, and every script, style sheet or preload
// they reference is a relative URL that resolves to a file of the resource.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/scheme.hpp"
#include "varnox/ui_resources.hpp"

namespace {

struct BytesUnref {
  void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

std::string prefix() { return varnox::ui::kUiResourcePrefix; }

std::optional<std::string> lookup(const std::string& relative) {
  GError* error = nullptr;
  BytesPtr bytes(g_resources_lookup_data((prefix() + relative).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error));
  if (!bytes) {
    g_clear_error(&error);
    return std::nullopt;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

void collect(const std::string& dir, std::vector<std::string>& out) {
  GError* error = nullptr;
  char** children = g_resource_enumerate_children(varnox_ui_get_resource(), (prefix() + dir).c_str(),
                                                  G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  ASSERT_NE(children, nullptr) << (error ? error->message : "");
  for (char** c = children; *c; ++c) {
    std::string name = dir + *c;
    if (name.back() == '/') {
      collect(name, out);
    } else {
      out.push_back(name);
    }
  }
  g_strfreev(children);
}

// The src/href values of a page.
std::vector<std::string> references(const std::string& html) {
  static const std::regex attr(R"re(\s(?:src|href)\s*=\s*"([^"]*)")re");
  std::vector<std::string> refs;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attr); it != std::sregex_iterator(); ++it) {
    refs.push_back((*it)[1].str());
  }
  return refs;
}

// The texts of a page's inline scripts (those without a src).
std::vector<std::string> inline_scripts(const std::string& html) {
  static const std::regex script(R"re(<script\b([^>]*)>([\s\S]*?)</script\s*>)re", std::regex::icase);
  static const std::regex src(R"re(\ssrc\s*=)re", std::regex::icase);
  std::vector<std::string> scripts;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    if (!std::regex_search(" " + (*it)[1].str(), src)) scripts.push_back((*it)[2].str());
  }
  return scripts;
}

// "sha256-<base64 of the digest>", as a content security policy names a script.
std::string policy_hash(const std::string& text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string hash = std::string("sha256-") + base64;
  g_free(base64);
  return hash;
}

}  // namespace

TEST(UiResources, ResourceIsRegisteredAndHoldsBothPages) {
  ASSERT_NE(varnox_ui_get_resource(), nullptr);
  for (const char* page : {"index.html", "test.html"}) {
    auto html = lookup(page);
    ASSERT_TRUE(html.has_value()) << page;
    EXPECT_NE(html->find("<html"), std::string::npos) << page;
  }
  EXPECT_FALSE(lookup("missing.html").has_value());
}

TEST(UiResources, EveryFileIsNonEmptyAndBelowThePrefix) {
  std::vector<std::string> files;
  collect("", files);
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    auto data = lookup(f);
    ASSERT_TRUE(data.has_value()) << f;
    EXPECT_FALSE(data->empty()) << f;
    EXPECT_EQ(f.find(".map"), std::string::npos) << "source map shipped: " << f;
  }
}

TEST(UiResources, PageReferencesAreRelativeAndResolveInsideTheResource) {
  for (const char* page : {"index.html", "test.html"}) {
    auto html = lookup(page);
    ASSERT_TRUE(html.has_value());
    for (const auto& ref : references(*html)) {
      SCOPED_TRACE(std::string(page) + " -> " + ref);
      EXPECT_EQ(ref.find("://"), std::string::npos) << "external URL";
      ASSERT_FALSE(ref.empty());
      EXPECT_NE(ref.front(), '/') << "absolute path breaks under the application scheme";
      std::string path = ref.rfind("./", 0) == 0 ? ref.substr(2) : ref;
      path = path.substr(0, path.find_first_of("?#"));
      EXPECT_TRUE(lookup(path).has_value()) << "missing from the resource";
    }
  }
}

// The pages' inline scripts run under the policy the scheme serves: each one
// is admitted by its hash, and the policy admits no inline script that the
// shipped pages do not carry.
TEST(UiResources, ServedPolicyAdmitsExactlyThePagesInlineScripts) {
  std::set<std::string> expected;
  for (const char* page : {"index.html", "test.html", "data-test.html"}) {
    auto html = lookup(page);
    if (!html) continue;
    for (const auto& script : inline_scripts(*html)) expected.insert(policy_hash(script));
  }
  // The scheme's prefix, as the application configures it: without the final slash.
  const std::string scheme_prefix = prefix().substr(0, prefix().size() - 1);
  const auto listed = varnox::platform::bundle_script_hashes(varnox_ui_get_resource(), scheme_prefix);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  const std::string policy = varnox::platform::content_security_policy(listed);
  const auto start = policy.find("script-src ");
  ASSERT_NE(start, std::string::npos) << policy;
  const std::string script_src = policy.substr(start, policy.find(';', start) - start);
  std::string admitted = "script-src 'self'";
  for (const auto& hash : listed) admitted += " '" + hash + "'";
  EXPECT_EQ(script_src, admitted) << "scripts come from the bundle's files and these inline ones only";
}
