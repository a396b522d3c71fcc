/*
 * Answers the page commands that check for, download and install an update. check puts the
 * PendingUpdate it finds into the resource table and returns its rid with a description; the later
 * commands take that rid, and Known confirms that it belongs to an update made here. Arguments are
 * validated before the work goes to respond_in_background, so bad ones are answered at once. A
 * download must have succeeded for a rid before install can, and download_and_install does both in
 * turn.
 */
#include "platform/plugins/updater_plugin.hpp"

#include "platform/plugins/plugin_args.hpp"
#include "platform/plugins/resources.hpp"

namespace varnox::platform {
namespace {

constexpr std::string_view kName = "updater";

std::string channel_event(std::uint64_t id) { return "varnox://channel/" + std::to_string(id); }

// An absent argument gives an empty list. One malformed pair refuses the whole list, so no request
// goes out with just part of its headers.
Result<HeaderList> read_headers(const PluginCall& call) {
  auto raw = optional_arg<nlohmann::json>(kName, call, "headers");
  if (!raw) return tl::unexpected(raw.error());
  HeaderList headers;
  if (!*raw) return headers;
  const auto fail = [&] {
    return Errf("invalid args `headers` for command `plugin:updater|{}`: expected a list of [name, value] pairs",
                call.command);
  };
  if (!(*raw)->is_array()) return fail();
  for (const auto& pair : **raw) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return fail();
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

// Missing date or notes become null, so the page finds the same keys in each description.
nlohmann::json describe(ResourceId rid, const PendingUpdate& update) {
  return {{"rid", rid},
          {"currentVersion", update.current_version},
          {"version", update.manifest.version},
          {"date", update.manifest.date ? nlohmann::json(*update.manifest.date) : nlohmann::json()},
          {"body", update.manifest.notes ? nlohmann::json(*update.manifest.notes) : nlohmann::json()},
          {"rawJson", update.manifest.raw}};
}

// Progress messages for the calling window's channel, when it gave one.
DownloadProgress progress_for(AppHandle& app, const std::string& label, std::optional<std::uint64_t> channel) {
  DownloadProgress progress;
  // The callbacks stay empty without a channel; Updater::download tests each before calling it.
  if (!channel) return progress;
  const std::string event = channel_event(*channel);
  // The label and event name are copied because the callbacks run in the background work; app is
  // held by reference and must outlive it. A failed emit is ignored and does not stop the
  // download.
  progress.started = [&app, label, event](std::optional<std::uint64_t> length) {
    nlohmann::json data = nlohmann::json::object();
    if (length) data["contentLength"] = *length;
    (void)app.emit_to(label, event, {{"event", "Started"}, {"data", data}});
  };
  progress.chunk = [&app, label, event](std::size_t length) {
    (void)app.emit_to(label, event, {{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  };
  progress.finished = [&app, label, event] { (void)app.emit_to(label, event, {{"event", "Finished"}}); };
  return progress;
}

}  // namespace

// Entries are weak, so the list does not keep an update and its package alive once the other
// owners let go. Expired ones are swept on each add, which stops them from piling up.
void UpdaterPlugin::Known::add(const std::shared_ptr<PendingUpdate>& update) {
  std::lock_guard lock(mutex);
  std::erase_if(updates, [](const auto& weak) { return weak.expired(); });
  updates.push_back(update);
}

std::shared_ptr<PendingUpdate> UpdaterPlugin::Known::find(const std::shared_ptr<PendingUpdate>& candidate) {
  if (!candidate) return nullptr;
  std::lock_guard lock(mutex);
  // A weak entry keeps its control block allocated after the update is gone, so a later object
  // cannot be mistaken for an expired one.
  for (const auto& weak : updates) {
    // Same owner: the very object this plugin stored (compared without
    // touching the candidate, which may be a resource of another kind).
    if (!weak.owner_before(candidate) && !candidate.owner_before(weak)) return candidate;
  }
  return nullptr;
}

bool UpdaterPlugin::invoke(AppHandle& app, PluginCall& call) {
  const std::string& command = call.command;
  if (command == "check") {
    auto headers = read_headers(call);
    // The comma sends the answer and then returns true, which claims the command; the false at the
    // end is for commands not handled here.
    if (!headers) return call.respond(tl::unexpected(headers.error())), true;
    auto timeout = optional_arg<std::uint64_t>(kName, call, "timeout");
    if (!timeout) return call.respond(tl::unexpected(timeout.error())), true;
    auto target = optional_arg<std::string>(kName, call, "target");
    if (!target) return call.respond(tl::unexpected(target.error())), true;
    CheckOptions options{std::move(*headers), std::nullopt, std::move(*target)};
    // In milliseconds. It limits the whole manifest request, while a later download uses the same
    // value as its stall limit.
    if (*timeout) options.timeout = std::chrono::milliseconds(**timeout);
    respond_in_background(call, [updater = updater_, known = known_, resources = &resource_table(app),
                                 options = std::move(options)]() -> Result<nlohmann::json> {
      auto found = updater->check(options);
      if (!found) return tl::unexpected(found.error());
      // JSON null tells the page that there is no newer version.
      if (!*found) return nlohmann::json();
      auto update = std::make_shared<PendingUpdate>(std::move(**found));
      // Registered before the table gives out a rid, so there is no moment when find would reject
      // a valid one.
      known->add(update);
      const ResourceId rid = resources->add(update);
      return describe(rid, *update);
    });
    return true;
  }
  if (command == "download" || command == "install" || command == "download_and_install") {
    auto rid = required_arg<ResourceId>(kName, call, "rid");
    if (!rid) return call.respond(tl::unexpected(rid.error())), true;
    auto channel = optional_arg<std::uint64_t>(kName, call, "onEvent");
    if (!channel) return call.respond(tl::unexpected(channel.error())), true;
    // The resulting shared pointer goes into the background work, so the update stays alive even
    // if its resource is removed meanwhile.
    auto update = known_->find(resource_table(app).get<PendingUpdate>(*rid));
    if (!update) return call.respond(Errf("no update with resource id {}", *rid)), true;
    // download_and_install differs from both names, so both flags are true; each single command
    // clears the other's flag.
    const bool download = command != "install";
    const bool install = command != "download";
    auto progress = progress_for(app, call.window_label, *channel);
    respond_in_background(call, [updater = updater_, update, progress, download,
                                 install]() -> Result<nlohmann::json> {
      if (download) {
        // Returning here keeps a failed download from reaching install.
        if (auto done = updater->download(*update, progress); !done) return tl::unexpected(done.error());
      }
      if (install) {
        if (auto done = updater->install(*update); !done) return tl::unexpected(done.error());
      }
      return nlohmann::json();
    });
    return true;
  }
  return false;
}

}  // namespace varnox::platform
