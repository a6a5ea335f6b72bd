/*
 * Runs one benchmark repetition: for a scenario, a candidate and a channel kind it opens a
 * host/guest channel, starts the guest-side process (the relay or socat, none for the raw
 * channel), pushes seeded byte patterns through it and times the transfer. runOnce builds a Run,
 * arms the watchdog, hands the Run to one scenario function and adds the driver's own CPU time.
 * The relay paths share one order: spawn the relay, start the Host side and wait for its hello,
 * register the connection's plan, connect the TCP end and wait for the open, read the clock and
 * the relay's CPU time, move data, then send exit and check how the relay ended. Checks in the
 * scenario functions go through Run::need, which hands a failure to the watchdog with the run's
 * label. The Sampler thread watches the relay's threads and memory in the many-connection runs.
 */
#include "scenarios.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "host.h"
#include "host/sys/memfile.h"
#include "host/sys/process.h"
#include "net.h"

namespace ptyrelay::bench {

// Short names used in run labels; "?" is returned only for a value that none of the cases name.
const char* scenarioKey(Scenario s) {
  switch (s) {
    case Scenario::guestToHost:
      return "g2h";
    case Scenario::hostToGuest:
      return "h2g";
    case Scenario::both:
      return "both";
    case Scenario::manyGuestToHost:
      return "many_g2h";
    case Scenario::manyHostToGuest:
      return "many_h2g";
    case Scenario::manyBoth:
      return "many_both";
    case Scenario::roundTrip:
      return "rtt";
  }
  return "?";
}

const char* candidateKey(Candidate c) {
  switch (c) {
    case Candidate::relay:
      return "relay";
    case Candidate::relayPackets:
      return "packets";
    case Candidate::socat:
      return "socat";
    case Candidate::raw:
      return "raw";
  }
  return "?";
}

namespace {

// The same value as the "-b 65536" given to socat, so socat and the driver's own channel writes
// move equal chunks.
constexpr std::size_t channelChunk = 65536;  // bytes per write of socat's -b and the raw runs
// The relay enlarges the pipes it is given to this size itself; every candidate gets the same.
constexpr std::size_t pipeCapacity = 1 << 20;  // bytes

// A process on the guest end of the channel: the relay, or socat. Its standard error goes to a
// file in memory, read when it has ended.
struct Guest {
  host::ChildProcess proc;
  // Passed to the child as its standard error and read back after it has been reaped.
  host::MemoryFile stderrFile;
};

// Everything one run needs, and the checks that end the driver when something is wrong.
struct Run {
  // Held by reference, so the Config and the Watchdog must outlive the Run.
  const Config& cfg;
  Watchdog& dog;
  Scenario scenario;
  Candidate candidate;
  ChannelKind kind;
  std::string label;
  // Host ends stay with the driver for the whole run; guest ends are closed once a child has taken
  // them.
  host::ChannelFds ch;

  Run(const Config& c, Watchdog& d, Scenario s, Candidate cand, ChannelKind k)
      : cfg(c), dog(d), scenario(s), candidate(cand), kind(k) {
    // For example "g2h/" + the channel's name + "/relay"; every failure message starts with it.
    label = std::string(scenarioKey(s)) + "/" + channelName(k) + "/" + candidateKey(cand);
    need(host::openChannel(k, ch, pipeCapacity), "channel");
    if (k == ChannelKind::pipe) {
      // Every candidate gets the capacity the relay sets on its pipes itself.
      for (int fd : {ch.hostOut.get(), ch.guestOut.get()}) {
        // Both pipes are checked through their write ends; if a pipe could not be grown to 1 MiB
        // the run fails instead of measuring candidates on unequal buffers.
        if (host::pipeSize(fd) < pipeCapacity) {
          need(Status::fail("pipe capacity " + std::to_string(host::pipeSize(fd)) + " bytes"),
               "channel");
        }
      }
    }
  }

  // An ok status passes through; a failure reaches dog.require as, for example, "<label>: spawn".
  void need(const Status& status, const char* what) const {
    dog.require(status, label + ": " + what);
  }

  [[nodiscard]] std::uint64_t bytes() const {
    // Pipe and pty runs have separate byte counts in the Config.
    return kind == ChannelKind::pipe ? cfg.pipeBytes : cfg.ptyBytes;
  }

  // Starts argv with standard input and output from in and out (-1: /dev/null).
  Guest spawn(const std::vector<std::string>& argv, int in, int out) {
    Guest g;
    Result<host::MemoryFile> err = host::MemoryFile::create("stderr");
    need(err.status(), "stderr file");
    g.stderrFile = std::move(*err);
    // The child's standard error is the memory file, so any output of the child is kept for the
    // exit checks.
    need(g.proc.spawn(argv, {in, out, g.stderrFile.fd()}), "spawn");
    dog.setPid(g.proc.pid());
    // Once the child holds the guest ends, the driver drops its copies; a pipe's reader sees end
    // of file only when every write end is closed, so a copy kept here would hide the child's end.
    // Raw runs never call spawn and keep these ends for their own threads.
    ch.closeGuest();
    return g;
  }

  Guest spawnRelay(std::vector<std::string> args) {
    args.insert(args.begin(), cfg.relay);
    // The Host objects below take the same packets flag as their third argument, so both sides
    // speak the same format.
    if (candidate == Candidate::relayPackets) args.push_back("-packets");
    return spawn(args, ch.guestIn.get(), ch.guestOut.get());
  }

  // Waits for the end of the process (the watchdog bounds the wait); its CPU time.
  host::ExitStatus reap(Guest& g, double& cpuSeconds) {
    // No deadline here; only the armed watchdog limits this wait.
    const std::optional<host::ExitStatus> st = g.proc.wait(host::noDeadline);
    if (!st) need(Status::fail("no exit status"), "wait");
    // -1 when no CPU time is reported for the child.
    cpuSeconds = g.proc.cpuTime() ? g.proc.cpuTime()->totalSeconds() : -1;
    return *st;
  }

  // Waits for the relay's end; it must exit with status 0 and print nothing.
  double endRelay(Guest& g) {
    double cpu = 0;
    const host::ExitStatus st = reap(g, cpu);
    const std::string text = g.stderrFile.text();
    // Output on standard error counts as a failure even with exit code 0.
    if (st.signaled || st.code != 0 || !text.empty()) {
      need(Status::fail("ptyrelay ended with " + st.describe() + ": " + text), "relay exit");
    }
    return cpu;
  }

  // socat is stopped once its bytes have been checked; its CPU time covers the whole run.
  double endSocat(Guest& g) {
    (void)g.proc.signal(SIGTERM);  // it may have ended already
    double cpu = 0;
    const host::ExitStatus st = reap(g, cpu);
    // Accepted endings: killed by SIGTERM, exit code 0 or 1, or 128 + SIGTERM (143 where SIGTERM
    // is 15).
    const bool stopped =
        st.signaled ? st.signal == SIGTERM : st.code <= 1 || st.code == 128 + SIGTERM;
    if (!stopped) {
      need(Status::fail("socat ended with " + st.describe() + ": " + g.stderrFile.text()),
           "socat exit");
    }
    return cpu;
  }
};

// The CPU time the process has used so far, all its threads together, those that have ended
// included; -1 if it cannot be read.
double cpuSecondsOf(const Guest& g) {
  // Unlike reap's figure, this reads the process's CPU clock while it is still running; once the
  // process is gone the clock cannot be had and -1 is returned.
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(g.proc.pid(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) {
    return -1;
  }
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sets the run's transfer CPU time from the reading taken at its first byte.
void transferCpu(RunResult& out, const Guest& g, double atStart) {
  // For example 0.20 s at the first byte and 0.95 s now give 0.75 s; if either reading is -1 the
  // field is left as it was.
  const double now = cpuSecondsOf(g);
  if (atStart >= 0 && now >= 0) out.transferCpuSeconds = now - atStart;
}

std::string portArg(int port) {
  return std::to_string(port);
}

// Bytes flow from the guest end to the host end: the raw run writes the guest end itself, socat
// listens and copies the socket to the channel, and the relay does the same through its framed
// protocol.
RunResult guestToHost(Run& r) {
  RunResult out;
  const std::uint64_t n = r.bytes();
  const std::uint32_t seed = seedGuestToHost(0);
  out.bytes = n;
  if (r.candidate == Candidate::raw) {
    const Clock::time_point t0 = Clock::now();
    // The sender runs beside the receive below and is joined after it, so a send error is reported
    // after the receive's status.
    Task sender([&] { return sendPattern(r.ch.guestOut.get(), seed, n, channelChunk); });
    // Returns the time the last checked byte arrived; that time, not the sender's end, closes the
    // measured span.
    Result<Clock::time_point> t1 = receivePattern(r.ch.hostIn.get(), seed, n, false);
    r.need(t1.status(), "receive");
    r.need(sender.join(), "send");
    out.seconds = secondsBetween(t0, t1.value());
    return out;
  }
  // The port is picked before the listener exists; connectRetry covers the time until socat or the
  // relay listens on it.
  Result<int> port = freePort();
  r.need(port.status(), "port");
  if (r.candidate == Candidate::socat) {
    Guest child =
        r.spawn({r.cfg.socat, "-b", "65536", "-u",
                 "TCP-LISTEN:" + portArg(port.value()) + ",bind=127.0.0.1,reuseaddr", "STDOUT"},
                -1, r.ch.guestOut.get());
    Result<UniqueFd> client = connectRetry(port.value());
    r.need(client.status(), "connect");
    const Clock::time_point t0 = Clock::now();
    Task sender([&] {
      Status err = sendPattern(client.value().get(), seed, n);
      // Closing the client ends socat's input, so socat can finish its one-way copy.
      client.value().reset();
      return err;
    });
    Result<Clock::time_point> t1 = receivePattern(r.ch.hostIn.get(), seed, n, false);
    r.need(t1.status(), "receive");
    r.need(sender.join(), "send");
    out.seconds = secondsBetween(t0, t1.value());
    out.cpuSeconds = r.endSocat(child);
    return out;
  }
  // The third argument mirrors the -packets flag spawnRelay adds for that candidate.
  Host host(r.ch.hostIn.get(), r.ch.hostOut.get(), r.candidate == Candidate::relayPackets);
  Guest child = r.spawnRelay({"-port", portArg(port.value())});
  host.start();
  r.need(host.waitHello(), "hello");
  // Registered after the hello and before the connect, so the open that the connect causes finds
  // its plan.
  host.expect({.rxSeed = seed, .rxBytes = n});
  Result<UniqueFd> client = connectRetry(port.value());
  r.need(client.status(), "connect");
  Result<std::uint32_t> id = host.waitOpen();
  r.need(id.status(), "open");
  // Read after the open, so the relay's start-up and connection set-up stay out of the transfer
  // CPU time.
  const double cpu0 = cpuSecondsOf(child);
  const Clock::time_point t0 = Clock::now();
  Task sender([&] {
    Status err = sendPattern(client.value().get(), seed, n);
    ::shutdown(client.value().get(), SHUT_WR);
    return err;
  });
  r.need(host.waitRxDone(id.value()), "receive");
  transferCpu(out, child, cpu0);
  Result<Clock::time_point> t1 = host.rxDoneAt(id.value());
  r.need(t1.status(), "receive");
  r.need(sender.join(), "send");
  out.seconds = secondsBetween(t0, t1.value());
  // The exit frame must go out before finish and endRelay, which wait for the host side and the
  // relay to end.
  host.sendExit();
  r.need(host.finish(), "host");
  out.cpuSeconds = r.endRelay(child);
  return out;
}

// The driver listens and the guest side connects to it: socat through its TCP address, the relay
// in -forward mode; bytes flow from the host end to the driver's socket.
RunResult hostToGuest(Run& r) {
  RunResult out;
  const std::uint64_t n = r.bytes();
  const std::uint32_t seed = seedHostToGuest(0);
  out.bytes = n;
  if (r.candidate == Candidate::raw) {
    const Clock::time_point t0 = Clock::now();
    Task sender([&] { return sendPattern(r.ch.hostOut.get(), seed, n, channelChunk); });
    Result<Clock::time_point> t1 = receivePattern(r.ch.guestIn.get(), seed, n, false);
    r.need(t1.status(), "receive");
    r.need(sender.join(), "send");
    out.seconds = secondsBetween(t0, t1.value());
    return out;
  }
  int port = 0;
  // Fills port with the port the listener was bound to.
  Result<UniqueFd> listener = listenLoopback(port);
  r.need(listener.status(), "listen");
  if (r.candidate == Candidate::socat) {
    Guest child =
        r.spawn({r.cfg.socat, "-b", "65536", "-u", "STDIN", "TCP:127.0.0.1:" + portArg(port)},
                r.ch.guestIn.get(), -1);
    Result<UniqueFd> sink = acceptOne(listener.value().get());
    r.need(sink.status(), "accept");
    const Clock::time_point t0 = Clock::now();
    Task sender([&] { return sendPattern(r.ch.hostOut.get(), seed, n, channelChunk); });
    Result<Clock::time_point> t1 = receivePattern(sink.value().get(), seed, n, false);
    r.need(t1.status(), "receive");
    r.need(sender.join(), "send");
    out.seconds = secondsBetween(t0, t1.value());
    out.cpuSeconds = r.endSocat(child);
    return out;
  }
  Host host(r.ch.hostIn.get(), r.ch.hostOut.get(), r.candidate == Candidate::relayPackets);
  // In forward mode the plan is registered before the relay starts, since the relay opens the
  // connection by itself.
  host.expect({.txSeed = seed, .txBytes = n});
  Guest child = r.spawnRelay({"-forward", "-port", portArg(port)});
  host.start();
  Result<UniqueFd> sink = acceptOne(listener.value().get());
  r.need(sink.status(), "accept");
  ::shutdown(sink.value().get(), SHUT_WR);  // the sink sends nothing
  r.need(host.waitHello(), "hello");
  Result<std::uint32_t> id = host.waitOpen();
  r.need(id.status(), "open");
  const double cpu0 = cpuSecondsOf(child);
  const Clock::time_point t0 = Clock::now();
  // The clock starts just before go(), after the open, so connection set-up is not timed.
  host.go();
  Result<Clock::time_point> t1 = receivePattern(sink.value().get(), seed, n, true);
  r.need(t1.status(), "receive");
  transferCpu(out, child, cpu0);
  out.seconds = secondsBetween(t0, t1.value());
  // Forward mode ends by itself once the connection has finished both ways.
  r.need(host.finish(), "host");
  // Ending by itself still has to deliver the exit frame to the host side.
  if (!host.exitReceived()) r.need(Status::fail("no exit frame"), "end");
  out.cpuSeconds = r.endRelay(child);
  return out;
}

RunResult both(Run& r) {
  RunResult out;
  const std::uint64_t n = r.bytes();
  const std::uint32_t up = seedGuestToHost(0);
  const std::uint32_t down = seedHostToGuest(0);
  // Both directions are counted, for example 2 × 64 MiB for 64 MiB each way.
  out.bytes = 2 * n;
  if (r.candidate == Candidate::raw) {
    const Clock::time_point t0 = Clock::now();
    Task guestSend([&] { return sendPattern(r.ch.guestOut.get(), up, n, channelChunk); });
    Task hostSend([&] { return sendPattern(r.ch.hostOut.get(), down, n, channelChunk); });
    Result<Clock::time_point> tGuest;
    Task guestRecv([&] {
      // Written by the thread and read only after its join below.
      tGuest = receivePattern(r.ch.guestIn.get(), down, n, false);
      return tGuest.status();
    });
    Result<Clock::time_point> tHost = receivePattern(r.ch.hostIn.get(), up, n, false);
    r.need(tHost.status(), "host receive");
    r.need(guestRecv.join(), "guest receive");
    r.need(guestSend.join(), "guest send");
    r.need(hostSend.join(), "host send");
    // The later of the two last bytes ends the run: host done at 1.2 s and guest at 1.5 s gives
    // 1.5 s.
    out.seconds = secondsBetween(t0, std::max(tGuest.value(), tHost.value()));
    return out;
  }
  Result<int> port = freePort();
  r.need(port.status(), "port");
  if (r.candidate == Candidate::socat) {
    Guest child =
        r.spawn({r.cfg.socat, "-b", "65536",
                 "TCP-LISTEN:" + portArg(port.value()) + ",bind=127.0.0.1,reuseaddr", "STDIO"},
                r.ch.guestIn.get(), r.ch.guestOut.get());
    Result<UniqueFd> client = connectRetry(port.value());
    r.need(client.status(), "connect");
    const Clock::time_point t0 = Clock::now();
    Task clientSend([&] { return sendPattern(client.value().get(), up, n); });
    Task hostSend([&] { return sendPattern(r.ch.hostOut.get(), down, n, channelChunk); });
    Result<Clock::time_point> tClient;
    Task clientRecv([&] {
      tClient = receivePattern(client.value().get(), down, n, false);
      return tClient.status();
    });
    Result<Clock::time_point> tHost = receivePattern(r.ch.hostIn.get(), up, n, false);
    r.need(tHost.status(), "host receive");
    r.need(clientRecv.join(), "client receive");
    r.need(clientSend.join(), "client send");
    r.need(hostSend.join(), "host send");
    out.seconds = secondsBetween(t0, std::max(tClient.value(), tHost.value()));
    out.cpuSeconds = r.endSocat(child);
    return out;
  }
  Host host(r.ch.hostIn.get(), r.ch.hostOut.get(), r.candidate == Candidate::relayPackets);
  Guest child = r.spawnRelay({"-port", portArg(port.value())});
  host.start();
  r.need(host.waitHello(), "hello");
  host.expect({.rxSeed = up, .rxBytes = n, .txSeed = down, .txBytes = n});
  Result<UniqueFd> client = connectRetry(port.value());
  r.need(client.status(), "connect");
  Result<std::uint32_t> id = host.waitOpen();
  r.need(id.status(), "open");
  const double cpu0 = cpuSecondsOf(child);
  const Clock::time_point t0 = Clock::now();
  host.go();
  Task clientSend([&] {
    Status err = sendPattern(client.value().get(), up, n);
    ::shutdown(client.value().get(), SHUT_WR);
    return err;
  });
  // The main thread receives while clientSend writes, so neither direction waits for the other to
  // finish.
  Result<Clock::time_point> tClient = receivePattern(client.value().get(), down, n, true);
  r.need(tClient.status(), "client receive");
  r.need(host.waitRxDone(id.value()), "host receive");
  transferCpu(out, child, cpu0);
  Result<Clock::time_point> tHost = host.rxDoneAt(id.value());
  r.need(tHost.status(), "host receive");
  r.need(clientSend.join(), "client send");
  out.seconds = secondsBetween(t0, std::max(tClient.value(), tHost.value()));
  host.sendExit();
  r.need(host.finish(), "host");
  out.cpuSeconds = r.endRelay(child);
  return out;
}

// Samples the relay's threads and resident set while a run is under way.
class Sampler {
 public:
  // thread_ is declared last, so the mutex, the flag and peak_ are built before the thread starts
  // reading them.
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler() { stop(); }
  // Safe to call more than once: after the first join the thread is not joinable and the stored
  // peaks are returned; the destructor relies on this.
  host::ProcessSample stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        quit_ = true;
        cond_.notify_all();
      }
      thread_.join();
      // One last sample after the thread has ended, so a peak after its final 10 ms wait is not
      // lost.
      const host::ProcessSample last = host::sampleProcess(pid_);
      peak_.hwmKib = std::max(peak_.hwmKib, last.hwmKib);
      peak_.threads = std::max(peak_.threads, last.threads);
    }
    return peak_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      const host::ProcessSample s = host::sampleProcess(pid_);
      peak_.hwmKib = std::max(peak_.hwmKib, s.hwmKib);
      peak_.rssKib = std::max(peak_.rssKib, s.rssKib);
      peak_.threads = std::max(peak_.threads, s.threads);
      // The lock is held while sampling and released only inside the wait, which ends after 10 ms
      // or at once when stop sets quit_.
      cond_.wait_for(lock, std::chrono::milliseconds(10), [&] { return quit_; });
    }
  }

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cond_;
  bool quit_ = false;         // guarded by mu_
  host::ProcessSample peak_;  // written by the thread, read after join
  std::thread thread_;
};

// cfg.conns connections at once; each carries `per` bytes guest -> host, host -> guest, or that
// much each way.
RunResult many(Run& r, bool guestToHostDir, bool hostToGuestDir) {
  RunResult out;
  const int count = r.cfg.conns;
  // The bytes are split evenly and a remainder is dropped: 10 bytes over 3 connections gives 3
  // each, 9 in all.
  const std::uint64_t per = r.bytes() / static_cast<std::uint64_t>(count);
  // For manyBoth a connection carries per bytes each way, so 8 MiB per direction counts as 16 MiB.
  const std::uint64_t perConn = per * ((guestToHostDir ? 1 : 0) + (hostToGuestDir ? 1 : 0));
  out.bytes = perConn * static_cast<std::uint64_t>(count);
  Result<int> port = freePort();
  r.need(port.status(), "port");
  Host host(r.ch.hostIn.get(), r.ch.hostOut.get(), false);
  Guest child = r.spawnRelay({"-port", portArg(port.value())});
  host.start();
  r.need(host.waitHello(), "hello");
  // The thread count before any connection, the baseline for the wait further down.
  const host::ProcessSample started = host::sampleProcess(child.proc.pid());

  std::vector<MultiConn> conns(static_cast<std::size_t>(count));
  std::vector<std::uint32_t> ids(conns.size());
  // Each connection is planned, connected and opened before the next, so ids[i] belongs to
  // conns[i].
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const auto k = static_cast<std::uint32_t>(i);
    ConnPlan plan;
    if (guestToHostDir) {
      plan.rxSeed = seedGuestToHost(k);
      plan.rxBytes = per;
      conns[i].txSeed = seedGuestToHost(k);
      conns[i].txBytes = per;
    }
    if (hostToGuestDir) {
      plan.txSeed = seedHostToGuest(k);
      plan.txBytes = per;
      conns[i].rx = StreamCheck(seedHostToGuest(k), per);
    }
    host.expect(plan);
    Result<UniqueFd> s = connectRetry(port.value());
    r.need(s.status(), "connect");
    conns[i].sock = std::move(s.value());
    Result<std::uint32_t> id = host.waitOpen();
    r.need(id.status(), "open");
    ids[i] = id.value();
  }
  // Each connection's two pumps start right after its open; wait until they all run, checking
  // the thread count a bounded number of times.
  for (int tries = 0; tries < 400; ++tries) {
    out.idle = host::sampleProcess(child.proc.pid());
    // With 3 threads at the start and 8 connections the wait ends at 19 threads; otherwise after
    // 400 tries of 5 ms, about 2 s.
    if (out.idle.threads >= started.threads + 2 * count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Started after the idle reading, so the busy peaks cover only the transfer.
  Sampler sampler(child.proc.pid());
  const double cpu0 = cpuSecondsOf(child);
  const Clock::time_point t0 = Clock::now();
  host.go();
  r.need(driveMany(conns), "clients");
  std::vector<Clock::time_point> ends(conns.size());
  // A connection is done when the last of its checked bytes arrived, on whichever side.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    // ends[i] starts as the default time point when only the host receives, and the max below then
    // picks the host's time.
    if (hostToGuestDir) ends[i] = conns[i].rxDoneAt;
    if (guestToHostDir) {
      r.need(host.waitRxDone(ids[i]), "receive");
      Result<Clock::time_point> t = host.rxDoneAt(ids[i]);
      r.need(t.status(), "receive");
      ends[i] = std::max(ends[i], t.value());
    }
  }
  transferCpu(out, child, cpu0);
  out.busy = sampler.stop();
  const Clock::time_point t1 = *std::max_element(ends.begin(), ends.end());
  out.seconds = secondsBetween(t0, t1);
  for (const Clock::time_point& e : ends) {
    // Each connection's rate uses its own finish, for example 16 MiB done at 0.5 s gives 32 MiB/s.
    out.connRates.push_back(double(perConn) / secondsBetween(t0, e));
  }
  // The client sockets go before the exit frame is sent.
  conns.clear();
  host.sendExit();
  r.need(host.finish(), "host");
  out.cpuSeconds = r.endRelay(child);
  return out;
}

RunResult roundTrip(Run& r) {
  RunResult out;
  const std::size_t size = r.cfg.messageSize;
  // Pty runs do half the trips: 1000 configured gives 500.
  const int trips = r.kind == ChannelKind::pipe ? r.cfg.roundTrips : r.cfg.roundTrips / 2;
  // The echo side must pass warm-up and measured trips: warmup 100, 1000 trips and 64 bytes give
  // 70400 bytes.
  const std::uint64_t total = std::uint64_t(r.cfg.warmup + trips) * size;
  // Only measured trips count, each message once out and once back.
  out.bytes = 2 * std::uint64_t(trips) * size;
  auto measure = [&](int in, int outFd) {
    Result<std::vector<double>> t = pingPong(in, outFd, size, r.cfg.warmup, trips);
    r.need(t.status(), "round trips");
    out.rttMicros = std::move(t.value());
    // The run's seconds are the sum of the measured round trips, not wall time.
    for (double us : out.rttMicros) out.seconds += us * 1e-6;
  };
  if (r.candidate == Candidate::raw) {
    Task echoer([&] { return echo(r.ch.hostIn.get(), r.ch.hostOut.get(), total); });
    measure(r.ch.guestIn.get(), r.ch.guestOut.get());
    r.need(echoer.join(), "echo");
    return out;
  }
  Result<int> port = freePort();
  r.need(port.status(), "port");
  if (r.candidate == Candidate::socat) {
    Guest child =
        r.spawn({r.cfg.socat, "-b", "65536",
                 "TCP-LISTEN:" + portArg(port.value()) + ",bind=127.0.0.1,reuseaddr", "STDIO"},
                r.ch.guestIn.get(), r.ch.guestOut.get());
    Task echoer([&] { return echo(r.ch.hostIn.get(), r.ch.hostOut.get(), total); });
    Result<UniqueFd> client = connectRetry(port.value());
    r.need(client.status(), "connect");
    measure(client.value().get(), client.value().get());
    r.need(echoer.join(), "echo");
    out.cpuSeconds = r.endSocat(child);
    return out;
  }
  Host host(r.ch.hostIn.get(), r.ch.hostOut.get(), r.candidate == Candidate::relayPackets);
  Guest child = r.spawnRelay({"-port", portArg(port.value())});
  host.start();
  r.need(host.waitHello(), "hello");
  // The host side echoes what it receives instead of checking a pattern.
  host.expect({.echo = true});
  Result<UniqueFd> client = connectRetry(port.value());
  r.need(client.status(), "connect");
  Result<std::uint32_t> id = host.waitOpen();
  r.need(id.status(), "open");
  measure(client.value().get(), client.value().get());
  ::shutdown(client.value().get(), SHUT_WR);
  // After the half-close, waits until the host side has seen the stream end.
  r.need(host.waitRxDone(id.value()), "fin");
  host.sendExit();
  r.need(host.finish(), "host");
  out.cpuSeconds = r.endRelay(child);
  return out;
}

// RUSAGE_SELF covers all threads of the driver, the checking and sending tasks included.
double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

}  // namespace

RunResult runOnce(const Config& cfg, Watchdog& dog, Scenario s, Candidate c, ChannelKind kind) {
  Run r(cfg, dog, s, c, kind);
  const double cpuBefore = selfCpuSeconds();
  // Generous: a stalled run, not a slow one, should trip it.
  dog.arm(60.0 + double(r.bytes()) / 2e6, r.label);
  // The timeout armed above grows with the run: 100 MB gives 60 + 50 = 110 s.
  RunResult out;
  switch (s) {
    case Scenario::guestToHost:
      out = guestToHost(r);
      break;
    case Scenario::hostToGuest:
      out = hostToGuest(r);
      break;
    case Scenario::both:
      out = both(r);
      break;
    case Scenario::manyGuestToHost:
      out = many(r, true, false);
      break;
    case Scenario::manyHostToGuest:
      out = many(r, false, true);
      break;
    case Scenario::manyBoth:
      out = many(r, true, true);
      break;
    case Scenario::roundTrip:
      out = roundTrip(r);
      break;
  }
  // The driver's own user and system time during this run, to set beside the candidate's.
  out.driverCpuSeconds = selfCpuSeconds() - cpuBefore;
  dog.disarm();
  return out;
}

}  // namespace ptyrelay::bench
