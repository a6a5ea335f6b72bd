#include "host/app/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>

namespace ptyrelay::host {

namespace {

// Splits a forward spec at its colons; a part in [brackets] may hold colons (an IPv6 address).
Status splitSpec(const std::string& spec, std::vector<std::string>& parts) {
  parts.clear();
  std::string cur;
  bool bracketed = false;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c == '[' && cur.empty() && !bracketed) {
      bracketed = true;
      const std::size_t close = spec.find(']', i);
      if (close == std::string::npos) return Status::fail("an unclosed '['");
      cur = spec.substr(i + 1, close - i - 1);
      if (cur.empty()) return Status::fail("an empty address in brackets");
      i = close;
      if (i + 1 < spec.size() && spec[i + 1] != ':') {
        return Status::fail("text after ']' that is not ':'");
      }
      continue;
    }
    if (c == ':') {
      parts.push_back(cur);
      cur.clear();
      bracketed = false;
      continue;
    }
    cur += c;
  }
  parts.push_back(cur);
  return {};
}

Status parsePort(const std::string& text, bool zeroAllowed, std::uint16_t& out) {
  unsigned v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v > 65535 || (v == 0 && !zeroAllowed)) {
    return Status::fail("'" + text + "' is not a port (" + (zeroAllowed ? "0" : "1") +
                        " to 65535)");
  }
  out = static_cast<std::uint16_t>(v);
  return {};
}

}  // namespace

std::string Forward::label() const {
  return std::string(kind == Kind::remote ? "-R " : "-L ") + spec;
}

std::vector<std::string> Forward::relayArgs(bool packets) const {
  std::vector<std::string> args{"-port", std::to_string(guestPort)};
  if (kind == Kind::remote && guestBind == "0.0.0.0") {
    args.insert(args.end(), {"-bind", "0.0.0.0"});
  }
  if (kind == Kind::local) args.push_back("-forward");
  if (packets) args.push_back("-packets");
  return args;
}

Status parseForward(Forward::Kind kind, const std::string& spec, Forward& out) {
  out = Forward{};
  out.kind = kind;
  out.spec = spec;
  std::vector<std::string> parts;
  Status s = splitSpec(spec, parts);
  auto bad = [&](const std::string& why) {
    return Status::fail(out.label() + ": " + why);
  };
  if (s) return bad(s.message());
  if (kind == Forward::Kind::remote) {
    if (parts.size() != 3 && parts.size() != 4) {
      return bad("expected [GUESTBIND:]GUESTPORT:HOST:HOSTPORT");
    }
    std::size_t i = 0;
    if (parts.size() == 4) {
      const std::string& b = parts[i++];
      if (b == "127.0.0.1" || b == "localhost" || b.empty()) {
        out.guestBind = "127.0.0.1";
      } else if (b == "0.0.0.0" || b == "*") {
        out.guestBind = "0.0.0.0";
      } else {
        return bad("the relay listens on 127.0.0.1 or 0.0.0.0 (with its IPv6 twin), not '" + b +
                   "'");
      }
    }
    if (Status p = parsePort(parts[i++], false, out.guestPort)) {
      return bad(p.message() + (parts[i - 1] == "0"
                                    ? ": the relay cannot report a port it picks, so name one"
                                    : ""));
    }
    out.host = parts[i++];
    if (out.host.empty()) return bad("no HOST to connect to");
    out.hostPort = parts[i];
    std::uint16_t ignored = 0;
    if (out.hostPort.empty()) return bad("no HOSTPORT to connect to");
    if (std::all_of(out.hostPort.begin(), out.hostPort.end(), ::isdigit)) {
      if (Status p = parsePort(out.hostPort, false, ignored)) return bad(p.message());
    }
    return {};
  }
  if (parts.size() != 2 && parts.size() != 3) return bad("expected [BIND:]PORT:GUESTPORT");
  std::size_t i = 0;
  if (parts.size() == 3) {
    out.bind = parts[i++];
    if (out.bind.empty()) out.bind = "127.0.0.1";
  }
  if (Status p = parsePort(parts[i++], true, out.port)) return bad(p.message());
  if (Status p = parsePort(parts[i], false, out.guestPort)) return bad(p.message());
  return {};
}

namespace {

constexpr const char* description =
    "ptyrelay-host carries TCP connections through a ptyrelay running at the far end of a byte\n"
    "channel: the standard input and output of COMMAND (ssh -T, docker exec -i, a VM's console\n"
    "wrapper, a local process). COMMAND is started with the relay's arguments added.";

constexpr const char* footer =
    "Forwards (each may be given several times, in any mix):\n"
    "  -R [GUESTBIND:]GUESTPORT:HOST:HOSTPORT\n"
    "      programs in the guest connect to GUESTBIND:GUESTPORT (127.0.0.1 by default, or\n"
    "      0.0.0.0); each connection is dialled to HOST:HOSTPORT from this host.\n"
    "  -L [BIND:]PORT:GUESTPORT\n"
    "      this host listens on BIND:PORT (127.0.0.1 by default; localhost: both loopbacks;\n"
    "      *: every address; port 0: a free one, printed); each client gets its own relay in\n"
    "      forward mode, which connects to 127.0.0.1:GUESTPORT in the guest.\n"
    "\n"
    "Examples:\n"
    "  ptyrelay-host -R 3128:proxy.lan:3128 -- ssh -T guest ptyrelay\n"
    "  ptyrelay-host -R 5432:127.0.0.1:5432 -- docker exec -i CTR /usr/local/bin/ptyrelay\n"
    "  ptyrelay-host -L 8080:80 -- kubectl exec -i POD -- ptyrelay\n"
    "  ptyrelay-host -R 8080:localhost:80 --packets -- ./lossy-link ptyrelay\n"
    "\n"
    "Exit status: 0 after a clean end (SIGINT, SIGTERM, the relay's exit), 1 when a relay or\n"
    "its channel fails or breaks the protocol, 2 for a bad command line.";

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine r;
  // Everything after the first "--" is the command, untouched by the option parser.
  std::vector<std::string> own;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      ++i;
      break;
    }
    own.emplace_back(argv[i]);
  }
  for (; i < argc; ++i) r.config.command.emplace_back(argv[i]);

  CLI::App app(description, "ptyrelay-host");
  app.footer(footer);
  app.set_help_flag("-h,--help", "show this help and exit");
  std::vector<std::string> remote, local;
  double helloSeconds = 30;
  app.add_option("-R", remote, "a guest port forwarded to a host target (see below)")
      ->type_name("SPEC")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("-L", local, "a host port forwarded to a guest port (see below)")
      ->type_name("SPEC")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--pty", r.config.pty,
               "give COMMAND a raw PTY as its standard input and output instead of pipes");
  app.add_flag("--packets", r.config.packets,
               "send the host's frames as resumable packets (the relay's -packets), for a "
               "lossy channel");
  app.add_flag("--as-is", r.config.asIs,
               "add no relay arguments to COMMAND: it already holds them");
  app.add_option("--hello-timeout", helloSeconds,
                 "seconds to wait for the relay to start (default 30)")
      ->type_name("SECONDS");
  auto* verbose = app.add_flag("-v,--verbose")->description("a log line for every connection");
  auto* quiet = app.add_flag("-q,--quiet")->description("errors only");
  r.usage = app.help();

  std::vector<std::string> reversed(own.rbegin(), own.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    r.outcome = ParsedCommandLine::Outcome::help;
    r.message = r.usage;
    return r;
  } catch (const CLI::ParseError& e) {
    r.outcome = ParsedCommandLine::Outcome::error;
    r.message = e.what();
    return r;
  }
  auto fail = [&](std::string why) {
    r.outcome = ParsedCommandLine::Outcome::error;
    r.message = std::move(why);
    return r;
  };
  if (verbose->count() > 0 && quiet->count() > 0) return fail("-v and -q exclude each other");
  if (!(helloSeconds >= 0.1 && helloSeconds <= 3600)) {
    return fail("--hello-timeout: " + std::to_string(helloSeconds) +
                " is not between 0.1 and 3600 seconds");
  }
  r.config.verbosity = verbose->count() > 0 ? 2 : quiet->count() > 0 ? 0 : 1;
  r.config.helloTimeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(helloSeconds * 1000));
  for (const std::string& spec : remote) {
    Forward f;
    if (Status s = parseForward(Forward::Kind::remote, spec, f)) return fail(s.message());
    r.config.forwards.push_back(f);
  }
  for (const std::string& spec : local) {
    Forward f;
    if (Status s = parseForward(Forward::Kind::local, spec, f)) return fail(s.message());
    r.config.forwards.push_back(f);
  }
  if (r.config.forwards.empty()) return fail("no forward: give at least one -R or -L");
  if (r.config.command.empty()) {
    return fail("no COMMAND: give the channel's command after --");
  }
  return r;
}

}  // namespace ptyrelay::host
