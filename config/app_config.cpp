/*
 * Turns the embedded PNG bytes of the window icon into RGBA rows, leaving only the inflating to
 * zlib. The decoder walks the chunks, joins the compressed data, inflates it and then undoes each
 * row's filter. This runs on the first request for the icon, so a decoding error is thrown there,
 * and later calls share the one stored result.
 */
#include "app_config.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace varnox::config {

extern const std::uint8_t kDefaultIconPng[];
extern const std::size_t kDefaultIconPngSize;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Picks whichever of left (a), above (b) and upper left (c) lies nearest a + b - c, ties going to
// a, then b. For 10, 20, 12 the estimate is 18, the distances 8, 2, 6, so b wins.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Decodes the one PNG form the bundle's icons use: 8-bit RGBA, not
// interlaced. Anything else is a build mistake and fails loudly.
Icon decode_rgba_png(std::span<const std::uint8_t> png) {
  if (png.size() < 33 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G') throw std::runtime_error("icon: not a PNG");
  Icon icon;
  std::string idat;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = be32(&png[at]);
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const std::uint8_t* data = &png[at + 8];
    // The 12 bytes are the length, type and CRC fields around the data.
    if (at + 12 + length > png.size()) throw std::runtime_error("icon: truncated PNG");
    if (type == "IHDR") {
      icon.width = be32(data);
      icon.height = be32(data + 4);
      if (data[8] != 8 || data[9] != 6 || data[12] != 0) throw std::runtime_error("icon: PNG must be 8-bit RGBA");
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so they are joined before
      // inflating.
      idat.append(reinterpret_cast<const char*>(data), length);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  const std::size_t stride = std::size_t(icon.width) * 4;
  // Each row starts with a filter byte: 32 x 32 pixels inflate to (128 + 1) * 32 = 4128 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * icon.height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_size != raw.size())
    throw std::runtime_error("icon: corrupt PNG data");

  icon.rgba.resize(stride * icon.height);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &icon.rgba[y * stride];
    const std::uint8_t* up = y ? out - stride : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      // Neighbours are already decoded bytes of the same channel, 0 outside the image.
      const int a = x >= 4 ? out[x - 4] : 0, b = up ? up[x] : 0, c = (up && x >= 4) ? up[x - 4] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: throw std::runtime_error("icon: unknown PNG filter");
      }
      // The sum wraps modulo 256, as PNG filters require: 250 + 10 gives 4.
      out[x] = static_cast<std::uint8_t>(in[x] + predicted);
    }
  }
  return icon;
}

}  // namespace

std::span<const std::uint8_t> default_window_icon_png() { return {kDefaultIconPng, kDefaultIconPngSize}; }

const Icon& default_window_icon() {
  static const Icon icon = decode_rgba_png(default_window_icon_png());
  return icon;
}

}  // namespace varnox::config
