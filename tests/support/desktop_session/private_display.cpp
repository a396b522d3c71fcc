/*
 * Runs a virtual X server, and optionally a window manager, as child processes tied to the
 * lifetime of one object. The server chooses its display number and writes it to a pipe; the
 * constructor blocks until that line is complete and only then starts the window manager on the
 * display. Destruction stops the manager before the server it is connected to.
 */
#include "private_display.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace varnox::testing {
namespace {

// The guard matters because an unstarted process has pid -1, and kill(-1) would signal every
// process the user may reach. SIGTERM gets about 2 s (100 waits of 20 ms) before SIGKILL; both
// paths reap the child.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

pid_t spawn_quiet(const std::vector<const char*>& argv, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Drops inherited descriptors, such as the pipe's read end, and spares only the one the
    // program must write to.
    for (int fd = 3; fd < 256; ++fd)
      if (fd != keep_fd) close(fd);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A window manager that follows the EWMH announces itself on the root window.
bool window_manager_ready(Display* display) {
  // True means "only if it exists": while nobody has created the atom, there can be no manager to
  // find.
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                                        &type, &format, &count, &after, &data);
  const bool ready = status == Success && data && count == 1;
  if (data) XFree(data);
  return ready;
}

}  // namespace

PrivateDisplay::PrivateDisplay(bool with_window_manager) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string fd_text = std::to_string(fds[1]);
  server_ = spawn_quiet({"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                        fds[1]);
  // With the parent's write end closed, read returns 0 as soon as the server dies, instead of poll
  // waiting out its 10 s.
  close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  char buffer[32];
  while (number.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    stop(server_);
    throw std::runtime_error("Xvfb gave no display number");
  }
  // A line "12\n" becomes the name ":12".
  name_ = ":" + number.substr(0, number.find('\n'));
  if (!with_window_manager) return;

  window_manager_ = spawn_quiet({"env", ("DISPLAY=" + name_).c_str(), "openbox", "--sm-disable"});
  Display* display = XOpenDisplay(name_.c_str());
  if (!display) throw std::runtime_error("cannot open " + name_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool ready = false;
  while (!(ready = window_manager_ready(display)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XCloseDisplay(display);
  if (!ready) {
    // The destructor does not run when the constructor throws, so both children are stopped here.
    stop(window_manager_);
    stop(server_);
    throw std::runtime_error("the window manager did not start on " + name_);
  }
}

PrivateDisplay::~PrivateDisplay() {
  stop(window_manager_);
  stop(server_);
}

}  // namespace varnox::testing
