// e2e_bench: the whole path (client → ptyrelay-host → channel → ptyrelay → server) side by side
// with ssh -L through a private sshd, a socat pair and the bare channel, over pipes and a raw
// PTY, in one interleaved session.
//
// Usage: e2e_bench --host-tool PATH --relay PATH [--socat PATH] [--ssh PATH] [--sshd PATH]
//                  [--ssh-keygen PATH] [--no-ssh] [--reps N] [--quick | --smoke]
//                  [--only KEY[,KEY...]] [--out DIR] [--plot-data FILE] [--command TEXT]
// --out DIR writes DIR/e2e.md; --plot-data FILE the bulk medians for bench/driver/e2e.gp.
// When sshd cannot run, the ssh rows are left empty and the report says why.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "pattern.h"

namespace ptyrelay::bench::e2e {
namespace {

struct Job {
  Scenario scenario;
  ChannelKind kind;
  std::vector<Path> paths;
};

std::vector<Job> allJobs() {
  std::vector<Job> jobs;
  for (ChannelKind k : {ChannelKind::pipe, ChannelKind::pty}) {
    // ssh -L has its own channel (TCP to sshd): it runs once, in the pipe rows.
    std::vector<Path> bulk = {Path::tool, Path::socat, Path::raw};
    std::vector<Path> many = {Path::tool, Path::socat};
    if (k == ChannelKind::pipe) {
      bulk.insert(bulk.begin() + 1, Path::ssh);
      many.push_back(Path::ssh);
    }
    jobs.push_back({Scenario::up, k, bulk});
    jobs.push_back({Scenario::down, k, bulk});
    jobs.push_back({Scenario::roundTrip, k, bulk});
    jobs.push_back({Scenario::many, k, many});
  }
  return jobs;
}

// Files every figure of one run under "<scenario>.<channel>.<path>.<metric>"; a line for the log.
std::string record(Samples& s, const Job& job, Path p, const RunResult& r) {
  const std::string base =
      std::string(scenarioKey(job.scenario)) + "." + host::channelName(job.kind) + "." +
      pathKey(p) + ".";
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
  std::snprintf(line, sizeof line, "%.0f MB/s", mbps);
  std::string text = line;
  const double gb = double(r.bytes) / 1e9;
  if (r.hostCpu >= 0) {
    s.add(base + "hostcpu", r.hostCpu / gb);
    s.add(base + "guestcpu", r.guestCpu / gb);
    std::snprintf(line, sizeof line, ", CPU s/GB host %.2f guest %.2f", r.hostCpu / gb,
                  r.guestCpu / gb);
    text += line;
  }
  if (!r.connRates.empty()) {
    double sum = 0;
    for (double v : r.connRates) sum += v;
    const double mean = sum / double(r.connRates.size());
    const double slowest = *std::min_element(r.connRates.begin(), r.connRates.end()) / mean;
    s.add(base + "slowest", slowest);
    std::snprintf(line, sizeof line, ", slowest %.2f of mean", slowest);
    text += line;
  }
  if (r.hostRssMib >= 0) {
    s.add(base + "rss", r.hostRssMib);
    std::snprintf(line, sizeof line, ", host RSS %.1f MiB", r.hostRssMib);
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
               "usage: e2e_bench --host-tool PATH --relay PATH [--socat PATH] [--ssh PATH] "
               "[--sshd PATH] [--ssh-keygen PATH] [--no-ssh] [--reps N] [--quick | --smoke] "
               "[--only KEY[,KEY...]] [--out DIR] [--plot-data FILE] [--command TEXT]\n"
               "  KEY is scenario, scenario/channel or scenario/channel/path, e.g. up/pty\n");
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
  std::string outDir;
  std::string plotPath;
  std::string command = "e2e_bench";
  std::vector<std::string> only;
  int reps = 5;
  bool quick = false;
  bool smoke = false;
  bool noSsh = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--quick") {
      quick = true;
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--no-ssh") {
      noSsh = true;
    } else if (a == "--host-tool" && (v = value())) {
      cfg.hostTool = v;
    } else if (a == "--relay" && (v = value())) {
      cfg.relay = v;
    } else if (a == "--socat" && (v = value())) {
      cfg.socat = v;
    } else if (a == "--ssh" && (v = value())) {
      cfg.ssh = v;
    } else if (a == "--sshd" && (v = value())) {
      cfg.sshd = v;
    } else if (a == "--ssh-keygen" && (v = value())) {
      cfg.sshKeygen = v;
    } else if (a == "--out" && (v = value())) {
      outDir = v;
    } else if (a == "--plot-data" && (v = value())) {
      plotPath = v;
    } else if (a == "--command" && (v = value())) {
      command = v;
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
  if (cfg.hostTool.empty() || cfg.relay.empty()) return usage();
  if (quick) {
    cfg.pipeBytes = 64ull << 20;
    cfg.ptyBytes = 16ull << 20;
    cfg.roundTrips = 1000;
    cfg.warmup = 50;
  }
  if (smoke) {
    // Every path once with sizes that still span more than one window of credit.
    cfg.pipeBytes = 12ull << 20;
    cfg.ptyBytes = 6ull << 20;
    cfg.roundTrips = 40;
    cfg.warmup = 5;
    cfg.conns = 32;
  }

  // Writes to a channel whose other end has gone must fail, not kill the benchmark.
  host::ignoreSigpipe();
  E2eInfo info;
  std::unique_ptr<Sshd> sshd;
  if (noSsh) {
    info.sshNote = "left out (--no-ssh)";
  } else {
    Result<std::unique_ptr<Sshd>> started = Sshd::start(cfg);
    if (started.ok()) {
      sshd = std::move(started.value());
    } else {
      info.sshNote = started.status().message();
      std::fprintf(stderr, "e2e_bench: skipping ssh -L: %s\n", info.sshNote.c_str());
    }
  }
  Watchdog dog;
  Samples samples;
  const std::string loadBefore = loadAverage();
  (void)Pattern::get();  // built once, before anything is timed
  const std::vector<Job> jobs = allJobs();
  for (int rep = 0; rep < reps; ++rep) {
    for (const Job& job : jobs) {
      // Rotating the order each repetition keeps any drift from favouring one path.
      std::vector<Path> order = job.paths;
      std::rotate(order.begin(), order.begin() + rep % order.size(), order.end());
      for (Path p : order) {
        if (p == Path::ssh && !sshd) continue;
        const std::string label = std::string(scenarioKey(job.scenario)) + "/" +
                                  host::channelName(job.kind) + "/" + pathKey(p);
        if (!selected(only, label)) continue;
        const RunResult r = runOnce(cfg, dog, job.scenario, p, job.kind, sshd.get());
        std::fprintf(stderr, "rep %d/%d %-16s %s\n", rep + 1, reps, label.c_str(),
                     record(samples, job, p, r).c_str());
      }
    }
  }

  info.base.command = command;
  info.base.machine = machineText() + "; 1-minute load average " + loadBefore +
                      " before the run (other work on the machine widens the min–max ranges)";
  info.base.reps = reps;
  info.conns = cfg.conns;
  info.base.sizes = std::to_string(cfg.pipeBytes >> 20) + " MiB per bulk run over pipes, " +
                    std::to_string(cfg.ptyBytes >> 20) +
                    " MiB over the PTY (split over the " + std::to_string(cfg.conns) +
                    " connections of the many-connection runs); " +
                    std::to_string(cfg.roundTrips) + " round trips over pipes, " +
                    std::to_string(cfg.roundTrips / 2) + " over the PTY, after " +
                    std::to_string(cfg.warmup) + " unmeasured ones" +
                    (quick || smoke ? " (reduced sizes)" : "");
  const std::string md = e2eMarkdown(samples, info);
  std::fputs(md.c_str(), stdout);
  if (!outDir.empty() && !writeFile(outDir + "/e2e.md", md)) {
    std::fprintf(stderr, "e2e_bench: cannot write %s/e2e.md\n", outDir.c_str());
    return 1;
  }
  if (!plotPath.empty() && !writeFile(plotPath, e2ePlotData(samples))) {
    std::fprintf(stderr, "e2e_bench: cannot write %s\n", plotPath.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ptyrelay::bench::e2e

int main(int argc, char** argv) {
  return ptyrelay::bench::e2e::run(argc, argv);
}
