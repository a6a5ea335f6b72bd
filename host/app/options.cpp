/*
 * Turns argv into a ParsedCommandLine: the words before the first "--" go through CLI11, and the
 * rest become the channel's command. Every -R and -L spec is parsed by parseForward, which builds
 * on splitSpec and parsePort. After parsing, the options are checked against each other in a fixed
 * order, and the first conflict becomes the error outcome with a one-line message. A console (a
 * device, a socket, a TCP stream, or a command driven through --start or --upload) narrows the run
 * to a single -R forward. A Status here converts to true when it holds a failure.
 */
#include "host/app/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>

#include "host/sys/console.h"

namespace ptyrelay::host {

namespace {

// Splits a forward spec at its colons; a part in [brackets] may hold colons (an IPv6 address).
Status splitSpec(const std::string& spec, std::vector<std::string>& parts) {
  // Each colon ends a part, so "8080:db:5432" gives {"8080", "db", "5432"} and "[::1]:80" gives
  // {"::1", "80"}. An empty spec gives one empty part, and a trailing colon gives an empty last
  // part; the caller decides whether to refuse these.
  parts.clear();
  std::string cur;
  bool bracketed = false;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    // A bracket counts only at the start of a part. The text up to the matching ']' is taken
    // whole, and the loop jumps to the ']' so that the following ':' closes the part as usual.
    if (c == '[' && cur.empty() && !bracketed) {
      bracketed = true;
      const std::size_t close = spec.find(']', i);
      if (close == std::string::npos) return Status::fail("an unclosed '['");
      cur = spec.substr(i + 1, close - i - 1);
      if (cur.empty()) return Status::fail("an empty address in brackets");
      i = close;
      // Only ':' or the end of the spec may follow ']', so "[::1]x:80" is refused.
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
  // The last part has no colon after it, so it is pushed here.
  parts.push_back(cur);
  return {};
}

// Reads the whole text as a decimal port. "80x" fails because from_chars stops before the end,
// "70000" fails the range check, and "0" fails unless zeroAllowed is set, which only the -L
// listening port passes.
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

std::string Console::label() const {
  switch (kind) {
    case Kind::device:
      return "--device " + path;
    case Kind::unixSocket:
      return "--unix " + path;
    // An address holding a colon is put back in brackets, so host "::1" with port "23" reads
    // "--tcp [::1]:23".
    case Kind::tcp:
      return "--tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
             port;
    case Kind::command:
      return "(console of " + path + ")";
    case Kind::none:
      break;
  }
  return "";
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
  // out is reset and given its kind and spec first, so every error built by bad() starts with the
  // label, such as "-R 8080:db: expected ...".
  out = Forward{};
  out.kind = kind;
  out.spec = spec;
  std::vector<std::string> parts;
  Status s = splitSpec(spec, parts);
  auto bad = [&](const std::string& why) { return Status::fail(out.label() + ": " + why); };
  if (s) return bad(s.message());
  if (kind == Forward::Kind::remote) {
    if (parts.size() != 3 && parts.size() != 4) {
      return bad("expected [GUESTBIND:]GUESTPORT:HOST:HOSTPORT");
    }
    std::size_t i = 0;
    if (parts.size() == 4) {
      const std::string& b = parts[i++];
      // An empty bind (as in ":3128:db:5432") and "localhost" both mean loopback. Only these
      // spellings and the any-address ones are accepted, and each is stored in its numeric form.
      if (b == "127.0.0.1" || b == "localhost" || b.empty()) {
        out.guestBind = "127.0.0.1";
      } else if (b == "0.0.0.0" || b == "*") {
        out.guestBind = "0.0.0.0";
      } else {
        return bad("the relay listens on 127.0.0.1 or 0.0.0.0 (with its IPv6 twin), not '" + b +
                   "'");
      }
    }
    // parts[i - 1] is the text just parsed, because i has already moved on.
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
    // A numeric HOSTPORT must be a valid port, so "db:0" and "db:99999" fail. Any other text, such
    // as "postgres", is kept unchecked as a service name.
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
  // The host port may be 0 (a free one), but the guest port may not.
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
    "  ptyrelay-host -R 3128:proxy:3128 --packets --device /dev/pts/3 --upload ptyrelay\n"
    "  ptyrelay-host -R 3128:proxy:3128 --unix /run/vm/console.sock --start ptyrelay\n"
    "\n"
    "Exit status: 0 after a clean end (SIGINT, SIGTERM, the relay's exit), 1 when a relay or\n"
    "its channel fails or breaks the protocol, 2 for a bad command line.";

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine r;
  // Everything after the first "--" is the command, untouched by the option parser.
  std::vector<std::string> own;
  // own collects the option words. i is left just past the "--", or at argc when there is none, in
  // which case the loop below copies nothing.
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
  // helloSeconds becomes milliseconds only after the range check below.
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
  std::string device, unixPath, tcp;
  unsigned baud = 0;
  Console& con = r.config.console;
  app.add_option("--device", device,
                 "a serial line or PTY path as the channel (for a relay on a console)")
      ->type_name("PATH");
  app.add_option("--baud", baud, "the device's line speed (default: as it is)")->type_name("N");
  app.add_option("--unix", unixPath, "a UNIX stream socket as the channel (a console socket)")
      ->type_name("PATH");
  app.add_option("--tcp", tcp, "a raw TCP byte stream as the channel (a console server)")
      ->type_name("HOST:PORT");
  app.add_option("--start", con.start,
                 "type a command line into the console's shell that runs PROGRAM with the "
                 "relay's arguments on a raw terminal, and restores the terminal after")
      ->type_name("PROGRAM");
  app.add_option("--upload", con.upload,
                 "push FILE (the static relay) into the guest through its shell, check it by "
                 "SHA-256, then start it as --start would")
      ->type_name("FILE");
  app.add_option("--upload-to", con.uploadTo,
                 "where --upload puts the relay in the guest (default: a temporary file)")
      ->type_name("PATH");
  app.add_flag("--reconnect", con.reconnect,
               "when the console goes (unplugged, closed, rebooted), try again with backoff");
  auto* verbose = app.add_flag("-v,--verbose")->description("a log line for every connection");
  auto* quiet = app.add_flag("-q,--quiet")->description("errors only");
  // The usage text is taken before parsing, so an error outcome can carry it even when parsing
  // throws.
  r.usage = app.help();

  // CLI11's vector overload of parse reads its arguments from the back, so the words are handed
  // over reversed to be seen in their own order.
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
  // fail fills in the error outcome and returns a copy of r for the caller to return at once.
  auto fail = [&](std::string why) {
    r.outcome = ParsedCommandLine::Outcome::error;
    r.message = std::move(why);
    return r;
  };
  if (verbose->count() > 0 && quiet->count() > 0) return fail("-v and -q exclude each other");
  // The check is written as a negation so that a NaN, which fails every comparison, is refused
  // too.
  if (!(helloSeconds >= 0.1 && helloSeconds <= 3600)) {
    return fail("--hello-timeout: " + std::to_string(helloSeconds) +
                " is not between 0.1 and 3600 seconds");
  }
  r.config.verbosity = verbose->count() > 0 ? 2 : quiet->count() > 0 ? 0 : 1;
  // The value is truncated to whole milliseconds: 2.5 gives 2500 ms, and 0.1234 gives 123 ms.
  r.config.helloTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(helloSeconds * 1000));
  // All -R forwards come before all -L ones in config.forwards, whatever their order on the
  // command line. The first bad spec stops the run.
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
  // Each non-empty path adds one, so the count says how many console kinds were named.
  const int consoles = !device.empty() + !unixPath.empty() + !tcp.empty();
  if (consoles > 1) return fail("give one of --device, --unix and --tcp");
  if (baud != 0 && device.empty()) return fail("--baud goes with --device");
  if (!con.uploadTo.empty() && con.upload.empty()) return fail("--upload-to goes with --upload");
  const bool shellStart = !con.start.empty() || !con.upload.empty();
  // Without a console, the command is the channel. When neither --start nor --upload is given
  // either, the run returns here, skipping the forward checks below, so any number of -R and -L
  // forwards is allowed.
  if (consoles == 0) {
    if (r.config.command.empty()) {
      return fail(
          "no channel: give the channel's command after --, or a console (--device, "
          "--unix or --tcp)");
    }
    if (!shellStart) {
      if (con.reconnect) return fail("--reconnect goes with a console or with --start/--upload");
      return r;
    }
    // The command's standard input and output are a guest's console: the relay is started
    // through its shell, and the command runs as it is.
    con.kind = Console::Kind::command;
    // path holds the program name, which Console::label shows as "(console of NAME)".
    con.path = r.config.command.front();
  } else {
    if (!r.config.command.empty()) return fail("give either a console or a COMMAND after --");
    if (r.config.pty) return fail("--pty is for a COMMAND; a console is a terminal already");
  }
  // From here the run goes through one console, so only a single -R is accepted, and --start and
  // --upload exclude each other.
  for (const Forward& f : r.config.forwards) {
    if (f.kind == Forward::Kind::local) {
      return fail(f.label() + ": a console carries one relay, and -L needs one relay per " +
                  "client; use -R");
    }
  }
  if (r.config.forwards.size() > 1) {
    return fail("a console carries one relay, and a relay listens on one port: give one -R");
  }
  if (!con.start.empty() && !con.upload.empty()) {
    return fail("--upload starts what it uploads: give --start or --upload");
  }
  if (con.kind == Console::Kind::command) {
    // set above
  } else if (!device.empty()) {
    con.kind = Console::Kind::device;
    con.path = device;
    if (baud != 0) {
      // The speed is checked by validBaud and stored only when given; otherwise con.baud stays
      // empty.
      if (!validBaud(baud)) return fail("--baud " + std::to_string(baud) + ": not a speed");
      con.baud = baud;
    }
  } else if (!unixPath.empty()) {
    con.kind = Console::Kind::unixSocket;
    con.path = unixPath;
  } else {
    con.kind = Console::Kind::tcp;
    std::vector<std::string> parts;
    // splitSpec converts to true on failure. An unbracketed IPv6 address splits into more than two
    // parts and is refused, so it must be written as "[::1]:23".
    if (splitSpec(tcp, parts) || parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      return fail("--tcp " + tcp + ": expected HOST:PORT");
    }
    con.host = parts[0];
    con.port = parts[1];
  }
  return r;
}

}  // namespace ptyrelay::host
