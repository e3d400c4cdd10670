/*
 * Runs the page-image jobs: each unpacks its parameters, calls one image function on the input
 * bytes and hands back the result as a string payload. encode_page_image_params and decode_params
 * are two halves of one wire form, so their fields must keep the same order and widths.
 * run_page_job decodes the parameters before it calls the function, so a malformed request ends
 * before the image is read.
 */
#include "page_image_jobs.hpp"

#include <optional>

#include "doc-extract/page_image.hpp"
#include "doc-extract/page_layout.hpp"
#include "wire.hpp"

namespace bv::doc_extract {

namespace {

std::optional<PageImageParams> decode_params(std::string_view payload) {
  wire::Reader r(payload);
  const auto max_pixels = r.u64();
  const auto strip = r.u8();
  const auto turns = r.u64();
  // A flag other than 0 or 1 and bytes left over after the last field are refused, not ignored.
  if (!max_pixels || !strip || !turns || *strip > 1 || r.remaining() != 0) return std::nullopt;
  // The remainder is taken in 64 bits, before the narrowing.
  return PageImageParams{*max_pixels, *strip == 1, static_cast<std::uint32_t>(*turns % 4)};
}

using Payload = std::expected<std::string, ExtractError>;

// Runs one page-image function over the request; its refusal is the job's error text.
template <typename Fn>
Payload run_page_job(std::string_view params, Fn fn) {
  const std::optional<PageImageParams> p = decode_params(params);
  if (!p) return std::unexpected(ExtractError::parse("malformed page image parameters"));
  auto result = fn(*p);
  if (!result) return std::unexpected(ExtractError::parse(std::move(result.error())));
  return std::move(*result);
}

}  // namespace

std::string encode_page_image_params(const PageImageParams& params) {
  std::string out;
  wire::put_u64(out, params.max_pixels);
  wire::put_u8(out, params.strip_lines ? 1 : 0);
  wire::put_u64(out, params.quarter_turns);
  return out;
}

Payload ocr_prepare_job(std::string_view params, std::vector<std::uint8_t> input) {
  return run_page_job(params, [&](const PageImageParams& p) {
    return prepare_ocr_image(input, p.max_pixels, p.strip_lines, p.quarter_turns);
  });
}

Payload image_check_job(std::string_view params, std::vector<std::uint8_t> input) {
  return run_page_job(params, [&](const PageImageParams& p) { return load_image_checked(input, p.max_pixels); });
}

Payload page_layout_job(std::string_view params, std::vector<std::uint8_t> input) {
  // The return type is spelled out because the two returns differ in type. The answer is a single
  // byte of value 0 or 1, the form analyse_page_layout_with_limits checks for.
  return run_page_job(params, [&](const PageImageParams& p) -> std::expected<std::string, std::string> {
    const auto table = analyse_page_layout(input, p.max_pixels);
    if (!table) return std::unexpected(table.error());
    return std::string(1, *table ? '\1' : '\0');
  });
}

}  // namespace bv::doc_extract
