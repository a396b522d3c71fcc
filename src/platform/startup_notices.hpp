#pragma once
// What the user must hear about once, found while the application starts and
// before any page exists: a file we could not read and moved aside (the page
// starts from defaults), or one we could not open at all. The services record
// them; the page takes them once when its main window mounts.
#include <functional>
#include <string>
#include <vector>


namespace varnox::platform {

struct StartupNotice {
  enum class Kind {
    StoreReset,          // a store file did not parse; moved aside, the store starts empty
    DatabaseReset,       // a database could not be used; moved aside, a new one was made
    DatabaseUnreadable,  // a database could not be opened; left as it is
  };
  Kind kind = Kind::StoreReset;
  std::string file;    // the file concerned
  std::string copy;    // where its bytes were kept (the reset kinds)
  std::string reason;  // what the system or SQLite said
};

void record_startup_notice(StartupNotice notice);

// Called with every notice as it is recorded (outside any lock): the
// application logs them under its own log target, which its log keeps.
void set_startup_notice_observer(std::function<void(const StartupNotice&)> observer);

// The notices recorded so far, oldest first; the list is empty afterwards.
std::vector<StartupNotice> take_startup_notices();

}  // namespace varnox::platform
