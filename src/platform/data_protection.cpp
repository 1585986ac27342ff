/*
 * Seals short texts with libsodium's secretbox under a key kept in a separate file, and opens them
 * again. A sealed value is the magic bytes, a random nonce and the authenticated ciphertext, all
 * encoded as Base64. Sealing may create or replace the key file, under a lock on its folder;
 * opening only reads it. Both directions go through read_key, so they agree on what counts as a
 * usable key.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.hpp"

namespace tolvdl::platform {
namespace fs = std::filesystem;
namespace {

// Six bytes fill two Base64 groups exactly, so the first eight characters are the same whatever
// nonce follows. A length not divisible by three would mix nonce bits into the prefix and break
// the check in unprotect_text.
constexpr std::string_view kMagic = "tolvdp";  // Base64: kProtectedPrefix
constexpr std::string_view kKeyFileName = "token.key";
constexpr std::string_view kFolderInTheWay = "这里是文件夹，无法存放密钥";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// The static runs sodium_init once, even with several threads arriving together. It returns 1 when
// the library was already initialised, hence the test for >= 0.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The default argument reads errno at the call, before building the text can change it. Pass
// `error` explicitly when other calls have come in between.
std::string os_error(const fs::path& path, int error = errno) {
  return path.string() + ": " + std::strerror(error);
}

// Accepts only a regular file owned by the effective user and exactly one key long. The checks use
// the open descriptor, so they describe the same file that is then read, even if the name is
// replaced meanwhile. O_NOFOLLOW makes a link in the last path component fail to open.
std::expected<Key, std::string> read_key(const fs::path& key_file) {
  base::unique_fd file(::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(os_error(key_file));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_error(key_file));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size != static_cast<off_t>(sizeof(Key))) {
    return std::unexpected(key_file.string() + ": 密钥文件无效");
  }
  Key key{};
  if (::read(file.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    return std::unexpected(key_file.string() + ": 密钥文件无效");
  }
  return key;
}

// Serialises making a key, between threads and between processes: whoever comes second finds
// the first one's key and uses it, so every value sealed meanwhile opens with the key that stays.
std::expected<base::unique_fd, std::string> lock_folder(const fs::path& dir) {
  base::unique_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(os_error(dir));
  // A signal can interrupt the wait, which is then resumed. The lock lasts as long as the returned
  // descriptor stays open, so the caller has to hold on to it.
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(dir));
  }
  return folder;
}

// A key file that is missing or unusable (empty, the wrong size, a link, not ours) is replaced
// by a fresh key: no sealed value can be opened with what is there anyway, and keeping it would
// fail every later save. The new key goes in place by rename(2), which replaces a link itself
// and never writes through it.
std::expected<Key, std::string> read_or_create_key(const fs::path& key_file) {
  // The usual case: an existing key is read without taking the lock.
  if (auto key = read_key(key_file)) return key;
  const fs::path dir = key_file.parent_path();
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  auto lock = lock_folder(dir);
  if (!lock) return std::unexpected(lock.error());
  // Another caller may have made the key while this one waited for the lock; generating a second
  // one would leave values sealed with the first unopenable.
  if (auto key = read_key(key_file)) return key;

  struct stat info {};
  // lstat looks at the link itself, so even a dangling link counts as present and gets replaced.
  const bool present = ::lstat(key_file.c_str(), &info) == 0;
  if (!present && errno != ENOENT) return std::unexpected(os_error(key_file));
  const std::string folder_in_the_way = key_file.string() + ": " + std::string(kFolderInTheWay);
  if (present && S_ISDIR(info.st_mode)) return std::unexpected(folder_in_the_way);

  Key key{};
  randombytes_buf(key.data(), key.size());
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  // With nothing at the name, replacing is not allowed, so a key that appears in the meantime is
  // reported as EEXIST instead of being overwritten.
  auto written = base::write_file_atomic(key_file, bytes, {.mode = 0600, .replace = present});
  if (!written) {
    const int error = written.error().error;
    // Whoever made the key meanwhile without taking the lock won the name: theirs is read.
    if (written.error().placing && error == EEXIST) return read_key(key_file);
    if (written.error().placing && error == EISDIR) return std::unexpected(folder_in_the_way);
    return std::unexpected(os_error(key_file, error));
  }
  return key;
}

}  // namespace

// Without a config folder the key path stays empty: protect_text then fails and unprotect_text
// reports sealed values as Unopenable.
DataProtection data_protection_for(const UserFolders& folders) {
  auto dir = app_config_dir(folders);
  if (!dir) return {};
  return {*dir / std::string(kKeyFileName)};
}

std::string base64_encode(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The length counts the terminating NUL: 56 bytes give 76 characters, so 77 here, and the last
  // one is cut off below.
  const std::size_t length =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');
  sodium_bin2base64(out.data(), length, data, bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(length - 1);  // the terminating NUL
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Room for three bytes per full group of four characters, plus three for an incomplete group: 76
  // characters reserve 60 bytes, and `length` then gives the real size.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a line break ends the decoding. Because `end` is passed,
  // leftover text is not an error by itself; comparing `end` with the end of the input rejects it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("不是有效的 Base64 文本"));
  }
  out.resize(length);
  return out;
}

// Sealing the same text twice gives different results, since each call draws a new nonce. The
// sodium check comes first because making a key already needs its random generator.
std::expected<std::string, std::string> protect_text(const DataProtection& protection,
                                                     std::string_view plain) {
  if (!sodium_ready()) return std::unexpected(std::string("加密库初始化失败"));
  if (protection.key_file.empty()) return std::unexpected(std::string("无法确定密钥文件位置"));
  auto key = read_or_create_key(protection.key_file);
  if (!key) return std::unexpected(key.error());

  // 6 bytes of magic, 24 of nonce and 16 of authentication tag come on top of the text: 10 bytes
  // of text make a 56-byte blob.
  std::string sealed(
      kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::memcpy(out, kMagic.data(), kMagic.size());
  unsigned char* nonce = out + kMagic.size();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key->data());
  sodium_memzero(key->data(), key->size());
  return base64_encode(sealed);
}

// The form is judged before the key is touched, so text that merely starts with the prefix but
// does not decode, or is too short, is NotProtected rather than Unopenable.
std::expected<std::string, UnprotectFailure> unprotect_text(const DataProtection& protection,
                                                            std::string_view stored) {
  if (!stored.starts_with(kProtectedPrefix)) return std::unexpected(UnprotectFailure::NotProtected);
  auto sealed = base64_decode(stored);
  constexpr std::size_t kOverhead =
      kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (!sealed || sealed->size() < kOverhead || !sealed->starts_with(kMagic)) {
    return std::unexpected(UnprotectFailure::NotProtected);
  }
  if (!sodium_ready() || protection.key_file.empty()) {
    return std::unexpected(UnprotectFailure::Unopenable);
  }
  // Only read, never created: a new key could not open a value sealed earlier.
  auto key = read_key(protection.key_file);
  if (!key) return std::unexpected(UnprotectFailure::Unopenable);

  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  const unsigned char* nonce = in + kMagic.size();
  const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t box_size = sealed->size() - kMagic.size() - crypto_secretbox_NONCEBYTES;
  // The size check above keeps this subtraction from wrapping; a blob of exactly 46 bytes opens to
  // an empty text.
  std::string plain(box_size - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified before anything is decrypted, so a different key or a single altered byte
  // fails here instead of yielding garbage.
  const bool opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                                 box, box_size, nonce, key->data()) == 0;
  sodium_memzero(key->data(), key->size());
  if (!opened) return std::unexpected(UnprotectFailure::Unopenable);
  return plain;
}

}  // namespace tolvdl::platform
