/*
 * Reads named parts out of a ZIP archive held in memory, using libzip, and limits how much data
 * the parts may inflate to. Opening gives a Package that owns the libzip handle; listing and
 * reading then go through that handle. The caller passes one budget to successive reads, so the
 * limit covers their sum and not each part alone. The archive bytes aren't copied, so they must
 * outlive the Package. The free functions at the end wrap the same methods, two of them opening
 * the archive for a single call.
 */
#include "doc-extract/package.hpp"

#include <zip.h>

#include <algorithm>
#include <array>

#include "doc-extract/text.hpp"

namespace bv::doc_extract {

namespace {

constexpr std::array<std::uint8_t, 8> kCompoundSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Parts are inflated through a buffer of this size, never into a buffer
// sized by what the archive declares.
constexpr std::size_t kReadChunk = 64 * 1024;

// The text may belong to the error object, so callers take this copy before zip_error_fini.
std::string error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text == nullptr ? "unreadable ZIP archive" : text;
}

}  // namespace

// Sole owner of the libzip handle. zip_discard closes it without trying to write anything back.
struct Package::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip != nullptr) zip_discard(zip);
  }
};

// The special members are defined here because unique_ptr needs the complete Archive type to
// destroy it.
Package::Package(std::unique_ptr<Archive> archive) : archive_(std::move(archive)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

std::expected<Package, ExtractError> Package::open(std::span<const std::uint8_t> bytes) {
  // Checked before libzip sees the bytes, so that such a file is reported as encrypted and not as
  // a broken ZIP. The size test keeps std::equal from reading past a shorter input.
  if (bytes.size() >= kCompoundSignature.size() &&
      std::equal(kCompoundSignature.begin(), kCompoundSignature.end(), bytes.begin())) {
    return std::unexpected(ExtractError::encrypted());
  }
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(ExtractError::parse(std::move(text)));
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it must be freed
    // here.
    zip_source_free(source);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(ExtractError::parse(std::move(text)));
  }
  zip_error_fini(&error);
  auto archive = std::make_unique<Archive>();
  archive->zip = zip;
  return Package(std::move(archive));
}

// Gives the names in archive order. One unreadable name fails the whole list.
std::expected<std::vector<std::string>, ExtractError> Package::part_names() const {
  zip_t* zip = archive_->zip;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  std::vector<std::string> names;
  // Clamped because a negative count cast to size_t would ask for a huge reservation.
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t k = 0; k < count; ++k) {
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(k), ZIP_FL_ENC_GUESS);
    if (name == nullptr) return std::unexpected(ExtractError::parse(zip_strerror(zip)));
    names.emplace_back(name);
  }
  return names;
}

// Has three outcomes: the text, an empty optional when the archive has no such part, or an error
// for everything else. The bytes read are added to the budget even if the part then fails the
// UTF-8 check.
std::expected<std::optional<std::string>, ExtractError> Package::read(std::string_view name,
                                                                      PackageBudget& budget) const {
  zip_t* zip = archive_->zip;
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(zip, wanted.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) {
    if (zip_error_code_zip(zip_get_error(zip)) == ZIP_ER_NOENT) return std::optional<std::string>{};
    return std::unexpected(ExtractError::parse(zip_strerror(zip)));
  }
  zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::unexpected(ExtractError::parse(zip_strerror(zip)));

  // One byte past what the budget still allows, so going over it shows.
  const std::uint64_t allowed = budget.used >= kPackageBudgetLimit ? 1 : kPackageBudgetLimit + 1 - budget.used;
  std::string content;
  std::array<char, kReadChunk> chunk;
  // With a limit of 100 and 90 used, `allowed` is 11: a 10-byte part ends at a total of 100 and
  // passes, while a longer one stops after 11 bytes at 101 and is refused. At exactly 100 used,
  // one byte is still tried, so an empty part passes.
  while (content.size() < allowed) {
    const std::uint64_t want = std::min<std::uint64_t>(allowed - content.size(), chunk.size());
    const zip_int64_t got = zip_fread(file, chunk.data(), want);
    if (got < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(ExtractError::parse(std::move(text)));
    }
    if (got == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
  zip_fclose(file);

  const std::uint64_t read = content.size();
  // The sum sticks at the maximum, since a wrapped total would fall back under the limit. The size
  // given in the error is where reading stopped, not the full size of the part.
  budget.used = budget.used > UINT64_MAX - read ? UINT64_MAX : budget.used + read;
  if (budget.used > kPackageBudgetLimit) {
    return std::unexpected(ExtractError::too_large(budget.used, kPackageBudgetLimit));
  }
  if (!is_valid_utf8(content)) return std::unexpected(ExtractError::parse("part " + wanted + " is not valid UTF-8"));
  return std::optional<std::string>(std::move(content));
}

// Turns only the absent part into a new error; failures from read() pass through unchanged.
std::expected<std::string, ExtractError> Package::read_required(std::string_view name, PackageBudget& budget) const {
  std::expected<std::optional<std::string>, ExtractError> part = read(name, budget);
  if (!part) return std::unexpected(std::move(part.error()));
  if (!*part) return std::unexpected(ExtractError::parse("missing required part: " + std::string(name)));
  return std::move(**part);
}

std::expected<Package, ExtractError> open_package(std::span<const std::uint8_t> bytes) { return Package::open(bytes); }

// The Package closes on return, which is fine as the names are copies of their own.
std::expected<std::vector<std::string>, ExtractError> list_package_parts(std::span<const std::uint8_t> bytes) {
  std::expected<Package, ExtractError> package = Package::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  return package->part_names();
}

// Opens the archive anew on each call, so for several parts one open Package saves work. The
// budget still adds up across calls if the caller passes the same one.
std::expected<std::optional<std::string>, ExtractError> read_package_part(std::span<const std::uint8_t> bytes,
                                                                          std::string_view name,
                                                                          PackageBudget& budget) {
  std::expected<Package, ExtractError> package = Package::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  return package->read(name, budget);
}

std::expected<std::string, ExtractError> read_required_part(const Package& package, std::string_view name,
                                                            PackageBudget& budget) {
  return package.read_required(name, budget);
}

}  // namespace bv::doc_extract
