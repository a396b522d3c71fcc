#pragma once
// Text from outside (command lines, child output, percent-decoded bytes) may
// hold invalid UTF-8; JSON and the interface need valid text.
#include <string>
#include <string_view>

namespace varnox::utils {

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD (the same substitution browsers and most decoders use). A byte-order
// mark is kept as a character.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace varnox::utils
