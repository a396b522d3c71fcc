#pragma once
// ASCII case-insensitive search over a byte block, without a lowered copy of
// the block: the core's output is scanned for a few words in bulk, and
// copying tens of megabytes only to fold their case costs more than the scan.
#include <cstddef>
#include <span>
#include <string_view>

namespace varnox::utils {

// Where `needle` first occurs in `text`, A-Z matching a-z (other bytes,
// non-ASCII included, match only themselves); npos when it does not. An
// empty needle is found at 0.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle) noexcept;

inline bool contains_ascii_nocase(std::string_view text, std::string_view needle) noexcept {
  return find_ascii_nocase(text, needle) != std::string_view::npos;
}

// Whether any of `needles` occurs in `text`, matched as find_ascii_nocase
// does, in one pass over the text: the monitor looks for a few words in every
// block of the core's standard error, and a pass per word costs a pass more.
bool contains_any_ascii_nocase(std::string_view text, std::span<const std::string_view> needles) noexcept;

// True when every byte is below 0x80.
bool is_ascii(std::string_view text) noexcept;

}  // namespace varnox::utils
