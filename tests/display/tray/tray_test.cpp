// The tray under Xvfb: with a StatusNotifier watcher on the bus the item
// registers and exports its menu over com.canonical.dbusmenu; a click there
// reaches the backend's menu hook and the page. Without a watcher the tray
// still comes up (falling back) and nothing crashes.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "page_session.hpp"

namespace varnox::testing {
namespace {

using nlohmann::json;

// Plays the desktop's side of the tray protocol against the running application. Watcher owns the
// watcher name on the test's bus and notes who registers; the test then asks that sender for its
// menu path, fetches the layout over D-Bus, turns it into MenuNode values and sends clicks back by
// numeric id. The results are read from two places: the page, which collects menu ids in
// window.__menu, and the main window's visibility. The Watcher must exist before the application
// starts, so that the name is already owned when the tray is created. This description is what the
// connection uses to route calls and property reads to the Watcher's callbacks.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A minimal StatusNotifier watcher on the test's private bus, served from a
// thread of its own; it records every item registration.
class Watcher {
 public:
  // The sender is the caller's unique bus name, and later calls go to it. The service is the raw
  // argument, which can be an object path or a bus name.
  struct Registration {
    std::string sender;
    std::string service;
  };

  // Returns once the object is exported and the name has been requested, so an application started
  // afterwards does not race with the set-up. Throws if the bus cannot be reached.
  explicit Watcher(const std::string& address) {
    GError* error = nullptr;
    // Opens a connection of its own by address instead of the process-wide session bus, which
    // would point to a different bus than the test's.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) throw std::runtime_error(error->message);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers an object's calls in the context that was the thread's default at
      // registration. Pushed any later, the callbacks would wait on a context this thread does not
      // run.
      g_main_context_push_thread_default(context_);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // There is no setter because the properties in the XML are all read-only.
      static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
      // The object is exported before the name is requested, so whoever sees the name can call it
      // at once.
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Owned synchronously, so the application sees it from its start.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      if (reply) g_variant_unref(reply);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // The thread uses the local promise by reference, so the constructor must not return before it
    // has been set.
    started.wait();
  }

  ~Watcher() {
    // The thread uses the loop and the context, so it has to be stopped and joined before either
    // is released; the connection goes last.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Returns a copy taken under the lock, because on_call adds entries from the watcher's thread
  // while the test polls.
  std::vector<Registration> registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }

  // Still owned by the Watcher: callers must not release it or use it after the Watcher is gone.
  GDBusConnection* connection() const { return connection_; }

 private:
  // Runs on the watcher's thread. A registration is recorded before the reply is sent, so it is
  // visible by the time the application gets its answer. Registering a host is answered but not
  // recorded.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<Watcher*>(user_data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the string from the parameters; push_back copies it into the Registration
      // before they are released.
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      self->registrations_.push_back({sender, service});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Reports a host as present, so that an item has a reason to register. The remaining declared
  // property, the list of items, is answered as empty even after registrations.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer) {
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Registration> registrations_;
};

// The defaults stand for properties the layout leaves out: an entry without "enabled" counts as
// enabled, and one without "toggle-state" keeps -1, distinct from 0 for unchecked.
struct MenuNode {
  int id = 0;
  std::string label;
  int toggle_state = -1;  // -1: no toggle
  bool enabled = true;
  std::vector<MenuNode> children;
};

// Copies a layout of the form (id, properties, children) and, by recursion, the submenus below it.
// The result does not refer to the GVariant, which stays with the caller.
MenuNode parse_layout(GVariant* layout) {
  MenuNode node;
  GVariant* properties = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(i@a{sv}av)", &node.id, &properties, &children);
  const gchar* label = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &label)) node.label = label;
  gint32 toggle = 0;
  if (g_variant_lookup(properties, "toggle-state", "i", &toggle)) node.toggle_state = toggle;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) node.enabled = enabled;
  GVariant* child = nullptr;
  // With "v" the iterator unpacks the box around a child, so the recursive call gets the same
  // structure as the root. Each child is a new reference and is released in its round.
  while (g_variant_iter_next(children, "v", &child)) {
    node.children.push_back(parse_layout(child));
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(properties);
  return node;
}

// Searches depth first and returns the first match, or null. The pointer leads into the given tree
// and is valid as long as that tree is.
const MenuNode* find_label(const MenuNode& node, const std::string& label) {
  if (node.label == label) return &node;
  for (const auto& child : node.children)
    if (auto* found = find_label(child, label)) return found;
  return nullptr;
}

// Waits up to 5 s for the reply, which the caller must release. A D-Bus error becomes an exception
// carrying the method's name, so a refused call fails the test without a check at each use.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + ": " + text);
  }
  return reply;
}

// A JavaScript literal, not JSON: it is pasted into the script as it stands. It holds a plain
// item, a checked item, a separator and a submenu with a disabled entry, so that these states can
// be looked up in the exported layout.
const char* kMenu = R"({items: [
  {kind: 'item', id: 'show', text: 'Show window', enabled: true},
  {kind: 'check', id: 'mode-tun', text: 'TUN mode', enabled: true, checked: true},
  {kind: 'separator'},
  {kind: 'submenu', id: 'nodes', text: 'Nodes', enabled: true, items: [
    {kind: 'item', id: 'node-1', text: 'Node one', enabled: false}]},
  {kind: 'item', id: 'about', text: 'About', enabled: true}]})";

// Sets up the listener before creating the tray, so that clicks made after the script returns are
// collected in window.__menu. The script's result is the id of the new tray.
std::string new_tray_script() {
  return std::string("window.__menu = []; varnoxTest.listen('varnox://menu-event', m => window.__menu.push(m.payload.id));"
                     "const spec = ") +
         kMenu +
         ";"
         "const id = await varnoxTest.invoke('plugin:tray|new', {options: {id: 'main-tray', title: 'Varnox', "
         "tooltip: 'Varnox', icon: null, menu: spec}});"
         "return id;";
}

TEST(Tray, RegistersWithTheWatcherAndExportsItsMenu) {
  SessionBus bus;
  Watcher watcher(bus.address());
  AppProcess app(bus, AppOptions{.args = {"--silent"}});
  open_test_page(app);
  EXPECT_EQ(app.script(new_tray_script(), kTestWindow), "main-tray");

  // The registration comes from another process and may lag behind the script's reply, so it is
  // awaited for about 5 s. Exactly one is expected: a second would mean that the item had
  // registered twice.
  std::vector<Watcher::Registration> registered;
  for (int i = 0; i < 100 && registered.empty(); ++i) {
    registered = watcher.registrations();
    if (registered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(registered.size(), 1u);
  const auto item = registered.front();
  // An argument such as "/org/example/item" is the item's path itself; anything else is taken as a
  // bus name, and the item is looked for at the conventional path. Either way the calls go to the
  // sender.
  const std::string item_path = item.service.rfind('/', 0) == 0 ? item.service : "/StatusNotifierItem";

  GVariant* menu_reply = call(watcher.connection(), item.sender, item_path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  GVariant* boxed = nullptr;
  g_variant_get(menu_reply, "(v)", &boxed);
  // Copied into a std::string before the two variants that own the text are released.
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu_reply);

  // Asks for the tree from the root (0), at full depth (-1), with an empty name list meaning all
  // properties.
  GVariant* layout_reply = call(watcher.connection(), item.sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  guint revision = 0;
  GVariant* layout = nullptr;
  // "@" keeps the layout as one value, which is the form parse_layout expects.
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &layout);
  const MenuNode root = parse_layout(layout);
  g_variant_unref(layout);
  g_variant_unref(layout_reply);

  // Items in order, with their state; the separator has no label.
  ASSERT_EQ(root.children.size(), 5u);
  EXPECT_EQ(root.children[0].label, "Show window");
  EXPECT_EQ(root.children[1].label, "TUN mode");
  EXPECT_EQ(root.children[1].toggle_state, 1);
  // Index 2 is the separator, so the submenu is the fourth entry.
  EXPECT_EQ(root.children[3].label, "Nodes");
  ASSERT_EQ(root.children[3].children.size(), 1u);
  EXPECT_EQ(root.children[3].children[0].label, "Node one");
  EXPECT_FALSE(root.children[3].children[0].enabled);
  EXPECT_EQ(root.children[4].label, "About");

  // A click in the desktop's menu: the page hears the item's own id, and the
  // backend's menu hook acts on "show" (the silent start left it hidden).
  EXPECT_EQ(app.op({{"op", "visible"}, {"window", "main"}}), false);
  // The page must receive the ids in this same order. The labels lead to the numeric ids used on
  // D-Bus, while the page gets the text ids from the menu description.
  for (const char* label : {"About", "Show window"}) {
    const MenuNode* node = find_label(root, label);
    ASSERT_NE(node, nullptr);
    g_variant_unref(call(watcher.connection(), item.sender, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", node->id, "clicked", g_variant_new_int32(0), 0u)));
  }
  // Waits for both events before comparing; the list would otherwise be read while one is still on
  // its way.
  app.wait_for("window.__menu.length === 2", kTestWindow);
  EXPECT_EQ(app.script("return window.__menu;", kTestWindow), json::array({"about", "show"}));
  // Seeing the event in the page does not prove that the window is already visible, so this is
  // polled on its own for about 5 s.
  bool shown = false;
  for (int i = 0; i < 50 && !shown; ++i) {
    shown = app.op({{"op", "visible"}, {"window", "main"}}) == true;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown);

  // A new menu replaces the old one; removal ends the tray.
  EXPECT_EQ(page_call(app, "varnoxTest.invoke('plugin:tray|set_menu', {id: 'main-tray', menu: {items: [{kind: 'bogus'}]}})"),
            (json{{"err", "invalid menu: unknown item kind `bogus`"}}));
  // The rejected menu must not have taken the tray with it.
  EXPECT_EQ(page_call(app, "varnoxTest.invoke('plugin:tray|get_by_id', {id: 'main-tray'})"), (json{{"ok", true}}));
  EXPECT_EQ(page_call(app, "varnoxTest.invoke('plugin:tray|set_icon', {id: 'main-tray', icon: 'bm90IGFuIGltYWdl'})"),
            (json{{"err", "invalid tray icon: not an image"}}));
  EXPECT_EQ(page_call(app, "varnoxTest.invoke('plugin:tray|remove_by_id', {id: 'main-tray'})"), (json{{"ok", nullptr}}));
  EXPECT_EQ(page_call(app, "varnoxTest.invoke('plugin:tray|get_by_id', {id: 'main-tray'})"), (json{{"ok", false}}));
}

// No Watcher is created, so nobody owns the watcher name on this bus. The test is about survival:
// creating the tray, changing its title and a menu action must succeed, and the page must still
// answer afterwards.
TEST(Tray, WithoutAWatcherTheTrayFallsBackAndTheApplicationLives) {
  SessionBus bus;
  AppProcess app(bus);
  open_test_page(app);
  EXPECT_EQ(app.script(new_tray_script(), kTestWindow), "main-tray");
  EXPECT_EQ(page_call(app, "varnoxTest.invoke('plugin:tray|set_title', {id: 'main-tray', title: 'Other'})"),
            (json{{"ok", nullptr}}));
  // The menu still works through the backend's hook.
  app.op({{"op", "menu"}, {"item", "show"}});
  EXPECT_EQ(page_call(app, "varnoxTest.app.getName()"), (json{{"ok", "Varnox"}}));
  // An empty result after 300 ms means that the process has not ended.
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(300)).has_value());
}

}  // namespace
}  // namespace varnox::testing
