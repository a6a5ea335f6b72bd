// relay_bench: measures ptyrelay side by side with socat and with the bare channel, over pipes
// and over a raw-mode PTY, in one interleaved session, and writes the results as markdown and
// as data for the throughput plot.
//
// Usage: relay_bench --relay PATH [--socat PATH] [--static-relay PATH] [--reps N]
//                    [--quick | --smoke] [--only KEY[,KEY...]] [--out DIR] [--plot-data FILE]
//                    [--command TEXT] [--cpu N|all]
// --out DIR writes DIR/results.md; --plot-data FILE the medians for bench/driver/throughput.gp.
// --quick shrinks every size for a run of well under a minute; --smoke is the smallest run that
// still takes every path, for the tests.
// --cpu N runs everything (this driver's threads and every process it starts) on CPU N; the
// default is the last CPU the driver may use. --cpu all leaves the placement to the scheduler.
// On a small machine the placement decides most of the figure: a PTY moves several times more
// when its two ends and the kernel worker that carries its bytes share a CPU than when they do
// not, and the scheduler picks one or the other afresh in every run.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pattern.h"
#include "report.h"
#include "scenarios.h"

namespace ptyrelay::bench {
namespace {

struct Job {
  Scenario scenario;
  ChannelKind kind;
  std::vector<Candidate> candidates;
};

std::vector<Job> allJobs() {
  std::vector<Job> jobs;
  const std::vector<Candidate> all = {Candidate::relay, Candidate::socat, Candidate::raw};
  const std::vector<Candidate> withPackets = {Candidate::relay, Candidate::relayPackets,
                                              Candidate::socat, Candidate::raw};
  for (ChannelKind k : {ChannelKind::pipe, ChannelKind::pty}) {
    jobs.push_back({Scenario::guestToHost, k, all});
    jobs.push_back({Scenario::hostToGuest, k, withPackets});
    jobs.push_back({Scenario::both, k, all});
    jobs.push_back({Scenario::manyGuestToHost, k, {Candidate::relay}});
    jobs.push_back({Scenario::manyHostToGuest, k, {Candidate::relay}});
    jobs.push_back({Scenario::manyBoth, k, {Candidate::relay}});
    jobs.push_back({Scenario::roundTrip, k, all});
  }
  return jobs;
}

// Files every figure of one run under "<scenario>.<channel>.<candidate>.<metric>".
std::string record(Samples& s, const Job& job, Candidate c, const RunResult& r) {
  const std::string base = std::string(scenarioKey(job.scenario)) + "." + channelName(job.kind) +
                           "." + candidateKey(c) + ".";
  char line[256];
  if (job.scenario == Scenario::roundTrip) {
    const double p50 = percentile(r.rttMicros, 0.50);
    const double p99 = percentile(r.rttMicros, 0.99);
    s.add(base + "p50", p50);
    s.add(base + "p99", p99);
    std::snprintf(line, sizeof line, "p50 %.1f us, p99 %.1f us", p50, p99);
    return line;
  }
  const double mbps = double(r.bytes) / r.seconds / 1e6;
  s.add(base + "mbps", mbps);
  std::string text;
  std::snprintf(line, sizeof line, "%.0f MB/s", mbps);
  text = line;
  const double gb = double(r.bytes) / 1e9;
  s.add(base + "drivercpu", r.driverCpuSeconds / gb);
  if (r.cpuSeconds >= 0) {
    s.add(base + "cpu", r.cpuSeconds / gb);
    std::snprintf(line, sizeof line, ", %.2f CPU s/GB", r.cpuSeconds / gb);
    text += line;
  }
  if (r.transferCpuSeconds >= 0) {
    s.add(base + "xfercpu", r.transferCpuSeconds / gb);
    if (r.cpuSeconds >= 0) s.add(base + "restcpu_ms", (r.cpuSeconds - r.transferCpuSeconds) * 1e3);
    std::snprintf(line, sizeof line, " (%.2f while moving)", r.transferCpuSeconds / gb);
    text += line;
  }
  std::snprintf(line, sizeof line, " (driver %.2f)", r.driverCpuSeconds / gb);
  text += line;
  if (!r.connRates.empty()) {
    double sum = 0;
    for (double v : r.connRates) sum += v;
    const double mean = sum / double(r.connRates.size());
    const auto [lo, hi] = std::minmax_element(r.connRates.begin(), r.connRates.end());
    s.add(base + "slowest", *lo / mean);
    s.add(base + "fastest", *hi / mean);
    s.add(base + "idle_hwm", double(r.idle.hwmKib) / 1024.0);
    s.add(base + "idle_threads", double(r.idle.threads));
    s.add(base + "busy_hwm", double(r.busy.hwmKib) / 1024.0);
    s.add(base + "busy_threads", double(r.busy.threads));
    std::snprintf(line, sizeof line,
                  ", slowest %.2f / fastest %.2f of mean; idle %.1f MiB %lld threads, busy %.1f "
                  "MiB %lld threads",
                  *lo / mean, *hi / mean, double(r.idle.hwmKib) / 1024.0,
                  static_cast<long long>(r.idle.threads), double(r.busy.hwmKib) / 1024.0,
                  static_cast<long long>(r.busy.threads));
    text += line;
  }
  return text;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

int usage() {
  std::fprintf(stderr,
               "usage: relay_bench --relay PATH [--socat PATH] [--static-relay PATH] [--reps N] "
               "[--quick | --smoke] [--only KEY[,KEY...]] [--out DIR] [--plot-data FILE] "
               "[--command TEXT] [--cpu N|all]\n"
               "  KEY is scenario, scenario/channel or scenario/channel/candidate, e.g. "
               "g2h/pty\n");
  return 2;
}

bool selected(const std::vector<std::string>& only, const std::string& label) {
  if (only.empty()) return true;
  for (const std::string& o : only) {
    if (label == o || label.rfind(o + "/", 0) == 0) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  Config cfg;
  cfg.socat = "/usr/bin/socat";
  std::string staticRelay;
  std::string outDir;
  std::string plotPath;
  std::string command = "relay_bench";
  std::vector<std::string> only;
  int reps = 5;
  bool quick = false;
  bool smoke = false;
  std::string cpuArg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--quick") {
      quick = true;
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--relay" && (v = value())) {
      cfg.relay = v;
    } else if (a == "--socat" && (v = value())) {
      cfg.socat = v;
    } else if (a == "--static-relay" && (v = value())) {
      staticRelay = v;
    } else if (a == "--out" && (v = value())) {
      outDir = v;
    } else if (a == "--plot-data" && (v = value())) {
      plotPath = v;
    } else if (a == "--command" && (v = value())) {
      command = v;
    } else if (a == "--cpu" && (v = value())) {
      cpuArg = v;
    } else if (a == "--reps" && (v = value())) {
      reps = std::atoi(v);
      if (reps < 1) return usage();
    } else if (a == "--only" && (v = value())) {
      std::string list = v;
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) only.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      return usage();
    }
  }
  if (cfg.relay.empty()) return usage();
  if (quick) {
    cfg.pipeBytes = 32ull << 20;
    cfg.ptyBytes = 8ull << 20;
    cfg.roundTrips = 1000;
    cfg.warmup = 50;
  }
  if (smoke) {
    // Every path once, with sizes that still span several windows' worth of credit.
    cfg.pipeBytes = 16ull << 20;
    cfg.ptyBytes = 9ull << 20;
    cfg.roundTrips = 40;
    cfg.warmup = 5;
  }

  // Before any thread starts, so that all of them and every child inherit the mask.
  std::string placement = "placement left to the scheduler";
  if (cpuArg != "all") {
    const std::vector<int> cpus = allowedCpus();
    int cpu = cpus.empty() ? 0 : cpus.back();
    if (!cpuArg.empty()) {
      char* end = nullptr;
      const long n = std::strtol(cpuArg.c_str(), &end, 10);
      if (end == cpuArg.c_str() || *end != '\0' || n < 0) return usage();
      cpu = static_cast<int>(n);
    }
    if (Status s = pinToCpu(cpu)) {
      std::fprintf(stderr, "relay_bench: --cpu %d: %s\n", cpu, s.message().c_str());
      return 1;
    }
    placement = "every run confined to CPU ";
    placement += std::to_string(cpu);
    placement += " (the driver's threads and the process under test alike)";
  }
  (void)Pattern::get();  // built once, before anything is timed

  // Writes to a channel whose other end has gone must fail, not kill the driver.
  host::ignoreSigpipe();
  Watchdog dog;
  Samples samples;
  const std::string loadBefore = loadAverage();
  const std::vector<Job> jobs = allJobs();
  for (int rep = 0; rep < reps; ++rep) {
    for (const Job& job : jobs) {
      // Rotating the order each repetition keeps any drift from favouring one candidate.
      std::vector<Candidate> order = job.candidates;
      std::rotate(order.begin(), order.begin() + rep % order.size(), order.end());
      for (Candidate c : order) {
        const std::string label = std::string(scenarioKey(job.scenario)) + "/" +
                                  channelName(job.kind) + "/" + candidateKey(c);
        if (!selected(only, label)) continue;
        const RunResult r = runOnce(cfg, dog, job.scenario, c, job.kind);
        std::fprintf(stderr, "rep %d/%d %-22s %s\n", rep + 1, reps, label.c_str(),
                     record(samples, job, c, r).c_str());
      }
    }
  }

  ReportInfo info;
  info.command = command;
  info.machine = machineText() + "; 1-minute load average " + loadBefore +
                 " before the run (other work on the machine widens the min–max ranges); " +
                 placement;
  info.reps = reps;
  info.sizes =
      std::to_string(cfg.pipeBytes >> 20) + " MiB per bulk run over pipes, " +
      std::to_string(cfg.ptyBytes >> 20) + " MiB over the PTY (split evenly over the " +
      std::to_string(cfg.conns) + " connections where there are " + std::to_string(cfg.conns) +
      ", and " + "that much each way when both ways move); " + std::to_string(cfg.roundTrips) +
      " round trips over pipes, " + std::to_string(cfg.roundTrips / 2) + " over the PTY, after " +
      std::to_string(cfg.warmup) + " unmeasured ones" + (quick || smoke ? " (reduced sizes)" : "");
  if (!staticRelay.empty()) {
    struct stat st {};
    if (::stat(staticRelay.c_str(), &st) == 0) info.staticBinaryBytes = std::uint64_t(st.st_size);
  }
  const std::string md = markdown(samples, info);
  std::fputs(md.c_str(), stdout);
  if (!outDir.empty() && !writeFile(outDir + "/results.md", md)) {
    std::fprintf(stderr, "relay_bench: cannot write %s/results.md\n", outDir.c_str());
    return 1;
  }
  if (!plotPath.empty() && !writeFile(plotPath, plotData(samples))) {
    std::fprintf(stderr, "relay_bench: cannot write %s\n", plotPath.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ptyrelay::bench

int main(int argc, char** argv) {
  return ptyrelay::bench::run(argc, argv);
}
