#include "e2e.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "host/sys/procfs.h"
#include "net.h"

namespace ptyrelay::bench::e2e {

const char* scenarioKey(Scenario s) {
  switch (s) {
    case Scenario::up:
      return "up";
    case Scenario::down:
      return "down";
    case Scenario::roundTrip:
      return "rtt";
    case Scenario::many:
      return "many";
  }
  return "?";
}

const char* pathKey(Path p) {
  switch (p) {
    case Path::tool:
      return "tool";
    case Path::ssh:
      return "ssh";
    case Path::socat:
      return "socat";
    case Path::raw:
      return "raw";
  }
  return "?";
}

namespace {

constexpr std::size_t channelChunk = 65536;    // bytes per write of the raw runs
constexpr std::size_t pipeCapacity = 1 << 20;  // bytes; what the relay asks for its own pipes
constexpr auto startLimit = std::chrono::seconds(10);  // for sshd and a login through it

// Runs argv to its end with no input; its status and what it printed on standard error.
Status runQuietly(const std::vector<std::string>& argv) {
  Result<host::MemoryFile> err = host::MemoryFile::create("stderr");
  if (!err.ok()) return err.status();
  host::ChildProcess p;
  if (Status s = p.spawn(argv, {-1, -1, err->fd()})) return s;
  const std::optional<host::ExitStatus> st = p.wait(host::after(startLimit));
  if (!st) return Status::fail(argv[0] + " did not finish");
  if (st->signaled || st->code != 0) {
    return Status::fail(argv[0] + " ended with " + st->describe() + ": " + err->text());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Sshd>> Sshd::start(const Config& cfg) {
  if (::access(cfg.sshd.c_str(), X_OK) != 0) return Status::fail("no sshd at " + cfg.sshd);
  auto d = std::make_unique<Sshd>(Key{});
  std::string templ = (std::filesystem::temp_directory_path() / "ptyrelay-e2e-sshd.XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) return Status::fromErrno("mkdtemp", errno);
  d->dir_ = templ;
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return Status::fail("no user name for uid " + std::to_string(::geteuid()));
  d->user_ = pw->pw_name;
  for (const char* k : {"host_key", "user_key"}) {
    if (Status s = runQuietly(
            {cfg.sshKeygen, "-q", "-t", "ed25519", "-N", "", "-f", d->dir_ + "/" + k})) {
      return s;
    }
  }
  std::filesystem::copy_file(d->dir_ + "/user_key.pub", d->dir_ + "/authorized_keys");
  Result<int> port = freePort();
  if (!port.ok()) return port.status();
  d->port_ = port.value();
  {
    std::ofstream conf(d->dir_ + "/sshd_config");
    conf << "Port " << d->port_ << "\nListenAddress 127.0.0.1\nHostKey " << d->dir_
         << "/host_key\nPidFile none\nAuthorizedKeysFile " << d->dir_
         << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
            "AllowTcpForwarding yes\nCiphers aes128-gcm@openssh.com\nLogLevel ERROR\n";
    if (!conf) return Status::fail("cannot write the sshd configuration");
  }
  UniqueFd stopRead;
  if (Status s = host::pipePair(stopRead, d->stop_)) return s;
  Result<host::MemoryFile> err = host::MemoryFile::create("sshd");
  if (!err.ok()) return err.status();
  d->err_ = std::move(*err);
  // The shell ends sshd as soon as its standard input closes, which it does when this object
  // goes and also when the benchmark dies.
  if (Status s = d->proc_.spawn(
          {"/bin/sh", "-c", "\"$0\" -D -e -f \"$1\" & pid=$!; read -r _; kill $pid; wait $pid",
           cfg.sshd, d->dir_ + "/sshd_config"},
          {stopRead.get(), -1, d->err_.fd()})) {
    return s;
  }
  stopRead.reset();
  const host::Deadline until = host::after(startLimit);
  Sshd* raw = d.get();
  Result<UniqueFd> probe = connectRetry(d->port_, [&]() -> Status {
    if (raw->proc_.tryReap() || host::Clock::now() > until) {
      return Status::fail("sshd did not start: " + raw->err_.text());
    }
    return {};
  });
  if (!probe.ok()) return probe.status();
  probe.value().reset();
  std::vector<std::string> login = d->clientArgs(cfg);
  login.push_back(d->destination());
  login.push_back("true");
  if (Status s = runQuietly(login)) return Status::fail("no login through sshd: " + s.message());
  return d;
}

Sshd::~Sshd() {
  stop_.reset();
  if (proc_.started()) (void)proc_.wait(host::after(startLimit));
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> Sshd::clientArgs(const Config& cfg) const {
  return {cfg.ssh,
          "-T",
          "-F",
          "/dev/null",
          "-i",
          dir_ + "/user_key",
          "-p",
          std::to_string(port_),
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "GlobalKnownHostsFile=/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "LogLevel=ERROR",
          "-o",
          "Compression=no",
          "-o",
          "Ciphers=aes128-gcm@openssh.com",
          "-o",
          "ExitOnForwardFailure=yes"};
}

namespace {

// CPU accounting over process trees read from /proc: every process's parent and CPU ticks.
struct ProcStat {
  pid_t ppid = 0;
  std::int64_t ticks = 0;
};

std::map<pid_t, ProcStat> allProcesses() {
  std::map<pid_t, ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold anything;
    // numbered as in proc(5): state 3, ppid 4, utime 14, stime 15.
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos || close + 2 > all.size()) continue;
    std::istringstream in(all.substr(close + 2));
    std::string field;
    ProcStat st;
    std::int64_t utime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 4) st.ppid = static_cast<pid_t>(std::stol(field));
      if (i == 14) utime = std::stoll(field);
      if (i == 15) st.ticks = utime + std::stoll(field);
    }
    out[static_cast<pid_t>(pid)] = st;
  }
  ::closedir(d);
  return out;
}

// A process tree of one side or two: processes less than `split` levels below the root are on
// the host side, the others on the guest side.
struct Tree {
  pid_t root = 0;
  int split = INT_MAX;
};

// Ticks of every process in the trees, and which side each is on.
struct CpuSnapshot {
  std::map<pid_t, std::pair<std::int64_t, bool>> ticks;  // pid -> (ticks, guest side)
};

CpuSnapshot snapshot(const std::vector<Tree>& trees) {
  const std::map<pid_t, ProcStat> all = allProcesses();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, st] : all) children.emplace(st.ppid, pid);
  CpuSnapshot snap;
  for (const Tree& t : trees) {
    std::vector<std::pair<pid_t, int>> todo = {{t.root, 0}};
    while (!todo.empty()) {
      const auto [pid, depth] = todo.back();
      todo.pop_back();
      auto it = all.find(pid);
      if (it == all.end()) continue;
      snap.ticks[pid] = {it->second.ticks, depth >= t.split};
      auto [lo, hi] = children.equal_range(pid);
      for (auto c = lo; c != hi; ++c) todo.emplace_back(c->second, depth + 1);
    }
  }
  return snap;
}

// CPU seconds of each side between two snapshots; a process absent from the first started
// after it.
std::pair<double, double> cpuBetween(const CpuSnapshot& a, const CpuSnapshot& b) {
  std::int64_t host = 0;
  std::int64_t guest = 0;
  for (const auto& [pid, v] : b.ticks) {
    auto it = a.ticks.find(pid);
    const std::int64_t d = v.first - (it == a.ticks.end() ? 0 : it->second.first);
    (v.second ? guest : host) += d;
  }
  const double hz = double(host::clockTicksPerSecond());
  return {double(host) / hz, double(guest) / hz};
}

// Everything one run needs, and the checks that end the benchmark when something is wrong.
struct Run {
  const Config& cfg;
  Watchdog& dog;
  Scenario scenario;
  Path path;
  ChannelKind kind;
  std::string label;

  void need(const Status& status, const char* what) const {
    dog.require(status, label + ": " + what);
  }
  [[nodiscard]] std::uint64_t bytes() const {
    return kind == ChannelKind::pipe ? cfg.pipeBytes : cfg.ptyBytes;
  }
};

// The process (or processes) that carry connections from a client port to a server port.
class Tunnel {
 public:
  Tunnel(Run& r, int serverPort, const Sshd* sshd) : r_(r) {
    Result<int> port = freePort();
    r.need(port.status(), "port");
    port_ = port.value();
    Result<host::MemoryFile> err = host::MemoryFile::create("stderr");
    r.need(err.status(), "stderr file");
    err_ = std::move(*err);
    const std::string p = std::to_string(port_);
    const std::string q = std::to_string(serverPort);
    std::vector<std::string> argv;
    switch (r.path) {
      case Path::tool:
        argv = {r.cfg.hostTool};
        if (r.scenario == Scenario::down) {
          argv.insert(argv.end(), {"-L", p + ":" + q});
        } else {
          argv.insert(argv.end(), {"-R", p + ":127.0.0.1:" + q});
        }
        if (r.kind == ChannelKind::pty) argv.push_back("--pty");
        argv.insert(argv.end(), {"--", r.cfg.relay});
        trees_ = {{0, 1}};
        break;
      case Path::socat:
        argv = {r.cfg.socat, "TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr,fork",
                "EXEC:'socat -b65536 STDIO TCP:127.0.0.1:" + q + "'" +
                    (r.kind == ChannelKind::pty ? ",pty,raw,echo=0" : ",pipes")};
        trees_ = {{0, 2}};
        break;
      case Path::ssh:
        if (sshd == nullptr) r.need(Status::fail("no sshd"), "ssh");
        argv = sshd->clientArgs(r.cfg);
        argv.insert(argv.end(), {"-N", "-L", "127.0.0.1:" + p + ":127.0.0.1:" + q,
                                 sshd->destination()});
        trees_ = {{0, INT_MAX}, {sshd->root(), 0}};
        break;
      case Path::raw:
        r.need(Status::fail("the raw channel has no tunnel"), "tunnel");
    }
    r.need(proc_.spawn(argv, {-1, -1, err_.fd()}), "spawn");
    trees_[0].root = proc_.pid();
    r.dog.setPid(proc_.pid());
    if (r.path == Path::tool && r.scenario != Scenario::down) {
      // A guest connection whose open frame comes in the same read as the relay's hello may
      // not be dialled until its first bytes arrive, which stalls a client that waits for the
      // server to speak first: connect only once the tool has seen the hello.
      while (err_.text().find("relay up") == std::string::npos) {
        r.need(ended(), "start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // A client connection through the tunnel, once it listens.
  UniqueFd connect() {
    Result<UniqueFd> c = connectRetry(port_, [this] { return ended(); });
    r_.need(c.status(), "connect");
    return std::move(c.value());
  }

  [[nodiscard]] CpuSnapshot cpu() const { return snapshot(trees_); }
  [[nodiscard]] pid_t pid() const { return proc_.pid(); }

  // Ends the tunnel once its connections have closed, and checks that it ended well.
  void stop() {
    r_.need(proc_.signal(SIGTERM), "stop");
    const std::optional<host::ExitStatus> st = proc_.wait(host::noDeadline);
    if (!st) r_.need(Status::fail("no exit status"), "wait");
    bool clean = false;
    switch (r_.path) {
      case Path::tool:  // SIGTERM is its clean end
        clean = !st->signaled && st->code == 0;
        break;
      case Path::socat:
        clean = st->signaled ? st->signal == SIGTERM : st->code <= 1 || st->code == 143;
        break;
      default:  // ssh says it was killed, with status 255
        clean = st->signaled ? st->signal == SIGTERM : st->code == 255 || st->code == 0;
        break;
    }
    if (!clean) {
      r_.need(Status::fail(std::string(pathKey(r_.path)) + " ended with " + st->describe() +
                           ": " + err_.text()),
              "exit");
    }
  }

 private:
  // A failure once the process has ended.
  Status ended() {
    if (!proc_.tryReap()) return {};
    return Status::fail(std::string(pathKey(r_.path)) + " ended with " +
                        proc_.exitStatus()->describe() + ": " + err_.text());
  }

  Run& r_;
  int port_ = 0;
  host::MemoryFile err_;
  host::ChildProcess proc_;
  std::vector<Tree> trees_;
};

// A server listening on 127.0.0.1 and the client that reaches it through the tunnel.
struct Pair {
  UniqueFd client;
  UniqueFd server;
};

Pair connectPair(Run& r, Tunnel& t, int listener) {
  Pair p;
  p.client = t.connect();
  Result<UniqueFd> s = acceptOne(listener);
  r.need(s.status(), "accept");
  p.server = std::move(s.value());
  return p;
}

void fillCpu(RunResult& out, const CpuSnapshot& a, const CpuSnapshot& b) {
  std::tie(out.hostCpu, out.guestCpu) = cpuBetween(a, b);
}

RunResult bulk(Run& r, const Sshd* sshd) {
  RunResult out;
  const bool up = r.scenario == Scenario::up;
  const std::uint64_t n = r.bytes();
  const std::uint32_t seed = up ? seedGuestToHost(0) : seedHostToGuest(0);
  out.bytes = n;
  if (r.path == Path::raw) {
    host::ChannelFds ch;
    r.need(host::openChannel(r.kind, ch, pipeCapacity), "channel");
    const int from = up ? ch.guestOut.get() : ch.hostOut.get();
    const int to = up ? ch.hostIn.get() : ch.guestIn.get();
    const Clock::time_point t0 = Clock::now();
    Task sender([&] { return sendPattern(from, seed, n, channelChunk); });
    Result<Clock::time_point> t1 = receivePattern(to, seed, n, false);
    r.need(t1.status(), "receive");
    r.need(sender.join(), "send");
    out.seconds = secondsBetween(t0, t1.value());
    return out;
  }
  int serverPort = 0;
  Result<UniqueFd> listener = listenLoopback(serverPort);
  r.need(listener.status(), "listen");
  Tunnel t(r, serverPort, sshd);
  {
    Pair p = connectPair(r, t, listener.value().get());
    const CpuSnapshot c0 = t.cpu();
    const Clock::time_point t0 = Clock::now();
    Task sender([&] {
      Status err = sendPattern(p.client.get(), seed, n);
      ::shutdown(p.client.get(), SHUT_WR);
      return err;
    });
    // All the bytes, then the end of the stream: the client's half-close came through.
    Result<Clock::time_point> t1 = receivePattern(p.server.get(), seed, n, true);
    r.need(t1.status(), "receive");
    const CpuSnapshot c1 = t.cpu();
    r.need(sender.join(), "send");
    out.seconds = secondsBetween(t0, t1.value());
    fillCpu(out, c0, c1);
  }
  t.stop();
  return out;
}

RunResult roundTrip(Run& r, const Sshd* sshd) {
  RunResult out;
  const std::size_t size = r.cfg.messageSize;
  const int trips = r.kind == ChannelKind::pipe ? r.cfg.roundTrips : r.cfg.roundTrips / 2;
  const std::uint64_t total = std::uint64_t(r.cfg.warmup + trips) * size;
  out.bytes = 2 * std::uint64_t(trips) * size;
  auto measure = [&](int fd) {
    Result<std::vector<double>> times = pingPong(fd, fd, size, r.cfg.warmup, trips);
    r.need(times.status(), "round trips");
    out.rttMicros = std::move(times.value());
    for (double us : out.rttMicros) out.seconds += us * 1e-6;
  };
  if (r.path == Path::raw) {
    host::ChannelFds ch;
    r.need(host::openChannel(r.kind, ch, pipeCapacity), "channel");
    Task echoer([&] { return echo(ch.hostIn.get(), ch.hostOut.get(), total); });
    Result<std::vector<double>> times =
        pingPong(ch.guestIn.get(), ch.guestOut.get(), size, r.cfg.warmup, trips);
    r.need(times.status(), "round trips");
    out.rttMicros = std::move(times.value());
    r.need(echoer.join(), "echo");
    return out;
  }
  int serverPort = 0;
  Result<UniqueFd> listener = listenLoopback(serverPort);
  r.need(listener.status(), "listen");
  Tunnel t(r, serverPort, sshd);
  {
    Pair p = connectPair(r, t, listener.value().get());
    Task echoer([&] { return echo(p.server.get(), p.server.get(), total); });
    measure(p.client.get());
    r.need(echoer.join(), "echo");
  }
  t.stop();
  return out;
}

RunResult many(Run& r, const Sshd* sshd) {
  RunResult out;
  const auto count = static_cast<std::size_t>(r.cfg.conns);
  const std::uint64_t per = r.bytes() / count;
  out.bytes = per * count;
  int serverPort = 0;
  Result<UniqueFd> listener = listenLoopback(serverPort);
  r.need(listener.status(), "listen");
  Tunnel t(r, serverPort, sshd);
  {
    // Clients first, then their servers: driveMany runs them all from one thread.
    std::vector<MultiConn> conns(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
      Pair p = connectPair(r, t, listener.value().get());
      MultiConn& client = conns[i];
      client.sock = std::move(p.client);
      client.txSeed = seedGuestToHost(static_cast<std::uint32_t>(i));
      client.txBytes = per;
      MultiConn& server = conns[count + i];
      server.sock = std::move(p.server);
      // The server sends nothing and keeps its side open: a half-close would start socat's
      // half-close timeout, which cuts a slow transfer short.
      server.finWhenSent = false;
      server.rx = StreamCheck(seedGuestToHost(static_cast<std::uint32_t>(i)), per);
    }
    const CpuSnapshot c0 = t.cpu();
    const Clock::time_point t0 = Clock::now();
    r.need(driveMany(conns), "connections");
    const CpuSnapshot c1 = t.cpu();
    Clock::time_point last = t0;
    for (std::size_t i = 0; i < count; ++i) {
      const Clock::time_point done = conns[count + i].rxDoneAt;
      last = std::max(last, done);
      out.connRates.push_back(double(per) / secondsBetween(t0, done));
    }
    out.seconds = secondsBetween(t0, last);
    fillCpu(out, c0, c1);
    // Peak resident set of the host-side process, all the connections still open.
    const host::ProcessSample s = host::sampleProcess(t.pid());
    if (r.path != Path::socat && s.hwmKib >= 0) out.hostRssMib = double(s.hwmKib) / 1024.0;
  }
  t.stop();
  return out;
}

}  // namespace

RunResult runOnce(const Config& cfg, Watchdog& dog, Scenario s, Path p, ChannelKind kind,
                  const Sshd* sshd) {
  Run r{cfg, dog, s, p, kind,
        std::string(scenarioKey(s)) + "/" + host::channelName(kind) + "/" + pathKey(p)};
  // Generous: a stalled run, not a slow one, should trip it.
  dog.arm(60.0 + double(r.bytes()) / 2e6, r.label);
  RunResult out;
  switch (s) {
    case Scenario::up:
    case Scenario::down:
      out = bulk(r, sshd);
      break;
    case Scenario::roundTrip:
      out = roundTrip(r, sshd);
      break;
    case Scenario::many:
      out = many(r, sshd);
      break;
  }
  dog.disarm();
  return out;
}

}  // namespace ptyrelay::bench::e2e
