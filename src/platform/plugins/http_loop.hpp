#pragma once
// The one thread that performs every page request (HttpTransfer) through a
// single libcurl multi handle. A fan-out of hundreds of requests costs one
// thread instead of one each, and connections to the same server are kept
// and reused between requests. Other threads only queue work here and wake
// the loop; every curl handle is touched on the loop's thread alone.
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnox::platform {

class HttpTransfer;

class HttpLoop {
 public:
  // Started on first use; runs until the process ends (never destroyed).
  static HttpLoop& get();

  void add(std::shared_ptr<HttpTransfer> transfer);     // starts the request
  void resume(std::shared_ptr<HttpTransfer> transfer);  // its reader made room again
  void remove(std::shared_ptr<HttpTransfer> transfer);  // abandons it

  // Loop thread only: `transfer` has a complete response head, handed out
  // after the current round so that a body that came with it goes along.
  void head_ready(std::shared_ptr<HttpTransfer> transfer) { heads_.push_back(std::move(transfer)); }

  // Requests currently being performed (for tests).
  std::size_t running() const;

  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;
  ~HttpLoop();

 private:
  HttpLoop();
  enum class Op { Add, Resume, Remove };
  void post(Op op, std::shared_ptr<HttpTransfer> transfer);
  void run();
  void apply(Op op, const std::shared_ptr<HttpTransfer>& transfer);
  void collect_finished();

  void* multi_ = nullptr;  // CURLM*

  mutable std::mutex mutex_;  // guards requests_, stopping_ and running_count_
  std::vector<std::pair<Op, std::shared_ptr<HttpTransfer>>> requests_;
  bool stopping_ = false;
  std::size_t running_count_ = 0;

  // Loop thread only.
  std::unordered_map<void*, std::shared_ptr<HttpTransfer>> running_;  // by easy handle
  std::vector<std::shared_ptr<HttpTransfer>> heads_;

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace varnox::platform
