// Allowlist pieces that need no store or network: digests, suffixes, the
// remote file's lines and the cache's age.
#include <gtest/gtest.h>

#include "commands/whitelist.hpp"

namespace varnox::commands {
namespace {

// Gives fixed input to the digest, suffix, text and cache-age helpers and compares complete
// results, so order counts too. The built-in digests get a check of form, 64 lowercase hex digits,
// because text in any other form could never equal what compute_sha256_hex returns.
TEST(AllowlistDigest, Sha256LowerHex) {
  EXPECT_EQ(compute_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const auto& digest : BUILTIN_ALLOWLIST_DIGESTS) {
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
}

TEST(AllowlistSuffixes, ShortestFirstWithEmptyPiecesKept) {
  using V = std::vector<std::string>;
  EXPECT_EQ(hostname_suffix_candidates(split_labels("a.b.example.com")),
            (V{"com", "example.com", "b.example.com", "a.b.example.com"}));
  EXPECT_EQ(hostname_suffix_candidates(split_labels("localhost")), (V{"localhost"}));
  // The trailing dot leaves an empty last label, which becomes the first and shortest candidate.
  EXPECT_EQ(hostname_suffix_candidates(split_labels("example.com.")), (V{"", "com.", "example.com."}));
  EXPECT_EQ(hostname_suffix_candidates({}), V{});
}

TEST(AllowlistRemoteText, TrimmedNonEmptyLines) {
  using V = std::vector<std::string>;
  // Letter case is kept, and the last line counts without a line feed.
  EXPECT_EQ(parse_whitelist_text("aa\r\n\r\n  bb \t\n\n\tcc\r\nDD"), (V{"aa", "bb", "cc", "DD"}));
  EXPECT_EQ(parse_whitelist_text(""), V{});
  EXPECT_EQ(parse_whitelist_text("\r\n \n"), V{});
  EXPECT_EQ(parse_whitelist_text("x\r"), (V{"x"}));
}

TEST(AllowlistFreshness, DayBoundary) {
  const std::int64_t now = 1'700'000'000;
  // An age of 86399 seconds is fresh and 86400 is not.
  EXPECT_TRUE(whitelist_cache_is_fresh(now - 86399, now));
  EXPECT_FALSE(whitelist_cache_is_fresh(now - 86400, now));
  EXPECT_TRUE(whitelist_cache_is_fresh(now + 1000, now));  // future: age 0
  EXPECT_FALSE(whitelist_cache_is_fresh(std::nullopt, now));
  // The missing time behaves as if it were 0 and a negative age counted as none.
  EXPECT_TRUE(whitelist_cache_is_fresh(std::nullopt, -5));  // clock before 1970
}

}  // namespace
}  // namespace varnox::commands
