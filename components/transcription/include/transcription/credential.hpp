#pragma once
// What a cloud speech tier is handed before each connection attempt: the
// streaming address and, for the vendors that need one, an authorization
// value, exactly as the front end passed them on. The live session's
// credential slots produce them; every cloud provider holds one source.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace bv::transcription {

struct CloudCredential {
  std::string socket_url;
  std::optional<std::string> authorization;

  bool operator==(const CloudCredential&) const = default;
};

// One credential per call, or a failure text shown to the user as it is.
// Blocks the calling worker while it waits (the slot bounds the wait). Shared
// by every worker of every session of one provider, so it must be safe to
// call from several threads at once.
using CredentialSource = std::shared_ptr<const std::function<std::expected<CloudCredential, std::string>()>>;

// Wraps a callable; the callable itself must be thread-safe.
template <class F>
CredentialSource make_credential_source(F&& f) {
  return std::make_shared<const std::function<std::expected<CloudCredential, std::string>()>>(std::forward<F>(f));
}

}  // namespace bv::transcription
