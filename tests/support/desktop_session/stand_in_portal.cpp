/*
 * Answers settings calls over D-Bus from a private connection whose main loop runs on a background
 * thread. The constructor does its work in a fixed order on the calling thread: connect, register
 * the object, claim the bus name, and only then start the loop thread. Calls are handled on that
 * thread while tests change the value and read the counter from theirs, so both are atomic. The
 * destructor first stops the thread and then gives up the name and the connection.
 */
#include "stand_in_portal.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace varnox::testing {
namespace {

// GDBus checks incoming calls against this description, so on_call sees only these three methods,
// with arguments of the declared types.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

}  // namespace

void StandInPortal::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, void* data) noexcept {
  auto* self = static_cast<StandInPortal*>(data);
  // A new GVariant has a floating reference, which the container it is put into takes over. The
  // branches that do not send it must sink and release it themselves.
  GVariant* scheme = g_variant_new_uint32(self->color_scheme_);
  // ReadAll ignores the requested namespaces, always returns the single setting and does not count
  // as a read. Adding the inner builder to the outer one also finishes it, so neither needs
  // clearing.
  if (g_strcmp0(method, "ReadAll") == 0) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&keys, "{sv}", kKey, scheme);
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&all, "{sa{sv}}", kNamespace, &keys);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
    return;
  }
  if (self->legacy_ && g_strcmp0(method, "ReadOne") == 0) {
    g_variant_unref(g_variant_ref_sink(scheme));
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method ReadOne");
    return;
  }
  const char* name_space = nullptr;
  const char* key = nullptr;
  // The & in the format borrows the strings from the parameters, so they are not freed here.
  g_variant_get(parameters, "(&s&s)", &name_space, &key);
  if (g_strcmp0(name_space, kNamespace) != 0 || g_strcmp0(key, kKey) != 0) {
    g_variant_unref(g_variant_ref_sink(scheme));
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  ++self->reads_;
  // Read wraps the value in one more variant than ReadOne.
  GVariant* value = g_strcmp0(method, "Read") == 0 ? g_variant_new_variant(scheme) : scheme;
  // For a scheme of 1, ReadOne answers (<uint32 1>,) and Read answers (<<uint32 1>>,).
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

StandInPortal::StandInPortal(const std::string& bus_address, std::uint32_t color_scheme, bool legacy)
    : legacy_(legacy), color_scheme_(color_scheme) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers the calls of an object to the context that was the thread default at
  // registration. Pushing this one ties them to loop_, not to the main loop of the test.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{reinterpret_cast<GDBusInterfaceMethodCallFunc>(&StandInPortal::on_call),
                                            nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name finds the object
    // too. Calls that arrive before the thread runs wait in the context.
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                                      info->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(info);
  }
  GVariant* owned = nullptr;
  // Each step runs only if the one before it worked. Any failure leaves the answer at 0, and a
  // single check below handles them all.
  if (registration_) {
    // Owned synchronously, so that the name is there when the constructor returns.
    owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "RequestName",
                                        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  }
  g_main_context_pop_thread_default(context_);
  guint32 answer = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
  }
  // Only 1 means that this connection became the primary owner. A name held by someone else gives
  // another answer without a GError, hence the second message.
  if (answer != 1) {
    std::string message = error ? error->message : "the portal name is taken";
    if (error) g_error_free(error);
    if (connection_) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("stand-in portal: " + message);
  }
  // Started last, so that the failure path above has no running thread to join.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

StandInPortal::~StandInPortal() {
  // After the join no on_call can still be using this object. The synchronous calls that follow do
  // not need the loop.
  g_main_loop_quit(loop_);
  thread_.join();
  // Released before the connection closes, so that the name is free (and its
  // loss announced) when the destructor returns: a test can hand the name to
  // a new stand-in at once.
  if (GVariant* released = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr))
    g_variant_unref(released);
  g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void StandInPortal::set_color_scheme(std::uint32_t value) {
  // Stored before the signal goes out, so a client that reads again on SettingChanged gets the new
  // value. The signal is sent even if the value is the same.
  color_scheme_ = value;
  g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Settings", "SettingChanged",
                                g_variant_new("(ssv)", kNamespace, kKey, g_variant_new_uint32(value)), nullptr);
  // Waits until the signal has been written to the bus rather than left in the outgoing queue.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace varnox::testing
