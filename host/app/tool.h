// ptyrelay-host's run: one event loop that starts a relay over its own spawned channel for every
// -R forward (and for every client of every -L forward), dials the targets, watches the signals,
// keeps the status line and decides the exit status.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/app/log.h"
#include "host/app/options.h"
#include "host/relay/session.h"
#include "host/sys/console.h"

namespace ptyrelay::host {

class Tool {
 public:
  explicit Tool(Config config);
  ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // Runs until a clean end (0) or a failure (1).
  int run();

 private:
  struct Listener;

  [[nodiscard]] std::vector<std::string> commandFor(const Forward& f) const;
  [[nodiscard]] std::unique_ptr<Channel> spawnChannel(const Forward& f, const std::string& who,
                                                      Status& error);
  void startRemote(const Forward& f);
  // A relay on a console: opened, optionally uploaded and started through the guest's shell,
  // and with --reconnect opened again whenever it goes.
  asio::awaitable<void> runConsole(Forward f);
  [[nodiscard]] Status openConsole(std::unique_ptr<Channel>& channel);
  // The hooks a -R relay's session runs with, on a spawned channel or a console.
  [[nodiscard]] Session::Hooks remoteHooks(const std::shared_ptr<Session>& s, const Forward& f,
                                           std::function<void(const Status&)> ended);
  [[nodiscard]] Status startLocal(const Forward& f);
  void acceptNext(const std::shared_ptr<Listener>& l, std::size_t index);
  void serveClient(const Forward& f, asio::ip::tcp::socket client);
  void dial(const std::shared_ptr<Session>& s, const Forward& f, std::uint32_t id);
  void logConnEnd(const std::string& who, const ConnEnd& e);
  void sessionEnded(const std::shared_ptr<Session>& s);
  void fail(const std::string& text);
  void stop();
  void tick();
  [[nodiscard]] Traffic totals() const;

  asio::io_context io_;  // first: everything below posts to it and must go before it
  Config cfg_;
  Log log_;
  asio::signal_set signals_;
  asio::steady_timer ticker_;
  std::set<std::shared_ptr<Session>> sessions_;  // running now
  std::vector<std::shared_ptr<Listener>> listeners_;
  TerminalDevice device_;              // a --device console, restored when the tool ends
  Channel* consoleChannel_ = nullptr;  // the console being talked to before its session starts
  asio::steady_timer consoleWait_;     // backoff, and the wait for the console's session
  Traffic ended_;                      // totals of the sessions that have ended
  std::uint64_t clients_ = 0;          // -L clients so far, which number their connections
  int exitCode_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point started_;
  Traffic lastTick_;
  std::chrono::steady_clock::time_point lastTickAt_;
};

// main(): parses the command line and runs; the process's exit status.
int hostMain(int argc, const char* const* argv);

}  // namespace ptyrelay::host
