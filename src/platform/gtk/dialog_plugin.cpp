/*
 * Shows message boxes and file choosers for pages without blocking the main loop. invoke moves the
 * work to the main thread, where show_message or show_file_chooser checks the arguments and builds
 * the widget, and present records it in the list of open dialogs before showing it. The page's
 * answer comes later: on_response finds the record by its widget, removes it and calls its
 * responder. Arguments that are refused are answered at once, with no dialog shown.
 */
#include "platform/plugins/dialog_plugin.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <stdexcept>

#include "platform/granted_files.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/plugin_support.hpp"
#include "platform/gtk/dialog_state.hpp"
#include "platform/gtk/test_drivers.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {

std::list<Pending>& open_dialogs() {
  static std::list<Pending> dialogs;
  return dialogs;
}

// GTK hands over both the list and each name in it, so both are freed here. No selection gives a
// null list and so an empty vector.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> files;
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = list; it; it = it->next) {
    files.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(list);
  return files;
}

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;


// An unknown label gives null, and the dialog is then shown without a parent window.
GtkWindow* parent_of(AppHandle& app, const std::string& label) {
  auto entry = window_entry(app, label);
  return entry ? entry->window : nullptr;
}

// The answer is a fixed word that depends on the response id, never on the label shown: a Yes
// button labelled "Delete" still answers "Yes". Closing a YesNo box from its title bar matches no
// button and answers "No", the declining choice.
std::string message_answer(Buttons buttons, int response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return "Ok";
    case GTK_RESPONSE_YES:
      return "Yes";
    case GTK_RESPONSE_NO:
      return "No";
    case GTK_RESPONSE_CANCEL:
      return "Cancel";
    default:  // closed without a button
      return buttons == Buttons::YesNo ? "No" : buttons == Buttons::OkCancel ? "Cancel" : "Ok";
  }
}


void on_response(GtkDialog* dialog, int response, gpointer) noexcept {
  auto& dialogs = open_dialogs();
  auto it = std::find_if(dialogs.begin(), dialogs.end(), [dialog](const Pending& p) { return p.dialog == GTK_WIDGET(dialog); });
  if (it == dialogs.end()) return;
  // Taken out of the list before the dialog is destroyed and the page answered, so a second
  // response for the same dialog finds no entry and the responder is not called twice.
  Pending pending = std::move(*it);
  dialogs.erase(it);
  Json answer;
  if (pending.kind == "message") {
    answer = message_answer(pending.buttons, response);
  } else if (response != GTK_RESPONSE_ACCEPT) {
    answer = nullptr;
  } else {
    // Read while the chooser still exists, as it is destroyed below. The files are granted before
    // the answer goes out, so the page does not learn a path ahead of its grant.
    auto files = chosen_files(GTK_FILE_CHOOSER(dialog));
    grant_files(std::vector<fs::path>(files.begin(), files.end()));
    // Accepting without a local path answers null, just as cancelling does.
    if (files.empty()) {
      answer = nullptr;
    } else if (pending.multiple) {
      // With multiple set, even a single file is answered as an array; otherwise the answer is a
      // plain string.
      answer = files;
    } else {
      answer = files.front();
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending.respond(std::move(answer));
}

// Fills in the widget that callers leave null in pending. The entry has to be listed before the
// dialog can respond, since on_response ignores dialogs it cannot find.
void present(AppHandle&, GtkWidget* dialog, Pending pending) {
  pending.dialog = dialog;
  open_dialogs().push_back(std::move(pending));
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// A missing or non-string value means "Ok"; only a string that is not one of the three names is
// refused.
Result<Buttons> buttons_of(const Json& args) {
  const std::string value = args.contains("buttons") && args["buttons"].is_string() ? args["buttons"].get<std::string>() : "Ok";
  if (value == "Ok") return Buttons::Ok;
  if (value == "OkCancel") return Buttons::OkCancel;
  if (value == "YesNo") return Buttons::YesNo;
  return Errf("invalid args `buttons` for command `plugin:dialog|message`: unknown variant `{}`", value);
}

Result<GtkMessageType> kind_of(const Json& args) {
  if (!args.contains("kind") || args["kind"].is_null()) return GTK_MESSAGE_INFO;
  // A value that is not a string becomes empty text, matches nothing and is refused below; the
  // error quotes it as JSON, so a kind of 5 is reported as 5.
  const std::string kind = args["kind"].is_string() ? args["kind"].get<std::string>() : "";
  if (kind == "info") return GTK_MESSAGE_INFO;
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return Errf("invalid args `kind` for command `plugin:dialog|message`: unknown variant `{}`", args["kind"].dump());
}

std::string text_arg(const Json& args, const char* key, const std::string& fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// All arguments are checked before the widget is created, so an early return leaves no dialog
// behind.
VoidResult show_message(AppHandle& app, PluginCall& call) {
  auto message = required_arg<std::string>("dialog", call, "message");
  if (!message) return tl::unexpected(message.error());
  auto buttons = buttons_of(call.args);
  if (!buttons) return tl::unexpected(buttons.error());
  auto kind = kind_of(call.args);
  if (!kind) return tl::unexpected(kind.error());
  GtkWindow* parent = parent_of(app, call.window_label);
  // The text is set as plain text, never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), *kind,
                                             GTK_BUTTONS_NONE, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_arg(call.args, "title", "").c_str());
  // The labels change only what the buttons say. The response ids given with them are what
  // message_answer later turns into the page's answer.
  const std::string ok = text_arg(call.args, "okLabel", *buttons == Buttons::YesNo ? "Yes" : "OK");
  const std::string cancel = text_arg(call.args, "cancelLabel", *buttons == Buttons::YesNo ? "No" : "Cancel");
  switch (*buttons) {
    case Buttons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      break;
    case Buttons::OkCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      break;
    case Buttons::YesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
      break;
  }
  present(app, dialog, Pending{nullptr, "message", *buttons, false, call.respond});
  return {};
}

// Entries of the wrong type are skipped, not refused. An extension "png" becomes the pattern
// "*.png", while "*" stays as it is and matches every file.
void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& filter : filters) {
    if (!filter.is_object()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, text_arg(filter, "name", "").c_str());
    for (const auto& extension : filter.value("extensions", Json::array())) {
      if (!extension.is_string()) continue;
      const std::string ext = extension.get<std::string>();
      gtk_file_filter_add_pattern(gtk_filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// When saving to /tmp/report.txt, the chooser opens in /tmp with report.txt typed in; if the
// folder does not exist, only the name is filled in. When opening, an existing file is selected, a
// missing one leads to its folder, and a path with neither is ignored.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  std::error_code ec;
  // With the error code passed, a path that cannot be examined counts as false here and below
  // instead of throwing.
  if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  const fs::path p(path);
  if (saving) {
    if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (fs::exists(p, ec)) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  } else if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  }
}

VoidResult show_file_chooser(AppHandle& app, PluginCall& call, bool saving) {
  const Json options = call.args.value("options", Json::object());
  if (!options.is_object())
    return Errf("invalid args `options` for command `plugin:dialog|{}`: expected an object", call.command);
  // Saving always means one file, so directory and multiple are ignored for it.
  const bool directory = !saving && options.value("directory", false);
  const bool multiple = !saving && options.value("multiple", false);
  const GtkFileChooserAction action =
      saving ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = text_arg(options, "title", saving ? "Save File" : directory ? "Open Folder" : "Open File");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent_of(app, call.window_label), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, saving ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Limits the choice to local files, because chosen_files reports file system paths.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options.value("filters", Json::array()));
  apply_default_path(chooser, text_arg(options, "defaultPath", ""), saving);
  present(app, dialog, Pending{nullptr, saving ? "save" : "open", Buttons::Ok, multiple, call.respond});
  return {};
}


}  // namespace

VoidResult DialogPlugin::setup(AppHandle&) {
#ifdef VARNOX_ENABLE_TEST_CONTROL
  add_dialog_test_driver();
#endif
  return {};
}

bool DialogPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (call.command != "message" && call.command != "open" && call.command != "save") return false;
  // The call is copied because the closure may run after invoke has returned; app is held by
  // reference and must outlive it.
  auto show = [&app, call]() mutable {
    VoidResult shown = call.command == "message" ? show_message(app, call) : show_file_chooser(app, call, call.command == "save");
    // Only a failure is answered here. After a success the responder waits in the Pending entry
    // for the user.
    if (!shown) call.respond(tl::unexpected(shown.error()));
  };
  if (on_main_thread()) {
    show();
  } else {
    post_to_main(std::move(show));
  }
  return true;
}

}  // namespace varnox::platform
