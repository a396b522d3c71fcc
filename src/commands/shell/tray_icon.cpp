/*
 * Builds a PNG image in memory from the raw RGBA pixels of the default window icon. The signature
 * comes first, then the header, one chunk with all compressed pixels, and the empty end chunk, in
 * the order PNG demands.
 */
#include <zlib.h>

#include "commands/shell/shell_commands.hpp"
#include "config/app_config.hpp"

namespace varnox::commands {
namespace {

// Most significant byte first, as PNG stores its integers: 800 (0x320) becomes 00 00 03 20.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so it starts after the length
  // field.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> get_tray_icon(platform::AppHandle&) {
  const auto& icon = config::default_window_icon();
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

  std::vector<std::uint8_t> header;
  put_u32(header, icon.width);
  put_u32(header, icon.height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, adaptive filters, not interlaced
  put_chunk(png, "IHDR", header);

  // Each row starts with its filter type; "none" keeps it simple and exact.
  const std::size_t row = static_cast<std::size_t>(icon.width) * 4;
  std::vector<std::uint8_t> raw;
  // One extra byte per row holds the filter type: 32 x 32 pixels take (128 + 1) * 32 = 4128 bytes.
  raw.reserve((row + 1) * icon.height);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), icon.rgba.begin() + static_cast<std::ptrdiff_t>(y * row),
               icon.rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  // The size goes in as the buffer's worst-case capacity and comes back as the length written;
  // without the resize below, unused bytes would end up in the chunk.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> compressed(size);
  compress2(compressed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
  compressed.resize(size);
  put_chunk(png, "IDAT", compressed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace varnox::commands
