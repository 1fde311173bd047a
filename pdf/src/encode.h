// Image encoders over a red-green-blue-alpha view; each failure carries the
// encoder's own description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace lintaro {

struct RgbaView {
  const uint8_t* pixels = nullptr;  // top-left pixel
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;  // bytes from one row to the next
};

using Encoded = std::expected<std::vector<uint8_t>, std::string>;

Encoded encode_png(const RgbaView& image);
Encoded encode_jpeg(const RgbaView& image, int quality);
Encoded encode_webp_lossless(const RgbaView& image);

}  // namespace lintaro
