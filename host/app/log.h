// What ptyrelay-host says on standard error: "ptyrelay-host: " lines a person can grep, at the
// level the command line asked for, and, when standard error is a terminal, one live status line
// kept below them. Nothing goes to standard output. Loop thread only.
#pragma once

#include <string>

namespace ptyrelay::host {

class Log {
 public:
  // verbosity: 0 errors only, 1 the default, 2 a line per connection.
  explicit Log(int verbosity);

  void error(const std::string& text);
  void info(const std::string& text);
  void verbose(const std::string& text);
  // A line of the channel's command, passed through whatever the level.
  void passthrough(const std::string& text);

  // Whether the status line is in use: standard error is a terminal, TERM is not "dumb", and
  // the level is not errors-only.
  [[nodiscard]] bool live() const { return live_; }
  // Replaces the status line.
  void status(const std::string& text);
  // Removes the status line for good.
  void endStatus();

 private:
  void line(const std::string& text, const char* colour);

  int verbosity_;
  bool live_ = false;
  bool colour_ = false;
  std::string status_;  // the status line on screen now
};

}  // namespace ptyrelay::host
