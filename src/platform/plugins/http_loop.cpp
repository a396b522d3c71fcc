#include "platform/plugins/http_loop.hpp"

#include <curl/curl.h>

#include "platform/plugins/http_transfer.hpp"

namespace varnox::platform {
namespace {

// The longest the loop sleeps while transfers run and curl has no timer of
// its own due. With no transfer it sleeps until work is queued: every
// add, resume, remove and the shutdown wake it, so an idle app does not
// wake this thread every second.
constexpr int kBusyPollMs = 1000;
constexpr int kIdlePollMs = 3'600'000;

}  // namespace

// Never destroyed: runtime workers are not joined at exit and may still
// start, resume or abandon a request while std::exit runs; the loop's thread
// ends with the process.
HttpLoop& HttpLoop::get() {
  static auto* const loop = new HttpLoop();
  return *loop;
}

HttpLoop::HttpLoop() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  // No cap per host: a fan-out to the core's control API must run side by
  // side, as the core answers each delay only after measuring it.
  thread_ = std::thread([this] { run(); });
}

HttpLoop::~HttpLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy));
    transfer->close();
  }
  running_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpLoop::post(Op op, std::shared_ptr<HttpTransfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(op, std::move(transfer));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpLoop::add(std::shared_ptr<HttpTransfer> transfer) { post(Op::Add, std::move(transfer)); }
void HttpLoop::resume(std::shared_ptr<HttpTransfer> transfer) { post(Op::Resume, std::move(transfer)); }
void HttpLoop::remove(std::shared_ptr<HttpTransfer> transfer) { post(Op::Remove, std::move(transfer)); }

std::size_t HttpLoop::running() const {
  std::lock_guard lock(mutex_);
  return running_count_;
}

void HttpLoop::apply(Op op, const std::shared_ptr<HttpTransfer>& transfer) {
  auto* multi = static_cast<CURLM*>(multi_);
  CURL* easy = static_cast<CURL*>(transfer->curl_);
  switch (op) {
    case Op::Add: {
      if (easy) return;  // already running
      auto opened = transfer->open();
      if (!opened) return transfer->finish(tl::unexpected(opened.error()));
      easy = static_cast<CURL*>(*opened);
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        transfer->close();
        return transfer->finish(Err("cannot start the request"));
      }
      running_.emplace(easy, transfer);
      return;
    }
    case Op::Resume:
      // May hand the held-back bytes to the transfer at once, on this thread.
      if (easy && running_.count(easy)) curl_easy_pause(easy, CURLPAUSE_CONT);
      return;
    case Op::Remove:
      if (!easy || !running_.count(easy)) return;
      curl_multi_remove_handle(multi, easy);
      running_.erase(easy);
      transfer->close();
      transfer->finish(Err("Request cancelled"));
      return;
  }
}

void HttpLoop::collect_finished() {
  auto* multi = static_cast<CURLM*>(multi_);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    std::shared_ptr<HttpTransfer> transfer = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi, easy);
    transfer->complete(code);
  }
}

void HttpLoop::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::vector<std::pair<Op, std::shared_ptr<HttpTransfer>>> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      batch.swap(requests_);
    }
    for (const auto& [op, transfer] : batch) apply(op, transfer);
    batch.clear();

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    collect_finished();
    // Heads whose request finished in this round already went out with
    // their whole body; the rest go out with what has arrived so far.
    for (const auto& transfer : heads_) transfer->deliver_head();
    heads_.clear();
    {
      std::lock_guard lock(mutex_);
      running_count_ = running_.size();
    }
    curl_multi_poll(multi, nullptr, 0, running_.empty() ? kIdlePollMs : kBusyPollMs, nullptr);
  }
}

}  // namespace varnox::platform
