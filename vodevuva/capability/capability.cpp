/*
 * Keeps the published capabilities as an immutable list behind a shared pointer, and carries the
 * time a call was asked for on the thread that runs it. Each change copies the list, edits the
 * copy and swaps it in under the mutex, then tells the listener once the mutex is released.
 * Records refused because another source holds their name wait aside per source until publishFreed
 * finds the name free.
 */
#include "capability/capability.h"

#include <set>

#include "foundation/log.h"

namespace qm {

namespace {
// Per thread, so work a handler passes to another thread does not see it there.
thread_local std::optional<std::chrono::steady_clock::time_point> tlsCallAskedAt;
}  // namespace

std::optional<std::chrono::steady_clock::time_point> callAskedAt() { return tlsCallAskedAt; }

// With a time-out of 5000 ms, a wait of 1200 leaves 3800, and a wait of 5000 is refused. Without a
// start time the whole time-out remains. `refusal` must not be null once a start time is given, as
// it is written without a check.
std::optional<int> timeLeftOfCall(int timeoutMs, std::optional<std::chrono::steady_clock::time_point> askedAt,
                                  std::string* refusal) {
  if (!askedAt) return timeoutMs;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *askedAt).count();
  if (waited >= timeoutMs) {
    *refusal = "Capability call timed out: it waited " + std::to_string(waited) + " ms to start, past its time-out of " +
               std::to_string(timeoutMs) + " ms; the request was not sent";
    return std::nullopt;
  }
  // A start time in the future would give a negative wait; counting it as 0 keeps the time-out
  // from growing.
  return timeoutMs - static_cast<int>(std::max<std::int64_t>(waited, 0));
}

// The earlier value is saved so that nested scopes restore it in turn. The scope must end on the
// thread that began it.
CallAskedAtScope::CallAskedAtScope(std::chrono::steady_clock::time_point askedAt) : outer_(tlsCallAskedAt) {
  tlsCallAskedAt = askedAt;
}

CallAskedAtScope::~CallAskedAtScope() { tlsCallAskedAt = outer_; }

// Starts with an empty list rather than null, so readers can dereference a snapshot without a
// check.
CapabilityRegistry::CapabilityRegistry() : list_(std::make_shared<const List>()) {}

// The caller holds mutex_, and must not alter the list after handing it over, because readers
// share it.
void CapabilityRegistry::publish(std::shared_ptr<const List> list) {
  list_ = std::move(list);
  version_.fetch_add(1);
}

void CapabilityRegistry::publishFreed() {
  {
    std::lock_guard lock(mutex_);
    if (withheld_.empty()) return;
    auto next = std::make_shared<List>(*list_);
    const std::size_t before = next->size();
    releaseWithheld(*next);
    // Nothing was freed, so the version stays and the listener is not called.
    if (next->size() == before) return;
    publish(std::move(next));
  }
  notify();
}

// Sources are visited in the map's name order, so when two wait for the same name, the one sorting
// first gets it.
void CapabilityRegistry::releaseWithheld(List& next) {
  std::set<std::string> held;
  for (const auto& def : next) held.insert(capabilityNameKey(def.name));
  for (auto it = withheld_.begin(); it != withheld_.end();) {
    List& waiting = it->second;
    std::erase_if(waiting, [&](CapabilityDef& def) {
      // The insert both tests and claims the key: a second waiting record of that name then fails
      // here and stays aside.
      if (!held.insert(capabilityNameKey(def.name)).second) return false;
      logLine(LogLevel::Info, "capability name " + logQuote(def.name) + " is free again: published by " +
                                  logQuote(it->first));
      next.push_back(std::move(def));
      return true;
    });
    it = waiting.empty() ? withheld_.erase(it) : std::next(it);
  }
}

// Replaces a record of exactly the same name, whichever source owns it, and puts the new one at
// the end.
void CapabilityRegistry::add(CapabilityDef def) {
  {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>();
    next->reserve(list_->size() + 1);
    for (const auto& existing : *list_) {
      if (existing.name != def.name) next->push_back(existing);
    }
    next->push_back(std::move(def));
    publish(std::move(next));
  }
  notify();
}

// Makes no check against names of other sources, and discards what was kept aside for this source.
void CapabilityRegistry::replaceSource(const std::string& source, std::vector<CapabilityDef> defs) {
  {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>();
    next->reserve(list_->size() + defs.size());
    for (const auto& existing : *list_) {
      if (existing.source != source) next->push_back(existing);
    }
    for (auto& def : defs) next->push_back(std::move(def));
    withheld_.erase(source);
    publish(std::move(next));
  }
  notify();
}

std::string capabilityNameKey(std::string_view name) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::vector<CapabilityRegistry::Taken> CapabilityRegistry::replaceSourceExceptTaken(const std::string& source,
                                                                                std::vector<CapabilityDef> defs) {
  std::vector<Taken> taken;
  {
    std::lock_guard lock(mutex_);
    // Keyed by the compared form: if another source publishes "Search", an offered " search" is
    // reported as taken.
    std::map<std::string, std::string> others;  // name -> the first other source holding it
    auto next = std::make_shared<List>();
    next->reserve(list_->size() + defs.size());
    for (const auto& existing : *list_) {
      if (existing.source == source) continue;
      others.emplace(capabilityNameKey(existing.name), existing.source);
      next->push_back(existing);
    }
    // Holds the keys already published or set aside in this call, so a repeated name is reported
    // each time but kept only once.
    std::set<std::string> mine;
    List waiting;
    for (auto& def : defs) {
      const std::string key = capabilityNameKey(def.name);
      if (const auto it = others.find(key); it != others.end()) {
        taken.push_back(Taken{def.name, it->second});
        if (mine.insert(key).second) waiting.push_back(std::move(def));
        continue;
      }
      // A catalogue that names one capability twice publishes its first entry.
      if (!mine.insert(key).second) {
        taken.push_back(Taken{def.name, source});
        continue;
      }
      next->push_back(std::move(def));
    }
    // Old waiting records go even when none replace them; otherwise publishFreed could bring back
    // something the source no longer offers.
    withheld_.erase(source);
    if (!waiting.empty()) withheld_[source] = std::move(waiting);
    publish(std::move(next));
  }
  notify();
  return taken;
}

// Matches the exact name, not the compared form, and returns a copy that later changes to the
// registry do not touch.
std::optional<CapabilityDef> CapabilityRegistry::find(const std::string& name) const {
  auto list = snapshot();
  for (const auto& def : *list) {
    if (def.name == name) return def;
  }
  return std::nullopt;
}

std::shared_ptr<const CapabilityRegistry::List> CapabilityRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return list_;
}

void CapabilityRegistry::setChangeListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::move(listener);  // the old listener dies here, under the lock
}

// The listener is copied and called with no lock held, so it may call back into the registry. A
// listener being replaced at that moment can therefore still run once more.
void CapabilityRegistry::notify() {
  std::function<void()> listener;
  {
    std::lock_guard lock(listenerMutex_);
    listener = listener_;
  }
  if (listener) listener();
}

}  // namespace qm
