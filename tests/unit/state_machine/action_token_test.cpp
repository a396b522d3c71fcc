// The process-wide action ids. Only this test takes ids in this binary, so
// the counter starts at 0 as in a fresh launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/action.hpp"

namespace varnox::core {
namespace {

TEST(ActionToken, StartsAtZeroAndNeverRepeats) {
  EXPECT_EQ(next_action_token(), 0u);
  EXPECT_EQ(next_action_token(), 1u);
  EXPECT_EQ(next_action_token(), 2u);

  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(next_action_token());
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& ids : taken) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 3);
}

}  // namespace
}  // namespace varnox::core
