// The samples of all repetitions, and the markdown table and plot data made from them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ptyrelay::bench {

struct Stat {
  double median = 0;
  double min = 0;
  double max = 0;
  int count = 0;
};

// Samples are added in repetition order, one per key and repetition.
class Samples {
 public:
  void add(const std::string& key, double v) { values_[key].push_back(v); }
  [[nodiscard]] bool has(const std::string& key) const;
  [[nodiscard]] Stat stat(const std::string& key) const;
  [[nodiscard]] double median(const std::string& key) const { return stat(key).median; }
  // a / b taken within each repetition, where the two were measured moments apart, so that
  // drift in the machine's load cancels; then median, min and max of those ratios. Without
  // paired samples it is the ratio of the medians.
  [[nodiscard]] Stat ratio(const std::string& a, const std::string& b) const;

 private:
  std::map<std::string, std::vector<double>> values_;
};

struct ReportInfo {
  std::string command;  // how the run was started
  std::string machine;  // date, nproc, kernel, CPU
  std::string sizes;    // bytes per run and so on
  int reps = 0;
  std::uint64_t staticBinaryBytes = 0;  // 0 when not measured
};

// The results as markdown: tables of medians with min–max and ratios, then the targets.
[[nodiscard]] std::string markdown(const Samples& s, const ReportInfo& info);
// Rows for the throughput plot, one block per channel (pipe, then pty) separated by two blank
// lines: label, then median, min and max for ptyrelay, socat and the raw channel; "-" for none.
[[nodiscard]] std::string plotData(const Samples& s);

}  // namespace ptyrelay::bench
