#pragma once
// The dialogs the dialog plugin has on screen, shared with the display tests'
// driver that answers them as a user would.
#include <gtk/gtk.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace varnox::platform {

enum class Buttons { Ok, OkCancel, YesNo };

struct Pending {
  GtkWidget* dialog = nullptr;
  std::string kind;  // "message", "open", "save"
  Buttons buttons = Buttons::Ok;
  bool multiple = false;
  std::function<void(Result<nlohmann::json>)> respond;
};

// The dialogs on screen, newest last; main thread only.
std::list<Pending>& open_dialogs();

// The local paths the chooser has selected.
std::vector<std::string> chosen_files(GtkFileChooser* chooser);

}  // namespace varnox::platform
