// e2e.md: the end-to-end tables and targets.
#include <string>
#include <vector>

#include "e2e.h"

namespace ptyrelay::bench::e2e {
namespace {

// Channel names as they appear in the sample keys; every table walks pipe first, then pty.
const char* const channels[] = {"pipe", "pty"};
// Raw is not in this list, so the many-connection and CPU tables never have a raw row.
const char* const paths[] = {"tool", "ssh", "socat"};

// Display names for one path: the row label and the names of its host-side and guest-side
// processes in the CPU table.
struct Sides {
  const char* name;
  const char* host;
  const char* guest;
};

// Any path other than tool or ssh gets the socat names.
Sides sidesOf(const std::string& path) {
  if (path == "tool") return {"ptyrelay-host + ptyrelay", "ptyrelay-host", "ptyrelay"};
  if (path == "ssh") return {"ssh -L", "ssh", "sshd"};
  return {"socat pair", "listening socat", "inner socat"};
}

// A target on one figure's median: at most `bound`, the worst repetition shown.
Target medianAtMost(const Samples& s, std::string text, const std::string& k, double bound,
                    const char* unit) {
  // Starts unknown and unmet, reading not measured, which is what the table shows when no
  // repetition filed this key.
  Target t{std::move(text), false, false, "not measured"};
  if (!s.has(k)) return t;
  const Stat st = s.stat(k);
  t.known = true;
  // Met only when the largest repetition is within the bound, not just the median: a median of 20
  // MiB with a maximum of 33 MiB against 32 is not met.
  t.met = st.max <= bound;
  t.detail = num(st.median, 1) + unit + " (most " + num(st.max, 1) + unit + ")";
  return t;
}

}  // namespace

// Builds the whole report as one string: a header with command, machine and sizes, then the bulk,
// round-trip, many-connection and CPU tables, then the targets. Rows of the many-connection and
// CPU tables are dropped entirely when their key was never filed.
std::string e2eMarkdown(const Samples& s, const E2eInfo& info) {
  std::string md;
  md += "# ptyrelay end to end\n\n";
  md += "Command: `" + info.base.command + "`  \n";
  md += "Machine: " + info.base.machine + "  \n";
  md += "Sizes: " + info.base.sizes + "  \n";
  md +=
      "The whole path: a TCP client → ptyrelay-host → the channel → ptyrelay → a TCP server "
      "(`-R`: the client in the guest, the server on the host; `-L`: the other way round), "
      "side by side with `ssh -L` through a private sshd on 127.0.0.1 (aes128-gcm@openssh.com), "
      "a socat pair (`socat TCP-LISTEN:P,reuseaddr,fork EXEC:'socat -b65536 STDIO "
      "TCP:127.0.0.1:Q'`, the inner socat on pipes or on a raw PTY like the relay), and the bare "
      "channel as the limit. Every figure is the median of " +
      std::to_string(info.base.reps) +
      " interleaved repetitions with the minimum and maximum in brackets; a ratio is the median "
      "of the ratios within each repetition. Every byte was checked at the server, and the end "
      "of each bulk stream too. MB/s is 10^6 bytes per second.\n\n";
  // The note is empty only when ssh ran, so when present it explains the empty ssh columns below.
  if (!info.sshNote.empty()) md += "ssh -L was not measured: " + info.sshNote + "\n\n";

  md += "## Bulk, one connection (MB/s)\n\n";
  md +=
      "| Scenario | Channel | ptyrelay-host + ptyrelay | ssh -L | socat pair | raw channel | "
      "tool / ssh | tool / socat | tool / raw |\n|---|---|---|---|---|---|---|---|---|\n";
  // Scenario keys with their row labels, reused below for the bulk targets and the CPU-per-GB
  // targets.
  const std::pair<const char*, const char*> bulk[] = {
      {"up", "guest client → host server (-R)"}, {"down", "host client → guest server (-L)"}};
  for (const auto& [sc, name] : bulk) {
    for (const char* ch : channels) {
      // The tool's figure is the numerator of all three ratios in the row.
      const std::string tool = key(sc, ch, "tool", "mbps");
      md += row({name, ch, cell(s, tool, 0), cell(s, key(sc, ch, "ssh", "mbps"), 0),
                 cell(s, key(sc, ch, "socat", "mbps"), 0), cell(s, key(sc, ch, "raw", "mbps"), 0),
                 ratioCell(s, tool, key(sc, ch, "ssh", "mbps")),
                 ratioCell(s, tool, key(sc, ch, "socat", "mbps")),
                 ratioCell(s, tool, key(sc, ch, "raw", "mbps"))});
    }
  }

  md += "\n## Round trip of a 64-byte message, guest client to host echo server (µs)\n\n";
  md +=
      "| Channel | percentile | ptyrelay-host + ptyrelay | ssh -L | socat pair | raw channel | "
      "tool / ssh | tool / socat |\n|---|---|---|---|---|---|---|---|\n";
  for (const char* ch : channels) {
    for (const char* pct : {"p50", "p99"}) {
      // Round-trip figures are looked up under keys beginning with rtt and ending in the
      // percentile, p50 or p99.
      const std::string tool = key("rtt", ch, "tool", pct);
      md += row({ch, pct, cell(s, tool, 1), cell(s, key("rtt", ch, "ssh", pct), 1),
                 cell(s, key("rtt", ch, "socat", pct), 1), cell(s, key("rtt", ch, "raw", pct), 1),
                 ratioCell(s, tool, key("rtt", ch, "ssh", pct)),
                 ratioCell(s, tool, key("rtt", ch, "socat", pct))});
    }
  }

  md += "\n## " + std::to_string(info.conns) +
        " connections at once, guest clients → host server (-R)\n\n";
  md +=
      "Aggregate against one connection of the same path and direction; each connection's own "
      "rate (its bytes over the time to its last byte) against the mean of those rates; the "
      "peak resident set (VmHWM) of the host-side process with the connections open.\n\n";
  md +=
      "| Channel | Path | aggregate MB/s | aggregate / 1 connection | slowest / mean | host "
      "side peak RSS, MiB |\n|---|---|---|---|---|---|\n";
  for (const char* ch : channels) {
    for (const char* p : paths) {
      const std::string agg = key("many", ch, p, "mbps");
      // Skips a channel and path with no many-connection run, such as ssh over the PTY or a path
      // left out by --only.
      if (!s.has(agg)) continue;
      // The aggregate is set against the single-connection up run of the same path and channel,
      // since both go guest to host.
      md += row({ch, sidesOf(p).name, cell(s, agg, 0), ratioCell(s, agg, key("up", ch, p, "mbps")),
                 cell(s, key("many", ch, p, "slowest"), 2), cell(s, key("many", ch, p, "rss"), 1)});
    }
  }

  md += "\n## CPU seconds per GB moved, each side\n\n";
  md +=
      "User + system time over the measured interval, read from /proc for every process of the "
      "side (the host side: ptyrelay-host, the ssh client, the listening socat and its forks; "
      "the guest side: ptyrelay, sshd and its session processes, the inner socat), per 10^9 "
      "bytes. The clock tick is 10 ms, so short runs round.\n\n";
  md +=
      "| Scenario | Channel | Path | host side | guest side | host / guest |\n"
      "|---|---|---|---|---|---|\n";
  // Only up, down and many rows: record() files no CPU figures for round-trip runs.
  const std::pair<const char*, const char*> cpuRows[] = {
      {"up", "bulk -R"}, {"down", "bulk -L"}, {"many", "128 connections -R"}};
  for (const auto& [sc, name] : cpuRows) {
    for (const char* ch : channels) {
      for (const char* p : paths) {
        const std::string h = key(sc, ch, p, "hostcpu");
        // A row appears only if host CPU was filed, which record() does only when the run measured
        // CPU.
        if (!s.has(h)) continue;
        const Sides sd = sidesOf(p);
        md += row({name, ch, sd.name, std::string(sd.host) + " " + cell(s, h, 2),
                   std::string(sd.guest) + " " + cell(s, key(sc, ch, p, "guestcpu"), 2),
                   ratioCell(s, h, key(sc, ch, p, "guestcpu"))});
      }
    }
  }

  // Targets are collected in a fixed order and rendered as one table at the end; each ratio target
  // passes the tool's key, the compared key, the bound, and true for every at-least target or
  // false for every at-most one.
  std::vector<Target> targets;
  for (const auto& [sc, name] : bulk) {
    targets.push_back(ratioTarget(s, std::string("bulk over pipes, ") + name + ": ≥ 1.5× ssh -L",
                                  key(sc, "pipe", "tool", "mbps"), key(sc, "pipe", "ssh", "mbps"),
                                  1.5, true));
    targets.push_back(ratioTarget(
        s, std::string("bulk over pipes, ") + name + ": ≥ 1.2× the socat pair",
        key(sc, "pipe", "tool", "mbps"), key(sc, "pipe", "socat", "mbps"), 1.2, true));
  }
  // Over the PTY the tool is set against the bare PTY, since ssh has no PTY rows.
  for (const auto& [sc, name] : bulk) {
    targets.push_back(ratioTarget(
        s, std::string("bulk over a raw PTY, ") + name + ": ≥ 0.9× the raw PTY",
        key(sc, "pty", "tool", "mbps"), key(sc, "pty", "raw", "mbps"), 0.9, true));
  }
  // Latency is compared with the socat pair only, at the median, with a bound of 1.0.
  for (const char* ch : channels) {
    targets.push_back(ratioTarget(s, std::string("round trip p50 over ") + ch + ": ≤ socat pair",
                                  key("rtt", ch, "tool", "p50"), key("rtt", ch, "socat", "p50"),
                                  1.0, false));
  }
  // Both keys come from the tool path, so the host side is held to the relay's own CPU per GB on
  // the same runs.
  for (const auto& [sc, name] : bulk) {
    for (const char* ch : channels) {
      targets.push_back(ratioTarget(
          s, std::string("CPU per GB, ") + name + " over " + ch + ": ptyrelay-host ≤ ptyrelay",
          key(sc, ch, "tool", "hostcpu"), key(sc, ch, "tool", "guestcpu"), 1.0, false));
    }
  }
  for (const char* ch : channels) {
    targets.push_back(ratioTarget(
        s, std::string("128 connections over ") + ch + ": aggregate ≥ 1 connection",
        key("many", ch, "tool", "mbps"), key("up", ch, "tool", "mbps"), 1.0, true));
    // Built by hand instead of through medianAtMost because this is a lower bound: the median must
    // reach 0.5, and the detail shows the minimum as the worst repetition.
    Target t{std::string("128 connections over ") + ch + ": slowest ≥ 0.5× mean", false, false,
             "not measured"};
    const std::string k = key("many", ch, "tool", "slowest");
    if (s.has(k)) {
      const Stat st = s.stat(k);
      t.known = true;
      t.met = st.median >= 0.5;
      t.detail = "median " + num(st.median, 2) + " (worst run " + num(st.min, 2) + ")";
    }
    targets.push_back(t);
    targets.push_back(medianAtMost(
        s, std::string("128 connections over ") + ch + ": ptyrelay-host peak RSS ≤ 32 MiB",
        key("many", ch, "tool", "rss"), 32.0, " MiB"));
  }
  md += "\n## Targets\n\n| Target | Met | Measured |\n|---|---|---|\n";
  for (const Target& t : targets) {
    // An unmeasured target shows a dash rather than yes or no; a missed one is bold.
    md += row({t.text, t.known ? (t.met ? "yes" : "**no**") : "–", t.detail});
  }
  return md;
}

// One data block per channel with three rows, up, down and many, each a quoted label followed by
// median, min and max for tool, ssh, socat and raw in that order.
std::string e2ePlotData(const Samples& s) {
  std::string out;
  const std::pair<const char*, const char*> rows[] = {
      {"up", "up (-R)"}, {"down", "down (-L)"}, {"many", "128 conns (-R)"}};
  for (const char* ch : channels) {
    out += std::string("# ") + ch + ": label, then median min max of tool, ssh, socat, raw\n";
    for (const auto& [sc, label] : rows) {
      out += std::string("\"") + label + "\"";
      for (const char* p : {"tool", "ssh", "socat", "raw"}) {
        const std::string k = key(sc, ch, p, "mbps");
        if (!s.has(k)) {
          // Three dashes keep the columns aligned when a path has no figure, such as ssh over the
          // PTY or raw in the many row.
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
    // Two blank lines end a block, which gnuplot reads as the start of a new data set index.
    out += "\n\n";
  }
  return out;
}

}  // namespace ptyrelay::bench::e2e
