/*
 * Turns a transcription error into readable text, appending the stored detail for connection,
 * protocol, model load and model fetch errors; a cancelled download and a closed session have
 * fixed wording.
 */
#include "transcription/error.hpp"

namespace bv::transcription {

std::string TranscriptionError::message() const {
  switch (kind_) {
    case Kind::Connection:
      return "transcription connection error: " + detail_;
    case Kind::Protocol:
      return "transcription protocol error: " + detail_;
    case Kind::ModelLoad:
      return "could not load local transcription model: " + detail_;
    case Kind::ModelFetch:
      return "could not fetch local transcription model: " + detail_;
    case Kind::DownloadCancelled:
      return "the speech model download was cancelled";
    case Kind::SessionClosed:
      break;
  }
  return "session already closed";
}

}  // namespace bv::transcription
