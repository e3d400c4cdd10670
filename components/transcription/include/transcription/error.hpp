#pragma once
// The one error of every transcription operation, with its fixed texts.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace bv::transcription {

class TranscriptionError {
 public:
  enum class Kind : std::uint8_t { Connection, Protocol, ModelLoad, ModelFetch, DownloadCancelled, SessionClosed };

  static TranscriptionError connection(std::string detail) { return {Kind::Connection, std::move(detail)}; }
  static TranscriptionError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
  static TranscriptionError model_load(std::string detail) { return {Kind::ModelLoad, std::move(detail)}; }
  static TranscriptionError model_fetch(std::string detail) { return {Kind::ModelFetch, std::move(detail)}; }
  static TranscriptionError download_cancelled() { return {Kind::DownloadCancelled, {}}; }
  static TranscriptionError session_closed() { return {Kind::SessionClosed, {}}; }

  Kind kind() const { return kind_; }
  // The carried text; always empty for the two kinds that carry none.
  const std::string& detail() const { return detail_; }
  // The display text, such as "transcription protocol error: {detail}".
  std::string message() const;

  bool operator==(const TranscriptionError&) const = default;

 private:
  TranscriptionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <typename T>
using TranscriptionResult = std::expected<T, TranscriptionError>;

}  // namespace bv::transcription
