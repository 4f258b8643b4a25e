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
#include <mutex>

#include "platform/fd_io.h"
#include "platform/own_folders.h"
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

constexpr const char* kKeyName = "secret.key";

std::mutex trustMutex;
// Guarded by trustMutex: why nothing may be sealed under the key now. The folder open to others
// holds for the run; the key that sealed the stored secrets being gone holds until a secret is given anew.
std::string keyRefused;
std::string keyMissing;

// Guarded by trustMutex: where the sealed secrets are found now, once the start has said, and who
// takes what a lost key sealed out of the way of a secret given anew.
std::function<SealedSecrets()> sealedSource;
std::function<KeptAside()> keepAsideFn;

// The key file as a judgement saw it: moved aside, replaced or put back since, it is judged again.
struct KeySeen {
  bool there = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const KeySeen&) const = default;
};
// Guarded by trustMutex.
KeySeen judged;

std::string refusal() {
  std::lock_guard lock(trustMutex);
  return keyRefused.empty() ? keyMissing : keyRefused;
}

// The folder the key lies in: the one held since the start, else the one its name leads to now.
// `make` makes it (private) when missing.
pf::fdio::UniqueFd openKeyFolder(bool make, std::string* why) {
  if (auto held = pf::ownFolders().held("key")) {
    pf::fdio::UniqueFd dir(::fcntl(held->dir->get(), F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) setWhy(why, std::string("cannot use the key folder: ") + std::strerror(errno));
    return dir;
  }
  const auto folder = keyFilePath().parent_path();
  std::string error;
  if (make && !pf::makePrivateDirectories(folder, &error)) {
    setWhy(why, "cannot create key directory " + folder.string() + ": " + error);
    return pf::fdio::UniqueFd();
  }
  pf::fdio::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) setWhy(why, "cannot open key file " + (folder / kKeyName).string() + ": " + std::strerror(errno));
  return dir;
}

std::optional<Key> openKey(int folder, std::string* why, const char* name = kKeyName) {
  const auto path = keyFilePath().parent_path() / name;
  int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    setWhy(why, "cannot open key file " + path.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  auto key = readKey(fd, path, why);
  ::close(fd);
  return key;
}

std::optional<Key> openKey(std::string* why) {
  const pf::fdio::UniqueFd folder = openKeyFolder(false, why);
  if (!folder.valid()) return std::nullopt;
  return openKey(folder.get(), why);
}

KeySeen lookAtKey() {
  KeySeen seen;
  const pf::fdio::UniqueFd folder = openKeyFolder(false, nullptr);
  struct stat st {};
  if (!folder.valid() || ::fstatat(folder.get(), kKeyName, &st, AT_SYMLINK_NOFOLLOW) != 0) return seen;
  seen.there = true;
  seen.dev = st.st_dev;
  seen.ino = st.st_ino;
  seen.size = st.st_size;
  seen.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return seen;
}

// Creates the key file whole or not at all: the key is written to a private temporary file and
// linked into place, which fails if another process got there first (its key then wins).
std::optional<Key> loadOrCreateKey(std::string* why) {
  const auto path = keyFilePath();
  const pf::fdio::UniqueFd folder = openKeyFolder(true, why);
  if (!folder.valid()) return std::nullopt;
  struct stat there {};
  if (::fstatat(folder.get(), kKeyName, &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return openKey(folder.get(), why);

  Key key{};
  pf::secureRandomBytes(key.data(), key.size());
  const std::string tmp = std::string(kKeyName) + ".new-" + std::to_string(::getpid());
  ::unlinkat(folder.get(), tmp.c_str(), 0);
  int fd = ::openat(folder.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    setWhy(why, "cannot create key file " + (path.parent_path() / tmp).string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::linkat(folder.get(), tmp.c_str(), folder.get(), kKeyName, 0) != 0) {
    ok = false;
    if (errno == EEXIST) {  // lost the race: use the winner's key
      ::unlinkat(folder.get(), tmp.c_str(), 0);
      return openKey(folder.get(), why);
    }
  }
  ::unlinkat(folder.get(), tmp.c_str(), 0);
  if (!ok) {
    setWhy(why, "cannot write key file " + path.string());
    return std::nullopt;
  }
  const int dfd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Opens a well-formed blob under the key; nothing when it was sealed under another key, user or
// machine, or is damaged.
std::optional<std::string> openWith(const Key& key, const std::vector<std::uint8_t>& blob) {
  if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != kVersion) return std::nullopt;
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
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

std::filesystem::path keyFilePath() {
  if (auto held = pf::ownFolders().held("key")) return held->real / kKeyName;
  std::filesystem::path base;
  auto xdg = pf::environmentValue("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/')
    base = *xdg;
  else
    base = pf::homeDirectory() / ".config";
  return base / "qm-vodevuva" / "secret.key";
}

bool holdKeyFolder(bool make, std::string* error) {
  const auto folder = keyFilePath().parent_path();
  const auto held = pf::ownFolders().hold("key", folder, make, error);
  if (held && !held->exposed.empty()) {
    // Another user could have put a key of their own there: nothing is sealed under it.
    std::lock_guard lock(trustMutex);
    if (keyRefused.empty())
      keyRefused = "the key folder " + held->real.string() + " is not closed to other users (" + held->exposed +
                   "), so the key in it may not be this core's: nothing is sealed under it. Make that folder and "
                   "every folder on the way to it belong to you or root and writable by none else, then restart";
  }
  return held.has_value();
}

std::string judgeKey(const std::vector<std::vector<std::uint8_t>>& sealed, const std::vector<std::string>& unread) {
  {
    const KeySeen seen = lookAtKey();
    std::lock_guard lock(trustMutex);
    judged = seen;
    if (!keyRefused.empty()) return keyRefused;
  }
  // Only well-formed blobs count: one that is no sealed secret at all says nothing about the key.
  std::size_t stored = 0;
  for (const auto& blob : sealed)
    if (wellFormed(blob)) ++stored;
  std::string why;
  auto key = openKey(&why);
  if (!key) {
    if (stored == 0 && unread.empty()) return {};  // none yet (a new one is made when first needed), or it says why itself
    std::lock_guard lock(trustMutex);
    if (stored == 0) {
      std::string places;
      for (const std::string& place : unread) places += (places.empty() ? "" : ", ") + place;
      keyMissing = "the key file " + keyFilePath().string() + " cannot be opened (" + why +
                   "), and what may hold secrets sealed under it cannot be read (" + places +
                   "): no new key is made and nothing is sealed, so they are not lost. Make those readable and "
                   "restart, or give the token and the API key again";
      return keyMissing;
    }
    keyMissing = "the key file " + keyFilePath().string() + " cannot be opened (" + why + "), while " +
                 std::to_string(stored) +
                 " secret(s) sealed under it are stored (the executor token, the model API key, pack values): no new "
                 "key is made and nothing is sealed, so they are not lost. Put the original key file back (no restart is "
                 "needed), or give the token and the API key again (what the old key sealed is then kept aside)";
    return keyMissing;
  }
  bool opens = true;
  for (const auto& blob : sealed)
    if (wellFormed(blob)) opens = opens && openWith(*key, blob).has_value();
  OPENSSL_cleanse(key->data(), key->size());
  if (opens) return {};
  std::lock_guard lock(trustMutex);
  keyMissing = "the key file " + keyFilePath().string() +
               " did not seal the secrets this core stored, so it is not the key this core made: nothing is "
               "sealed under it. Put the original key file back (no restart is needed), or give the token and the API "
               "key again (what the old key sealed is then kept aside)";
  return keyMissing;
}

namespace {

// The judgement as things are now, not as they were at the start.
std::string judgeAgain() {
  std::function<SealedSecrets()> source;
  {
    std::lock_guard lock(trustMutex);
    source = sealedSource;
  }
  if (!source) return refusal();
  const SealedSecrets now = source();
  {
    std::lock_guard lock(trustMutex);
    keyMissing.clear();
  }
  return judgeKey(now.blobs, now.unread);
}

}  // namespace

std::string keyRefusal() {
  bool judging = false;
  {
    const KeySeen now = lookAtKey();
    std::lock_guard lock(trustMutex);
    judging = sealedSource && !(now == judged);
  }
  return judging ? judgeAgain() : refusal();
}

void judgeEverySeal(std::function<SealedSecrets()> source) {
  std::lock_guard lock(trustMutex);
  sealedSource = std::move(source);
}

void keepAsideWhenReplaced(std::function<KeptAside()> keepAside) {
  std::lock_guard lock(trustMutex);
  keepAsideFn = std::move(keepAside);
}

namespace {

// A secret the user gives is sealed under the key there now, or one made now: what waits for
// another key goes out of the way first, so the key stays the key at every later judgement.
std::string takeKeyForGiven() {
  std::function<KeptAside()> keepAside;
  {
    std::lock_guard lock(trustMutex);
    if (!keyRefused.empty()) return keyRefused;
    keepAside = keepAsideFn;
  }
  if (keepAside && !judgeAgain().empty()) {
    const KeptAside kept = keepAside();
    if (!kept.why.empty()) return kept.why;
  }
  std::lock_guard lock(trustMutex);
  keyMissing.clear();
  return keyRefused;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> protect(const std::string& plain, std::string* why, bool given) {
  if (std::string refused = given ? takeKeyForGiven() : judgeAgain(); !refused.empty()) {
    setWhy(why, std::move(refused));
    return std::nullopt;
  }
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

bool wellFormed(const std::vector<std::uint8_t>& blob) { return blob.size() >= 1 + kNonceLen + kTagLen && blob[0] == kVersion; }

bool opensUnder(const std::string& name, const std::vector<std::uint8_t>& blob) {
  if (!wellFormed(blob) || name.empty() || name.find('/') != std::string::npos) return false;
  const pf::fdio::UniqueFd folder = openKeyFolder(false, nullptr);
  if (!folder.valid()) return false;
  auto key = openKey(folder.get(), nullptr, name.c_str());
  if (!key) return false;
  auto plain = openWith(*key, blob);
  OPENSSL_cleanse(key->data(), key->size());
  if (plain) OPENSSL_cleanse(plain->data(), plain->size());
  return plain.has_value();
}

std::optional<std::string> unprotect(const std::vector<std::uint8_t>& blob, std::string* why) {
  if (blob.empty()) return std::nullopt;
  if (!wellFormed(blob)) {
    setWhy(why, "not a sealed secret");
    return std::nullopt;
  }
  auto key = openKey(why);
  if (!key) return std::nullopt;
  auto plain = openWith(*key, blob);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) setWhy(why, "sealed under another key, user or machine, or damaged");
  return plain;
}

}  // namespace qm::secret
