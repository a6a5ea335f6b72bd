/*
 * Collects measured samples under dotted keys and turns them into the Markdown report and the plot
 * data. Samples keeps a list of values per key: stat() reduces one list to median, minimum,
 * maximum and count, and ratio() compares two lists repetition by repetition. key() builds every
 * key from scenario, channel, candidate and metric. cell() and ratioCell() format one table cell
 * each, and row() joins cells into a table line. markdown() and plotData() walk fixed lists of
 * scenarios and the two channels, so a key that was never recorded shows as a dash instead of
 * failing.
 */
#include "report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string_view>
#include <thread>

namespace ptyrelay::bench {

// A key present with an empty list counts as absent, so the tables print a dash for it.
bool Samples::has(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() && !it->second.empty();
}

namespace {

// Takes the vector by value because it sorts it; empty input gives a default Stat. For odd n the
// median is the middle value: {5, 1, 9} gives 5. For even n it is the mean of the two middle ones:
// {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives 2.5.
Stat summarise(std::vector<double> v) {
  Stat s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  s.count = static_cast<int>(n);
  return s;
}

}  // namespace

// An unknown key gives a default Stat, and so does a known key with no values, through summarise.
Stat Samples::stat(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return Stat{};
  return summarise(it->second);
}

// With lists of equal length the values are taken as paired repetitions: a = {100, 120} and b =
// {50, 40} give ratios {2, 3}, median 2.5, range 2–3. Pairs with a zero denominator are dropped.
// Lists of different lengths fall back to a single ratio of the two medians. A missing or empty
// key on either side gives a default Stat, as do pairs that were all dropped.
Stat Samples::ratio(const std::string& a, const std::string& b) const {
  auto ia = values_.find(a);
  auto ib = values_.find(b);
  if (ia == values_.end() || ib == values_.end() || ia->second.empty() || ib->second.empty()) {
    return Stat{};
  }
  const std::vector<double>& va = ia->second;
  const std::vector<double>& vb = ib->second;
  std::vector<double> r;
  if (va.size() == vb.size()) {
    for (std::size_t i = 0; i < va.size(); ++i) {
      if (vb[i] != 0) r.push_back(va[i] / vb[i]);
    }
  } else if (median(b) != 0) {
    r.push_back(median(a) / median(b));
  }
  return summarise(std::move(r));
}

namespace {

// The two channel names in report order, spelled as channelName() returns them; every key below is
// built with one of them.
const char* const channels[] = {"pipe", "pty"};

}  // namespace

// One line: the current time in UTC, the count of hardware threads the library reports, the first
// model name in /proc/cpuinfo, and the kernel release from uname.
std::string machineText() {
  char date[64];
  const std::time_t now = std::time(nullptr);
  // gmtime's result goes straight into strftime, before another time call could overwrite its
  // static buffer.
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  utsname u{};
  ::uname(&u);
  std::string cpu = "unknown CPU";
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the space after it.
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  return std::string(date) + ", " + std::to_string(std::thread::hardware_concurrency()) +
         " CPUs (" + cpu + "), Linux " + u.release;
}

// The first field of /proc/loadavg, the load averaged over one minute, or "unknown" if nothing
// could be read.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "unknown" : one;
}

// Nearest rank with rounding on a sorted copy, at index round(p × (n − 1)). With 100 samples, p =
// 0.99 gives 98.51, so index 98, the second largest; p = 0.5 gives 49.5 + 0.5, so index 50. The
// min keeps the index in range for p above 1, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Fixed point with `digits` decimals: num(1234.567, 1) gives "1234.6".
std::string num(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// A missing key prints an en dash. A single sample prints alone; more print as median (min–max),
// e.g. "812 (790–840)" with 0 digits.
std::string cell(const Samples& s, const std::string& key, int digits) {
  if (!s.has(key)) return "–";
  const Stat st = s.stat(key);
  if (st.count == 1) return num(st.median, digits);
  return num(st.median, digits) + " (" + num(st.min, digits) + "–" + num(st.max, digits) + ")";
}

// A count of 0 means no ratio could be formed and shows a dash. Otherwise ratios always print with
// two decimals and a multiplication sign.
std::string ratioCell(const Samples& s, const std::string& a, const std::string& b) {
  const Stat r = s.ratio(a, b);
  if (r.count == 0) return "–";
  if (r.count == 1) return num(r.median, 2) + "×";
  return num(r.median, 2) + "× (" + num(r.min, 2) + "–" + num(r.max, 2) + ")";
}

// Parts are joined with dots in this order, so key("many_g2h", "pty", "relay", "idle_hwm") gives
// "many_g2h.pty.relay.idle_hwm"; a lookup only matches keys built the same way.
std::string key(std::string_view scenario, std::string_view channel, std::string_view candidate,
                std::string_view metric) {
  std::string k;
  for (std::string_view part : {scenario, channel, candidate, metric}) {
    if (!k.empty()) k += '.';
    k += part;
  }
  return k;
}

// row({"a", "b"}) gives "| a | b |\n", one Markdown table line.
std::string row(std::initializer_list<std::string> cells) {
  std::string r = "|";
  for (const std::string& c : cells) {
    r += ' ';
    r += c;
    r += " |";
  }
  r += '\n';
  return r;
}

// Starts as unknown and unmet with "not measured", and stays so when no ratio could be formed.
// Otherwise met compares the median of the per-repetition ratios with bound, as at least or at
// most according to atLeast. The detail adds the ratios' range and both medians, with `digits`
// decimals for the medians.
Target ratioTarget(const Samples& s, std::string text, const std::string& lhs,
                   const std::string& rhs, double bound, bool atLeast, int digits) {
  Target t{std::move(text), false, false, "not measured"};
  const Stat r = s.ratio(lhs, rhs);
  if (r.count == 0) return t;
  t.known = true;
  t.met = atLeast ? r.median >= bound : r.median <= bound;
  t.detail = num(r.median, 2) + "× (repetitions " + num(r.min, 2) + "–" + num(r.max, 2) +
             "; medians " + num(s.median(lhs), digits) + " vs " + num(s.median(rhs), digits) + ")";
  return t;
}

std::string markdown(const Samples& s, const ReportInfo& info) {
  std::string md;
  md += "# ptyrelay side-by-side benchmark\n\n";
  md += "Command: `" + info.command + "`  \n";
  md += "Machine: " + info.machine + "  \n";
  md += "Sizes: " + info.sizes + "  \n";
  md += "Every figure is the median of " + std::to_string(info.reps) +
        " interleaved repetitions, with the minimum and maximum in brackets; all candidates ran "
        "in the same session, one after another in each repetition. A ratio is the median of "
        "the ratios within each repetition (range in brackets), which cancels drift in the "
        "machine's load. Every byte moved was checked on arrival. MB/s is 10^6 bytes per "
        "second.\n\n";

  md += "## Bulk throughput, one connection (MB/s)\n\n";
  md +=
      "| Scenario | Channel | ptyrelay | socat -b 65536 | raw channel | ptyrelay / socat | "
      "ptyrelay / raw |\n|---|---|---|---|---|---|---|\n";
  const std::pair<const char*, const char*> bulk[] = {
      {"g2h", "guest → host"}, {"h2g", "host → guest"}, {"both", "both ways at once (sum)"}};
  const std::pair<const char*, const char*> singleDirs[] = {{"g2h", "guest → host"},
                                                            {"h2g", "host → guest"}};
  // Each scenario gets a pipe row and a PTY row; the relay, socat and raw throughputs are all
  // looked up under that same scenario and channel.
  for (const auto& [sc, name] : bulk) {
    for (const char* ch : channels) {
      md += row({name, ch, cell(s, key(sc, ch, "relay", "mbps"), 0),
                 cell(s, key(sc, ch, "socat", "mbps"), 0), cell(s, key(sc, ch, "raw", "mbps"), 0),
                 ratioCell(s, key(sc, ch, "relay", "mbps"), key(sc, ch, "socat", "mbps")),
                 ratioCell(s, key(sc, ch, "relay", "mbps"), key(sc, ch, "raw", "mbps"))});
    }
  }

  md += "\n## 128 connections at once (ptyrelay)\n\n";
  md +=
      "Aggregate throughput against the single-connection figure of the same direction(s); the "
      "spread is each connection's own rate (its bytes over the time until its last byte "
      "arrived) relative to the mean of those rates. Both ways at once, the aggregate is the sum "
      "of the two directions and a connection's rate counts its bytes both ways up to the later "
      "of its two last bytes.\n\n";
  md +=
      "| Direction | Channel | aggregate MB/s | 1 connection MB/s | aggregate / 1 connection | "
      "slowest / mean | fastest / mean |\n|---|---|---|---|---|---|---|\n";
  // Each 128-connection scenario, many_<dir>, is set against the one-connection <dir>.
  const std::pair<const char*, const char*> manyDirs[] = {
      {"g2h", "guest → host"}, {"h2g", "host → guest"}, {"both", "both ways at once"}};
  // The slowest and fastest values are already stored as fractions of the mean and are only
  // formatted here, with two decimals.
  for (const auto& [dir, name] : manyDirs) {
    const std::string sc = std::string("many_") + dir;
    for (const char* ch : channels) {
      md += row({name, ch, cell(s, key(sc, ch, "relay", "mbps"), 0),
                 cell(s, key(dir, ch, "relay", "mbps"), 0),
                 ratioCell(s, key(sc, ch, "relay", "mbps"), key(dir, ch, "relay", "mbps")),
                 cell(s, key(sc, ch, "relay", "slowest"), 2),
                 cell(s, key(sc, ch, "relay", "fastest"), 2)});
    }
  }

  md += "\n## Packetised input (`-packets`), host → guest (MB/s)\n\n";
  md +=
      "| Channel | ptyrelay -packets | ptyrelay, raw frames | -packets / raw frames |\n"
      "|---|---|---|---|\n";
  // The packets candidate is looked up only for host → guest and is set against the plain relay in
  // the same scenario.
  for (const char* ch : channels) {
    md += row({ch, cell(s, key("h2g", ch, "packets", "mbps"), 0),
               cell(s, key("h2g", ch, "relay", "mbps"), 0),
               ratioCell(s, key("h2g", ch, "packets", "mbps"), key("h2g", ch, "relay", "mbps"))});
  }

  md += "\n## Round trip of a 64-byte message (µs)\n\n";
  md +=
      "Client → relay → host echoes → relay → client; socat relays the same with the host "
      "echoing on its standard streams; the raw channel is the same echo straight through "
      "the pipes or the PTY.\n\n";
  md +=
      "| Channel | percentile | ptyrelay | socat | raw channel | ptyrelay / socat | "
      "ptyrelay / raw |\n|---|---|---|---|---|---|---|\n";
  // Two rows per channel, p50 then p99; each percentile is its own metric key, so its median is
  // taken across repetitions.
  for (const char* ch : channels) {
    for (const char* pct : {"p50", "p99"}) {
      md += row({ch, pct, cell(s, key("rtt", ch, "relay", pct), 1),
                 cell(s, key("rtt", ch, "socat", pct), 1), cell(s, key("rtt", ch, "raw", pct), 1),
                 ratioCell(s, key("rtt", ch, "relay", pct), key("rtt", ch, "socat", pct)),
                 ratioCell(s, key("rtt", ch, "relay", pct), key("rtt", ch, "raw", pct))});
    }
  }

  md += "\n## CPU seconds per GB moved\n\n";
  md +=
      "User + system time of the relaying process (wait4), per 10^9 bytes moved. The driver "
      "columns are the benchmark's own process (host side, TCP clients and sinks) in the same "
      "runs, to show it was not the bottleneck.\n\n";
  md +=
      "| Scenario | Channel | ptyrelay | socat | ptyrelay / socat | driver with ptyrelay | "
      "driver with socat |\n|---|---|---|---|---|---|---|\n";
  for (const auto& [sc, name] : bulk) {
    for (const char* ch : channels) {
      md += row({name, ch, cell(s, key(sc, ch, "relay", "cpu"), 2),
                 cell(s, key(sc, ch, "socat", "cpu"), 2),
                 ratioCell(s, key(sc, ch, "relay", "cpu"), key(sc, ch, "socat", "cpu")),
                 cell(s, key(sc, ch, "relay", "drivercpu"), 2),
                 cell(s, key(sc, ch, "socat", "drivercpu"), 2)});
    }
  }
  // -packets has no socat counterpart, hence the fixed dashes in those columns.
  for (const char* ch : channels) {
    md += row({"host → guest, -packets", ch, cell(s, key("h2g", ch, "packets", "cpu"), 2), "–", "–",
               cell(s, key("h2g", ch, "packets", "drivercpu"), 2), "–"});
  }
  md +=
      "\n### ptyrelay, 128 connections at once against one\n\n"
      "The same direction(s) with one connection; CPU s/GB as above, per GB moved in total, so a "
      "relay whose cost does not grow with the number of connections shows 1.00×. \"Whole run\" "
      "is the process's whole life; \"while moving\" only the span from the first byte sent to "
      "the last byte checked (its CPU clock read at both ends), without its start, the set-up "
      "of the connections and its exit. The last column is that remainder, in CPU milliseconds: "
      "a cost per connection rather than per byte, which the whole-run figure spreads over "
      "however many bytes the run moved.\n\n";
  md +=
      "| Direction | Channel | whole run, 128 | whole run, 1 | 128 / 1 | while moving, 128 | "
      "while moving, 1 | 128 / 1 | rest of the run, ms: 128; 1 |\n"
      "|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& [dir, name] : manyDirs) {
    const std::string sc = std::string("many_") + dir;
    for (const char* ch : channels) {
      // Both restcpu_ms figures share one cell, separated by a semicolon, with 128 connections
      // first.
      std::string rest = cell(s, key(sc, ch, "relay", "restcpu_ms"), 0);
      rest += "; ";
      rest += cell(s, key(dir, ch, "relay", "restcpu_ms"), 0);
      md += row({name, ch, cell(s, key(sc, ch, "relay", "cpu"), 2),
                 cell(s, key(dir, ch, "relay", "cpu"), 2),
                 ratioCell(s, key(sc, ch, "relay", "cpu"), key(dir, ch, "relay", "cpu")),
                 cell(s, key(sc, ch, "relay", "xfercpu"), 2),
                 cell(s, key(dir, ch, "relay", "xfercpu"), 2),
                 ratioCell(s, key(sc, ch, "relay", "xfercpu"), key(dir, ch, "relay", "xfercpu")),
                 rest});
    }
  }

  md += "\n## Memory and threads (ptyrelay)\n\n";
  md += "| State | Channel | peak RSS (VmHWM), MiB | threads |\n|---|---|---|---|\n";
  for (const char* ch : channels) {
    // Idle memory and threads are read only from the many_g2h run.
    md += row({"128 idle connections", ch, cell(s, key("many_g2h", ch, "relay", "idle_hwm"), 1),
               cell(s, key("many_g2h", ch, "relay", "idle_threads"), 0)});
  }
  for (const auto& [dir, name] : manyDirs) {
    for (const char* ch : channels) {
      const std::string sc = std::string("many_") + dir;
      md += row({std::string("128 busy connections, ") + name, ch,
                 cell(s, key(sc, ch, "relay", "busy_hwm"), 1),
                 cell(s, key(sc, ch, "relay", "busy_threads"), 0)});
    }
  }
  // Printed only when a positive size was given, at 1048576 bytes per MiB.
  if (info.staticBinaryBytes > 0) {
    md += "\nStripped static binary: " + std::to_string(info.staticBinaryBytes) + " bytes (" +
          num(double(info.staticBinaryBytes) / 1048576.0, 2) + " MiB).\n";
  }

  // What the relay's work is judged by now, then the standing targets.
  std::vector<Target> targets;
  for (const auto& [ch, name] : {std::pair{"pipe", "pipe"}, std::pair{"pty", "PTY"}}) {
    targets.push_back(ratioTarget(s, std::string(name) + " round trip p50 ≤ socat",
                                  key("rtt", ch, "relay", "p50"), key("rtt", ch, "socat", "p50"),
                                  1.0, false));
  }
  // For each channel and direction, the 128-connection relay may use at most 1.15 times the
  // while-moving CPU per GB of one connection; ratio() pairs the two by repetition.
  for (const char* ch : channels) {
    for (const auto& [dir, name] : manyDirs) {
      const std::string sc = std::string("many_") + dir;
      // While moving: the whole-run figure also holds the set-up of 128 connections, a fixed
      // cost whose share depends on how many bytes the run moved.
      targets.push_back(ratioTarget(s,
                                    std::string("relay CPU/GB at 128 connections ≤ 1.15× one "
                                                "connection's (while moving): ") +
                                        name + " over " + ch,
                                    key(sc, ch, "relay", "xfercpu"),
                                    key(dir, ch, "relay", "xfercpu"), 1.15, false, 2));
    }
  }
  targets.push_back(ratioTarget(s, "pipe CPU/GB guest → host ≤ 0.5× socat",
                                key("g2h", "pipe", "relay", "cpu"),
                                key("g2h", "pipe", "socat", "cpu"), 0.5, false, 2));
  targets.push_back(ratioTarget(s, "pipe bulk guest → host ≥ 1.2× socat",
                                key("g2h", "pipe", "relay", "mbps"),
                                key("g2h", "pipe", "socat", "mbps"), 1.2, true));
  // Everything pushed so far is what the current work is judged by: two round-trip rows, six CPU
  // rows (three directions over two channels) and the two pipe guest → host rows, so judgedNow is
  // 10. The report's text counts the rows from this value.
  const std::size_t judgedNow = targets.size();
  targets.push_back(ratioTarget(s, "pipe bulk host → guest ≥ 1.2× socat",
                                key("h2g", "pipe", "relay", "mbps"),
                                key("h2g", "pipe", "socat", "mbps"), 1.2, true));
  targets.push_back(ratioTarget(s, "pipe CPU/GB host → guest ≤ socat",
                                key("h2g", "pipe", "relay", "cpu"),
                                key("h2g", "pipe", "socat", "cpu"), 1.0, false, 2));
  // PTY throughput in each single direction is held to 95% of the raw PTY figure; both ways at
  // once has no such target.
  for (const auto& [dir, name] : singleDirs) {
    targets.push_back(ratioTarget(s, std::string("PTY bulk ") + name + " ≥ 0.95× raw PTY limit",
                                  key(dir, "pty", "relay", "mbps"), key(dir, "pty", "raw", "mbps"),
                                  0.95, true));
  }
  for (const auto& [dir, name] : manyDirs) {
    for (const char* ch : channels) {
      const std::string sc = std::string("many_") + dir;
      targets.push_back(ratioTarget(
          s, std::string("128 connections ") + name + " over " + ch + ": aggregate ≥ 1 connection",
          key(sc, ch, "relay", "mbps"), key(dir, ch, "relay", "mbps"), 1.0, true));
      // Judged on the smallest slowest/mean over all repetitions, not the median, so one uneven
      // repetition fails it.
      Target t{std::string("128 connections ") + name + " over " + ch + ": slowest ≥ 0.5× mean",
               false, false, "not measured"};
      if (s.has(key(sc, ch, "relay", "slowest"))) {
        const Stat st = s.stat(key(sc, ch, "relay", "slowest"));
        t.known = true;
        t.met = st.min >= 0.5;
        t.detail = "slowest/mean " + num(st.median, 2) + " (worst run " + num(st.min, 2) + ")";
      }
      targets.push_back(t);
    }
  }
  targets.push_back(ratioTarget(s, "PTY -packets host → guest ≥ 0.9× raw frames",
                                key("h2g", "pty", "packets", "mbps"),
                                key("h2g", "pty", "relay", "mbps"), 0.9, true));
  for (const char* ch : channels) {
    // Unlike the ratio targets, this one is judged on the largest peak of all repetitions against
    // a fixed 16 MiB.
    Target t{std::string("128 idle connections over ") + ch + ": peak RSS ≤ 16 MiB", false, false,
             "not measured"};
    const std::string k = key("many_g2h", ch, "relay", "idle_hwm");
    if (s.has(k)) {
      const Stat st = s.stat(k);
      t.known = true;
      t.met = st.max <= 16.0;
      t.detail = num(st.median, 1) + " MiB (most " + num(st.max, 1) + ")";
    }
    targets.push_back(t);
  }

  md += "\n## Targets\n\n";
  md += "The first ";
  md += std::to_string(judgedNow);
  md +=
      " rows are what the relay's current work is judged by. "
      "The CPU targets at 128 connections take the figure while the bytes move (see the CPU "
      "section): the whole-run one also holds the set-up of 128 connections, a fixed cost whose "
      "share depends on the size of the run.\n\n";
  md += "| Target | Met | Measured |\n|---|---|---|\n";
  for (const Target& t : targets) {
    // Unknown targets show a dash in the Met column and unmet ones a bold no.
    md += row({t.text, t.known ? (t.met ? "yes" : "**no**") : "–", t.detail});
  }
  return md;
}

// Plain text per channel: a comment line, then one line per scenario with a quoted label and three
// groups of median, min and max with one decimal, for relay, socat and raw. A missing group prints
// as three dashes, and two blank lines end each channel's block.
std::string plotData(const Samples& s) {
  std::string out;
  const std::pair<const char*, const char*> rows[] = {
      {"g2h", "guest->host"},          {"h2g", "host->guest"},
      {"both", "both ways"},           {"many_g2h", "128 conns g->h"},
      {"many_h2g", "128 conns h->g"},  {"many_both", "128 conns both"},
      {"h2g-packets", "-packets h->g"}};
  for (const char* ch : channels) {
    out += std::string("# ") + ch + ": label, then median min max of ptyrelay, socat, raw\n";
    for (const auto& [sc, label] : rows) {
      std::string scenario = sc;
      std::string relayCandidate = "relay";
      // The -packets row reads the h2g scenario under the packets candidate. Its socat and raw
      // groups are dashes even when h2g socat and raw figures exist.
      if (scenario == "h2g-packets") {
        scenario = "h2g";
        relayCandidate = "packets";
      }
      out += std::string("\"") + label + "\"";
      for (const std::string& cand : {relayCandidate, std::string("socat"), std::string("raw")}) {
        const std::string k = key(scenario, ch, cand, "mbps");
        if (relayCandidate == "packets" && cand != "packets") {
          out += " - - -";
          continue;
        }
        if (!s.has(k)) {
          out += " - - -";
          continue;
        }
        const Stat st = s.stat(k);
        for (double v : {st.median, st.min, st.max}) {
          out += ' ';
          out += num(v, 1);
        }
      }
      out += "\n";
    }
    out += "\n\n";
  }
  return out;
}

}  // namespace ptyrelay::bench
