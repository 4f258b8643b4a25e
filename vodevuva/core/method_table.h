#pragma once
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

// How a request's handler runs. Inline handlers run on the thread that read the request and
// must not block: replies another job may be waiting for go there. Jobs run on a bounded group
// of threads; counted jobs show in the in-flight figure; long jobs (a task, a model call) have a
// group of their own so they never hold every slot the short ones need; ordered jobs take effect
// one after another in the order they arrived.
enum class RunMode { Inline, Job, CountedJob, LongJob, Ordered };

// One request a dispatcher answers. Names are literals: the table keeps only views of them.
template <class Handler>
struct MethodRow {
  std::string_view name;
  RunMode mode = RunMode::Inline;
  Handler handler{};
};

// What each request does, by name. Built once, read by any thread afterwards; shared by the
// gateway dispatcher and the local IPC one, each with its own handler signature.
template <class Handler>
class MethodTable {
 public:
  using Row = MethodRow<Handler>;

  MethodTable() = default;
  MethodTable(std::initializer_list<Row> rows) { add(rows); }

  // A name already in the table is a programming error.
  void add(Row row) {
    if (!index_.emplace(row.name, rows_.size()).second)
      throw std::logic_error("method listed twice: " + std::string(row.name));
    rows_.push_back(std::move(row));
  }
  void add(std::initializer_list<Row> rows) {
    for (const auto& row : rows) add(row);
  }
  // Several names answered alike (a family of install frames, say).
  void addEach(std::initializer_list<std::string_view> names, RunMode mode, Handler handler) {
    for (auto name : names) add(Row{name, mode, handler});
  }

  const Row* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace qm
