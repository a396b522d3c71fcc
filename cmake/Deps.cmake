# Every outside dependency, found once, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The oldest WebKitGTK whose engine runs the interface: 2.40, the engine of
# Safari 16.4 (the package's dependency says the same; ui/vite.config.ts
# builds for an engine no newer than it).
set(VARNOX_WEBKITGTK_MIN 2.40.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1>=${VARNOX_WEBKITGTK_MIN})
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0 gobject-2.0)
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)

find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(tl-expected REQUIRED)
find_package(simdjson REQUIRED)  # the subscription body is parsed with it

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(varnox_asio INTERFACE)
target_include_directories(varnox_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(varnox_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(varnox_asio INTERFACE Threads::Threads)

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

if(VARNOX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VARNOX_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(VARNOX_BUILD_BENCH OFF)
  endif()
endif()
