/*
 * Drives the application's windows from outside over a Unix socket that carries one JSON object
 * per line each way. from_environment opens the socket and on_incoming makes a Connection for each
 * client; read_next and on_line then take turns, passing each line to handle_line. Most operations
 * reply at once through write_line, but scripts reply later from on_script_done, so replies can
 * arrive out of order and are matched by id. The menu dispatch and added operations live in
 * function-local statics and can be set before a control exists.
 */
#include "platform/gtk/test_control.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/window_manager.hpp"

namespace varnox::platform {
namespace {
TestControl::MenuDispatch& menu_dispatch() {
  static TestControl::MenuDispatch dispatch;
  return dispatch;
}
// Main thread only, like the socket's handlers.
std::map<std::string, TestControl::ExtraOp>& extra_ops() {
  static std::map<std::string, TestControl::ExtraOp> ops;
  return ops;
}
}  // namespace

void TestControl::set_menu_dispatch(MenuDispatch dispatch) { menu_dispatch() = std::move(dispatch); }
// Adding an operation under a name already in use replaces the earlier one.
void TestControl::add_op(const std::string& name, ExtraOp op) { extra_ops()[name] = std::move(op); }

#ifndef VARNOX_ENABLE_TEST_CONTROL

// Without the build flag no socket is opened, while the two setters above still work, so their
// callers need no conditional code.
std::unique_ptr<TestControl> TestControl::from_environment(WindowManager&) { return nullptr; }

#else

namespace {

// Shared by the pending read and by scripts still running; the streams are released when the last
// of them lets go. The window manager is borrowed and must outlive the connection.
struct Connection {
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GDataInputStream> input;
  WindowManager* windows;
};

void read_next(std::shared_ptr<Connection> connection);

void write_line(const std::shared_ptr<Connection>& connection, const nlohmann::json& reply) {
  // Compact output escapes newlines inside strings, so the added newline is the only one and marks
  // the end of the reply. Invalid UTF-8 is replaced because dump would otherwise throw, which
  // would end the process from the noexcept callbacks.
  std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection->connection.get()));
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

struct ScriptCall {
  std::shared_ptr<Connection> connection;
  nlohmann::json id;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer user_data) noexcept {
  // Takes back the ScriptCall that handle_line allocated, so it is freed however the script ended.
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(user_data));
  GError* raw_error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
  nlohmann::json reply = {{"id", call->id}};
  if (!value) {
    GErrorPtr error(raw_error);
    reply["err"] = error ? error->message : "script failed";
  } else {
    // undefined has no JSON form and is answered as null. A script "return 1 + 1" sent with id 7
    // is answered with id 7 and "ok" 2.
    GCharPtr json(jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0));
    reply["ok"] = json ? nlohmann::json::parse(json.get(), nullptr, false) : nlohmann::json();
    g_object_unref(value);
  }
  write_line(call->connection, reply);
}

void handle_line(const std::shared_ptr<Connection>& connection, const std::string& line) {
  auto request = nlohmann::json::parse(line, nullptr, false);
  if (!request.is_object()) return write_line(connection, {{"err", "bad request"}});
  // A request without an id is answered with a null id. Leaving out "op" means a script and
  // leaving out "window" means "main", so {"script": "return 1"} is a complete request.
  const auto id = request.value("id", nlohmann::json());
  const std::string op = request.value("op", "script");
  const std::string label = request.value("window", "main");
  if (op == "windows") {
    nlohmann::json labels = nlohmann::json::array();
    connection->windows->for_each_view([&](const std::string& l, WebKitWebView*) { labels.push_back(l); });
    return write_line(connection, {{"id", id}, {"ok", labels}});
  }
  if (op == "menu") {
    if (menu_dispatch()) menu_dispatch()(request.value("item", ""));
    return write_line(connection, {{"id", id}, {"ok", nullptr}});
  }
  // Added operations are looked up after "windows" and "menu" but before the rest, so one named
  // "close" would take the place of the built-in below.
  if (auto extra = extra_ops().find(op); extra != extra_ops().end()) {
    try {
      return write_line(connection, {{"id", id}, {"ok", extra->second(*connection->windows, request)}});
    } catch (const std::exception& e) {
      return write_line(connection, {{"id", id}, {"err", e.what()}});
    }
  }
  if (op == "close") {
    auto closed = connection->windows->close(label);
    return write_line(connection, closed ? nlohmann::json{{"id", id}, {"ok", nullptr}}
                                         : nlohmann::json{{"id", id}, {"err", closed.error()}});
  }
  if (op == "create") {
    WindowOptions options;
    options.label = label;
    options.url = request.value("url", "index.html");
    options.title = request.value("title", label);
    auto created = connection->windows->create(options);
    return write_line(connection, created ? nlohmann::json{{"id", id}, {"ok", nullptr}}
                                          : nlohmann::json{{"id", id}, {"err", created.error()}});
  }
  if (op == "visible") {
    auto visible = connection->windows->is_visible(label);
    return write_line(connection, visible ? nlohmann::json{{"id", id}, {"ok", *visible}}
                                          : nlohmann::json{{"id", id}, {"err", visible.error()}});
  }
  WebKitWebView* target = nullptr;
  connection->windows->for_each_view([&](const std::string& l, WebKitWebView* view) {
    if (l == label) target = view;
  });
  if (!target) return write_line(connection, {{"id", id}, {"err", "no such window"}});
  if (op == "load_html") {
    // A page of another origin in one of our windows.
    const std::string html = request.value("html", "");
    const std::string base = request.value("base", "");
    webkit_web_view_load_html(target, html.c_str(), base.c_str());
    return write_line(connection, {{"id", id}, {"ok", nullptr}});
  }
  // Whatever was not handled above is run as a script. The length -1 marks the text as
  // NUL-terminated, and the ScriptCall keeps the connection alive until the result comes.
  const std::string script = request.value("script", "");
  webkit_web_view_call_async_javascript_function(target, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, new ScriptCall{connection, id});
}

void on_line(GObject* source, GAsyncResult* result, gpointer user_data) noexcept {
  std::unique_ptr<std::shared_ptr<Connection>> holder(static_cast<std::shared_ptr<Connection>*>(user_data));
  gsize length = 0;
  GCharPtr line(g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr));
  if (!line) return;  // closed
  handle_line(*holder, std::string(line.get(), length));
  // The next read starts only after this line is handled, so one read at a time is pending on the
  // stream. When the client closes, no read follows and this holder's share is dropped.
  read_next(*holder);
}

void read_next(std::shared_ptr<Connection> connection) {
  auto* input = connection->input.get();
  // The C callback takes a single raw pointer, so the shared_ptr itself goes on the heap, and
  // on_line takes it back.
  g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, on_line,
                                      new std::shared_ptr<Connection>(std::move(connection)));
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer user_data) noexcept {
  auto connection = std::make_shared<Connection>();
  // The signal only lends the socket, so a reference is added to keep it beyond this handler.
  connection->connection.reset(G_SOCKET_CONNECTION(g_object_ref(socket)));
  connection->input.reset(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))));
  connection->windows = static_cast<WindowManager*>(user_data);
  read_next(std::move(connection));
  return TRUE;
}

class SocketControl final : public TestControl {
 public:
  SocketControl(GSocketService* service, std::string path) : service_(service), path_(std::move(path)) {}
  ~SocketControl() override {
    // Stops accepting clients before the socket file is removed.
    g_socket_service_stop(service_.get());
    ::unlink(path_.c_str());
  }

 private:
  GObjectPtr<GSocketService> service_;
  std::string path_;
};

}  // namespace

std::unique_ptr<TestControl> TestControl::from_environment(WindowManager& windows) {
  const char* path = std::getenv("VARNOX_TEST_CONTROL");
  // An unset or empty variable means no control. A file left at the path by an earlier run is
  // removed first, since binding to an existing path fails.
  if (!path || !*path) return nullptr;
  ::unlink(path);
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path));
  GSocketService* service = g_socket_service_new();
  // The socket file gets its mode when it is bound, so the mask is tightened beforehand to shut
  // out group and others. It applies to the whole process and is restored straight after.
  const mode_t old_mask = ::umask(077);
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  ::umask(old_mask);
  if (!added) {
    g_object_unref(service);
    std::fprintf(stderr, "test control: cannot listen on %s\n", path);
    return nullptr;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &windows);
  g_socket_service_start(service);
  // The SocketControl adopts the reference from g_socket_service_new, so the service lasts as long
  // as the returned object.
  return std::make_unique<SocketControl>(service, path);
}

#endif

}  // namespace varnox::platform
