#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/state_file.h"
#include "foundation/text.h"  // detail::appendUtf8

namespace qm {

// A properties state file as the one state-file door found it: `values` hold what it says when
// Loaded. One of 0 bytes is damaged and set aside. A line that cannot be read (a NUL byte, a
// broken escape, a last line cut short without its line end) costs that line only: it is left out
// of `values` and said in `badLines`.
struct JavaPropertiesRead {
  StateFileStatus status = StateFileStatus::Missing;
  std::map<std::string, std::string> values;
  std::vector<std::string> badLines;  // "line 3: it holds a NUL byte"
  std::string detail;
  std::filesystem::path asidePath;
  bool damaged = false;  // set aside, or (without `moveDamaged`) left where it is and Unreadable
};
JavaPropertiesRead readJavaProperties(const std::filesystem::path& file, bool moveDamaged = true);

// Reads a Java-properties file (bytes taken as Latin-1, escapes decoded) into a map of UTF-8
// keys and values; the last occurrence of a key wins. A file that cannot be opened gives an
// empty map: for reports only, never for what is written back (use readJavaProperties).
std::map<std::string, std::string> loadJavaProperties(const std::filesystem::path& file);
// The same of a file's bytes already read.
std::map<std::string, std::string> javaPropertiesValues(const std::string& raw);

// Writes "# comment", then one "key=value" line per entry in the given order, every key and
// value escaped so that the file is pure ASCII. The file is replaced atomically, mode 0600. A file
// there with lines that cannot be read is first copied beside ("<name>.skipped-<ms>"), so those
// lines are not lost with the rewrite; no copy, no write.
bool writeJavaProperties(const std::filesystem::path& file, const std::string& comment,
                         const std::vector<std::pair<std::string, std::string>>& entries,
                         std::string* error = nullptr);

// Rewrites the file without the lines that carry `key`, keeping every other byte as it was.
// True when the key is absent afterwards (also when the file holds no such key); false when the
// file is there and cannot be read.
bool removeJavaPropertiesKey(const std::filesystem::path& file, const std::string& key,
                             std::string* error = nullptr);

namespace detail {

// Appends the escaped form of a key (isKey) or value to `out`.
void escapeJavaTo(std::string& out, const std::string& text, bool isKey);

// Decodes backslash escapes; the result is valid UTF-8 when the input is (unpaired surrogate
// escapes become U+FFFD).
std::string unescapeJava(const std::string& text);

struct JavaPropertyLine {
  std::string key;
  std::string value;
  std::size_t firstLine = 0;  // physical lines [firstLine, lastLine] hold this entry
  std::size_t lastLine = 0;
  std::string bad;  // why the entry cannot be read, empty when it can
};

// Parses the raw bytes of a properties file into its logical lines, in file order. A last line
// without its line end (our writers end every line) is a bad line, and so is a comment cut so;
// `cutShort` (may be null) says whether the file ends so.
std::vector<JavaPropertyLine> parseJavaProperties(const std::string& raw, bool* cutShort = nullptr);

}  // namespace detail
}  // namespace qm
