#pragma once
#include "base/utf8.hpp"

namespace bv::audio_device {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
using bv::utf8_lossy;

}  // namespace bv::audio_device
