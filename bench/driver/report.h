// The samples of all repetitions, and the markdown table and plot data made from them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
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

// Date, CPUs, CPU model and kernel of this machine, for the report's header.
[[nodiscard]] std::string machineText();
// The 1-minute load average: other work on the machine shows in the spread of the figures.
[[nodiscard]] std::string loadAverage();
// The p-quantile (0..1) of v, nearest rank; 0 for none.
[[nodiscard]] double percentile(std::vector<double> v, double p);

// Pieces of the markdown tables, shared by the benchmarks' reports.

// v with `digits` decimals.
[[nodiscard]] std::string num(double v, int digits);
// "median (min–max)", or "–" without samples.
[[nodiscard]] std::string cell(const Samples& s, const std::string& key, int digits);
// The paired ratio a / b with its range, "1.23× (1.10–1.31)", or "–".
[[nodiscard]] std::string ratioCell(const Samples& s, const std::string& a, const std::string& b);
// "scenario.channel.candidate.metric", the key every sample is filed under.
[[nodiscard]] std::string key(std::string_view scenario, std::string_view channel,
                              std::string_view candidate, std::string_view metric);
// One table row: "| a | b | c |".
[[nodiscard]] std::string row(std::initializer_list<std::string> cells);

// One line of a targets table.
struct Target {
  std::string text;
  bool known = false;  // measured at all
  bool met = false;
  std::string detail;
};
// A target on the median paired ratio lhs / rhs: at least `bound`, or at most. The two medians
// are quoted with `digits` decimals.
[[nodiscard]] Target ratioTarget(const Samples& s, std::string text, const std::string& lhs,
                                 const std::string& rhs, double bound, bool atLeast,
                                 int digits = 1);

// The results as markdown: tables of medians with min–max and ratios, then the targets.
[[nodiscard]] std::string markdown(const Samples& s, const ReportInfo& info);
// Rows for the throughput plot, one block per channel (pipe, then pty) separated by two blank
// lines: label, then median, min and max for ptyrelay, socat and the raw channel; "-" for none.
[[nodiscard]] std::string plotData(const Samples& s);

}  // namespace ptyrelay::bench
