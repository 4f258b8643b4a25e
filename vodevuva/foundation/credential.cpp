/*
 * Keeps one token on disk as Base64 text around a sealed blob, and holds nothing in memory but the
 * file's path. read() alone decides what the file is (absent, opened, unopened or unreadable);
 * load() and save() both start from it, so they judge the same file alike. A save goes in a fixed
 * order: look at the file, seal the new token, move an unopenable file aside, then write.
 */
#include "foundation/credential.h"

#include <cstdio>

#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/own_folders.h"
#include "platform/secret.h"

namespace qm {

// Each three bytes become four characters of six bits. One or two bytes left over are shifted to
// the top of the same 24-bit group and padded: the single byte 0x4D gives the indexes 19 and 16,
// so "TQ==".
std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, as padding fills the last one: 4 bytes need (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64DecodeLenient(const std::string& text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    int v;
    if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    // Only the lowest `count` bits are still wanted; older ones fall off the top of the unsigned
    // value.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // At most one byte is complete after each character. Bits left at the end are dropped: "TQ"
    // carries 12, giving 0x4D and four spare. A lone character therefore yields an empty vector,
    // not nullopt.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

CredentialStore::CredentialStore(std::filesystem::path dir) : filePath_(std::move(dir) / "vodevuva-credential") {}

CredentialRead CredentialStore::read() const {
  CredentialRead result;
  // Read as a report: one past the bound is kept where it is, unread, and said damaged.
  StateText read = readStateText(filePath_, kCredentialMaxBytes, false, false);
  if (read.status == StateFileStatus::Missing) return result;
  // Tested before the status, so a file past the bound counts as unopened and damaged, not as
  // unreadable, which would refuse every save.
  if (read.oversized) {
    result.state = CredentialRead::State::Unopened;
    result.damaged = true;
    result.why = read.detail;
    return result;
  }
  if (read.status != StateFileStatus::Loaded) {
    result.state = CredentialRead::State::Unreadable;
    result.why = read.detail;
    return result;
  }
  result.state = CredentialRead::State::Unopened;
  const std::string text = trimCopy(read.text);
  auto bytes = base64DecodeLenient(text);
  // Damaged until shown otherwise: cleared below once a token comes out, or when the blob is well
  // formed.
  result.damaged = true;
  if (text.empty()) {
    result.why = "it is empty";
  } else if (!bytes || bytes->empty()) {
    result.why = "it is not Base64 text";
  } else if (auto plain = secret::unprotect(*bytes, &result.why)) {
    // Trimmed as save() trims, so that its comparison with the stored token holds.
    std::string token = trimCopy(*plain);
    if (token.empty()) {
      result.why = "it holds no token";
    } else {
      result.damaged = false;
      result.state = CredentialRead::State::Opened;
      result.token = std::move(token);
      // unprotect() was handed `why`; an opened result carries no reason.
      result.why.clear();
    }
  } else {
    result.damaged = !secret::wellFormed(*bytes);  // one well formed waits for the key that sealed it
  }
  if (result.state == CredentialRead::State::Unopened && result.why.empty()) result.why = "it does not open";
  return result;
}

// Absent, unopened and unreadable all come back as nullopt. An unopened file is logged, an
// unreadable one is told only through `unreadable`, and an absent one passes in silence.
std::optional<std::string> CredentialStore::load(std::string* unreadable) const {
  CredentialRead r = read();
  if (r.state == CredentialRead::State::Unreadable && unreadable) *unreadable = r.why;
  if (r.state == CredentialRead::State::Unopened)
    logLine(LogLevel::Warn, "the executor token in " + filePath_.string() + " cannot be opened (" + r.why + ")");
  if (r.state != CredentialRead::State::Opened) return std::nullopt;
  return std::move(r.token);
}

bool CredentialStore::save(const std::string& token, std::string* error, bool given) const {
  const std::string trimmed = trimCopy(token);
  const CredentialRead now = read();
  if (now.state == CredentialRead::State::Unreadable) {
    if (error) *error = "unable to write " + filePath_.string() + ": it cannot be read (" + now.why + ")";
    return false;
  }
  if (trimmed.empty()) {
    // One that does not open is not "no token": it stays for its key.
    if (now.state == CredentialRead::State::Opened) pf::removeFileDurable(filePath_);
    return true;
  }
  if (now.state == CredentialRead::State::Opened && now.token == trimmed) return true;
  std::string why;
  // Sealed before this method moves or writes anything, so a failed seal ends the save with no
  // file set aside below.
  auto blob = secret::protect(trimmed, &why, given);
  if (!blob) {
    logLine(LogLevel::Error, "cannot seal the credential: " + why);
    if (error) *error = "credential protect failed: " + why;
    return false;
  }
  // Stays empty unless a file is set aside below; the failure path uses that to tell whether there
  // is one to put back.
  std::filesystem::path aside;
  // The seal may have taken what a lost key sealed out of the way already (secret::keepAsideWhenReplaced).
  if (now.state == CredentialRead::State::Unopened && read().state == CredentialRead::State::Unopened &&
      setStateFileAside(filePath_, "it cannot be opened: " + now.why, &aside) != StateFileStatus::SetAside) {
    if (error) *error = "unable to write " + filePath_.string() + ": the token there cannot be opened and cannot be moved aside";
    return false;
  }
  std::string detail;
  if (!pf::writeFileAtomic(filePath_, base64Encode(*blob), 0600, &detail)) {
    logLine(LogLevel::Error, detail);
    if (error) *error = "unable to write " + filePath_.string() + ": " + detail;
    // The new token did not get in, so the old file takes its name back; otherwise the next read()
    // would find no file and report "no token".
    if (!aside.empty()) {
      const pf::Reached from = pf::reach(aside), to = pf::reach(filePath_);
      if (::renameat(from.fd(), from.rel(), to.fd(), to.rel()) != 0)
        logLine(LogLevel::Error, "the unopened token stays as " + aside.string());
    }
    return false;
  }
  return true;
}

void CredentialStore::clear() const { pf::removeFileDurable(filePath_); }

}  // namespace qm
