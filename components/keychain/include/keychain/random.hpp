#pragma once
// Bytes from the operating system's secure random source.
#include <cstddef>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

// `size` fresh random bytes, or Failed with "no random bytes: {source's text}".
StoreResult<Secret> random_key_bytes(std::size_t size);

}  // namespace bv::keychain
