/*
 * Keeps a random update id in the file "update-id" under the data directory. A stored id that
 * passes the checks is returned as it is; otherwise a new one is drawn, written and returned.
 * Randomness, directory creation and writing go through UpdateIdSystem, so a caller can replace
 * them, while reading calls the system directly.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.hpp"
#include "text.hpp"
#include "updater/updater.hpp"

namespace bv::updater {
namespace {

// The 16 random bytes are 128 bits; at 6 bits a character, unpadded base64url needs 22 characters.
constexpr std::size_t kIdLength = 22;
// A valid file is the id and some white space; anything longer is replaced
// rather than read whole.
constexpr std::size_t kReadLimit = 256;

// Call this straight after the failing call, since a later one may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The file's first kReadLimit + 1 bytes, or none when it cannot be read. Only
// regular files are read, so a pipe under the name never blocks.
std::optional<std::string> read_bounded(const std::filesystem::path& file) {
  // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before the file type
  // can be checked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The one extra byte tells a file of exactly 256 bytes from a longer one: 257 bytes read means
    // too long.
    std::string buf(kReadLimit + 1, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Marks the read as failed, so bytes gathered before the error are not returned as the
        // file's content.
        got = std::string::npos;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != std::string::npos) {
      buf.resize(got);
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

bool is_valid_id(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

UpdateError os_error(std::error_code ec) {
  const bool denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
  return {denied ? UpdateErrorKind::PermissionDenied : UpdateErrorKind::Io, ec.message()};
}

}  // namespace

UpdateIdSystem system_update_id_calls() {
  UpdateIdSystem s;
  // An empty result means success and a string is the error text. getrandom may be interrupted or
  // return fewer bytes than asked, hence the loop.
  s.random = [](std::span<std::uint8_t> out) -> std::optional<std::string> {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string(std::strerror(errno));
      got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  };
  s.create_directories = [](const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  };
  s.write_file = [](const std::filesystem::path& file, std::string_view bytes) -> std::error_code {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before close, which can change errno.
        const auto ec = last_error();
        ::close(fd);
        return ec;
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return last_error();
    return {};
  };
  return s;
}

UpdateResult<std::string> read_or_create_update_id(const std::filesystem::path& data_dir, const UpdateIdSystem& sys) {
  const auto file = data_dir / "update-id";
  // A missing, unreadable, overlong or malformed file is not an error; it leads to a new id that
  // replaces the content. UTF-8 is checked before trimming, which assumes it.
  if (const auto text = read_bounded(file); text && text->size() <= kReadLimit && detail::is_valid_utf8(*text)) {
    const std::string_view id = detail::trim_unicode_space(*text);
    if (is_valid_id(id)) return std::string(id);
  }
  std::array<std::uint8_t, 16> bytes{};
  // Random bytes come first, so a failure here leaves the disk untouched.
  if (auto err = sys.random(bytes)) return std::unexpected(UpdateError{UpdateErrorKind::Io, std::move(*err)});
  std::string id = bv::base64url_encode(bytes);
  if (auto ec = sys.create_directories(data_dir)) return std::unexpected(os_error(ec));
  if (auto ec = sys.write_file(file, id)) return std::unexpected(os_error(ec));
  return id;
}

UpdateResult<std::string> read_or_create_update_id(const std::filesystem::path& data_dir) {
  return read_or_create_update_id(data_dir, system_update_id_calls());
}

}  // namespace bv::updater
