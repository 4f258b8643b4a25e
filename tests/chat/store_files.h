#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/chat.h"
#include "support/temp_dir.h"

namespace qm::test {

// The conversation store of `dataDir` as one text, {"conversations":[...]}, with the files as
// they are, in the order their index gives; "" when there is no index.
inline std::string storeTextIn(const std::filesystem::path& dataDir) {
  const std::string index = readFile(dataDir / "conversations.json");
  if (index.empty()) return "";
  std::string text = "{\"conversations\":[";
  bool first = true;
  const nlohmann::json ids = nlohmann::json::parse(index)["conversations"];
  for (const auto& id : ids) {
    if (!first) text += ',';
    first = false;
    text += readFile(dataDir / "conversations" / ChatService::conversationFileName(id.get<std::string>()));
  }
  return text + "]}";
}

// The store's files together: what is kept within the store's limit.
inline std::uintmax_t storeBytesIn(const std::filesystem::path& dataDir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  if (std::filesystem::is_regular_file(dataDir / "conversations.json", ec))
    bytes += std::filesystem::file_size(dataDir / "conversations.json");
  for (const auto& entry : std::filesystem::directory_iterator(dataDir / "conversations", ec))
    if (entry.path().extension() == ".json") bytes += entry.file_size();
  return bytes;
}

}  // namespace qm::test
