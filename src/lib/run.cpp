/*
 * Puts the application together and runs it until the process ends. The toolkit and the screen
 * style come first, then plugins and hooks are attached, and only then is the context built and
 * the event loop started; Application throws if hooks come after the build. Start-up failures
 * found here print a message and exit with code 101.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app_context.hpp"
#include "app/events.hpp"
#include "app/plugins.hpp"
#include "app/setup.hpp"
#include "app/db_migrations.hpp"
#include "platform/runtime.hpp"
#include "lib/router.hpp"
#include "platform/application.hpp"
#include "platform/toolkit.hpp"

namespace varnox::lib {
namespace {

// Compacts the title bar of every window.
constexpr std::string_view kHeaderBarStyle =
    "headerbar { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    "              headerbar .title { font-size: 0.9em; }\n"
    "              headerbar button { min-height: 0; min-width: 0; padding: 2px 4px; margin: 0; }";

constexpr unsigned kApplicationStylePriority = 600;
// 8 * 1024 * 1024 bytes, the 8 MiB named in the thread error below.
constexpr std::size_t kContextThreadStack = 8388608;

[[noreturn]] void fatal(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(101);
}

struct ContextJob {
  Result<platform::AppConfig> result = Err("not run");
};

void* build_context(void* data) noexcept {
  auto* job = static_cast<ContextJob*>(data);
  // An exception must not leave a thread's start routine, so it is carried back in the job.
  try {
    job->result = app::build_app_context();
  } catch (const std::exception& e) {
    job->result = Err(e.what());
  }
  return nullptr;
}

// The built-in context is made on a thread with a large stack, as the
// embedded assets and permission tables are built there.
platform::AppConfig create_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  ContextJob job;
  pthread_t thread;
  if (pthread_create(&thread, &attributes, build_context, &job) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attributes);
  // job lives on this stack frame and the thread writes to it, so the join must come before the
  // result is read.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n", job.result.error().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

void run(int argc, char** argv) {
  platform::limit_malloc_arenas();
  platform::init_toolkit(&argc, &argv);  // without a display the next step ends start-up
  if (auto styled = platform::install_screen_style(kHeaderBarStyle, kApplicationStylePriority); !styled)
    fatal(styled.error());

  auto migrations = app::db_migrations();
  platform::Application application;
  app::register_plugins(application, std::move(migrations));

  application.on_command(route);
  application.on_setup(app::app_setup);
  application.on_menu_event(app::on_menu_event);
  application.on_window_event(app::on_window_event);

  application.build(create_context());

  const int code = application.run(argc, argv, app::on_run_event);
  // std::exit does not unwind the stack, so the destructor of application does not run.
  std::exit(code);
}

}  // namespace varnox::lib
