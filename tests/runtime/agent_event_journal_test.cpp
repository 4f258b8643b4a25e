/*
 * Exercises the JSONL event journal: a file for each session, a checksummed line for each appended
 * batch, and event sequences that run on without gaps. The shared EventStoreContract suite runs
 * against it through journalStore, and the JournalTest cases add what belongs to files, such as
 * names, modes, byte layout, damage, torn tails and size limits. Many cases make good lines with
 * real appends, alter the text, write it back to the same path and look at what load and append
 * then say. An append names the last sequence it expects, so a test must carry that number from
 * one append to the next.
 */
#include "runtime/agent_event_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "event_store_contract.h"
#include "foundation/log.h"
#include "foundation/sha256.h"
#include "support/temp_dir.h"

namespace qm::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct JournalHolder {
  test::TempDir dir;
};

StoreUnderTest journalStore() {
  // The directory has to outlive this function, so it sits in a shared holder that travels with
  // the store as keepAlive.
  auto holder = std::make_shared<JournalHolder>();
  StoreUnderTest s;
  s.store = std::make_shared<JsonlAgentEventStore>(holder->dir.path());
  s.keepAlive = holder;
  s.conflictPrefix = "agent journal append conflict: ";
  s.sequenceMessage = "event sequence must be assigned by the journal";
  return s;
}

INSTANTIATE_TEST_SUITE_P(Journal, EventStoreContract, ::testing::Values(&journalStore));

// The outcome of a call: the exception text, or empty when it returned.
std::string outcome(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A line the way the journal writes it: keys sorted, compact, checksum of the rest.
std::string sealedLine(json envelope) {
  // The checksum covers the envelope without its own field, so an old one must go before the sum
  // is taken. Fixtures use this to break one rule while the checksum still holds; otherwise the
  // mismatch would hide the check they are after.
  envelope.erase("sha256");
  envelope["sha256"] = sha256Hex(envelope.dump());
  return envelope.dump();
}

class JournalTest : public ::testing::Test {
 protected:
  // Must stay above journal, whose initializer reads this path: members are built in the order of
  // their declaration.
  test::TempDir dir;
  JsonlAgentEventStore journal{dir.path()};
  const std::string session = "s-1";

  std::filesystem::path file() const { return journal.journalPath(session); }

  // Event i is called prefix + i and carries the text "hello i". Tests find the place to edit by
  // that text, and use different prefixes to tell batches apart.
  std::vector<AgentEvent> events(int n, const std::string& prefix = "e") const {
    std::vector<AgentEvent> out;
    for (int i = 0; i < n; ++i)
      out.push_back(testEvent(session, prefix + std::to_string(i), {{"text", "hello " + std::to_string(i)}}));
    return out;
  }

  // Two batches: events 1-2 in the first line, event 3 in the second.
  std::vector<std::string> twoBatches() {
    // The first append expects sequence 0, so the session must still be empty. The lines are
    // returned without their line feeds.
    journal.append(session, 0, events(2, "a"));
    journal.append(session, 2, events(1, "b"));
    std::string content = test::readFile(file());
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < content.size()) {
      std::size_t lf = content.find('\n', at);
      lines.push_back(content.substr(at, lf - at));
      at = lf + 1;
    }
    EXPECT_EQ(lines.size(), 2u);
    return lines;
  }
};

// A page is the same slice of the journal a full load gives, whether the store knows the file
// from its own appends, reads it the first time, or finds it changed by another writer.
TEST_F(JournalTest, PagesAreSlicesOfTheWholeJournal) {
  std::uint64_t last = 0;
  // The sizes run 1, 2, 3 and round again, so 12 batches hold 24 events. Pages then start both
  // between batches (after 3) and inside one (after 2, within the batch of events 2 and 3).
  for (int batch = 0; batch < 12; ++batch) {
    const int n = 1 + batch % 3;
    journal.append(session, last, events(n, "b" + std::to_string(batch) + "-"));
    last += static_cast<std::uint64_t>(n);
  }
  auto sequences = [](const std::vector<AgentEvent>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& e : list) out.push_back(e.sequence);
    return out;
  };
  // Takes last by reference, so the same lambda fits the longer journal after the append further
  // down.
  auto expectSlices = [&](const JsonlAgentEventStore& store, const char* how) {
    SCOPED_TRACE(how);
    const auto whole = store.load(session, 0);
    ASSERT_EQ(whole.size(), last);
    // With 24 events, 22 to 24 lie around the end and 30 lies past it, where the page must be
    // empty. A limit of 0 means no limit.
    for (std::uint64_t after : {0u, 1u, 2u, 3u, 7u, 10u, 22u, 23u, 24u, 30u})
      for (std::uint64_t limit : {0u, 1u, 2u, 5u, 128u}) {
        std::vector<std::uint64_t> expected;
        for (const auto& e : whole)
          if (e.sequence > after && (limit == 0 || expected.size() < limit)) expected.push_back(e.sequence);
        const auto page = store.loadPage(session, after, limit);
        EXPECT_EQ(sequences(page), expected) << "after " << after << ", limit " << limit;
        if (!page.empty()) {
          // Sequences start at 1, so event n stands at index n - 1 of the full load.
          EXPECT_EQ(page.front().eventId, whole[page.front().sequence - 1].eventId);
        }
      }
  };
  expectSlices(journal, "known from its appends");
  JsonlAgentEventStore fresh(dir.path());
  expectSlices(fresh, "read the first time");
  // The append goes through the other store, so what journal remembers of the file is out of date
  // when it is asked next.
  fresh.append(session, last, events(2, "other-"));
  last += 2;
  expectSlices(journal, "changed by another writer");
  // A session without a file gives an empty page, not an error.
  EXPECT_TRUE(journal.loadPage("nobody", 0, 10).empty());
}

TEST_F(JournalTest, FileNameAndLineFormat) {
  JsonlAgentEventStore j(dir.path());
  // The file is named after the SHA-256 of the session id, here the well-known digest of "abc". An
  // id can therefore hold characters that would not do in a file name.
  EXPECT_EQ(j.journalPath("abc"),
            dir.path() / "agent-events" /
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.jsonl");
  // Neither making the store nor asking for a path touches the disk; the directory comes with the
  // first append.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent-events"));

  auto out = j.append("abc", 0, {testEvent("abc", "x", {{"z", 1}, {"a", "ü"}})});
  std::string content = test::readFile(j.journalPath("abc"));
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  // The first line feed is also the last byte, so the batch takes exactly one line.
  EXPECT_EQ(content.find('\n'), content.size() - 1);
  // Keys are sorted at each level, so the payload given as z, a is stored as a, z, and the ü stays
  // raw UTF-8. The checksum depends on this form, so a change of layout would make journals
  // already on disk fail their check.
  EXPECT_THAT(content, StartsWith(R"({"events":[{"eventId":"x","payload":{"a":"ü","z":1},"runId":"run-1",)"
                                  R"("sequence":1,"sessionId":"abc","timestampMs":1234,"type":"model_delta","v":1}],)"
                                  R"("firstSequence":1,"lastSequence":1,"sessionId":"abc","sha256":")"));
  EXPECT_THAT(content, ::testing::EndsWith("\",\"v\":1}\n"));

  json envelope = json::parse(content);
  std::string stored = envelope["sha256"];
  envelope.erase("sha256");
  EXPECT_EQ(stored, sha256Hex(envelope.dump()));
  EXPECT_EQ(stored.size(), 64u);

  EXPECT_EQ(test::fileMode(j.journalPath("abc")), 0600u);
  EXPECT_EQ(test::fileMode(dir.path() / "agent-events"), 0700u);
}

TEST_F(JournalTest, NestedDataDirectoriesArePrivate) {
  JsonlAgentEventStore j(dir.path() / "a" / "b");
  j.append("s", 0, {testEvent("s")});
  // The parent made on the way gets the same private mode as the last directory.
  EXPECT_EQ(test::fileMode(dir.path() / "a"), 0700u);
  EXPECT_EQ(test::fileMode(dir.path() / "a" / "b" / "agent-events"), 0700u);
}

TEST_F(JournalTest, SessionsDifferingInCaseHaveTheirOwnFiles) {
  journal.append("Session", 0, {testEvent("Session")});
  journal.append("session", 0, {testEvent("session"), testEvent("session")});
  // The names are hashes of the ids, so the two stay apart even on a file system that ignores
  // case.
  EXPECT_NE(journal.journalPath("Session"), journal.journalPath("session"));
  EXPECT_EQ(journal.load("Session", 0).size(), 1u);
  EXPECT_EQ(journal.load("session", 0).size(), 2u);
}

TEST_F(JournalTest, ConflictWritesNothing) {
  journal.append(session, 0, events(3));
  std::string before = test::readFile(file());
  EXPECT_EQ(outcome([&] { journal.append(session, 0, events(1)); }),
            "agent journal append conflict: expected 0, actual 3");
  EXPECT_EQ(test::readFile(file()), before);
}

TEST_F(JournalTest, EmptyBatch) {
  // The session id is checked before the batch, so a blank one fails even when there is nothing to
  // write.
  EXPECT_EQ(outcome([&] { journal.append("", 0, {}); }), "sessionId must not be blank");
  EXPECT_EQ(outcome([&] { journal.append("", 0, events(1)); }), "sessionId must not be blank");
  // An expected sequence of 7 would conflict with an empty journal, but an empty batch returns
  // before that is compared.
  EXPECT_TRUE(journal.append(session, 7, {}).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent-events"));
  // Even over a damaged journal nothing is checked.
  test::writeFile(file(), "not json\n");
  EXPECT_TRUE(journal.append(session, 0, {}).empty());
  EXPECT_EQ(test::readFile(file()), "not json\n");
}

TEST_F(JournalTest, ReopenedJournalReadsWhatWasWritten) {
  auto written = journal.append(session, 0, events(2));
  auto more = journal.append(session, 2, events(3, "m"));
  written.insert(written.end(), more.begin(), more.end());
  JsonlAgentEventStore reopened(dir.path());
  EXPECT_EQ(reopened.load(session, 0), written);
  EXPECT_EQ(reopened.append(session, 5, events(1))[0].sequence, 6u);
  // Events 5 and 6. The sixth came from the other store, so journal has to notice that the file
  // grew.
  EXPECT_EQ(journal.load(session, 4).size(), 2u);
}

// One way of altering a good two-line journal, and what must come of it. When error is null, load
// returns the given number of events and the next append goes on after them; otherwise load and
// append both fail with that error.
struct Fixture {
  const char* name;
  std::function<std::string(const std::vector<std::string>& lines)> content;
  int events;             // events a load returns, when it succeeds
  const char* error;      // the failure of load and append, or null
  // Then the error need only occur somewhere in the message, since part of the wording is the JSON
  // library's.
  bool prefixOnly = false;
};

std::string joined(const std::vector<std::string>& lines, const std::string& sep = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + sep;
  return out;
}

json parsed(const std::string& line) { return json::parse(line); }

// Changes the first occurrence and no other. A text that is not found fails the test, so a fixture
// cannot quietly run on unaltered lines.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// l[0] holds events 1 and 2, l[1] holds event 3. Bytes after the last line feed do not count:
// without the final one the second batch is lost and 2 events remain, and l[0] alone gives none.
// Cases that alter fields seal the line again, except where the checksum itself must fail.
const Fixture kFixtures[] = {
    {"intact", [](auto& l) { return joined(l); }, 3, nullptr},
    {"torn tail", [](auto& l) { return joined(l) + R"({"events":[{"eventId")"; }, 3, nullptr},
    {"no final line feed", [](auto& l) { return l[0] + "\n" + l[1]; }, 2, nullptr},
    {"bytes without any line feed", [](auto& l) { return l[0]; }, 0, nullptr},
    {"empty lines", [](auto& l) { return "\n" + l[0] + "\n\n\n" + l[1] + "\n"; }, 3, nullptr},
    {"CRLF", [](auto& l) { return joined(l, "\r\n"); }, 3, nullptr},
    {"reformatted whitespace",
     [](auto& l) {
       std::string a = " " + l[0] + " \t";
       // Puts a blank after each key's colon. The step of 3 passes the quote, the colon and the
       // new blank, so the same place is not found twice. The file still loads because the
       // checksum is taken over the parsed content, not over the bytes as they stand.
       for (std::size_t at = 0; (at = a.find("\":", at)) != std::string::npos; at += 3) a.insert(at + 2, " ");
       return a + "\n" + replaced(l[1], ",\"v\":1}", " , \"v\" : 1 }") + "\n";
     },
     3, nullptr},
    {"keys in another order",
     [](auto& l) {
       json e = parsed(l[1]);
       // Joined by hand because the json type sorts its keys and could not produce another order.
       // The first key gets no comma, as the text is then just the opening brace.
       std::string reordered = "{";
       for (const char* key : {"v", "sha256", "sessionId", "lastSequence", "firstSequence", "events"})
         reordered += std::string(reordered.size() > 1 ? "," : "") + "\"" + key + "\":" + e[key].dump();
       return l[0] + "\n" + reordered + "}\n";
     },
     3, nullptr},
    {"altered checksum",
     [](auto& l) {
       std::string s = l[1];
       // The 10 is the length of "sha256":" with its quotes, so the index lands on the first hex
       // digit.
       auto at = s.find("\"sha256\":\"") + 10;
       // Chosen so that the digit changes whatever it was.
       s[at] = s[at] == '0' ? '1' : '0';
       return l[0] + "\n" + s + "\n";
     },
     0, "agent journal checksum mismatch"},
    {"checksum absent",
     [](auto& l) {
       json e = parsed(l[0]);
       e.erase("sha256");
       return e.dump() + "\n" + l[1] + "\n";
     },
     0, "agent journal checksum mismatch"},
    {"checksum empty",
     [](auto& l) {
       json e = parsed(l[0]);
       e["sha256"] = "";
       return e.dump() + "\n" + l[1] + "\n";
     },
     0, "agent journal checksum mismatch"},
    {"payload edited", [](auto& l) { return replaced(l[0], "hello 1", "hellO 1") + "\n" + l[1] + "\n"; }, 0,
     "agent journal checksum mismatch"},
    {"first batch starts at 2",
     [](auto& l) {
       json e = parsed(l[0]);
       // The range 2 to 3 still fits two events, so the start alone is at fault: a first batch
       // must begin at 1. The events keep 1 and 2, which shows that the batch bounds are checked
       // before the events' own sequences.
       e["firstSequence"] = 2;
       e["lastSequence"] = 3;
       return sealedLine(e) + "\n";
     },
     0, "agent journal batch sequence diverged"},
    {"gap between batches",
     [](auto& l) {
       json e = parsed(l[1]);
       // The batch agrees with itself at 4, but follows a batch that ends at 2, where 3 is due.
       e["firstSequence"] = 4;
       e["lastSequence"] = 4;
       e["events"][0]["sequence"] = 4;
       return l[0] + "\n" + sealedLine(e) + "\n";
     },
     0, "agent journal batch sequence diverged"},
    {"count mismatch",
     [](auto& l) {
       json e = parsed(l[0]);
       // The range 1 to 3 promises three events and the array holds two.
       e["lastSequence"] = 3;
       return sealedLine(e) + "\n";
     },
     0, "agent journal batch sequence diverged"},
    {"last below first",
     [](auto& l) {
       json e = parsed(l[0]);
       e["lastSequence"] = 0;
       return sealedLine(e) + "\n";
     },
     0, "agent journal batch sequence diverged"},
    {"bounds absent",
     [](auto& l) {
       json e = parsed(l[0]);
       e.erase("firstSequence");
       return sealedLine(e) + "\n";
     },
     0, "agent journal batch sequence diverged"},
    {"event out of sequence",
     [](auto& l) {
       json e = parsed(l[0]);
       // Bounds and count still hold; the events just come as 2, 1, which leaves the fault to the
       // check of each event.
       std::swap(e["events"][0], e["events"][1]);
       return sealedLine(e) + "\n";
     },
     0, "agent journal event sequence diverged"},
    {"event of another session",
     [](auto& l) {
       json e = parsed(l[1]);
       e["events"][0]["sessionId"] = "s-2";
       return l[0] + "\n" + sealedLine(e) + "\n";
     },
     0, "agent journal event sequence diverged"},
    {"envelope of another session",
     [](auto& l) {
       json e = parsed(l[1]);
       // Differs from the session in case alone, so the comparison must be exact.
       e["sessionId"] = "S-1";
       return l[0] + "\n" + sealedLine(e) + "\n";
     },
     0, "agent journal contains an invalid batch envelope"},
    {"version 2",
     [](auto& l) {
       json e = parsed(l[0]);
       e["v"] = 2;
       return sealedLine(e) + "\n";
     },
     0, "agent journal contains an invalid batch envelope"},
    {"version absent",
     [](auto& l) {
       json e = parsed(l[0]);
       e.erase("v");
       return sealedLine(e) + "\n";
     },
     0, "agent journal contains an invalid batch envelope"},
    {"version not a number",
     [](auto& l) {
       json e = parsed(l[0]);
       // A string is not read as a number even when it spells one; the JSON library's type error
       // reaches the caller.
       e["v"] = "1";
       return sealedLine(e) + "\n";
     },
     0, "type must be number, but is string", true},
    {"events empty",
     [](auto& l) {
       json e = parsed(l[0]);
       // The bounds still say 1 to 2, yet the answer is about the envelope: an empty array is
       // refused before any sequence is compared.
       e["events"] = json::array();
       return sealedLine(e) + "\n";
     },
     0, "agent journal contains an invalid batch envelope"},
    {"events not an array",
     [](auto& l) {
       json e = parsed(l[0]);
       e["events"] = json::object();
       return sealedLine(e) + "\n";
     },
     0, "agent journal contains an invalid batch envelope"},
    {"not an object", [](auto& l) { return l[0] + "\n[1,2]\n"; }, 0,
     "agent journal contains an invalid batch envelope"},
    {"not JSON", [](auto& l) { return l[0] + "\n{\"events\":\n"; }, 0,
     "agent journal contains invalid JSON: ", true},
    {"two values on a line", [](auto& l) { return l[0] + " {}\n" + l[1] + "\n"; }, 0,
     "agent journal contains invalid JSON: ", true},
    {"event of unknown type",
     [](auto& l) {
       json e = parsed(l[0]);
       e["events"][1]["type"] = "teleport";
       return sealedLine(e) + "\n";
     },
     0, "unknown agent event type: teleport"},
};

TEST_F(JournalTest, DamagedAndToleratedFiles) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.name);
    test::TempDir d;
    JsonlAgentEventStore j(d.path());
    std::vector<std::string> lines;
    {
      // Another store writes the good lines, so j meets the altered file with nothing remembered
      // about it.
      JsonlAgentEventStore writer(d.path());
      writer.append(session, 0, events(2, "a"));
      writer.append(session, 2, events(1, "b"));
      std::string content = test::readFile(writer.journalPath(session));
      for (std::size_t at = 0; at < content.size();) {
        std::size_t lf = content.find('\n', at);
        lines.push_back(content.substr(at, lf - at));
        at = lf + 1;
      }
    }
    const auto path = j.journalPath(session);
    const std::string content = f.content(lines);
    test::writeFile(path, content);

    if (f.error) {
      std::string loadError = outcome([&] { j.load(session, 0); });
      if (f.prefixOnly)
        EXPECT_THAT(loadError, HasSubstr(f.error));
      else
        EXPECT_EQ(loadError, f.error);
      // A damaged journal takes no appends either, and stays as it is.
      std::string appendError = outcome([&] { j.append(session, 3, events(1, "n")); });
      EXPECT_EQ(appendError, loadError);
      // The damage is reported whichever sequence is expected, so a caller is not told of a
      // conflict when the file cannot be trusted to give a count.
      EXPECT_EQ(outcome([&] { j.append(session, 0, events(1, "n")); }), loadError);
      EXPECT_EQ(test::readFile(path), content);
      continue;
    }

    auto loaded = j.load(session, 0);
    ASSERT_EQ(loaded.size(), static_cast<std::size_t>(f.events));
    for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ(loaded[i].sequence, i + 1);
    EXPECT_EQ(test::readFile(path), content);  // loading repairs nothing

    // The append continues from what load could read. With the final line feed missing that is 2
    // events, and the new one becomes event 3.
    auto added = j.append(session, loaded.size(), events(1, "n"));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].sequence, loaded.size() + 1);
    // A fresh store reads the file from disk, so the result does not rest on what j remembers.
    auto after = JsonlAgentEventStore(d.path()).load(session, 0);
    ASSERT_EQ(after.size(), loaded.size() + 1);
    EXPECT_EQ(after.back().eventId, "n0");
  }
}

// The torn bytes are kept beside the journal, and said, before the journal is cut back.
TEST_F(JournalTest, TornTailIsCutOnTheNextAppend) {
  auto lines = twoBatches();
  test::writeFile(file(), joined(lines) + R"({"events":[{"ev)");
  EXPECT_EQ(journal.load(session, 0).size(), 3u);
  std::vector<std::string> said;
  setLogSink([&](const std::string& line) { said.push_back(line); });
  journal.append(session, 3, events(1, "n"));
  // The sink writes into said by reference, so it must be taken away before that vector ends.
  setLogSink({});
  std::vector<std::filesystem::path> kept;
  // The copy lies in the journal's own directory, under its file name followed by ".torn-" and a
  // suffix, so it is searched for by prefix.
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    if (entry.path().filename().string().rfind(file().filename().string() + ".torn-", 0) == 0) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::readFile(kept[0]), R"({"events":[{"ev)");
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& l) { return l.find(kept[0].string()) != std::string::npos; }));
  std::string content = test::readFile(file());
  EXPECT_EQ(content.substr(0, joined(lines).size()), joined(lines));
  EXPECT_EQ(content.find("{\"ev", joined(lines).size()), joined(lines).size());  // the new line
  EXPECT_EQ(content.find("{\"events\":[{\"ev)"), std::string::npos);
  EXPECT_EQ(journal.load(session, 0).size(), 4u);
}

TEST_F(JournalTest, CutLineLosesItsEventsAndTheNextBatchTakesTheirSequences) {
  auto lines = twoBatches();
  // Just the last line feed is missing. The second line is complete JSON, but a line counts only
  // once it is ended, so the journal stops at event 2.
  test::writeFile(file(), lines[0] + "\n" + lines[1]);
  EXPECT_EQ(outcome([&] { journal.append(session, 3, events(1)); }),
            "agent journal append conflict: expected 3, actual 2");
  auto added = journal.append(session, 2, events(1, "n"));
  EXPECT_EQ(added[0].sequence, 3u);
  auto all = journal.load(session, 0);
  ASSERT_EQ(all.size(), 3u);
  // n0 now stands where b0 was, as event 3.
  EXPECT_EQ(all[2].eventId, "n0");
}

TEST_F(JournalTest, FileWithoutAnyLineFeedIsCutToNothing) {
  test::writeFile(file(), "garbage without newline");
  // With no line feed the whole file is a torn tail. None of it is parsed, so the text raises no
  // error.
  EXPECT_TRUE(journal.load(session, 0).empty());
  journal.append(session, 0, events(1));
  std::string content = test::readFile(file());
  // The new line starts at the first byte, with nothing of the old text before it.
  EXPECT_EQ(content.rfind("{\"events\"", 0), 0u);
  EXPECT_EQ(journal.load(session, 0).size(), 1u);
}

// The journal remembers what it last saw; any change made by someone else must still be seen.
TEST_F(JournalTest, OutsideChangesAfterAnAppendAreNoticed) {
  auto lines = twoBatches();
  const std::string intact = joined(lines);

  // Same size, one byte changed in the last line.
  std::string edited = replaced(intact, "hello 0\"}", "hellO 0\"}");
  test::writeFile(file(), edited);
  EXPECT_EQ(outcome([&] { journal.append(session, 3, events(1)); }), "agent journal checksum mismatch");

  // Same size, change in the first line only, after the journal has cached the file again.
  test::writeFile(file(), intact);
  // Reads the restored file and adds event 4, so the journal now has fresh knowledge of it for the
  // next change to contradict.
  journal.append(session, 3, events(1, "c"));
  std::string content = test::readFile(file());
  std::string early = replaced(content, "hello 1\"}", "hellO 1\"}");
  test::writeFile(file(), early);
  // The size has not changed, so the file's time is moved on by a second. Two writes close
  // together could otherwise carry the same time stamp.
  std::filesystem::last_write_time(file(), std::filesystem::last_write_time(file()) +
                                               std::chrono::seconds(1));
  EXPECT_EQ(outcome([&] { journal.append(session, 4, events(1)); }), "agent journal checksum mismatch");

  // Torn bytes added by a crashed writer elsewhere.
  test::writeFile(file(), content + "{\"torn");
  // content holds events 1 to 4. The torn bytes are cut and the new event takes 5.
  EXPECT_EQ(journal.append(session, 4, events(1, "d"))[0].sequence, 5u);
  EXPECT_EQ(journal.load(session, 0).size(), 5u);

  // Replaced by an older copy (another file at the same path).
  std::filesystem::path old = dir.path() / "old.jsonl";
  test::writeFile(old, intact);
  // The rename puts a different file under the journal's name. This copy ends at event 3, so the
  // count falls back from 5 to 3 and the next append must follow the file, not the memory.
  std::filesystem::rename(old, file());
  EXPECT_EQ(outcome([&] { journal.append(session, 5, events(1)); }),
            "agent journal append conflict: expected 5, actual 3");
  EXPECT_EQ(journal.append(session, 3, events(1))[0].sequence, 4u);

  // Removed.
  std::filesystem::remove(file());
  // With the file gone the session counts as empty and starts again at 1.
  EXPECT_EQ(journal.append(session, 0, events(1))[0].sequence, 1u);
}

TEST_F(JournalTest, InvalidUtf8IsCleanedNeverThrown) {
  // The byte ff occurs nowhere in UTF-8, and c3 needs a continuation byte that 28, a plain "(", is
  // not. So c3 alone is replaced and the bracket stays. The last value is an encoded surrogate,
  // which UTF-8 does not allow either.
  AgentEvent e = testEvent(session, "id\xff", {{"text", "bad \xc3\x28 byte"}, {"k\xfe", {"\xed\xa0\x80"}}});
  e.runId = "run\x80";
  auto out = journal.append(session, 0, {e});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].eventId, "id\xef\xbf\xbd");
  EXPECT_EQ(out[0].runId, "run\xef\xbf\xbd");
  EXPECT_EQ(out[0].payload["text"], "bad \xef\xbf\xbd( byte");
  EXPECT_TRUE(out[0].payload.contains("k\xef\xbf\xbd"));
  // What was returned is what a later load replays.
  EXPECT_EQ(journal.load(session, 0), out);
  EXPECT_NO_THROW(json::parse(test::readFile(file())));
}

TEST_F(JournalTest, SessionIdThatIsNotUtf8) {
  const std::string odd = "sess\xff";
  auto out = journal.append(odd, 0, {testEvent(odd, "a")});
  EXPECT_EQ(out[0].sessionId, "sess\xef\xbf\xbd");
  // The name is hashed from the raw bytes, while the stored events carry the cleaned id. Load and
  // append must allow for this when they compare ids, or the session would refuse its own lines.
  EXPECT_EQ(journal.journalPath(odd).filename().string(), sha256Hex(odd) + ".jsonl");
  EXPECT_EQ(journal.load(odd, 0).size(), 1u);
  EXPECT_EQ(journal.append(odd, 1, {testEvent(odd, "b")})[0].sequence, 2u);
  EXPECT_EQ(JsonlAgentEventStore(dir.path()).load(odd, 0).size(), 2u);
}

// The line is built by hand, which also pins the stored layout byte for byte.
std::string bigLine(const std::string& session, std::size_t pad) {
  std::string body = R"({"events":[{"eventId":"big","payload":{"pad":")" + std::string(pad, 'x') +
                     R"("},"runId":"run-1","sequence":1,"sessionId":")" + session +
                     R"(","timestampMs":1234,"type":"model_delta","v":1}],"firstSequence":1,)"
                     R"("lastSequence":1,"sessionId":")" + session + R"("})";
  std::string withV = body.substr(0, body.size() - 1) + R"(,"v":1})";
  // The 7 is the length of ,"v":1} at the end. It is taken off and put back behind the checksum,
  // because sha256 sorts between sessionId and v. The sum itself covers the line as it was without
  // that field.
  return withV.substr(0, withV.size() - 7) + R"(,"sha256":")" + sha256Hex(withV) + R"(","v":1})";
}

TEST_F(JournalTest, LineOfSixteenMebibytes) {
  const std::size_t limit = 16u * 1024 * 1024;
  // Each x adds one byte and the checksum is 64 digits long for any content, so padding by the
  // difference gives exactly the limit.
  const std::size_t pad = limit - bigLine(session, 0).size();
  const std::string exact = bigLine(session, pad);
  ASSERT_EQ(exact.size(), limit);

  // The journal writes the same bytes for the same event, and refuses one byte more.
  AgentEvent e = testEvent(session, "big", {{"pad", std::string(pad + 1, 'x')}});
  try {
    journal.append(session, 0, {e});
    ADD_FAILURE() << "appended";
  } catch (const std::length_error& x) {
    EXPECT_STREQ(x.what(), "agent journal append batch exceeds 16 MiB");
  }
  // The size is checked before anything is created, so a refused batch leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(file()));
  journal.append(session, 0, {testEvent(session, "big", {{"pad", "x"}})});
  EXPECT_EQ(test::readFile(file()), bigLine(session, 1) + "\n");

  // The limit counts the line without its line feed, so this file of 16 MiB and one byte still
  // loads.
  test::writeFile(file(), exact + "\n");
  auto loaded = journal.load(session, 0);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].payload["pad"].get_ref<const std::string&>().size(), pad);

  // One blank more between tokens keeps the checksum but makes the line too long.
  test::writeFile(file(), " " + exact + "\n");
  EXPECT_EQ(outcome([&] { journal.load(session, 0); }), "agent journal batch exceeds 16 MiB");
  EXPECT_EQ(outcome([&] { journal.append(session, 1, events(1)); }), "agent journal batch exceeds 16 MiB");

  // A bound under 1 MiB is told in bytes, not as "0 MiB".
  JsonlAgentEventStore small(dir.path() / "small", 1000);
  try {
    small.append(session, 0, {testEvent(session, "big", {{"pad", std::string(2000, 'x')}})});
    ADD_FAILURE() << "appended";
  } catch (const std::length_error& x) {
    EXPECT_STREQ(x.what(), "agent journal append batch exceeds 1000 bytes");
  }
}

TEST_F(JournalTest, DirectoryThatCannotBeCreated) {
  // Directories cannot be made under /proc, not even by root, so the case holds whichever user
  // runs the tests.
  JsonlAgentEventStore j("/proc/self/qm-no-such-dir");
  EXPECT_THAT(outcome([&] { j.append("s", 0, {testEvent("s")}); }),
              StartsWith("cannot create agent journal directory: "));
  // For reading, a missing directory just means a session without events.
  EXPECT_TRUE(j.load("s", 0).empty());
}

TEST_F(JournalTest, JournalPathThatCannotBeInspectedOrRead) {
  test::writeFile(dir.path() / "file", "x");
  JsonlAgentEventStore underFile(dir.path() / "file");
  // The path leads through a regular file. That is told apart from a file that is not there, which
  // would count as an empty journal.
  EXPECT_EQ(outcome([&] { underFile.load("s", 0); }), "cannot inspect agent journal: Not a directory");
  EXPECT_EQ(outcome([&] { underFile.append("s", 0, {testEvent("s")}); }),
            "cannot inspect agent journal: Not a directory");

  // Puts a directory at the journal's own path: it can be inspected, but not read as a file.
  std::filesystem::create_directories(file());
  EXPECT_EQ(outcome([&] { journal.load(session, 0); }), "cannot open agent journal for reading");
  EXPECT_EQ(outcome([&] { journal.append(session, 0, events(1)); }),
            "cannot open agent journal for reading");
}

// A write cut short (here by the file size limit) leaves a torn line that the next append cuts.
TEST_F(JournalTest, FailedWriteLeavesATornTailThatIsRepaired) {
  journal.append(session, 0, events(2));
  const std::string before = test::readFile(file());

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with EFBIG instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Leaves room for 20 bytes of the new line, so the write begins and is cut in the middle. The
  // hard limit stays as it was, which lets the old soft limit be put back without privileges.
  small.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = outcome([&] { journal.append(session, 2, events(1, "lost")); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  // The file and the system's reason.
  EXPECT_EQ(error, "cannot flush agent journal append to " + file().string() + ": " + std::strerror(EFBIG));
  // The 20 bytes stay in the file as a torn tail, and the load below passes over them.
  EXPECT_EQ(test::readFile(file()).size(), before.size() + 20);
  EXPECT_EQ(journal.load(session, 0).size(), 2u);
  // The failed batch used up no sequence, so the next one still gets 3.
  EXPECT_EQ(journal.append(session, 2, events(1, "kept"))[0].sequence, 3u);
  std::string after = test::readFile(file());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(JsonlAgentEventStore(dir.path()).load(session, 0).back().eventId, "kept0");
}

TEST_F(JournalTest, FifoInPlaceOfTheJournalDoesNotHang) {
  std::filesystem::create_directories(file().parent_path());
  // Opening a FIFO for reading normally waits until a writer comes, so a plain open would hang
  // here; the load must fail instead.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(outcome([&] { journal.load(session, 0); }), "cannot open agent journal for reading");
}

}  // namespace
}  // namespace qm::runtime
