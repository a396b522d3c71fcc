/*
 * Turns the text files under /proc into facts about a process, and signals or awaits a process
 * through its pidfd. read_process joins the stat, status, exe and cmdline entries into one
 * ProcessFacts, which is_core_of then judges. The start time tells two processes with the same pid
 * apart, both in same_process_alive and in ProcessHandle::open. find_child_cores walks /proc,
 * filters by those facts and returns the matches as open handles.
 */
#include "process.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace varnox::helper {

namespace {

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// State, parent and start time from /proc/<pid>/stat. The command name in
// parentheses may hold anything, so the fields are read after its last ')'.
bool read_stat(pid_t pid, pid_t& ppid, std::uint64_t& start) {
  // A name such as "a) b" gives "42 (a) b) S 7 ...": searching from the right still lands just
  // before the state. A missing file reads as an empty string and so fails here.
  std::string stat = read_small_file(proc_path(pid, "stat"));
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream fields(stat.substr(close_paren + 1));
  std::string state, field;
  long parent = 0;
  if (!(fields >> state >> parent)) return false;
  // A zombie keeps its /proc entry until its parent reaps it, so the entry's existence alone does
  // not show a running process.
  if (state == "Z" || state == "X") return false;
  // The state is field 3, the parent field 4; the start time is field 22.
  for (int i = 5; i <= 22; ++i) fields >> field;
  try {
    start = std::stoull(field);
  } catch (...) {
    return false;
  }
  ppid = static_cast<pid_t>(parent);
  return true;
}

bool read_uids(pid_t pid, uid_t& real, uid_t& effective) {
  std::istringstream status(read_small_file(proc_path(pid, "status")));
  std::string line;
  while (std::getline(status, line)) {
    // The line lists real, effective, saved and filesystem uid in that order; the first two are
    // taken.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream values(line.substr(4));
    unsigned long r = 0, e = 0;
    if (!(values >> r >> e)) return false;
    real = static_cast<uid_t>(r);
    effective = static_cast<uid_t>(e);
    return true;
  }
  return false;
}

}  // namespace

std::optional<ProcessFacts> read_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  ProcessFacts facts;
  if (!read_stat(pid, facts.ppid, facts.start)) return std::nullopt;
  if (!read_uids(pid, facts.real_uid, facts.effective_uid)) return std::nullopt;
  char exe[4096];
  // readlink adds no terminating null, so the string is built from the returned length. If the
  // link cannot be read, exe_name stays empty and is_core_of says no, but the other facts are
  // still returned.
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<std::size_t>(n));
    // The kernel appends this suffix once the executable has been unlinked, as when an update
    // replaces it. "/opt/x/sing-box (deleted)" becomes "sing-box", so a core that outlives its
    // file is still recognised.
    if (const std::string deleted = " (deleted)";
        path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    facts.exe_name = path.substr(path.rfind('/') + 1);
  }
  std::string cmdline = read_small_file(proc_path(pid, "cmdline"));
  // Each argument ends in a null byte: "sing-box\0run\0" gives two entries. Empty arguments are
  // kept, and a last one without its null runs to the end of the text.
  for (std::size_t pos = 0; pos < cmdline.size();) {
    std::size_t end = cmdline.find('\0', pos);
    if (end == std::string::npos) end = cmdline.size();
    facts.argv.push_back(cmdline.substr(pos, end - pos));
    pos = end + 1;
  }
  return facts;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  pid_t ppid = 0;
  std::uint64_t start = 0;
  if (pid <= 0 || !read_stat(pid, ppid, start)) return std::nullopt;
  return start;
}

bool same_process_alive(pid_t pid, std::uint64_t start) {
  auto now = process_start_time(pid);
  return now && *now == start;
}

// argv[0] is not consulted, since whoever starts a program chooses it freely; the name comes from
// the exe link instead.
bool is_core_of(const ProcessFacts& facts, uid_t owner) {
  return facts.real_uid == owner && facts.effective_uid == owner && facts.exe_name == "sing-box" &&
         facts.argv.size() >= 2 && facts.argv[1] == "run";
}

// Holds whatever process has the pid now, without checking which one it is; open_checked does that
// afterwards.
std::optional<ProcessHandle> ProcessHandle::open_any(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return std::nullopt;
  return ProcessHandle(pid, std::move(fd));
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid, std::uint64_t start) {
  return open_checked(pid, [start](const ProcessFacts& facts) { return facts.start == start; });
}

// Signal 0 delivers nothing and only runs the kernel's existence and permission checks.
bool ProcessHandle::alive() const { return ::syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) == 0; }

bool ProcessHandle::signal(int sig) const {
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
}

bool ProcessHandle::wait_gone(std::chrono::milliseconds limit) const {
  // A pidfd turns readable when its process ends.
  pollfd fds{fd_.get(), POLLIN, 0};
  // The deadline is fixed once, so a poll interrupted by signals resumes with the time left rather
  // than the full limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped because a negative timeout would make poll wait forever; with 0 it looks once and
    // returns.
    int n = ::poll(&fds, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return !alive();
  }
}

std::vector<ProcessHandle> find_child_cores(pid_t parent, uid_t owner) {
  std::vector<ProcessHandle> found;
  if (parent <= 1) return found;  // the caller is gone; its children went to init
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  // Applied twice: first to facts read by pid alone, to skip most entries cheaply, then by
  // open_checked once the pidfd is held, which is the check that counts.
  auto qualifies = [&](const ProcessFacts& facts) { return facts.ppid == parent && is_core_of(facts, owner); };
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Names that are not plain numbers drop out here: "self" parses as 0, and "12ab" leaves end at
    // "a".
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    auto facts = read_process(static_cast<pid_t>(pid));
    if (!facts || !qualifies(*facts)) continue;
    if (auto handle = ProcessHandle::open_checked(static_cast<pid_t>(pid), qualifies)) found.push_back(std::move(*handle));
  }
  return found;
}

}  // namespace varnox::helper
