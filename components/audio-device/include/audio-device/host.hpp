#pragma once
// The audio device layer: hosts, devices and input streams behind one
// interface, so capture code runs against PulseAudio, ALSA or a test fake.
//
// Threads: a stream's callbacks run on threads of the layer, never on the
// thread that builds, plays or drops it. Dropping a stream (destroying it)
// stops capture, releases both callbacks and ends the stream's threads; no
// callback runs after the destructor has returned. An ALSA stream's thread
// held in a call of the device past its deadline is not waited for: it
// closes the device when that call returns.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-device/error.hpp"

namespace bv::audio_device {

enum class HostKind : std::uint8_t { Alsa, Pulse };

enum class SampleFormat : std::uint8_t { U8, S16, S24, S32, F32, F64, Other };

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::Other;
};

struct DeviceId {
  HostKind host = HostKind::Alsa;
  std::string name;  // PulseAudio: the server's source or sink name; ALSA: the PCM name
};

// A sound server moved a stream to another input device. The user moves a
// stream in the desktop's sound settings; the server moves one by itself
// when the device it records goes, or (PulseAudio) when it follows the
// server's default input as that changes. The layer tells them apart: a
// move is the server's when the device the stream left is gone, or when the
// stream went to the default input within 2 s of that becoming the default;
// any other move is the user's.
struct StreamMove {
  DeviceId to;
  std::string display_name;
  bool to_monitor = false;
  bool by_user = false;
};

// Whether the stream keeps a move (called on a thread of the layer). A move
// it refuses goes back to the device the stream left while that is there;
// when it is gone the stream reports it as not available. Until a move is
// kept or undone the stream delivers nothing, so no sound of the device it
// went to is taken for its own.
using MoveCallback = std::function<bool(const StreamMove&)>;

// The buffer size is always the layer's default. The media name is what a
// sound server's volume control and microphone indicator show for the
// stream beside the program's name. Without a move callback every move is
// refused.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string media_name = "capture";
  MoveCallback on_moved;
};

// How the program names itself to a sound server: its volume control lists
// the program's streams under this name and icon.
inline constexpr const char* kApplicationName = "Brisvander";
inline constexpr const char* kApplicationIconName = "brisvander";
// The role of every capture stream: speech taken for processing, which no
// server's policy answers by moving the stream, filtering it or switching a
// headset's profile, as it does for "phone".
inline constexpr const char* kCaptureRole = "production";

// Timing facts of one delivered block.
struct BlockInfo {
  std::chrono::steady_clock::time_point delivered;
};

// Real-time rules for the data callback: no locks a reader can hold, no
// allocation, no I/O. Blocks are interleaved 32-bit floats.
using DataCallback = std::function<void(std::span<const float>, const BlockInfo&)>;
using ErrorCallback = std::function<void(DeviceError)>;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, DeviceError> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::expected<DeviceId, DeviceError> id() const = 0;
  virtual std::string display_name() const = 0;
  virtual bool supports_input() const = 0;
  // A sound server's monitor of one of its outputs (the sound it plays), not
  // a microphone. The ALSA host has none.
  virtual bool is_monitor() const = 0;
  virtual std::expected<InputConfig, DeviceError> default_input_config() const = 0;
  // Builds a 32-bit float input stream; it delivers nothing until played.
  virtual std::expected<std::unique_ptr<Stream>, DeviceError> build_input_stream(
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  virtual HostKind kind() const = 0;
  virtual std::expected<std::vector<DevicePtr>, DeviceError> devices() = 0;
  virtual std::optional<DevicePtr> default_input_device() = 0;
  virtual std::optional<DevicePtr> default_output_device() = 0;
};

using HostPtr = std::shared_ptr<Host>;

// A new host each call: PulseAudio when one of the servers
// pulse_servers_to_try() gives answers within 2 seconds (tried in their
// order, each for 2 s at most and all of them for 4 s: one that never
// answers, then one that does); else none where a socket's server accepted
// and never answered, the servers tried are all sockets, and ALSA's
// default is the pulse plugin with no server or fallback of its own (a road
// to that same server), and ALSA otherwise. May block up to those
// deadlines. Each of the ALSA host's calls that opens, starts or drops a PCM
// waits for it 3 s at most: a call held longer is left to end on a thread of
// its own, which closes its PCM, and the caller gets an error. A PCM that
// answered an open late is waited for that long again plus a margin (10 s at
// most) on its next open.
HostPtr default_host();

// Whether ALSA's "default" PCM, followed through its slaves (capture's side
// of an asym) and names, is the pulse plugin with no `server` or `fallback`
// field. False where the configuration does not resolve.
bool alsa_default_is_pulse_plugin();

// The PulseAudio host on its own; the error tells why there is none.
std::expected<HostPtr, DeviceError> open_pulse_host();
HostPtr open_alsa_host();

// Plays interleaved 32-bit float samples through the sound server's default
// output and returns once they have played. Every wait has a deadline (the
// connection's 2 s, each request's 3 s, the sound's length and 3 s more), so
// a server that stops answering ends the call with an error, never holds it.
std::expected<void, DeviceError> play_on_default_output(std::span<const float> samples, std::uint32_t sample_rate,
                                                        std::uint16_t channels, const std::string& media_name);

// The servers a connect tries, in this order, as libpulse's other clients
// try them: PULSE_SERVER's words (its first 16) where it has any, and
// nothing else; where it has none, the words of client.conf's
// default-server (the file PULSE_CLIENTCONFIG names, else the user's, else
// the system's, as libpulse finds and reads it); where neither names one,
// the first writable socket of the runtime folders (PULSE_RUNTIME_PATH's
// "pulse/native" and "native", then XDG_RUNTIME_DIR's "pulse/native"), then
// the system-wide server's socket where it is a writable one, each in the
// "unix:" form, or nothing.
inline constexpr const char* kSystemPulseSocket = "/var/run/pulse/native";
std::vector<std::string> pulse_servers_to_try(const std::filesystem::path& system_socket = kSystemPulseSocket);

}  // namespace bv::audio_device
