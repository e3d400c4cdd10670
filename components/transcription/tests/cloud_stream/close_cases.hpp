#pragma once
// The close text each vendor's profile gives for a close frame with code
// 1000 and reason "bye", and for a close message without a frame.
#include <vector>

#include "transcription/cloud_stream/profile.hpp"

namespace bv::transcription::cloud_stream::testing {

struct CloseCase {
  CloudVendor vendor;
  const char* with_frame;
  const char* without_frame;
};

inline const std::vector<CloseCase>& close_cases() {
  static const std::vector<CloseCase> cases = {
      {CloudVendor::Deepgram, "server closed the connection", "server closed the connection"},
      {CloudVendor::ElevenLabs, "server closed the connection: bye", "server closed the connection"},
      {CloudVendor::OpenAI, "server closed the connection (1000)", "server closed the connection (no code)"},
      {CloudVendor::Sarvam, "server closed the connection (1000)", "server closed the connection (no code)"},
      {CloudVendor::Gemini, "server closed the connection (1000: bye)", "server closed the connection"},
  };
  return cases;
}

}  // namespace bv::transcription::cloud_stream::testing
