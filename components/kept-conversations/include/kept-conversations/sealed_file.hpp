#pragma once
// The one envelope of kept items and cached originals: a file of n + 32 bytes,
// magic (4), nonce (12), AES-256-GCM ciphertext (n) and tag (16). The
// associated data binds the file to the item it was sealed for and is never
// written; the opener rebuilds it, so a file moved under another item's name
// fails authentication.
//
// No locks here: each store is used by one caller at a time. Also the small
// file steps both stores share (whole-file reads, replacing writes, removal,
// the sweep of leftovers) and their I/O error texts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bv::kept_conversations {

void* allocate_large_buffer(std::size_t bytes);
void release_large_buffer(void* p, std::size_t bytes) noexcept;

// Large item buffers are mapped with transparent huge pages: on a fresh
// buffer of hundreds of MiB, page faults otherwise cost more than the cipher.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_buffer(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { release_large_buffer(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

using Bytes = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

inline constexpr std::size_t kSealMagicBytes = 4;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
// Length added to the plaintext: magic, nonce and tag.
inline constexpr std::size_t kSealOverhead = kSealMagicBytes + kSealNonceBytes + kSealTagBytes;
inline constexpr std::size_t kSealKeyBytes = 32;

inline constexpr std::string_view kKeptMagic = "BKC1";
inline constexpr std::string_view kOriginalsMagic = "BOC1";
inline constexpr std::string_view kKeptExtension = "bkc";
inline constexpr std::string_view kOriginalsExtension = "boc";
inline constexpr std::string_view kPartialExtension = "partial";

// Associated-data labels. Every stored file depends on these bytes: they never change.
inline constexpr std::string_view kKeptLabel = "brisvander-kept-v1:";
inline constexpr std::string_view kOriginalsLabel = "brisvander-original-v1:";
static_assert(kKeptLabel.size() == 19 && kKeptLabel.back() == ':');
static_assert(kOriginalsLabel.size() == 23 && kOriginalsLabel.back() == ':');

// The AES-256-GCM cipher objects of one open store, built once from its key.
class SealCipher {
 public:
  // Fails (with no text worth showing) for a key the cipher refuses: any length but 32.
  static Result<SealCipher> create(std::span<const std::uint8_t> key);

  SealCipher(SealCipher&&) noexcept;
  SealCipher& operator=(SealCipher&&) noexcept;
  ~SealCipher();

  // The encrypting and decrypting contexts (defined in the source).
  struct Contexts;
  Contexts& contexts() const { return *contexts_; }

 private:
  explicit SealCipher(std::unique_ptr<Contexts> contexts);
  std::unique_ptr<Contexts> contexts_;
};

// The fingerprint of a store key that its items' index keeps: the first 8
// bytes of SHA-256 over a fixed label and the key, in lowercase hex. It tells
// which key sealed an item without saying anything of the key.
inline constexpr std::string_view kKeyIdLabel = "brisvander-store-key-id-v1:";
inline constexpr std::size_t kKeyIdBytes = 8;
std::string store_key_id(std::span<const std::uint8_t> key);

// Lowercase hex SHA-256 of the name text, a full stop and the extension.
std::string sealed_file_name(std::string_view name_text, std::string_view extension);

// Magic, a fresh nonce from getrandom, ciphertext and tag in one buffer of
// exactly plaintext.size() + 32 bytes. Fails when the random source or the
// cipher fails.
Result<Bytes> seal_file(const SealCipher& cipher, std::string_view magic, std::string_view associated_data,
                        std::span<const std::uint8_t> plaintext);

// Writes dir/temp_name (0600, created or truncated), flushes it and renames it
// over dir/name. The error is the system's text. A failed write leaves the
// temporary file for the owner's next sweep and the older file untouched.
Result<void> write_replacing(const std::filesystem::path& dir, std::string_view name, std::string_view temp_name,
                             std::span<const std::uint8_t> bytes);
// The same, with the temporary file named by the final name with its extension
// replaced by "partial".
Result<void> write_sealed_file(const std::filesystem::path& dir, std::string_view name,
                               std::span<const std::uint8_t> bytes);

struct SealedOpen {
  enum class Outcome : std::uint8_t { Plaintext, Missing, Damaged, IoError };
  Outcome outcome = Outcome::Missing;
  Bytes plaintext;    // Plaintext: the file's bytes after the tag check, moved to the front
  std::string error;  // IoError: the system's text
};

// Reads the whole file and authenticates it in place. A file shorter than 32
// bytes or with another magic is damaged without a decryption attempt.
SealedOpen open_sealed_file(const SealCipher& cipher, const std::filesystem::path& path, std::string_view magic,
                            std::string_view associated_data);

// ---- file steps shared by the stores ---------------------------------------------

// The system's text for an errno value.
std::string system_error_text(int err);

// Creates the folder and its missing parents, 0700.
Result<void> make_store_dir(const std::filesystem::path& dir);

// A missing file is no error; any other failure is the system's text.
Result<void> remove_file_if_present(const std::filesystem::path& path);

struct WholeFile {
  bool missing = false;
  bool too_large = false;  // longer than the caller's cap: not read
  std::string bytes;
};
// Reads a whole file of at most max_bytes. The error is the system's text.
Result<WholeFile> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// Removes, directly in dir, every file with the extension "partial" and,
// unless keep_unnamed, every file with `sealed_extension` whose name is not in
// `expected`. Everything else stays. The error is the system's text.
Result<void> sweep_store_dir(const std::filesystem::path& dir, std::string_view sealed_extension,
                             const std::set<std::string>& expected, bool keep_unnamed);

}  // namespace bv::kept_conversations
