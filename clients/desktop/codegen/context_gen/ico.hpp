#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace lensdeck::codegen {

/// Pixels in rows from top to bottom, four bytes per pixel: red, green, blue, straight alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

/// Decodes the first image of an ICO file.
///
/// The image must be an uncompressed 32-bit DIB (BI_RGB), the form Windows keeps small icon
/// images in; its alpha channel gives the transparency, or, when every alpha byte is zero (an
/// icon made before alpha channels), its AND mask does. Fails, naming the fault, on anything
/// else: a file that is not an ICO, a PNG-compressed first image, other bit depths, sizes that
/// disagree with the directory, or data that runs past the end of the file. Never reads outside
/// `file`.
std::expected<RgbaImage, std::string> decode_first_ico_image(std::span<const std::uint8_t> file);

}  // namespace lensdeck::codegen
