/*
 * Keeps each session's events as lines of checksummed JSON and hands them back after checking
 * envelope, checksum and numbering. An append finds the file's known state, numbers and cleans the
 * events, writes one durable line, then remembers the file's stamp, ending and batch offsets in
 * known_. A full read rebuilds that memory; a page read uses it to fetch just the bytes it needs.
 * Public methods that touch known_ take mutex_, and the private helpers rely on the caller holding
 * it.
 */
#include "runtime/agent_event_journal.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/sha256.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "runtime/journal_json.h"

namespace qm {
namespace {

using runtime::AgentEvent;
using runtime::json;

// Upper bound on how much of a file's ending is remembered and compared; a shorter file is
// remembered whole.
constexpr std::size_t kTailBytes = 4096;

std::string readAll(const std::filesystem::path& file, pf::FileStamp* stamp) {
  // The caller says what failed; nothing is logged here.
  const StateFileOpen opened = openStateFile(file, false);
  if (opened.status != StateFileStatus::Loaded) throw std::runtime_error("cannot open agent journal for reading");
  std::string content;
  // Bytes and stamp come from the same open descriptor, so the stamp belongs to the file that was
  // read even if the path is replaced meanwhile.
  if (!pf::readFdWithStamp(opened.fd.get(), content, stamp))
    throw std::runtime_error("cannot open agent journal for reading");
  return content;
}

// What a crash cut mid-line goes beside the journal, and is said, before the journal is cut back
// to its last whole line: it may hold the end of a run.
void keepTornTail(const std::filesystem::path& file, std::size_t validBytes) {
  pf::FileStamp stamp;
  const std::string content = readAll(file, &stamp);
  if (content.size() <= validBytes) return;
  std::filesystem::path aside = file;
  // The time keeps tails of different crashes apart. The name no longer has the extension .jsonl,
  // so unownedSessions does not list it as a journal.
  aside += ".torn-" + std::to_string(nowEpochMs());
  std::string error;
  // Throwing here stops append before it truncates, so a tail that could not be kept aside is not
  // cut off either.
  if (!pf::writeFileAtomic(aside, std::string_view(content).substr(validBytes), 0600, &error))
    throw std::runtime_error("cannot keep the torn tail of agent journal " + file.string() + " aside: " + error);
  logLine(LogLevel::Warn, "agent journal " + file.string() + " ended in a line cut short (" +
                              std::to_string(content.size() - validBytes) + " bytes); kept as " + aside.string() +
                              " and cut back to its last whole line");
}

// Tests eight bytes at a time for a set high bit, then the rest singly: 19 bytes take two words
// and three single bytes. The memcpy allows a start address that is not aligned for a 64-bit read.
bool isAscii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

// The serialiser throws on invalid UTF-8, so text is made valid before it is written.
void cleanText(std::string& s) {
  // ASCII is already valid UTF-8, so such text skips the conversion and its copy.
  if (isAscii(s)) return;
  std::string clean = pf::toUtf8Lossy(s);
  if (clean != s) s = std::move(clean);
}

bool isCleanText(const std::string& s) { return isAscii(s) || pf::toUtf8Lossy(s) == s; }

void cleanJson(json& j) {
  if (j.is_string()) {
    cleanText(j.get_ref<std::string&>());
  } else if (j.is_array()) {
    for (auto& v : j) cleanJson(v);
  } else if (j.is_object()) {
    bool keysClean = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!isCleanText(it.key())) keysClean = false;
      cleanJson(it.value());
    }
    // Keys cannot be changed in place, so an object with an unclean key is rebuilt, its values
    // already cleaned by the loop above. If two keys clean to the same text, the one visited later
    // stands.
    if (!keysClean) {
      json rebuilt = json::object();
      for (auto it = j.begin(); it != j.end(); ++it)
        rebuilt[pf::toUtf8Lossy(it.key())] = std::move(it.value());
      j = std::move(rebuilt);
    }
  }
}

// Changes the event itself, so what append returns has the same text as what it wrote.
void cleanEvent(AgentEvent& e) {
  cleanText(e.eventId);
  cleanText(e.sessionId);
  cleanText(e.runId);
  cleanText(e.turnId);
  cleanText(e.operationId);
  cleanJson(e.payload);
}

// The bound as a reader takes it: whole MiB when it is one, else bytes (a bound under 1 MiB is no "0 MiB").
std::string boundText(std::uint64_t bytes) {
  // 16777216 gives "16 MiB", while 1572864 (one and a half MiB) is not a whole number of them and
  // gives "1572864 bytes".
  if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string tailOf(std::string_view bytes) {
  return std::string(bytes.size() > kTailBytes ? bytes.substr(bytes.size() - kTailBytes) : bytes);
}

// Checks one batch line and appends its events; `expected` is the sequence its first event
// must have, and moves past its last.
void parseBatchLine(std::string_view line, const std::string& storedSession, std::uint64_t& expected,
                    std::vector<AgentEvent>& out) {
  json envelope;
  // A refusal by the first parser is not yet an error: the second one decides, and supplies the
  // message.
  if (!detail::parseSimpleJson(line, envelope)) {
    const JsonParseResult parsed = parseJson(line, envelope);
    if (!parsed) throw std::runtime_error("agent journal contains invalid JSON: " + parsed.message());
  }

  auto invalid = [] { return std::runtime_error("agent journal contains an invalid batch envelope"); };
  if (!envelope.is_object()) throw invalid();
  auto v = envelope.find("v");
  if (v == envelope.end() || v->get<std::int64_t>() != 1) throw invalid();
  std::string lineSession;
  if (auto it = envelope.find("sessionId"); it != envelope.end()) it->get_to(lineSession);
  if (lineSession != storedSession) throw invalid();
  auto events = envelope.find("events");
  if (events == envelope.end() || !events->is_array() || events->empty()) throw invalid();

  std::string stored;
  if (auto it = envelope.find("sha256"); it != envelope.end()) it->get_to(stored);
  // The checksum covers the envelope without its own field, so that field must go before the rest
  // is serialised and hashed. A line with no checksum is refused like one with a wrong checksum.
  envelope.erase("sha256");
  if (stored.empty() || stored != detail::sha256OfCompactDump(envelope))
    throw std::runtime_error("agent journal checksum mismatch");

  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (auto it = envelope.find("firstSequence"); it != envelope.end()) it->get_to(first);
  if (auto it = envelope.find("lastSequence"); it != envelope.end()) it->get_to(last);
  // Looked up afresh after the erase, so nothing rests on how the object treats older iterators.
  events = envelope.find("events");
  // With expected 5, a line from 5 to 7 must hold exactly three events. Testing last < first
  // beforehand keeps the unsigned subtraction from wrapping.
  if (first != expected || last < first || last - first + 1 != events->size())
    throw std::runtime_error("agent journal batch sequence diverged");

  for (auto& item : *events) {
    // The checksum is verified by now, so the envelope may be taken apart and its payloads moved
    // instead of copied.
    AgentEvent e = AgentEvent::fromJson(std::move(item));
    if (e.sessionId != storedSession || e.sequence != expected)
      throw std::runtime_error("agent journal event sequence diverged");
    out.push_back(std::move(e));
    ++expected;
  }
}

}  // namespace

// Creates nothing on disk; append makes the directory before it writes.
JsonlAgentEventStore::JsonlAgentEventStore(std::filesystem::path dataDir, std::uint64_t maxLineBytes)
    : root_(std::move(dataDir) / "agent-events"), maxLineBytes_(maxLineBytes) {}

JsonlAgentEventStore::~JsonlAgentEventStore() = default;

std::filesystem::path JsonlAgentEventStore::journalPath(const std::string& sessionId) const {
  // Hashing gives a file name of fixed length without path characters, whatever the id holds. The
  // id is hashed as given, while the lines inside store its cleaned form.
  return root_ / (sha256Hex(sessionId) + ".jsonl");
}

bool JsonlAgentEventStore::removeSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Forgotten before the delete, so the memory does not outlive the file, and a failed delete
  // merely costs a full read later.
  known_.erase(sessionId);
  return pf::removeFileDurable(journalPath(sessionId));
}

std::vector<std::string> JsonlAgentEventStore::unownedSessions(const std::set<std::string>& kept) const {
  std::set<std::string> names;
  // A hash cannot be turned back into an id, so the kept ids are turned into file names and
  // compared that way.
  for (const auto& id : kept) names.insert(journalPath(id).filename().string());
  std::vector<std::string> unowned;
  std::error_code ec;
  // A directory that is missing or unreadable ends the loop without throwing; the result then
  // holds what was found up to that point.
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path().extension() == ".jsonl" && names.count(name) == 0) unowned.push_back(name);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(unowned.begin(), unowned.end());
  return unowned;
}

JsonlAgentEventStore::ReadResult JsonlAgentEventStore::readLocked(
    const std::string& sessionId) const {
  // Dropped first, so a file that fails validation below leaves no remembered state behind.
  known_.erase(sessionId);
  ReadResult result;
  const auto file = journalPath(sessionId);
  std::string error;
  pf::FileStamp stamp;
  const pf::FileStatus status = pf::statFile(file, &stamp, &error);
  // A missing file reads as a session without events, not as an error.
  if (status.missing()) return result;
  if (!status.exists()) throw std::runtime_error("cannot inspect agent journal: " + error);
  const std::string content = readAll(file, &stamp);
  if (content.empty()) return result;

  // The writer stores what the cleaned id reads as; for a valid id the two are the same.
  const std::string storedSession = pf::toUtf8Lossy(sessionId);
  std::uint64_t expected = 1;
  std::size_t offset = 0;
  while (offset < content.size()) {
    std::size_t lf = content.find('\n', offset);
    if (lf == std::string::npos) {
      result.tornTail = true;
      break;
    }
    std::string_view line(content.data() + offset, lf - offset);
    offset = lf + 1;
    // Advances past blank lines too, and stops at the last line feed, which is where append cuts a
    // torn file.
    result.validBytes = offset;
    if (line.empty()) continue;
    // The line feed is not counted, matching append, which checks the length before adding it.
    if (line.size() > maxLineBytes_)
      throw std::runtime_error("agent journal batch exceeds " + boundText(maxLineBytes_));

    // Recorded before parsing moves expected on. The second value is where the line starts: a
    // 10-byte line at byte 100 leaves offset at 111, and 111 - 10 - 1 is 100.
    result.batches.emplace_back(expected, offset - line.size() - 1);
    parseBatchLine(line, storedSession, expected, result.events);
  }

  KnownFile known;
  known.stamp = stamp;
  // After events 1 to 7 expected is 8, so the last is 7; with no events it is 0.
  known.lastSequence = expected - 1;
  known.validBytes = result.validBytes;
  known.tornTail = result.tornTail;
  known.tail = tailOf(content);
  known.batches = result.batches;
  // A stamp size that differs from the bytes read means the file changed during the read, so
  // nothing is remembered.
  if (known.stamp.size == content.size()) known_[sessionId] = std::move(known);
  return result;
}

bool JsonlAgentEventStore::tailMatches(const std::filesystem::path& file,
                                       const KnownFile& known) const {
  std::string now;
  // The subtraction cannot wrap, because a remembered tail is no longer than the stamped file it
  // came from.
  return pf::readFileRange(file, known.stamp.size - known.tail.size(), known.tail.size(), now) &&
         now == known.tail;
}

JsonlAgentEventStore::KnownFile JsonlAgentEventStore::currentLocked(
    const std::string& sessionId, const std::filesystem::path& file,
    const pf::FileStamp& stamp) const {
  auto it = known_.find(sessionId);
  if (it != known_.end() && it->second.stamp == stamp && tailMatches(file, it->second)) {
    // Taken out, not copied: the append forgets it anyway until the file is as it expects.
    KnownFile known = std::move(it->second);
    known_.erase(it);
    return known;
  }
  // Changed behind our back, or never read: validate the whole file again.
  ReadResult full = readLocked(sessionId);
  it = known_.find(sessionId);
  if (it != known_.end()) {
    KnownFile known = std::move(it->second);
    known_.erase(it);
    return known;
  }
  KnownFile known;  // the file changed while it was read; use what the read itself saw
  // An existing but empty file also ends up here: last sequence 0, no valid bytes and no batches.
  known.lastSequence = full.events.empty() ? 0 : full.events.back().sequence;
  known.validBytes = full.validBytes;
  known.tornTail = full.tornTail;
  known.batches = std::move(full.batches);
  return known;
}

std::vector<AgentEvent> JsonlAgentEventStore::load(const std::string& sessionId,
                                                   std::uint64_t afterSequence) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadResult full = readLocked(sessionId);
  // Sequences run densely from 1, so the events to skip are a prefix.
  auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(afterSequence, full.events.size()));
  // With five events and afterSequence 3, the first three go and 4 and 5 remain; a value past the
  // end is clamped and leaves none.
  full.events.erase(full.events.begin(), full.events.begin() + static_cast<std::ptrdiff_t>(skip));
  return std::move(full.events);
}

std::vector<AgentEvent> JsonlAgentEventStore::loadPage(const std::string& sessionId, std::uint64_t afterSequence,
                                                       std::uint64_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto file = journalPath(sessionId);
  std::string error;
  pf::FileStamp stamp;
  const pf::FileStatus status = pf::statFile(file, &stamp, &error);
  if (status.missing()) return {};
  if (!status.exists()) throw std::runtime_error("cannot inspect agent journal: " + error);
  auto it = known_.find(sessionId);
  // Stamp and tail must both match before the index is used. An index that does not begin at
  // sequence 1 cannot locate the earlier events, so it is rebuilt as well.
  if (it == known_.end() || !(it->second.stamp == stamp) || !tailMatches(file, it->second) ||
      (!it->second.batches.empty() && it->second.batches.front().first != 1)) {
    // Never read, or changed behind our back: the whole file, which builds the index again.
    ReadResult full = readLocked(sessionId);
    auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(afterSequence, full.events.size()));
    full.events.erase(full.events.begin(), full.events.begin() + static_cast<std::ptrdiff_t>(skip));
    if (limit != 0 && limit < full.events.size()) full.events.resize(static_cast<std::size_t>(limit));
    return std::move(full.events);
  }
  const KnownFile& known = it->second;
  // Also guarantees batchOf a non-empty index to search.
  if (afterSequence >= known.lastSequence || known.batches.empty()) return {};
  // After 5 with limit 3 and last sequence 7, the page ends at min(7, 8), so it holds 6 and 7.
  const std::uint64_t wanted = limit == 0 ? known.lastSequence : std::min(known.lastSequence, afterSequence + limit);
  // The batch holding the first event wanted, and the one holding the last.
  auto batchOf = [&](std::uint64_t sequence) {
    // Finds the first batch starting after the sequence and steps back one. With batches starting
    // at 1, 4 and 9, sequence 6 finds the third and yields index 1. The step back stays in range
    // because the first batch starts at 1.
    auto next = std::upper_bound(known.batches.begin(), known.batches.end(), sequence,
                                 [](std::uint64_t s, const auto& batch) { return s < batch.first; });
    return static_cast<std::size_t>(next - known.batches.begin()) - 1;
  };
  const std::size_t from = batchOf(afterSequence + 1);
  const std::size_t to = batchOf(wanted);
  const std::uint64_t begin = known.batches[from].second;
  // The range runs to the next batch's start, or to validBytes for the last batch, which leaves a
  // torn tail out.
  const std::uint64_t end = to + 1 < known.batches.size() ? known.batches[to + 1].second : known.validBytes;
  std::string bytes;
  if (!pf::readFileRange(file, begin, static_cast<std::size_t>(end - begin), bytes))
    throw std::runtime_error("cannot read agent journal");

  const std::string storedSession = pf::toUtf8Lossy(sessionId);
  // Numbering is checked from this batch's own first sequence, since the earlier lines are not
  // read.
  std::uint64_t expected = known.batches[from].first;
  std::vector<AgentEvent> events;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t lf = bytes.find('\n', offset);
    // The indexed range ends just after a line feed, so a line without one means the file no
    // longer matches the index.
    if (lf == std::string::npos) throw std::runtime_error("agent journal changed while it was read");
    std::string_view line(bytes.data() + offset, lf - offset);
    offset = lf + 1;
    if (line.empty()) continue;
    parseBatchLine(line, storedSession, expected, events);
  }
  std::vector<AgentEvent> page;
  // Whole batches were read, so both ends are trimmed: from a batch of 4 to 8, a page after 5 up
  // to 7 keeps 6 and 7.
  for (AgentEvent& e : events)
    if (e.sequence > afterSequence && e.sequence <= wanted) page.push_back(std::move(e));
  return page;
}

std::vector<AgentEvent> JsonlAgentEventStore::append(const std::string& sessionId,
                                                     std::uint64_t expectedLastSequence,
                                                     std::vector<AgentEvent> events) {
  if (sessionId.empty()) throw std::invalid_argument("sessionId must not be blank");
  if (events.empty()) return {};
  std::lock_guard<std::mutex> lock(mutex_);

  const auto file = journalPath(sessionId);
  KnownFile known;
  std::string error;
  pf::FileStamp stamp;
  const pf::FileStatus status = pf::statFile(file, &stamp, &error);
  if (status.exists()) {
    // Throws when the journal does not validate, so nothing is added to a refused file.
    known = currentLocked(sessionId, file, stamp);
  } else {
    known_.erase(sessionId);
    // A missing file leaves known at its defaults, so the first batch is numbered from 1 and
    // starts at byte 0.
    if (!status.missing()) throw std::runtime_error("cannot inspect agent journal: " + error);
  }

  std::uint64_t actual = known.lastSequence;
  // A caller that last saw 7 while the journal holds 8 is refused here, before anything is
  // written.
  if (expectedLastSequence != actual)
    throw std::runtime_error("agent journal append conflict: expected " +
                             std::to_string(expectedLastSequence) + ", actual " +
                             std::to_string(actual));
  for (auto& e : events) {
    // Compared with the id as given, so this must come before cleanEvent, which may alter the
    // event's copy.
    if (e.sessionId != sessionId)
      throw std::invalid_argument("cannot append an event for another session");
    if (e.sequence != 0)
      throw std::invalid_argument("event sequence must be assigned by the journal");
    e.sequence = ++actual;
  }

  json array = json::array();
  for (auto& e : events) {
    cleanEvent(e);
    array.push_back(e.toJson());
  }
  json envelope = {{"v", 1},
                   {"sessionId", pf::toUtf8Lossy(sessionId)},
                   {"firstSequence", events.front().sequence},
                   {"lastSequence", events.back().sequence},
                   {"events", std::move(array)}};
  // "sha256" sorts just before "v", the last key, so the stored line is the checksummed text
  // with the checksum spliced in ahead of "v": no second serialisation of a large batch.
  std::string line = envelope.dump();
  const std::string_view lastKey = ",\"v\":1}";
  // Guards the splice: if the keys ever came out in another order, the checksum would land in the
  // wrong place.
  if (line.size() < lastKey.size() || std::string_view(line).substr(line.size() - lastKey.size()) != lastKey)
    throw std::logic_error("unexpected agent journal envelope layout");
  // The hash is of the line without its checksum, the same text parseBatchLine gets by erasing the
  // field and serialising again.
  std::string checksum = ",\"sha256\":\"" + sha256Hex(line) + "\"";
  line.insert(line.size() - lastKey.size(), checksum);
  if (line.size() > maxLineBytes_)
    throw std::length_error("agent journal append batch exceeds " + boundText(maxLineBytes_));
  line.push_back('\n');

  if (!pf::makePrivateDirectories(root_, &error))
    throw std::runtime_error("cannot create agent journal directory: " + error);
  // Without the cut, the new line would join the fragment and make one unreadable line. The
  // fragment is saved first, then removed.
  if (known.tornTail) {
    known_.erase(sessionId);
    keepTornTail(file, known.validBytes);
    if (!pf::truncateDurable(file, known.validBytes, &error))
      throw std::runtime_error("cannot repair agent journal crash tail: " + error);
  }

  // A failed write may leave part of the line on disk, so the state is forgotten beforehand and
  // the next use validates the file again.
  known_.erase(sessionId);
  pf::FileStamp after;
  switch (pf::appendDurable(file, line, &after, &error)) {
    case pf::AppendResult::OpenFailed:
      throw std::runtime_error("cannot open agent journal " + file.string() + " for append: " + error);
    case pf::AppendResult::WriteFailed:
      throw std::runtime_error("cannot flush agent journal append to " + file.string() + ": " + error);
    case pf::AppendResult::Ok:
      break;
  }

  // Remember the file only when it holds exactly what we expect; anything else is read again.
  if (after.size == known.validBytes + line.size()) {
    KnownFile next;
    next.stamp = after;
    next.lastSequence = actual;
    next.validBytes = after.size;
    next.batches = std::move(known.batches);
    // The new line starts where the valid bytes ended: 900 before plus a 300-byte line gives a
    // file of 1200 and an offset of 900.
    next.batches.emplace_back(events.front().sequence, known.validBytes);
    std::string tail;
    // A line this long covers the whole tail by itself. A shorter one needs the file's ending read
    // back, which must end in the line just written; otherwise nothing is remembered, though the
    // append still succeeds.
    if (line.size() >= kTailBytes) {
      next.tail = tailOf(line);
      known_[sessionId] = std::move(next);
    } else if (pf::readFileRange(file, after.size - std::min<std::uint64_t>(after.size, kTailBytes),
                                 std::min<std::uint64_t>(after.size, kTailBytes), tail) &&
               tail.size() >= line.size() &&
               std::string_view(tail).substr(tail.size() - line.size()) == line) {
      next.tail = std::move(tail);
      known_[sessionId] = std::move(next);
    }
  }
  return events;
}

}  // namespace qm
