// The display tests' dialog driver: describes the newest dialog and answers
// it as the user would.
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>

#include "platform/gtk/dialog_state.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/test_control.hpp"
#include "platform/gtk/test_drivers.hpp"
#include "platform/gtk/window_manager.hpp"

namespace varnox::platform {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string button_label(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  const char* label = button ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label ? label : "";
}

// {"op": "dialog"}: describes the newest dialog; with "response" ("ok",
// "cancel", "yes", "no", "close" or "accept") and, for file dialogs, "paths",
// answers it as the user would.
Json test_dialog(WindowManager& windows, const Json& request) {
  auto& dialogs = open_dialogs();
  if (dialogs.empty()) return nullptr;
  Pending& pending = dialogs.back();
  GtkWidget* dialog = pending.dialog;
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  std::string parent_label;
  for (const auto& label : windows.labels()) {
    auto entry = windows.entry(label);
    if (entry && entry->window == parent) parent_label = label;
  }
  Json info = {{"kind", pending.kind},
               {"title", gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : ""},
               {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE},
               {"parent", parent_label}};
  if (pending.kind == "message") {
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    info["text"] = text ? text : "";
    g_free(text);
    info["messageType"] = type == GTK_MESSAGE_WARNING ? "warning" : type == GTK_MESSAGE_ERROR ? "error" : "info";
    Json labels = Json::array();
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_NO, GTK_RESPONSE_OK, GTK_RESPONSE_YES}) {
      auto label = button_label(dialog, response);
      if (!label.empty()) labels.push_back(label);
    }
    info["buttons"] = labels;
  } else {
    info["action"] = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SAVE ? "save" : "open";
    info["multiple"] = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)) != FALSE;
    GCharPtr name(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SAVE
                      ? gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog))
                      : nullptr);
    if (name) info["currentName"] = name.get();
  }
  const std::string response = request.value("response", "");
  if (response.empty()) return info;
  const int id = response == "ok"       ? GTK_RESPONSE_OK
                 : response == "cancel" ? GTK_RESPONSE_CANCEL
                 : response == "yes"    ? GTK_RESPONSE_YES
                 : response == "no"     ? GTK_RESPONSE_NO
                 : response == "accept" ? GTK_RESPONSE_ACCEPT
                                        : GTK_RESPONSE_DELETE_EVENT;
  const auto paths = request.value("paths", std::vector<std::string>{});
  if (pending.kind == "message" || paths.empty()) {
    gtk_dialog_response(GTK_DIALOG(dialog), id);
    return info;
  }
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // A save dialog answers with the folder and name the user typed.
    const fs::path path(paths.front());
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else {
    gtk_file_chooser_set_current_folder(chooser, fs::path(paths.front()).parent_path().c_str());
  }
  // The chooser loads folders in the background and refuses to answer until
  // the selection is there, as it would for a user; press once it is.
  struct Press {
    GtkWidget* dialog;
    std::vector<std::string> wanted;
    int id;
    int tries = 0;
  };
  auto* press = new Press{GTK_WIDGET(g_object_ref(dialog)), paths, id};
  std::sort(press->wanted.begin(), press->wanted.end());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) noexcept -> gboolean {
        auto* p = static_cast<Press*>(data);
        const bool open = std::any_of(open_dialogs().begin(), open_dialogs().end(),
                                      [p](const Pending& d) { return d.dialog == p->dialog; });
        if (!open) return G_SOURCE_REMOVE;
        auto files = chosen_files(GTK_FILE_CHOOSER(p->dialog));
        std::sort(files.begin(), files.end());
        if (files != p->wanted && ++p->tries < 100) {
          // Selecting while the folder loads keeps only one pending name, so
          // select the files once their folder is shown.
          auto* chooser = GTK_FILE_CHOOSER(p->dialog);
          if (gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_SAVE && p->tries > 4)
            for (const auto& path : p->wanted) gtk_file_chooser_select_filename(chooser, path.c_str());
          return G_SOURCE_CONTINUE;
        }
        gtk_dialog_response(GTK_DIALOG(p->dialog), p->id);
        return G_SOURCE_REMOVE;
      },
      press,
      [](gpointer data) noexcept {
        auto* p = static_cast<Press*>(data);
        g_object_unref(p->dialog);
        delete p;
      });
  return info;
}

}  // namespace

void add_dialog_test_driver() { TestControl::add_op("dialog", test_dialog); }

}  // namespace varnox::platform
