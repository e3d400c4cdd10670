/*
 * Seals and opens the store's encrypted files and supplies the file steps around them. seal_file
 * builds the whole envelope in one buffer, which write_sealed_file puts in place through a
 * temporary file and a rename; open_sealed_file reads it back and decrypts in the same buffer.
 * Both directions use contexts that SealCipher keys once, and each call changes the state of its
 * context, so calls on one cipher must not overlap. Errors are returned as texts or outcomes,
 * while a failed buffer allocation throws.
 */
#include "kept-conversations/sealed_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <openssl/evp.h>

#include "base/sha256.hpp"

namespace bv::kept_conversations {

namespace fs = std::filesystem;

namespace {
// Below this, the allocator's own pages are cheaper than a mapping.
constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;
}  // namespace

// The size alone decides between heap and mapping: 4,194,303 bytes come from operator new,
// 4,194,304 from mmap. release_large_buffer repeats the test, so it must be given the same size,
// or memory goes back to the wrong place.
void* allocate_large_buffer(std::size_t bytes) {
  if (bytes < kLargeBuffer) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused, the buffer still works
  return p;
}

void release_large_buffer(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargeBuffer) {
    ::operator delete(p);
  } else {
    ::munmap(p, bytes);
  }
}

// Freeing a null context does nothing, so a half-built pair is released correctly when create
// gives up.
struct SealCipher::Contexts {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~Contexts() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

// These members are defined here because unique_ptr needs the complete Contexts to destroy it. A
// moved-from cipher holds no contexts and must not be used to seal or open.
SealCipher::SealCipher(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
SealCipher::SealCipher(SealCipher&&) noexcept = default;
SealCipher& SealCipher::operator=(SealCipher&&) noexcept = default;
SealCipher::~SealCipher() = default;

Result<SealCipher> SealCipher::create(std::span<const std::uint8_t> key) {
  // The cipher is given only a pointer and reads 32 bytes from it, so the length has to be checked
  // here.
  if (key.size() != kSealKeyBytes) return fail("the key is not 32 bytes");
  auto c = std::make_unique<Contexts>();
  c->encrypt = EVP_CIPHER_CTX_new();
  c->decrypt = EVP_CIPHER_CTX_new();
  if (c->encrypt == nullptr || c->decrypt == nullptr) return fail("no cipher context");
  // The key schedule is set once here; each seal or open only sets its nonce.
  if (EVP_EncryptInit_ex(c->encrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->decrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return fail("the cipher refused the key");
  }
  return SealCipher(std::move(c));
}

// Gives 16 hex digits. Changing the label or the length would make each marked item look as if
// another key had sealed it.
std::string store_key_id(std::span<const std::uint8_t> key) {
  Sha256 digest;
  digest.update(kKeyIdLabel).update(key);
  const Sha256Digest d = digest.finish();
  return to_hex(std::span(d).first(kKeyIdBytes));
}

// 64 hex digits, a dot and the extension: 68 characters for a kept item, whatever the id's length.
std::string sealed_file_name(std::string_view name_text, std::string_view extension) {
  std::string name = sha256_hex(name_text);
  name += '.';
  name += extension;
  return name;
}

namespace {

const auto* as_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP lengths are int: feed larger buffers in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until the
// buffer is full.
bool fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Works in place, which GCM allows because each piece yields as many bytes as it takes in. A body
// of 2.5 MiB goes through as 1, 1 and 0.5 MiB; an empty one makes no call.
bool gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* data, std::size_t n) {
  for (std::size_t at = 0; at < n; at += kPiece) {
    const int len = static_cast<int>(std::min(kPiece, n - at));
    int out = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, data + at, &out, data + at, len)
                           : EVP_DecryptUpdate(ctx, data + at, &out, data + at, len);
    if (ok != 1 || out != len) return false;
  }
  return true;
}

// A null output pointer tells the library that the bytes are associated data: authenticated, not
// encrypted. It must come after the nonce is set and before the body.
bool gcm_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad) {
  int out = 0;
  if (aad.empty()) return true;
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &out, as_bytes(aad), static_cast<int>(aad.size()))
                  : EVP_DecryptUpdate(ctx, nullptr, &out, as_bytes(aad), static_cast<int>(aad.size()))) == 1;
}

}  // namespace

// Five bytes of plaintext give 37: magic at 0, nonce at 4, ciphertext at 16 and tag at 21. The
// plaintext is copied in and encrypted there, so the caller's bytes stay as they are.
Result<Bytes> seal_file(const SealCipher& cipher, std::string_view magic, std::string_view associated_data,
                        std::span<const std::uint8_t> plaintext) {
  if (magic.size() != kSealMagicBytes) return fail("a magic is four bytes");
  const std::size_t n = plaintext.size();
  Bytes out(n + kSealOverhead);
  std::memcpy(out.data(), magic.data(), kSealMagicBytes);
  std::uint8_t* nonce = out.data() + kSealMagicBytes;
  std::uint8_t* body = nonce + kSealNonceBytes;
  std::uint8_t* tag = body + n;
  // Each seal needs a new nonce: repeating one under the same key breaks both the secrecy and the
  // authentication of GCM.
  if (!fill_random(nonce, kSealNonceBytes)) return fail("the random source failed");
  if (n > 0) std::memcpy(body, plaintext.data(), n);
  EVP_CIPHER_CTX* ctx = cipher.contexts().encrypt;
  int last = 0;
  // Null cipher and key keep those set in create, and only the nonce changes. The tag can be
  // fetched only after the final call, which writes no bytes in GCM, so passing tag as its output
  // is harmless.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 || !gcm_aad(ctx, true, associated_data) ||
      !gcm_update(ctx, true, body, n) || EVP_EncryptFinal_ex(ctx, tag, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes), tag) != 1) {
    return fail("the cipher failed");
  }
  return out;
}

std::string system_error_text(int err) { return std::strerror(err); }

// Readers see the old file or the new one, never a half-written one, because the rename within one
// folder swaps the name in a single step.
Result<void> write_replacing(const fs::path& dir, std::string_view name, std::string_view temp_name,
                             std::span<const std::uint8_t> bytes) {
  const fs::path temp = dir / temp_name;
  const fs::path target = dir / name;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  // A temporary file left by an earlier write may carry wider bits.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(system_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename: otherwise a crash could leave the final name on a file whose data
  // had not reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(system_error_text(err));
  }
  if (::close(fd) != 0) return fail(system_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

// Turns ab.bkc into ab.partial, an extension that sweep_store_dir removes if the write is cut
// short.
Result<void> write_sealed_file(const fs::path& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  std::string temp(name.substr(0, name.rfind('.')));
  temp += '.';
  temp += kPartialExtension;
  return write_replacing(dir, name, temp, bytes);
}

namespace {

// Reads exactly n bytes from fd into out.
bool read_all(int fd, std::uint8_t* out, std::size_t n, int& err) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done != n) {
    err = EIO;  // the file shrank while it was read
    return false;
  }
  return true;
}

}  // namespace

// The outcome matters to callers: KeptStore may delete an item reported as Damaged but keeps one
// reported as IoError. A system failure must therefore not be reported as damage.
SealedOpen open_sealed_file(const SealCipher& cipher, const fs::path& path, std::string_view magic,
                            std::string_view associated_data) {
  using O = SealedOpen::Outcome;
  SealedOpen r;
  // Non-blocking so that a pipe under an item's name cannot hang the opening.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {O::Missing, {}, {}};
    return {O::IoError, {}, system_error_text(errno)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return {O::IoError, {}, system_error_text(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {O::Damaged, {}, {}};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Exactly 32 bytes is valid and opens to an empty plaintext.
  if (size < kSealOverhead) {
    ::close(fd);
    return {O::Damaged, {}, {}};
  }
  Bytes buf(size);
  int err = 0;
  const bool read_ok = read_all(fd, buf.data(), size, err);
  ::close(fd);
  if (!read_ok) return {O::IoError, {}, system_error_text(err)};
  if (std::memcmp(buf.data(), magic.data(), kSealMagicBytes) != 0 || magic.size() != kSealMagicBytes) {
    return {O::Damaged, {}, {}};
  }
  const std::size_t n = size - kSealOverhead;
  std::uint8_t* nonce = buf.data() + kSealMagicBytes;
  std::uint8_t* body = nonce + kSealNonceBytes;
  std::uint8_t* tag = body + n;
  EVP_CIPHER_CTX* ctx = cipher.contexts().decrypt;
  int last = 0;
  // The tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so a failure returns without them.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 || !gcm_aad(ctx, false, associated_data) ||
      !gcm_update(ctx, false, body, n) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, tag, &last) != 1) {
    return {O::Damaged, {}, {}};
  }
  // Moves the plaintext down 16 bytes, over magic and nonce; the ranges can overlap, so memcpy
  // would not do. Shrinking keeps the vector's capacity, so the allocator is later given the size
  // it handed out.
  std::memmove(buf.data(), body, n);
  buf.resize(n);
  r.outcome = O::Plaintext;
  r.plaintext = std::move(buf);
  return r;
}

// For /a/b/c this tries /a, /a/b and /a/b/c in turn. Folders that already exist keep their mode.
Result<void> make_store_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error_text(errno));
  }
  // mkdir also reports EEXIST for a plain file, so the type of the final path is checked
  // separately.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(system_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(system_error_text(ENOTDIR));
  return {};
}

// Success for a missing file lets an interrupted removal be repeated.
Result<void> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  return {};
}

// An empty file is a success with no bytes and missing false, which callers must tell apart from a
// missing one.
Result<WholeFile> read_whole_file(const fs::path& path, std::size_t max_bytes) {
  WholeFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.missing = true;
      return out;
    }
    return fail(system_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(system_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(system_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  // Checked before the buffer is sized; a file of exactly max_bytes is still read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    out.too_large = true;
    return out;
  }
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  int err = 0;
  const bool ok = read_all(fd, reinterpret_cast<std::uint8_t*>(out.bytes.data()), out.bytes.size(), err);
  ::close(fd);
  if (!ok) return fail(system_error_text(err));
  return out;
}

// The expected names are bare file names with their extension. Partial files go even when
// keep_unnamed is set, since an unfinished write belongs to no item.
Result<void> sweep_store_dir(const fs::path& dir, std::string_view sealed_extension,
                             const std::set<std::string>& expected, bool keep_unnamed) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // Only files are ours to remove; a folder of any name is left alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string::npos ? std::string_view{} : std::string_view(name).substr(dot + 1);
    const bool remove = ext == kPartialExtension ||
                        (!keep_unnamed && dot != std::string::npos && ext == sealed_extension && !expected.contains(name));
    if (remove) {
      if (auto r = remove_file_if_present(it->path()); !r) return r;
    }
  }
  // A failed step turns the iterator into the end and leaves its error in ec, so a listing cut
  // short is reported here and not taken for a full sweep.
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace bv::kept_conversations
