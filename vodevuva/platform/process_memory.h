#pragma once
#include <cstdint>
#include <vector>

namespace qm::pf {

// One process below this one, as a sample saw it.
struct ProcessBelow {
  std::int64_t pid = 0;
  std::uint64_t started = 0;  // clock ticks after boot: with the pid, which process it was
  // What it holds that is its own or shared with its kin: anonymous and shared-memory pages in
  // RAM (a page mapped by two counts twice, so a sum errs on the high side). Library and file
  // pages, shared with the rest of the system, are not counted.
  std::uint64_t bytes = 0;
};

// Every process below this one (children, theirs, and so on; orphans handed back to a subreaper
// too), at most `limit` of them, with their memory. Reads /proc only: cheap enough to sample a few
// times a second.
std::vector<ProcessBelow> processesBelow(std::size_t limit = 512);

// Reads the memory of a process found before anew; false when it has gone or its pid names
// another process now.
bool sampleAgain(ProcessBelow& process);

// SIGKILL to the process the sample saw, and only to it: false when it has gone, or its pid now
// names another process.
bool endSampledProcess(const ProcessBelow& process);

}  // namespace qm::pf
