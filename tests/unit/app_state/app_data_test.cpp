/*
 * Checks the state core::AppData holds in memory: two bounded log buffers, the cached DNS and
 * secret slots, and the pending deep link. Each test builds its own AppData, so nothing carries
 * over between them. Reading a log buffer or taking the link also empties it, so a repeated read
 * is itself a check.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/app_data.hpp"
#include "app/read_logs.hpp"
#include "commands/shell/pending_deep_link.hpp"

namespace varnox::app {
namespace {

TEST(AppDataLogBuffers, KeepTheNewestTenLinesPerBufferAndEmptyOnRead) {
  for (const bool is_error : {false, true}) {
    SCOPED_TRACE(is_error ? "error buffer" : "stderr buffer");
    core::AppData data;
    for (int i = 1; i <= 11; ++i) data.write("line " + std::to_string(i), is_error);
    // Shows that neither the overflow nor the reads of one buffer touch the other.
    data.write("other buffer", !is_error);

    std::string expected;
    for (int i = 2; i <= 11; ++i) expected += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(read_logs(data, is_error), expected);
    EXPECT_EQ(read_logs(data, is_error), "");
    EXPECT_EQ(read_logs(data, !is_error), "other buffer");
  }
}

TEST(AppDataLogBuffers, JoinsWithoutTrailingLineFeedAndKeepsEmptyLines) {
  core::AppData data;
  EXPECT_EQ(data.read_cleared(false), "");
  data.write("only", false);
  EXPECT_EQ(data.read_cleared(false), "only");
  data.write("", false);
  data.write("b\n", false);
  // The entries "" and "b\n" joined by one line feed: the first is the separator, the last belongs
  // to the entry.
  EXPECT_EQ(data.read_cleared(false), "\nb\n");
}

TEST(AppDataLogBuffers, ConcurrentWritersNeverExceedTheLimit) {
  core::AppData data;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&data, t] {
      // Even threads fill the error buffer and odd ones the other, 4 x 2000 lines each.
      for (int i = 0; i < 2000; ++i) data.write(std::to_string(t), t % 2 == 0);
    });
  for (auto& writer : writers) writer.join();
  for (const bool is_error : {false, true}) {
    const std::string text = data.read_cleared(is_error);
    // Ten one-digit lines have nine separators, so 9 means full but not over the limit.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
  }
}

TEST(AppDataSlots, DnsAndSecretAreReplacedAndCleared) {
  core::AppData data;
  EXPECT_EQ(data.get_cached_dns(), std::nullopt);
  data.set_cached_dns("223.5.5.5");
  data.set_cached_dns("1.1.1.1");
  EXPECT_EQ(data.get_cached_dns(), "1.1.1.1");
  data.set_cached_dns(std::nullopt);
  EXPECT_EQ(data.get_cached_dns(), std::nullopt);

  data.set_clash_secret("abc");
  data.set_clash_secret("def");
  EXPECT_EQ(data.clash_secret(), "def");
  // Setting the secret must not fill the DNS slot cleared above.
  EXPECT_EQ(data.get_cached_dns(), std::nullopt);
}

TEST(PendingDeepLink, IsHandedOutOnceAsDataThenApplyOrNull) {
  core::AppData data;
  EXPECT_TRUE(commands::get_pending_deep_link(data).is_null());
  data.store_pending_deep_link({"abc", true});
  EXPECT_EQ(commands::get_pending_deep_link(data).dump(), R"({"data":"abc","apply":true})");
  EXPECT_EQ(commands::get_pending_deep_link(data).dump(), "null");
}

TEST(PendingDeepLink, ALinkReplacedBeforeItWasTakenIsLost) {
  core::AppData data;
  data.store_pending_deep_link({"first", true});
  data.store_pending_deep_link({"second", false});
  EXPECT_EQ(commands::get_pending_deep_link(data).dump(), R"({"data":"second","apply":false})");
  EXPECT_TRUE(commands::get_pending_deep_link(data).is_null());
}

}  // namespace
}  // namespace varnox::app
