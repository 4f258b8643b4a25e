// One image import with 50 and with 5,000 uploads already stored, side by side. An import appends
// to the attachment journal rather than rewriting the index, so the two should cost the same; the
// index is rewritten once per AttachmentStore::kJournalFoldLines imports, which the 2,048
// iterations of each include. Both runs start from a store read at start, its journal folded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/attachments.h"
#include "foundation/credential.h"
#include "platform/atomic_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2048, 'p');

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qm-attach-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string storedId(int i) {
  std::string digits = std::to_string(i);
  return "att_" + std::string(12 - digits.size(), '0') + digits;
}

void BM_ImportWithStored(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  Folder folder;
  json list = json::array();
  for (int i = 0; i < stored; ++i) {
    const std::string id = storedId(i);
    qm::pf::writeFileAtomic(folder.path / "attachments" / (id + ".blob"), kPng, 0600, nullptr);
    list.push_back({{"createdAtMs", 1}, {"filename", "stored-" + std::to_string(i) + ".png"}, {"id", id},
                    {"kind", "IMAGE"}, {"mimeType", "image/png"}, {"sizeBytes", kPng.size()}});
  }
  qm::pf::writeFileAtomic(folder.path / "attachments.json", json{{"attachments", list}}.dump(), 0600, nullptr);
  qm::AttachmentStore store(folder.path);
  store.load();
  const std::string data = qm::base64Encode(std::vector<std::uint8_t>(kPng.begin(), kPng.end()));
  for (auto _ : state) {
    const json r = store.import("photo.png", data);
    if (r.contains("error")) {
      state.SkipWithError(r["error"].get<std::string>().c_str());
      break;
    }
  }
  state.counters["stored"] = stored;
  state.counters["index_bytes"] = static_cast<double>(fs::file_size(folder.path / "attachments.json"));
}

}  // namespace

BENCHMARK(BM_ImportWithStored)->Arg(50)->Arg(5000)->Iterations(2048)->UseRealTime()->Unit(benchmark::kMicrosecond);
