#pragma once
// A stand-in for the desktop's settings portal on a test's session bus: it
// owns org.freedesktop.portal.Desktop and answers
// org.freedesktop.portal.Settings (ReadOne, Read, ReadAll) with the
// "org.freedesktop.appearance" "color-scheme" it holds, and signals
// SettingChanged when a test changes it. A legacy stand-in has no ReadOne,
// as portals before version 2. It runs on a thread of its own.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace varnox::testing {

class StandInPortal {
 public:
  StandInPortal(const std::string& bus_address, std::uint32_t color_scheme, bool legacy = false);
  ~StandInPortal();
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;

  // Stores the value and signals the change.
  void set_color_scheme(std::uint32_t value);
  // How many reads of the colour scheme it answered.
  int reads() const noexcept { return reads_; }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, void* self) noexcept;

  bool legacy_;
  std::atomic<std::uint32_t> color_scheme_;
  std::atomic<int> reads_{0};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::thread thread_;
};

}  // namespace varnox::testing
