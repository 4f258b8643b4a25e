#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/sha256.h"
#include "support/temp_dir.h"

namespace qm::test {

enum class ItemType { FILE, DIR, SYMLINK, HARDLINK, FIFO };

struct ZipItem {
  ZipItem(std::string name_, std::string content_ = "", ItemType type_ = ItemType::FILE, unsigned perm_ = 0644,
          std::string link_ = "")
      : name(std::move(name_)), content(std::move(content_)), type(type_), perm(perm_), link(std::move(link_)) {}
  std::string name;
  std::string content;
  ItemType type;
  unsigned perm;
  std::string link;  // target of a link
};

// Writes the items as a zip (or as a tar, for archives that only pretend to be zips), stored
// without compression unless `deflate` asks for it.
inline void writeArchive(const std::filesystem::path& file, const std::vector<ZipItem>& items, bool tar = false,
                         bool deflate = false) {
  archive* a = archive_write_new();
  if (tar)
    archive_write_set_format_pax_restricted(a);
  else {
    archive_write_set_format_zip(a);
    archive_write_set_options(a, deflate ? "zip:compression=deflate" : "zip:compression=store");
    // Names are given as UTF-8 and flagged so, as common zip tools write them.
    archive_write_set_options(a, "zip:hdrcharset=UTF-8");
  }
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
  archive_entry* e = archive_entry_new();
  for (const auto& item : items) {
    archive_entry_clear(e);
    if (tar)
      archive_entry_set_pathname(e, item.name.c_str());
    else
      archive_entry_set_pathname_utf8(e, item.name.c_str());
    archive_entry_set_perm(e, item.perm);
    switch (item.type) {
      case ItemType::FILE:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
        break;
      case ItemType::DIR: archive_entry_set_filetype(e, AE_IFDIR); break;
      case ItemType::SYMLINK:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.link.c_str());
        break;
      case ItemType::HARDLINK:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.link.c_str());
        break;
      case ItemType::FIFO: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK)
      throw std::runtime_error(std::string("cannot write entry: ") + archive_error_string(a));
    if (!item.content.empty()) archive_write_data(a, item.content.data(), item.content.size());
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

// One deflated entry of `mebibytes` MiB of zeros: a few MB of archive that unpacks to as many
// MiB as asked, written without holding them. The files of `first` come before it.
inline void writeZerosArchive(const std::filesystem::path& file, const std::string& name, int mebibytes,
                              const std::vector<ZipItem>& first = {}) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
  archive_entry* e = archive_entry_new();
  for (const auto& item : first) {
    archive_entry_clear(e);
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, item.perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error("cannot write entry");
    archive_write_data(a, item.content.data(), item.content.size());
  }
  archive_entry_clear(e);
  constexpr la_int64_t kMiB = 1 << 20;
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, mebibytes * kMiB);
  if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error("cannot write entry");
  const std::string zeros(kMiB, '\0');
  for (int i = 0; i < mebibytes; ++i)
    if (archive_write_data(a, zeros.data(), zeros.size()) != kMiB) throw std::runtime_error("cannot write data");
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

// An archive whose entry names the bytes `raw` where `placeholder` stands, with no UTF-8 flag:
// how an old zip tool writes a name in a local code page.
inline void writeArchiveWithRawName(const std::filesystem::path& file, std::vector<ZipItem> items,
                                    const std::string& placeholder, const std::string& raw) {
  writeArchive(file, items);
  std::string bytes = readFile(file);
  for (std::size_t at = 0; (at = bytes.find(placeholder, at)) != std::string::npos; at += raw.size())
    bytes.replace(at, placeholder.size(), raw);
  writeFile(file, bytes);
}

inline std::string manifestText(const nlohmann::json& manifest) { return manifest.dump(); }

inline nlohmann::json processApp(const std::string& id, const std::string& version) {
  return {{"schemaVersion", "quenmark.app/v1"}, {"packageId", id}, {"version", version}};
}

inline std::string fileSha256(const std::filesystem::path& file) {
  bool ok = false;
  return sha256HexOfFile(file, &ok);
}

// Packages a hostile sender might offer around `manifest`, each written to a file by `write`
// with the refusal it earns; empty: it installs, with "数据/图标.txt" ("icon") and "café.txt"
// ("cafe") in it.
struct HostilePackage {
  const char* what;
  std::function<void(const std::filesystem::path& file)> write;
  std::string error;
};
inline std::vector<HostilePackage> hostilePackages(const std::string& manifest) {
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  auto zip = [](std::vector<ZipItem> items) {
    return [items = std::move(items)](const std::filesystem::path& file) { writeArchive(file, items); };
  };
  return {
      {"non-ASCII names", zip({{"plugin.manifest.json", manifest}, {"数据/图标.txt", "icon"}, {"café.txt", "cafe"}}), ""},
      {"a 3000-level path", zip({{"plugin.manifest.json", manifest}, {deep + "x", "x"}}),
       "Unable to extract application archive: an entry nests deeper than 64 folders"},
      {"a name that is not UTF-8",
       [manifest](const std::filesystem::path& file) {
         writeArchiveWithRawName(file, {{"plugin.manifest.json", manifest}, {"cafX.txt", "x"}}, "cafX", "caf\xe9");
       },
       "Application archive contains a name that is not UTF-8"},
      {"a link before a traversal",
       zip({{"plugin.manifest.json", manifest}, {"l", "", ItemType::SYMLINK, 0777, "/"}, {"../x", "x"}}),
       "Application archive contains an unsafe path"},
  };
}

}  // namespace qm::test
