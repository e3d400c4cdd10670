#pragma once
// Page-image test files: pictures made and read back by Debian's ImageMagick
// in a temporary folder.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/page_image.hpp"
#include "support/page_drawing.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::doc_extract::testing {

// Removed with the program's other statics at its end.
inline const std::filesystem::path& image_scratch_dir() {
  static const bv::testing::TempDir dir("bv-page-images");
  return dir.path();
}

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::filesystem::path scratch_file(const std::string& name) {
  static int serial = 0;
  return image_scratch_dir() / (std::to_string(++serial) + "-" + name);
}

// Runs `convert {arguments} {output}`; the output name may carry a format
// prefix ("gray:raw"). Gives the output file's bytes.
inline std::string convert_to(const std::string& arguments, const std::string& output_name) {
  const std::size_t colon = output_name.find(':');
  const std::filesystem::path out = scratch_file(colon == std::string::npos ? output_name : "out.raw");
  const std::string spec = colon == std::string::npos ? out.string() : output_name.substr(0, colon) + ":" + out.string();
  const std::string cmd = std::string(BV_IMAGE_CONVERT) + " " + arguments + " '" + spec + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("convert failed: " + cmd);
  return read_file_bytes(out);
}

// `convert {input} {options} {output}`, the input written from bytes.
inline std::string magick(std::string_view input_bytes, const std::string& input_name, const std::string& options,
                          const std::string& output_name) {
  const std::filesystem::path in = scratch_file(input_name);
  write_file_bytes(in, input_bytes);
  return convert_to("'" + in.string() + "' " + options, output_name);
}

// 8-bit raw gray or RGB samples made into a file.
inline std::string magick_raw(std::string_view samples, std::uint32_t width, std::uint32_t height, bool rgb,
                              const std::string& options, const std::string& output_name) {
  const std::filesystem::path in = scratch_file("samples.raw");
  write_file_bytes(in, samples);
  return convert_to("-size " + std::to_string(width) + "x" + std::to_string(height) + " -depth 8 '" +
                        (rgb ? "rgb:" : "gray:") + in.string() + "' " + options,
                    output_name);
}

// ImageMagick's own reading of an image as 8-bit samples ("gray" or "rgb").
inline std::string magick_samples(std::string_view image, const std::string& as, const std::string& options = "") {
  return magick(image, "image", options + " -depth 8", as + ":raw");
}

}  // namespace bv::doc_extract::testing
