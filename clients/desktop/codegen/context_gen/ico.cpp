#include "clients/desktop/codegen/context_gen/ico.hpp"

#include <algorithm>

namespace lensdeck::codegen {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected("icon: " + std::move(message));
}

}  // namespace

std::expected<RgbaImage, std::string> decode_first_ico_image(std::span<const std::uint8_t> file) {
  constexpr std::size_t kDirSize = 6, kEntrySize = 16, kDibHeader = 40;
  if (file.size() < kDirSize + kEntrySize) return fail("file too short for an ICO directory");
  if (le16(file, 0) != 0 || le16(file, 2) != 1) return fail("not an ICO file");
  if (le16(file, 4) == 0) return fail("the ICO file holds no image");

  const auto entry = file.subspan(kDirSize, kEntrySize);
  const std::uint32_t dir_width = entry[0] == 0 ? 256 : entry[0];
  const std::uint32_t dir_height = entry[1] == 0 ? 256 : entry[1];
  const std::uint32_t size = le32(entry, 8), offset = le32(entry, 12);
  if (offset > file.size() || size > file.size() - offset) {
    return fail("the first image runs past the end of the file");
  }
  const auto image = file.subspan(offset, size);

  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (image.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), image.begin())) {
    return fail("the first image is PNG-compressed; it must be an uncompressed 32-bit DIB");
  }
  if (image.size() < kDibHeader) return fail("the first image is too short for a DIB header");
  const std::uint32_t header_size = le32(image, 0);
  const auto width = static_cast<std::int32_t>(le32(image, 4));
  const auto double_height = static_cast<std::int32_t>(le32(image, 8));
  const std::uint32_t bit_count = le16(image, 14), compression = le32(image, 16);
  if (header_size < kDibHeader || header_size > image.size()) {
    return fail("the first image has an invalid DIB header size");
  }
  if (bit_count != 32 || compression != 0) {
    return fail("the first image must be 32 bits per pixel, uncompressed");
  }
  // An icon DIB is stored bottom-up with twice its height: the colour rows, then the mask.
  if (width <= 0 || double_height <= 0 || double_height % 2 != 0 ||
      static_cast<std::uint32_t>(width) != dir_width ||
      static_cast<std::uint32_t>(double_height / 2) != dir_height) {
    return fail("the first image's size disagrees with the ICO directory");
  }
  const std::uint32_t w = dir_width, h = dir_height;
  const std::size_t colour_bytes = std::size_t{w} * h * 4;
  const std::size_t mask_stride = (w + 31) / 32 * 4;
  const std::size_t mask_bytes = mask_stride * h;
  if (image.size() - header_size < colour_bytes + mask_bytes) {
    return fail("the first image's pixels run past its data");
  }
  const auto colour = image.subspan(header_size, colour_bytes);
  const auto mask = image.subspan(header_size + colour_bytes, mask_bytes);

  RgbaImage out{w, h, std::vector<std::uint8_t>(colour_bytes)};
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto row = colour.subspan(std::size_t{h - 1 - y} * w * 4, std::size_t{w} * 4);
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &out.rgba[(std::size_t{y} * w + x) * 4];
      px[0] = row[x * 4 + 2];
      px[1] = row[x * 4 + 1];
      px[2] = row[x * 4 + 0];
      px[3] = row[x * 4 + 3];
      any_alpha = any_alpha || px[3] != 0;
    }
  }
  if (!any_alpha) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const auto row = mask.subspan(std::size_t{h - 1 - y} * mask_stride, mask_stride);
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool transparent = (row[x / 8] & (0x80 >> (x % 8))) != 0;
        out.rgba[(std::size_t{y} * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return out;
}

}  // namespace lensdeck::codegen
