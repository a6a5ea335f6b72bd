/*
 * Writes the host's messages to standard error, each prefixed "ptyrelay-host: ", while keeping one
 * live status line at the bottom of the terminal. Every message first erases the status line if
 * one is shown, then prints itself, then redraws the status after its newline, so the status
 * always sits last. Verbosity gates info (1 and up) and verbose (2 and up); error and passthrough
 * always print.
 */
#include "host/app/log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ptyrelay::host {

namespace {

// Loops over partial writes and retries on EINTR; any other failure or a zero-byte write drops the
// rest of the text.
void writeErr(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say it
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Log::Log(int verbosity) : verbosity_(verbosity) {
  const char* term = std::getenv("TERM");
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  const bool dumb = term == nullptr || std::strcmp(term, "dumb") == 0;
  // The status line needs a real terminal that is not "dumb", and is off at verbosity 0; colour
  // needs the same terminal and no NO_COLOR in the environment.
  live_ = tty && !dumb && verbosity > 0;
  colour_ = tty && !dumb && std::getenv("NO_COLOR") == nullptr;
}

void Log::line(const std::string& text, const char* colour) {
  std::string out;
  // Carriage return plus erase-to-end-of-line wipes the shown status so the message starts on a
  // clean line.
  if (!status_.empty()) out += "\r\033[K";
  out += "ptyrelay-host: ";
  if (colour_ && colour != nullptr) {
    out += colour;
    out += text;
    out += "\033[0m";
  } else {
    out += text;
  }
  out += '\n';
  out += status_;
  writeErr(out);
}

void Log::error(const std::string& text) {
  line(text, "\033[31m");
}

void Log::info(const std::string& text) {
  if (verbosity_ >= 1) line(text, nullptr);
}

void Log::verbose(const std::string& text) {
  if (verbosity_ >= 2) line(text, nullptr);
}

void Log::passthrough(const std::string& text) {
  line(text, nullptr);
}

void Log::status(const std::string& text) {
  // Repeating the shown text writes nothing; a new text overwrites the old one in place.
  if (!live_ || text == status_) return;  // an idle tunnel stays quiet on the terminal too
  status_ = text;
  writeErr("\r\033[K" + status_);
}

// Clearing status_ as well as the screen stops later lines from redrawing a finished status.
void Log::endStatus() {
  if (status_.empty()) return;
  status_.clear();
  writeErr("\r\033[K");
}

}  // namespace ptyrelay::host
