/*
 * Runs the host side on one io_context. run() arms the signal handlers and opens every -L
 * listener. It then either starts the console relay for the first forward or spawns one relay per
 * -R forward, and drives the loop. Each relay is a Session over its own spawned Channel and stays
 * in sessions_ while it runs. Its hooks dial targets (-R) or attach the accepted client (-L), log
 * connection ends, and through sessionEnded fold its traffic into ended_. stop() closes the
 * listeners and asks each session to exit, and the loop stops once sessions_ is empty; fail() does
 * the same with exit code 1.
 */
#include "host/app/tool.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "host/core/text.h"
#include "host/sys/fd.h"

namespace ptyrelay::host {

namespace {

constexpr std::chrono::milliseconds exitGrace{3000};     // for a relay to end after its exit frame
constexpr std::chrono::milliseconds dialTimeout{10000};  // for a target to answer
constexpr std::chrono::milliseconds tickEvery{250};      // status line redraws

// IPv6 addresses are bracketed so the port's colon stays unambiguous: ::1 port 8080 gives
// "[::1]:8080".
std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Any colon in the host is taken as an IPv6 literal and bracketed: "::1","80" gives "[::1]:80",
// "example","80" gives "example:80".
std::string hostPortText(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

// One -L forward's listening sockets.
struct Tool::Listener {
  Forward forward;
  // One acceptor per address the bind name yields, such as both loopbacks for "localhost".
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
};

Tool::Tool(Config config)
    : cfg_(std::move(config)),
      log_(cfg_.verbosity),
      signals_(io_),
      ticker_(io_),
      consoleWait_(io_) {}

Tool::~Tool() = default;

// The configured command, followed by the forward's relay arguments unless asIs is set.
std::vector<std::string> Tool::commandFor(const Forward& f) const {
  std::vector<std::string> argv = cfg_.command;
  if (!cfg_.asIs) {
    const std::vector<std::string> extra = f.relayArgs(cfg_.packets);
    argv.insert(argv.end(), extra.begin(), extra.end());
  }
  return argv;
}

// The channel is returned even when spawning fails; the caller must check error first. Non-empty
// stderr lines from the command are logged with the forward's label in front.
std::unique_ptr<Channel> Tool::spawnChannel(const Forward& f, const std::string& who,
                                            Status& error) {
  auto channel = std::make_unique<Channel>(io_);
  error = channel->spawn(commandFor(f), cfg_.pty ? ChannelKind::pty : ChannelKind::pipe,
                         [this, who](const std::string& line) {
                           if (!line.empty()) log_.passthrough(who + ": " + line);
                         });
  return channel;
}

int Tool::run() {
  ignoreSigpipe();
  // Both start at now, so the first tick's rates measure from the start.
  started_ = lastTickAt_ = std::chrono::steady_clock::now();
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGHUP);
  // The first signal asks for an orderly stop; only then is a second wait armed, which stops the
  // loop outright.
  signals_.async_wait([this](asio::error_code ec, int sig) {
    if (ec) return;
    log_.info(std::string("got ") +
              (sig == SIGINT    ? "SIGINT"
               : sig == SIGTERM ? "SIGTERM"
                                : "SIGHUP") +
              ", ending");
    stop();
    // A second signal ends at once; the relays' commands are killed on the way out.
    signals_.async_wait([this](asio::error_code ec2, int) {
      if (!ec2) io_.stop();
    });
  });
  // The first listener that cannot start fails the run, and no later -L forward is tried.
  for (const Forward& f : cfg_.forwards) {
    if (f.kind == Forward::Kind::local) {
      if (Status s = startLocal(f)) {
        fail(f.label() + ": " + s.message());
        break;
      }
    }
  }
  if (cfg_.console.kind != Console::Kind::none) {
    asio::co_spawn(io_, runConsole(cfg_.forwards.front()), asio::detached);
  } else {
    for (const Forward& f : cfg_.forwards) {
      // A failed listener or spawn has already called stop(), so no further relays are started.
      if (stopping_) break;
      if (f.kind == Forward::Kind::remote) startRemote(f);
    }
  }
  if (log_.live()) tick();
  // Nothing is left to wait for: return at once, without running the loop or printing the summary.
  if (stopping_ && sessions_.empty()) return exitCode_;
  io_.run();
  log_.endStatus();
  const Traffic t = totals();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // The summary is printed only with a live status line or at verbosity 2 and above.
  if (log_.live() || cfg_.verbosity >= 2) {
    log_.info(std::to_string(t.opened) + " connection" + (t.opened == 1 ? "" : "s") + ", " +
              formatBytes(t.up) + " up, " + formatBytes(t.down) + " down in " +
              formatSeconds(std::chrono::duration<double>(secs)) +
              (t.resends > 0 ? ", " + std::to_string(t.resends) + " packets resent" : ""));
  }
  return exitCode_;
}

void Tool::startRemote(const Forward& f) {
  const std::string who = f.label();
  Status err;
  std::unique_ptr<Channel> channel = spawnChannel(f, who, err);
  if (err) {
    fail(who + ": cannot start " + cfg_.command.front() + ": " + err.message());
    return;
  }
  SessionOptions o;
  o.label = who;
  o.packets = cfg_.packets;
  o.helloTimeout = cfg_.helloTimeout;
  auto s = std::make_shared<Session>(io_, std::move(channel), o, Session::Hooks{});
  // A -R relay is meant to run until the tool stops, so even an ok end counts as a failure unless
  // stopping_ is set.
  s->setHooks(remoteHooks(s, f, [this, who](const Status& st) {
    if (st) {
      fail(who + ": " + st.message());
    } else if (!stopping_) {
      fail(who + ": the relay ended");
    }
  }));
  sessions_.insert(s);
  s->start();
}

Session::Hooks Tool::remoteHooks(const std::shared_ptr<Session>& s, const Forward& f,
                                 std::function<void(const Status&)> ended) {
  const std::string who = f.label();
  // The hooks are stored in the session, so they hold it only weakly; a shared_ptr here would make
  // the session own itself.
  std::weak_ptr<Session> weak = s;
  Session::Hooks h;
  h.hello = [this, f, who] {
    log_.info(who + ": relay up; guest " + hostPortText(f.guestBind, std::to_string(f.guestPort)) +
              " reaches " + hostPortText(f.host, f.hostPort));
  };
  h.open = [this, weak, f](std::uint32_t id) {
    if (auto s2 = weak.lock()) dial(s2, f, id);
  };
  h.connEnded = [this, who](const ConnEnd& e) { logConnEnd(who, e); };
  // The session is locked before ended runs, so it stays alive until sessionEnded has taken its
  // totals and erased it.
  h.ended = [this, weak, ended = std::move(ended)](const Status& st) {
    auto s2 = weak.lock();
    ended(st);
    if (s2) sessionEnded(s2);
  };
  return h;
}

// The resolver, socket and timer live in one shared Dial that every callback holds, so they
// outlive the function until the last callback has run.
void Tool::dial(const std::shared_ptr<Session>& s, const Forward& f, std::uint32_t id) {
  struct Dial {
    explicit Dial(asio::io_context& io) : resolver(io), socket(io), timer(io) {}
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    bool timedOut = false;
  };
  auto d = std::make_shared<Dial>(io_);
  const std::string target = hostPortText(f.host, f.hostPort);
  d->timer.expires_after(dialTimeout);
  // At the deadline, cancelling the resolver or closing the socket makes the pending step fail;
  // timedOut then makes the message say "timed out after 10 s" instead of the system error.
  d->timer.async_wait([d](asio::error_code ec) {
    if (ec) return;
    d->timedOut = true;
    d->resolver.cancel();
    asio::error_code ignored;
    d->socket.close(ignored);
  });
  auto failed = [s, id, target, d](const char* step, const asio::error_code& ec) {
    const std::string why =
        d->timedOut ? "timed out after " + formatSeconds(dialTimeout) : lowerFirst(ec.message());
    s->refuse(id, "dial " + target + " failed: " + step + why);
  };
  d->resolver.async_resolve(
      f.host, f.hostPort,
      [s, id, d, failed](asio::error_code ec, asio::ip::tcp::resolver::results_type results) {
        if (ec) {
          failed("", ec);
          return;
        }
        asio::async_connect(
            d->socket, results,
            [s, id, d, failed](asio::error_code ec2, const asio::ip::tcp::endpoint&) {
              // The timer is cancelled on either outcome, so it cannot later close a socket that
              // has been handed to the session.
              d->timer.cancel();
              if (ec2) {
                failed("", ec2);
                return;
              }
              s->attach(id, std::move(d->socket));
            });
      });
}

void Tool::logConnEnd(const std::string& who, const ConnEnd& e) {
  const std::string text = "conn " + std::to_string(e.id) + " " + who +
                           " end: " + formatBytes(e.up) + " up, " + formatBytes(e.down) +
                           " down, " + formatSeconds(e.lasted) + ", " + e.how;
  // The prefix test makes failed dials visible at info level, for example "... end: ... dial
  // host:80 failed: connection refused"; every other end is logged only as verbose.
  if (e.how.rfind("dial ", 0) == 0) {
    log_.info(text);
  } else {
    log_.verbose(text);
  }
}

Status Tool::startLocal(const Forward& f) {
  auto l = std::make_shared<Listener>();
  l->forward = f;
  std::vector<asio::ip::address> addrs;
  asio::error_code ec;
  // "localhost" binds both loopbacks and "*" both wildcards. Any other name is tried as a literal
  // address, then resolved.
  if (f.bind == "localhost") {
    addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  } else if (f.bind == "*") {
    addrs = {asio::ip::make_address("0.0.0.0"), asio::ip::make_address("::")};
  } else {
    asio::ip::address a = asio::ip::make_address(f.bind, ec);
    if (ec) {
      asio::ip::tcp::resolver r(io_);
      auto results = r.resolve(f.bind, "", ec);
      if (ec) return Status::fail("cannot resolve " + f.bind + ": " + lowerFirst(ec.message()));
      for (const auto& e : results) addrs.push_back(e.endpoint().address());
    } else {
      addrs = {a};
    }
  }
  std::uint16_t port = f.port;
  std::vector<std::string> where;
  for (const asio::ip::address& a : addrs) {
    auto acc = std::make_unique<asio::ip::tcp::acceptor>(io_);
    const asio::ip::tcp::endpoint ep(a, port);
    asio::error_code e;
    acc->open(ep.protocol(), e);
    if (!e) acc->set_option(asio::socket_base::reuse_address(true), e);
    if (!e && a.is_v6()) acc->set_option(asio::ip::v6_only(true), e);
    if (!e) acc->bind(ep, e);
    if (!e) acc->listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      // The IPv6 twin of a name that means both loopbacks may be missing on this host.
      if (addrs.size() > 1 && a.is_v6() && !l->acceptors.empty()) continue;
      return Status::fail("cannot listen on " + endpointText(ep) + ": " + lowerFirst(e.message()));
    }
    port = acc->local_endpoint().port();
    where.push_back(endpointText(acc->local_endpoint()));
    l->acceptors.push_back(std::move(acc));
  }
  std::string places;
  for (std::size_t i = 0; i < where.size(); ++i) places += (i ? " and " : "") + where[i];
  const std::string text = f.label() + ": listening on " + places + ", each client reaching " +
                           "guest port " + std::to_string(f.guestPort);
  // A port the system picked is printed even with -q: it is the only way to learn it.
  if (f.port == 0) {
    log_.passthrough(text);
  } else {
    log_.info(text);
  }
  // Kept in listeners_ so stop() can close its acceptors.
  listeners_.push_back(l);
  for (std::size_t i = 0; i < l->acceptors.size(); ++i) acceptNext(l, i);
  return {};
}

// Each completion re-arms the accept, so one acceptor serves clients one after another. A closed
// acceptor (aborted) or stopping ends the loop; other errors are logged and accepting goes on.
void Tool::acceptNext(const std::shared_ptr<Listener>& l, std::size_t index) {
  l->acceptors[index]->async_accept(
      [this, l, index](asio::error_code ec, asio::ip::tcp::socket client) {
        if (stopping_ || ec == asio::error::operation_aborted) return;
        if (!ec) {
          serveClient(l->forward, std::move(client));
        } else {
          log_.error(l->forward.label() + ": accept: " + lowerFirst(ec.message()));
        }
        acceptNext(l, index);
      });
}

void Tool::serveClient(const Forward& f, asio::ip::tcp::socket client) {
  // Every client gets its own relay and a running number for its log lines.
  const std::uint64_t n = ++clients_;
  const std::string who = f.label();
  Status err;
  std::unique_ptr<Channel> channel = spawnChannel(f, who, err);
  // The socket is shared by the open hook and resetClient. Once attached, the socket left here is
  // moved from and no longer open, so the reset does nothing.
  auto held = std::make_shared<asio::ip::tcp::socket>(std::move(client));
  auto resetClient = [held] {
    if (!held->is_open()) return;
    asio::error_code ignored;
    // Linger with a zero timeout makes close send a reset, so the client sees an abort rather than
    // a clean end.
    held->set_option(asio::socket_base::linger(true, 0), ignored);
    held->close(ignored);
  };
  if (err) {
    log_.error(who + ": conn " + std::to_string(n) + ": cannot start " + cfg_.command.front() +
               ": " + err.message());
    resetClient();
    return;
  }
  SessionOptions o;
  o.label = who;
  o.packets = cfg_.packets;
  o.forward = true;
  o.helloTimeout = cfg_.helloTimeout;
  auto s = std::make_shared<Session>(io_, std::move(channel), o, Session::Hooks{});
  std::weak_ptr<Session> weak = s;
  Session::Hooks h;
  h.open = [weak, held](std::uint32_t id) {
    if (auto s2 = weak.lock()) s2->attach(id, std::move(*held));
  };
  h.connEnded = [this, who, n](const ConnEnd& e) {
    ConnEnd numbered = e;
    // The log shows the client's number in place of the session's connection id.
    numbered.id = static_cast<std::uint32_t>(n);
    logConnEnd(who, numbered);
  };
  h.ended = [this, weak, who, n, resetClient](const Status& st) {
    resetClient();
    if (st) log_.error(who + ": conn " + std::to_string(n) + ": " + st.message());
    if (auto s2 = weak.lock()) sessionEnded(s2);
  };
  s->setHooks(std::move(h));
  sessions_.insert(s);
  s->start();
}

// The ended session's traffic is folded into ended_ before it is erased, so totals() keeps
// counting it. open is left out because it counts connections open now.
void Tool::sessionEnded(const std::shared_ptr<Session>& s) {
  const Traffic& t = s->traffic();
  ended_.up += t.up;
  ended_.down += t.down;
  ended_.opened += t.opened;
  ended_.resends += t.resends;
  sessions_.erase(s);
  // During a stop, the last session to end is what stops the loop.
  if (stopping_ && sessions_.empty()) {
    ticker_.cancel();
    io_.stop();
  }
}

void Tool::fail(const std::string& text) {
  log_.error(text);
  exitCode_ = 1;
  stop();
}

void Tool::stop() {
  // Only the first call acts; later signals or failures find stopping_ already set.
  if (stopping_) return;
  stopping_ = true;
  for (auto& l : listeners_) {
    for (auto& a : l->acceptors) {
      asio::error_code ignored;
      a->close(ignored);
    }
  }
  // exit() may end a session at once, which takes it out of sessions_.
  consoleWait_.cancel();
  if (consoleChannel_ != nullptr) consoleChannel_->close();  // ends a dialog under way
  const std::vector<std::shared_ptr<Session>> running(sessions_.begin(), sessions_.end());
  for (const auto& s : running) s->exit(exitGrace);
  // No session exists to wait for, so the loop stops now.
  if (sessions_.empty()) {
    ticker_.cancel();
    io_.stop();
  }
}

// Ended sessions' totals plus the live counters of every running session.
Traffic Tool::totals() const {
  Traffic t = ended_;
  for (const auto& s : sessions_) {
    t.up += s->traffic().up;
    t.down += s->traffic().down;
    t.opened += s->traffic().opened;
    t.open += s->traffic().open;
    t.resends += s->traffic().resends;
  }
  return t;
}

void Tool::tick() {
  const auto now = std::chrono::steady_clock::now();
  const Traffic t = totals();
  // Rates come from growth since the last tick: 5 MB more in 0.25 s shows 20 MB/s. A zero interval
  // gives 0.
  const double dt = std::chrono::duration<double>(now - lastTickAt_).count();
  auto rate = [dt](std::uint64_t now_, std::uint64_t before) {
    return dt > 0 ? static_cast<double>(now_ - before) / dt : 0.0;
  };
  std::string line = std::to_string(t.open) + " open, " + std::to_string(t.opened) +
                     " total | up " + formatBytes(t.up) + " " +
                     formatRate(rate(t.up, lastTick_.up)) + " | down " + formatBytes(t.down) + " " +
                     formatRate(rate(t.down, lastTick_.down));
  if (cfg_.packets) line += " | " + std::to_string(t.resends) + " resent";
  log_.status(line);
  lastTick_ = t;
  lastTickAt_ = now;
  // The status line is redrawn every 250 ms until the ticker is cancelled.
  ticker_.expires_after(tickEvery);
  ticker_.async_wait([this](asio::error_code ec) {
    if (!ec) tick();
  });
}

int hostMain(int argc, const char* const* argv) {
  ParsedCommandLine p = parseCommandLine(argc, argv);
  // Exit status 0 after help, 2 for a command-line error, otherwise whatever the run returns.
  switch (p.outcome) {
    case ParsedCommandLine::Outcome::help: {
      const std::string& u = p.message;
      [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, u.data(), u.size());
      return 0;
    }
    case ParsedCommandLine::Outcome::error: {
      const std::string text = "ptyrelay-host: " + p.message + "\n\n" + p.usage;
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      return 2;
    }
    case ParsedCommandLine::Outcome::run:
      break;
  }
  Tool tool(std::move(p.config));
  return tool.run();
}

}  // namespace ptyrelay::host
