#pragma once
// OOXML packages (DOCX, PPTX, XLSX): ZIP archives of XML parts, read from the
// bytes in memory. Every part read from one document draws on one budget of
// decompressed bytes, whatever the archive claims about its entries' sizes,
// so a small file that inflates to gigabytes stops at 50 MiB.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

// Decompressed bytes one document may read from its package.
inline constexpr std::uint64_t kPackageBudgetLimit = 52'428'800;

// The decompressed bytes read from one package so far.
struct PackageBudget {
  std::uint64_t used = 0;
};

class Package {
 public:
  // The bytes must outlive the package: the archive reads them in place.
  static std::expected<Package, ExtractError> open(std::span<const std::uint8_t> bytes);

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // Entry names in the archive's directory order.
  std::expected<std::vector<std::string>, ExtractError> part_names() const;

  // A part's text by exact name; none when there is no such part (the budget
  // is then unchanged). TooLarge once the budget passes its limit; Parse for
  // a damaged entry or text that is not UTF-8.
  std::expected<std::optional<std::string>, ExtractError> read(std::string_view name, PackageBudget& budget) const;

  // As read, with a missing part an error: "missing required part: {name}".
  std::expected<std::string, ExtractError> read_required(std::string_view name, PackageBudget& budget) const;

 private:
  struct Archive;
  explicit Package(std::unique_ptr<Archive> archive);
  std::unique_ptr<Archive> archive_;
};

// A compound document (the container of a password-protected OOXML file) is
// Encrypted; bytes that are no ZIP archive give Parse with the reader's text.
std::expected<Package, ExtractError> open_package(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::string>, ExtractError> list_package_parts(std::span<const std::uint8_t> bytes);
// Opens the package for this one read; a document reading several parts
// opens it once and reads them from the Package.
std::expected<std::optional<std::string>, ExtractError> read_package_part(std::span<const std::uint8_t> bytes,
                                                                          std::string_view name, PackageBudget& budget);
std::expected<std::string, ExtractError> read_required_part(const Package& package, std::string_view name,
                                                            PackageBudget& budget);

}  // namespace bv::doc_extract
