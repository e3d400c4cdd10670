// The limited entry points: each extraction goes through the worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "doc-extract/extract.hpp"
#include "doc-extract/text.hpp"
#include "doc-extract/worker.hpp"
#include "os_error.hpp"

namespace bv::doc_extract {

namespace {

std::string file_extension(const std::filesystem::path& path) {
  const std::string ext = path.filename().extension().string();
  if (ext.size() <= 1) return {};
  const std::string_view bare = std::string_view(ext).substr(1);
  if (!is_valid_utf8(bare)) return {};
  return ascii_lower(bare);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ExtractResult extract_bytes_with_limits(std::vector<std::uint8_t> bytes, std::string_view extension,
                                        const ExtractLimits& limits) {
  if (bytes.size() > limits.max_bytes) return std::unexpected(ExtractError::too_large(bytes.size(), limits.max_bytes));
  const std::string lower = ascii_lower(extension);
  if (lower.empty() || extractor_for(lower) == nullptr) return std::unexpected(ExtractError::unsupported(lower));
  // The reply is held to what this file could give before any of it is read.
  const ExtractBounds bounds = extract_bounds(bytes.size(), lower);
  WorkerRun run = run_worker_job(worker_settings(), "extract", lower, bytes, limits, bounds.reply);
  if (!run.reply) return std::unexpected(std::move(run.reply.error()));
  return decode_extracted_text(std::move(*run.reply), bounds);
}

ExtractResult extract_path(const std::filesystem::path& path, const ExtractLimits& limits) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ExtractError::parse(os_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limits.max_bytes) return std::unexpected(ExtractError::too_large(size, limits.max_bytes));
  const std::string extension = file_extension(path);
  if (!is_extractable_extension(extension)) return std::unexpected(ExtractError::unsupported(extension));

  // Non-blocking, so a FIFO with a kept-file name cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ExtractError::parse(os_error_text(errno)));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  std::uint8_t buf[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      if (err == EAGAIN) break;
      return std::unexpected(ExtractError::parse(os_error_text(err)));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buf, buf + got);
    // A file that grew since its size was read is still held to the limit.
    if (bytes.size() > limits.max_bytes) {
      ::close(fd);
      return std::unexpected(ExtractError::too_large(bytes.size(), limits.max_bytes));
    }
  }
  ::close(fd);
  return extract_bytes_with_limits(std::move(bytes), extension, limits);
}

std::string_view session_file_error_code(SessionFileError e) {
  switch (e) {
    case SessionFileError::UnsupportedType:
      return "session_files.unsupported_type";
    case SessionFileError::OldWordFormat:
      return "session_files.old_word_format";
    case SessionFileError::TooLarge:
      return "session_files.too_large";
    case SessionFileError::ScannedPdf:
      return "session_files.scanned_pdf";
    case SessionFileError::ReadTimeout:
      return "session_files.read_timeout";
    case SessionFileError::Unreadable:
      return "session_files.unreadable";
    case SessionFileError::Empty:
      return "session_files.empty";
  }
  return "session_files.unreadable";
}

std::expected<SessionFileText, SessionFileError> extract_session_file(std::vector<std::uint8_t> bytes,
                                                                      std::string_view file_name) {
  using Err = SessionFileError;
  if (bytes.empty()) return std::unexpected(Err::Empty);
  if (bytes.size() > kSessionFileMaxBytes) return std::unexpected(Err::TooLarge);
  const std::string_view view = as_text(bytes);
  std::string_view kind;
  if (view.starts_with("%PDF-")) {
    kind = "pdf";
  } else if (view.starts_with("\xD0\xCF\x11\xE0")) {
    return std::unexpected(Err::OldWordFormat);
  } else if (view.starts_with(std::string_view("PK\x03\x04", 4))) {
    if (bytes.size() <= 16 || view.find("word/document.xml") == std::string_view::npos) {
      return std::unexpected(Err::UnsupportedType);
    }
    kind = "docx";
  } else {
    const std::string name = ascii_lower(file_name);
    if (!ends_with(name, ".md") && !ends_with(name, ".markdown") && !ends_with(name, ".txt")) {
      return std::unexpected(Err::UnsupportedType);
    }
    if (view.find('\0') != std::string_view::npos || !is_valid_utf8(view)) return std::unexpected(Err::UnsupportedType);
    if (is_blank(view)) return std::unexpected(Err::Empty);
    return SessionFileText{std::string(view), std::nullopt, std::nullopt};
  }

  const ExtractLimits limits{kSessionFileMaxBytes, kSessionFileTimeout};
  ExtractResult extracted = extract_bytes_with_limits(std::move(bytes), kind, limits);
  if (!extracted) {
    switch (extracted.error().kind) {
      case ExtractError::Kind::TooLarge:
      case ExtractError::Kind::MemoryLimit:
        return std::unexpected(Err::TooLarge);
      case ExtractError::Kind::Timeout:
        return std::unexpected(Err::ReadTimeout);
      case ExtractError::Kind::NoTextLayer:
        return std::unexpected(Err::ScannedPdf);
      default:
        return std::unexpected(Err::Unreadable);
    }
  }
  if (kind == "docx") {
    if (is_blank(extracted->text)) return std::unexpected(Err::Empty);
    return SessionFileText{std::move(extracted->text), std::nullopt, std::nullopt};
  }
  const bool has_page_marks = std::any_of(extracted->marks.begin(), extracted->marks.end(),
                                          [](const SectionMark& m) { return m.label.starts_with("page "); });
  if (!has_page_marks) {
    if (is_blank(extracted->text)) return std::unexpected(Err::ScannedPdf);
    return SessionFileText{std::move(extracted->text), std::nullopt, std::nullopt};
  }
  const std::vector<std::string_view> pages = pages_from_breaks(*extracted);
  const std::size_t used = std::min(pages.size(), kSessionFileMaxPages);
  std::string text;
  for (std::size_t k = 0; k < used; ++k) text += pages[k];
  if (is_blank(text)) return std::unexpected(Err::ScannedPdf);
  return SessionFileText{std::move(text), static_cast<std::uint32_t>(pages.size()), static_cast<std::uint32_t>(used)};
}

}  // namespace bv::doc_extract
