/*
 * Opens addresses and files for pages through xdg-open and shows files in the file manager. Each
 * command checks its arguments before anything is launched: addresses go through the URL patterns,
 * paths to open through the FsScope held by the application, and paths to reveal must be absolute
 * and exist. Revealing runs in the background because it waits on D-Bus; the other two commands
 * launch directly from invoke.
 */
#include "platform/plugins/opener_plugin.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>

#include "platform/plugins/fs_scope.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace {
namespace fs = std::filesystem;

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative "*" matching with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. For
      // "a*c" on "abcc" the star first takes "b", then "bc", and the final "c" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string lower_scheme(std::string_view url) {
  std::string text(url);
  const auto colon = text.find(':');
  if (colon == std::string::npos) return text;
  std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), text.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
  return text;
}

VoidResult check_with(const PluginCall& call) {
  // An explicit null counts as absent.
  if (call.args.contains("with") && !call.args["with"].is_null())
    return Errf("invalid args `with` for command `plugin:opener|{}`: choosing the program is not allowed", call.command);
  return {};
}

// Shows the items in the file manager over its D-Bus interface; without one,
// opens the folder of the first item.
VoidResult reveal(const std::vector<std::string>& paths, const DesktopLauncher& launch) {
  // Needs at least one path, which invoke ensures, as the fallback uses the first. Only one of the
  // two D-Bus calls can set this error, since the second runs only if the first succeeded.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) {
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      // A path that cannot become a URI is left out; the builder copies the text, so it can be
      // freed at once.
      if (uri) g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
    }
    // Can block for up to 5000 ms. g_variant_new consumes the builder, which therefore needs no
    // clearing.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error) g_error_free(error);
  // For "/home/a/x.txt" this opens "/home/a".
  return launch(CommandSpec{"xdg-open", {fs::path(paths.front()).parent_path().string()}});
}

}  // namespace

UrlPatternScope::UrlPatternScope(std::span<const std::string_view> allow) {
  // Schemes are lowered here and in allows, so both sides compare in the same form.
  for (auto pattern : allow) allow_.push_back(lower_scheme(pattern));
}

bool UrlPatternScope::allows(std::string_view url) const {
  const std::string text(url);
  // Only absolute URIs pass, so a bare "example.com" is refused even by the pattern "*".
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return false;
  const std::string normal = lower_scheme(url);
  return std::any_of(allow_.begin(), allow_.end(), [&](const std::string& p) { return wildcard_match(p, normal); });
}

VoidResult open_url_in_desktop(const UrlPatternScope& scope, const DesktopLauncher& launch, const std::string& url) {
  if (!scope.allows(url)) return Errf("Not allowed to open url {}", url);
  // The address goes out as given; its lowered form serves matching only.
  return launch(CommandSpec{"xdg-open", {url}});
}

OpenerPlugin::OpenerPlugin(std::span<const std::string_view> allow, DesktopLauncher launch)
    : scope_(allow), launch_(std::move(launch)) {
  if (!launch_) launch_ = [](const CommandSpec& spec) { return spawn_detached(spec); };
}

// Returns true once a known command has been answered or handed to the background, errors
// included; false means the command is not one of these.
bool OpenerPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (call.command == "open_url") {
    auto url = required_arg<std::string>("opener", call, "url");
    if (!url) return call.respond(tl::unexpected(url.error())), true;
    if (auto with = check_with(call); !with) return call.respond(tl::unexpected(with.error())), true;
    auto opened = open_url_in_desktop(scope_, launch_, *url);
    call.respond(opened ? Result<nlohmann::json>(nullptr) : tl::unexpected(opened.error()));
    return true;
  }
  if (call.command == "open_path") {
    auto path = required_arg<std::string>("opener", call, "path");
    if (!path) return call.respond(tl::unexpected(path.error())), true;
    if (auto with = check_with(call); !with) return call.respond(tl::unexpected(with.error())), true;
    auto scope = app.try_state<FsScope>();
    // Without an FsScope in the application's state every path is refused.
    if (!fs::path(*path).is_absolute() || !scope || !scope->check(*path))
      return call.respond(Errf("Not allowed to open path {}", *path)), true;
    auto opened = launch_(CommandSpec{"xdg-open", {*path}});
    call.respond(opened ? Result<nlohmann::json>(nullptr) : tl::unexpected(opened.error()));
    return true;
  }
  if (call.command == "reveal_item_in_dir") {
    auto paths = required_arg<std::vector<std::string>>("opener", call, "paths");
    if (!paths) return call.respond(tl::unexpected(paths.error())), true;
    if (paths->empty()) return call.respond(Err("no paths to reveal")), true;
    // The whole list is checked before anything is shown, so one bad path refuses the call. With
    // ec, a failed lookup counts as missing and does not throw.
    for (const auto& path : *paths) {
      std::error_code ec;
      if (!fs::path(path).is_absolute() || !fs::exists(path, ec))
        return call.respond(Errf("path does not exist: {}", path)), true;
    }
    // The job owns its paths and a copy of the launcher, so it does not depend on the plugin
    // outliving it.
    respond_in_background(call, [paths = std::move(*paths), launch = launch_]() -> Result<nlohmann::json> {
      auto shown = reveal(paths, launch);
      if (!shown) return tl::unexpected(shown.error());
      return nullptr;
    });
    return true;
  }
  return false;
}

}  // namespace varnox::platform
