#pragma once
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qm {

// Capabilities switched off by the control plane; everything is enabled until told otherwise.
class CapabilityPolicy {
 public:
  CapabilityPolicy() = default;
  CapabilityPolicy(const CapabilityPolicy&) = delete;
  CapabilityPolicy& operator=(const CapabilityPolicy&) = delete;

  void setEnabled(const std::string& name, bool enabled);
  bool isEnabled(const std::string& name) const;
  void replaceDisabled(const std::vector<std::string>& names);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> disabled_;
};

// Names a conversation has activated through discovery; shared with that turn's tool host.
class ActivationSet {
 public:
  ActivationSet() = default;
  ActivationSet(const ActivationSet&) = delete;
  ActivationSet& operator=(const ActivationSet&) = delete;

  void activate(const std::string& name);
  bool contains(const std::string& name) const;
  std::vector<std::string> all() const;
  void replaceAll(const std::vector<std::string>& names);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

}  // namespace qm
