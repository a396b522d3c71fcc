// The case-insensitive search the core monitor scans its output with, against
// the plain search over a lowered copy that it replaces, and the ASCII test.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "utils/ascii_search.hpp"

namespace varnox::utils {
namespace {

std::size_t reference(std::string_view text, std::string_view needle) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  return lower(text).find(lower(needle));
}

TEST(AsciiSearch, FindsLikeALoweredCopy) {
  const std::string filler(40, 'x');
  struct Case {
    std::string text;
    std::string needle;
  };
  const Case cases[] = {
      {"bind: Address Already In Use", "address already in use"},
      {"EADDRINUSE", "eaddrinuse"},
      {"listen TCP 127.0.0.1:80", "listen tcp"},
      {"no such word here", "listen tcp"},
      {"", "bind:"},
      {"bind", "bind:"},  // shorter than the needle
      {"abc", ""},
      // Where the vector loop hands over to the byte loop, and at the very end.
      {filler + "BIND:", "bind:"},
      {std::string(11, 'y') + "Bind:", "bind:"},
      {std::string(12, 'y') + "Bind:", "bind:"},
      {std::string(27, 'y') + "listen tcp", "listen tcp"},
      {filler + "listen tc" + filler + "p", "listen tcp"},
      // Bytes that fold onto the needle's under bit 0x20 but are not its letters.
      {filler + "\x1a" "bind" + filler, ":bind"},
      {filler + "@[\\]^" + filler, "`{|}~"},
      {filler + std::string("LISTEN\0TCP", 10) + filler, "listen tcp"},
      // Non-ASCII bytes match only themselves; the first of two matches wins.
      {filler + "\xc3\x89t\xc3\xa9 bind: bind:", "\xc3\xa9 bind:"},
      {"Listen tcp listen TCP", "listen tcp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_ascii_nocase(c.text, c.needle), reference(c.text, c.needle)) << c.text << " / " << c.needle;
  }
}

// `least` to `least + spread - 1` bytes of few distinct values, so that
// partial and whole matches occur at every offset.
std::string random_text(std::mt19937& random, std::size_t least, std::size_t spread) {
  static const std::string alphabet = "aAdDrR :";
  std::string text(least + random() % spread, ' ');
  for (auto& c : text) c = alphabet[random() % alphabet.size()];
  return text;
}

TEST(AsciiSearch, AgreesWithALoweredCopyOnRandomText) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_text(random, 0, 80);
    const std::string needle = random_text(random, 1, 4);
    ASSERT_EQ(find_ascii_nocase(text, needle), reference(text, needle)) << text << " / " << needle;
  }
}

bool reference_any(std::string_view text, std::span<const std::string_view> needles) {
  for (auto needle : needles)
    if (reference(text, needle) != std::string::npos) return true;
  return false;
}

TEST(AsciiSearch, FindsAnyOfSeveralWordsLikeOneSearchPerWord) {
  const std::string_view words[] = {"address already in use", "eaddrinuse", "listen tcp"};
  const std::string filler(40, 'x');
  const std::string texts[] = {
      "",
      "listen",
      filler + "FATAL listen TCP 127.0.0.1:7890: bind: ok",
      filler + "bind: Address Already In Use" + filler,
      "EADDRINUSE",
      filler + "eaddrinus",                      // cut short at the end
      std::string(100, 'e') + "addrinuse",        // the last word at the very end
      filler + "address already in us" + filler,  // first and last bytes of no word
      filler + filler + filler,
  };
  for (const auto& text : texts) {
    EXPECT_EQ(contains_any_ascii_nocase(text, words), reference_any(text, words)) << text;
  }
  // An empty word is found everywhere; five words take the plain way.
  const std::string_view with_empty[] = {"eaddrinuse", ""};
  EXPECT_TRUE(contains_any_ascii_nocase("x", with_empty));
  const std::string_view five[] = {"a1", "b2", "c3", "d4", "e5"};
  EXPECT_TRUE(contains_any_ascii_nocase(filler + "D4", five));
  EXPECT_FALSE(contains_any_ascii_nocase(filler + "D5", five));
}

TEST(AsciiSearch, AnyOfSeveralAgreesWithOneSearchPerWordOnRandomText) {
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(random, 0, 120);
    std::vector<std::string> owned(1 + random() % 3);
    for (auto& needle : owned) needle = random_text(random, 1, 6);
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    ASSERT_EQ(contains_any_ascii_nocase(text, needles), reference_any(text, needles)) << text;
  }
}

TEST(AsciiSearch, AsciiOnlyBelow0x80) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string(100, '\x7f')));
  for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 63u, 95u, 96u, 99u}) {
    std::string text(100, 'a');
    text[at] = '\x80';
    EXPECT_FALSE(is_ascii(text)) << at;
  }
}

}  // namespace
}  // namespace varnox::utils
