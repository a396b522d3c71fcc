#include "utils/ascii_search.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnox::utils {
namespace {

constexpr unsigned char lower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool equal_nocase(const char* text, std::string_view needle) noexcept {
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (lower(static_cast<unsigned char>(text[i])) != lower(static_cast<unsigned char>(needle[i]))) return false;
  return true;
}

}  // namespace

std::size_t find_ascii_nocase(std::string_view text, std::string_view needle) noexcept {
  const std::size_t n = needle.size();
  if (n == 0) return 0;
  if (text.size() < n) return std::string_view::npos;
  const std::size_t last_start = text.size() - n;  // the last position a match may begin at
  const char* data = text.data();
  std::size_t pos = 0;
#if defined(__SSE2__)
  // Sixteen candidate positions at a time: a position is looked at closely
  // only when both the needle's first and its last byte match there. Setting
  // bit 0x20 folds A-Z onto a-z (and a few other bytes onto each other, which
  // only adds candidates that the close look then rejects).
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(static_cast<char>(lower(static_cast<unsigned char>(needle.front())) | 0x20));
  const __m128i final = _mm_set1_epi8(static_cast<char>(lower(static_cast<unsigned char>(needle.back())) | 0x20));
  for (; pos + 16 <= last_start + 1; pos += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos)), fold);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + n - 1)), fold);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_nocase(data + at, needle)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; pos <= last_start; ++pos)
    if (equal_nocase(data + pos, needle)) return pos;
  return std::string_view::npos;
}

bool contains_any_ascii_nocase(std::string_view text, std::span<const std::string_view> needles) noexcept {
  constexpr std::size_t kMaxNeedles = 4;
  if (needles.size() > kMaxNeedles) {
    for (auto needle : needles)
      if (contains_ascii_nocase(text, needle)) return true;
    return false;
  }
  std::size_t longest = 0;
  for (auto needle : needles) {
    if (needle.empty()) return true;
    longest = std::max(longest, needle.size());
  }
  const char* data = text.data();
  const auto match_at = [&](std::size_t at) {
    for (auto needle : needles)
      if (at + needle.size() <= text.size() && equal_nocase(data + at, needle)) return true;
    return false;
  };
  std::size_t pos = 0;
#if defined(__SSE2__)
  // As in find_ascii_nocase: a position is looked at closely only when some
  // needle's first and last bytes both match there; the sixteen bytes at a
  // position are loaded once for every needle.
  const __m128i fold = _mm_set1_epi8(0x20);
  __m128i first[kMaxNeedles];
  __m128i final[kMaxNeedles];
  for (std::size_t i = 0; i < needles.size(); ++i) {
    first[i] = _mm_set1_epi8(static_cast<char>(lower(static_cast<unsigned char>(needles[i].front())) | 0x20));
    final[i] = _mm_set1_epi8(static_cast<char>(lower(static_cast<unsigned char>(needles[i].back())) | 0x20));
  }
  // Every needle's last-byte load stays inside the text.
  for (; pos + longest + 15 <= text.size(); pos += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos)), fold);
    unsigned mask = 0;
    for (std::size_t i = 0; i < needles.size(); ++i) {
      const __m128i b =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + needles[i].size() - 1)), fold);
      mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first[i]), _mm_cmpeq_epi8(b, final[i]))));
    }
    for (; mask != 0; mask &= mask - 1)
      if (match_at(pos + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
  }
#endif
  for (; pos < text.size(); ++pos)
    if (match_at(pos)) return true;
  return false;
}

bool is_ascii(std::string_view text) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t any = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // The high bits of sixteen bytes at a time, gathered once at the end.
  __m128i high = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16)
    high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)));
  if (_mm_movemask_epi8(high) != 0) return false;
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHigh) == 0;
}

}  // namespace varnox::utils
