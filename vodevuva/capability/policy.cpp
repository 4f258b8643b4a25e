/*
 * Keeps two mutex-guarded sets of names, one of disabled capabilities and one of activated names,
 * each changed singly or replaced whole.
 */
#include "capability/policy.h"

namespace qm {

void CapabilityPolicy::setEnabled(const std::string& name, bool enabled) {
  std::lock_guard lock(mutex_);
  if (enabled) {
    disabled_.erase(name);
  } else {
    disabled_.insert(name);
  }
}

bool CapabilityPolicy::isEnabled(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // Only disabled names are stored, so a name never mentioned counts as enabled.
  return disabled_.count(name) == 0;
}

void CapabilityPolicy::replaceDisabled(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  // Clearing and refilling under one lock keeps readers from seeing everything enabled in between.
  disabled_.clear();
  disabled_.insert(names.begin(), names.end());
}

void ActivationSet::activate(const std::string& name) {
  std::lock_guard lock(mutex_);
  names_.insert(name);
}

bool ActivationSet::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return names_.count(name) != 0;
}

std::vector<std::string> ActivationSet::all() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which later changes do not touch.
  return {names_.begin(), names_.end()};
}

void ActivationSet::replaceAll(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  names_.clear();
  names_.insert(names.begin(), names.end());
}

}  // namespace qm
