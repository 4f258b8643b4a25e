#include "platform/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/fd_io.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace qm::secret {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

using Key = std::array<unsigned char, kKeyLen>;

void setWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

std::string machineId() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id;
    if (!pf::fdio::readSmallFile(p, id, 4096)) continue;
    id = id.substr(0, id.find('\n'));
    if (!id.empty()) return id;
  }
  return {};
}

// Associated data: a blob is only valid for this user on this machine.
std::string associatedData() {
  return "qm-vodevuva/secret/v1|uid=" + std::to_string(::geteuid()) + "|machine=" + machineId();
}

// Reads the key through an already opened descriptor, refusing a key file that another user
// could have planted or can read.
std::optional<Key> readKey(int fd, const std::filesystem::path& path, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    setWhy(why, "key file is not a regular file: " + path.string());
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    setWhy(why, "key file is owned by another user: " + path.string());
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0) {
    setWhy(why, "key file is readable or writable by others: " + path.string());
    return std::nullopt;
  }
  Key key{};
  std::size_t got = 0;
  while (got < kKeyLen) {
    ssize_t n = ::read(fd, key.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  if (got != kKeyLen || ::read(fd, &extra, 1) != 0) {
    setWhy(why, "key file has the wrong size: " + path.string());
    return std::nullopt;
  }
  return key;
}

std::optional<Key> openKey(const std::filesystem::path& path, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    setWhy(why, "cannot open key file " + path.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  auto key = readKey(fd, path, why);
  ::close(fd);
  return key;
}

// Creates the key file whole or not at all: the key is written to a private temporary file and
// linked into place, which fails if another process got there first (its key then wins).
std::optional<Key> loadOrCreateKey(std::string* why) {
  const auto path = keyFilePath();
  if (::access(path.c_str(), F_OK) == 0) return openKey(path, why);

  if (!pf::makePrivateDirectories(path.parent_path())) {
    setWhy(why, "cannot create key directory " + path.parent_path().string());
    return std::nullopt;
  }
  Key key{};
  pf::secureRandomBytes(key.data(), key.size());
  auto tmp = path;
  tmp += ".new-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    setWhy(why, "cannot create key file " + tmp.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    if (errno == EEXIST) {  // lost the race: use the winner's key
      ::unlink(tmp.c_str());
      return openKey(path, why);
    }
  }
  ::unlink(tmp.c_str());
  if (!ok) {
    setWhy(why, "cannot write key file " + path.string());
    return std::nullopt;
  }
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return key;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

std::filesystem::path keyFilePath() {
  std::filesystem::path base;
  auto xdg = pf::environmentValue("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/')
    base = *xdg;
  else
    base = pf::homeDirectory() / ".config";
  return base / "qm-vodevuva" / "secret.key";
}

std::optional<std::vector<std::uint8_t>> protect(const std::string& plain, std::string* why) {
  auto key = loadOrCreateKey(why);
  if (!key) return std::nullopt;
  const std::string ad = associatedData();

  std::vector<std::uint8_t> blob(1 + kNonceLen + plain.size() + kTagLen);
  blob[0] = kVersion;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* ct = nonce + kNonceLen;
  pf::secureRandomBytes(nonce, kNonceLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    setWhy(why, "encryption failed");
    return std::nullopt;
  }
  return blob;
}

std::optional<std::string> unprotect(const std::vector<std::uint8_t>& blob, std::string* why) {
  if (blob.empty()) return std::nullopt;
  if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != kVersion) {
    setWhy(why, "not a sealed secret");
    return std::nullopt;
  }
  auto key = openKey(keyFilePath(), why);
  if (!key) return std::nullopt;
  const std::string ad = associatedData();
  const unsigned char* nonce = blob.data() + 1;
  const unsigned char* ct = nonce + kNonceLen;
  const std::size_t ctLen = blob.size() - 1 - kNonceLen - kTagLen;
  std::array<unsigned char, kTagLen> tag{};
  std::memcpy(tag.data(), ct + ctLen, kTagLen);

  std::string plain(ctLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    setWhy(why, "sealed under another key, user or machine, or damaged");
    return std::nullopt;
  }
  return plain;
}

}  // namespace qm::secret
