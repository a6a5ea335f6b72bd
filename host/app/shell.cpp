/*
 * Holds a dialogue with a guest's shell over a console channel and uses it to push a file into the
 * guest. ShellDialog writes text and waits, with a deadline, for a reply line carrying a marker
 * built from its random token; every byte read also feeds a short tail kept for error messages.
 * uploadFile drives that dialogue through a fixed sequence: it probes the guest's tools, skips the
 * transfer when the same SHA-256 is already there, compresses, sends base64 lines each checked by
 * cksum, reassembles, checks the SHA-256 and installs. startLine, shellQuote and explainConsole
 * build the line typed to start a program and interpret what came back.
 */
#include "host/app/shell.h"

#include <lzma.h>
#include <nettle/sha2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "host/core/text.h"

namespace ptyrelay::host {

namespace {

using asio::use_awaitable;
constexpr auto asTuple = asio::experimental::as_tuple(use_awaitable);

constexpr std::size_t recentKept = 512;           // bytes of console output kept for messages
constexpr std::size_t maxDialogBuffer = 1 << 20;  // bytes of unanswered output kept at most
// Base64 characters per line: with the command around them a line stays near 3 KiB, well under
// the 4095 bytes a terminal in canonical mode takes; halved down to minChunk when lines get lost.
constexpr std::size_t firstChunk = 3072;
constexpr std::size_t minChunk = 384;
// Attempts at one chunk size. A timeout at a size above minChunk gives up early so the chunk can
// be halved.
constexpr int maxTries = 8;  // for one chunk
// Time allowed for each marked reply, except the final reassembly, which gets assembleTimeout.
constexpr std::chrono::milliseconds answerTimeout{10000};
constexpr std::chrono::milliseconds assembleTimeout{120000};  // decoding a MB on a slow board

// Ten random hex digits per dialogue. Markers such as "PR" plus the token are printed by printf
// from two separate words, so the terminal's echo of the typed line, where the two are apart, does
// not match them.
std::string newToken() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string t;
  for (int i = 0; i < 10; ++i) t += "0123456789abcdef"[digit(rd)];
  return t;
}

// Two lowercase hex digits per byte, the form sha256sum prints, so sha256Hex can be compared with
// the guest's answer as a plain string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char b[3];
  for (std::uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> d{};
  sha256_digest(&ctx, d.size(), d.data());
  return hex(d);
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Sizes out to the worst-case bound first, encodes in one call at the highest preset, then shrinks
// to the bytes written. A false result leaves the caller to try gzip or send the file raw.
bool compressXz(const Bytes& in, Bytes& out) {
  out.resize(lzma_stream_buffer_bound(in.size()));
  std::size_t pos = 0;
  // CRC-32 as the integrity check: every xz decoder, small ones included, knows it.
  if (lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC32, nullptr, in.data(),
                              in.size(), out.data(), &pos, out.size()) != LZMA_OK) {
    return false;
  }
  out.resize(pos);
  return true;
}

// A single deflate call with Z_FINISH over a buffer of deflateBound bytes. Only Z_STREAM_END,
// meaning the whole stream was written, counts as success, and deflateEnd runs either way.
bool compressGzip(const Bytes& in, Bytes& out) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

// The timer shares the input's executor so its handler can cancel a pending read. Each dialogue
// draws its own token.
ShellDialog::ShellDialog(Channel& channel)
    : channel_(channel), timer_(channel.input().get_executor()), token_(newToken()) {}

// text is taken by value so it lives in the coroutine frame until the write completes. The whole
// string is written, or an error is returned.
asio::awaitable<Status> ShellDialog::write(std::string text) {
  auto [ec, n] = co_await asio::async_write(channel_.output(), asio::buffer(text), asTuple);
  if (ec) co_return Status::fail("write to the console: " + lowerFirst(ec.message()));
  co_return Status();
}

// Returns once a complete line containing marker has arrived. rest gets what follows the marker on
// that line, without trailing carriage returns, and the buffer is consumed through that newline,
// so later bytes stay for the next call. A marker seen before its newline means reading on.
asio::awaitable<Status> ShellDialog::expect(const std::string& marker,
                                            std::chrono::milliseconds timeout, std::string& rest,
                                            bool* timedOut) {
  if (timedOut) *timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    auto at = std::search(buf_.begin(), buf_.end(), marker.begin(), marker.end());
    if (at != buf_.end()) {
      auto eol = std::find(at, buf_.end(), '\n');
      if (eol != buf_.end()) {
        rest.assign(at + static_cast<std::ptrdiff_t>(marker.size()), eol);
        while (!rest.empty() && rest.back() == '\r') rest.pop_back();
        buf_.erase(buf_.begin(), eol + 1);
        co_return Status();
      }
    } else if (buf_.size() > maxDialogBuffer) {
      // When no marker has turned up in over 1 MiB, only the last marker.size() bytes are kept,
      // enough to hold a marker split across two reads.
      buf_.erase(buf_.begin(), buf_.end() - static_cast<std::ptrdiff_t>(marker.size()));
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      if (timedOut) *timedOut = true;
      co_return Status::fail("no answer from the guest's shell within " + formatSeconds(timeout));
    }
    // The read is cancelled at the deadline; a stale timer finds a newer generation and leaves.
    const std::uint64_t gen = ++generation_;
    timer_.expires_after(left);
    timer_.async_wait([this, gen](asio::error_code ec) {
      if (!ec && gen == generation_) channel_.input().cancel();
    });
    auto [ec, n] = co_await channel_.input().async_read_some(asio::buffer(chunk), asTuple);
    // Bumping the generation before cancelling makes a timer handler that is already queued see a
    // newer value and leave the next read alone.
    ++generation_;
    timer_.cancel();
    // Bytes are kept even when the read ended with an error, since n may still be non-zero.
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    recent_.insert(recent_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (recent_.size() > recentKept) {
      recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(recentKept));
    }
    if (ec == asio::error::operation_aborted) continue;  // the deadline: checked above
    if (ec) {
      co_return Status::fail(ec == asio::error::eof
                                 ? std::string("the console closed")
                                 : "read from the console: " + lowerFirst(ec.message()));
    }
  }
}

asio::awaitable<void> ShellDialog::settle(std::chrono::milliseconds d) {
  std::string ignored;
  // Nothing carries this marker: the wait runs its course and drops what came.
  (void)co_await expect("\x01" + token_ + "\x02", d, ignored);
  // Whatever arrived during the wait is dropped, so a stale prompt or echo cannot answer a later
  // expect.
  buf_.clear();
}

// Hands over the bytes read past the last matched line, which would otherwise be lost to the next
// reader of the channel, and empties the buffer.
Bytes ShellDialog::takeLeftover() {
  return std::exchange(buf_, {});
}

std::span<const std::uint8_t> ShellDialog::recent() const {
  return recent_;
}

// Wraps s in single quotes and writes each quote inside as '\'', so "it's" becomes 'it'\''s'. A
// POSIX shell expands nothing inside single quotes.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string startLine(const std::string& program, const std::vector<std::string>& args) {
  // raw leaves IEXTEN and the character size as they were: ^V would still be taken as a
  // literal-next and the eighth bit could be stripped, so both are set here too.
  // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping
  // copy (-Wrestrict).
  std::string line = "stty raw -echo -iexten cs8 -parenb -istrip; ";
  line += shellQuote(program);
  for (const std::string& a : args) {
    line += ' ';
    line += shellQuote(a);
  }
  // The parts are joined with ';' so that stty sane runs when the program exits, whatever its
  // status. For "/tmp/r" with {"-port", "3128"}, the line ends "'/tmp/r' '-port' '3128'; stty
  // sane".
  line += "; stty sane";
  return line;
}

// The first matching case wins. Prompts and error words are searched for case-insensitively, and
// the typed line is matched exactly. An empty result means no explanation fits, and callers then
// add nothing.
std::string explainConsole(std::span<const std::uint8_t> seen, const std::string& typedLine) {
  std::string text(seen.begin(), seen.end());
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Output that is only whitespace counts as nothing.
  if (trim(text).empty()) {
    return "nothing came back: a wrong device or speed, or another program reading the console";
  }
  if (lower.find("login:") != std::string::npos || lower.find("password:") != std::string::npos) {
    return "a login prompt: log in on the console first";
  }
  if (lower.find("not found") != std::string::npos ||
      lower.find("no such file") != std::string::npos) {
    return "the program is missing in the guest: --upload it";
  }
  if (!typedLine.empty() && text.find(typedLine) != std::string::npos) {
    return "the typed line came back as typed, and then no relay: the terminal did not go raw "
           "(no stty in the guest?) or the program did not start";
  }
  return "";
}

// Gives what POSIX cksum prints for the same bytes, "CRC LENGTH". The CRC runs most significant
// bit first from zero, then takes the length bytes lowest first until none are left, and is
// complemented. Empty input gives "4294967295 0".
std::string posixCksum(std::span<const std::uint8_t> data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  auto step = [&](std::uint8_t b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
  for (std::uint8_t b : data) step(b);
  for (std::uint64_t n = data.size(); n != 0; n >>= 8) step(static_cast<std::uint8_t>(n));
  return std::to_string(~crc) + " " + std::to_string(data.size());
}

// Standard padded base64: three bytes give four characters, one trailing byte gives two characters
// and "==", and two trailing bytes give three characters and "=". For example, "Ma" encodes as
// "TWE=".
std::string base64Encode(std::span<const std::uint8_t> data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < data.size()) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < data.size()) v |= std::uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

asio::awaitable<Status> uploadFile(ShellDialog& shell, const UploadJob& job,
                                   std::string& installed) {
  // The whole file is read into memory. Its SHA-256 is used both to skip a file already present
  // and to verify the upload.
  std::ifstream in(job.file, std::ios::binary);
  if (!in) co_return Status::fail("--upload: cannot read " + job.file);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string digest = sha256Hex(file);
  const std::string& tok = shell.token();
  auto note = [&](const std::string& s) {
    if (job.note) job.note(s);
  };
  std::string answer;

  // What the guest has. A kill-line first, in case something half-typed waits there.
  Status s = co_await shell.write("\x15");
  // Each step runs only while s holds no failure. The probe answers with a comma-terminated list
  // such as "base64,sha256sum,xz,".
  if (!s)
    s = co_await shell.type(
        "printf '%s%s %s\\n' PR " + tok +
        " \"$(for c in base64 sha256sum xz gzip; do command -v $c >/dev/null 2>&1 && "
        "printf '%s,' $c; done)\"");
  if (!s) s = co_await shell.expect("PR" + tok, answerTimeout, answer);
  // A silent shell is reported with the last console bytes and, when one fits, explainConsole's
  // guess.
  if (s) {
    co_return Status::fail("the guest's shell did not answer (" + s.message() +
                           "); the last bytes: \"" + escapeBytes(shell.recent()) + "\"" + [&] {
                             const std::string r = explainConsole(shell.recent(), "");
                             return r.empty() ? std::string() : ": " + r;
                           }());
  }
  const std::string tools = trim(answer);
  // Matching on the name plus a comma keeps one tool's name from matching inside another's.
  auto has = [&](const char* t) { return tools.find(std::string(t) + ",") != std::string::npos; };
  if (!has("base64") || !has("sha256sum")) {
    co_return Status::fail("the guest lacks base64 or sha256sum (it has: " +
                           (tools.empty() ? std::string("neither") : tools) + ")");
  }
  // installed is set as soon as the path is fixed, before anything is sent.
  const std::string path = job.to.empty() ? "/tmp/ptyrelay-" + tok : job.to;
  const std::string q = shellQuote(path);
  installed = path;

  // The same file there already: nothing to send.
  s = co_await shell.type("printf '%s%s %s\\n' EX " + tok + " \"$(sha256sum < " + q +
                          " 2>/dev/null | cut -c1-64)\"");
  if (!s) s = co_await shell.expect("EX" + tok, answerTimeout, answer);
  if (s) co_return s;
  // cut -c1-64 keeps only the digest from sha256sum's line. A missing file, with its error sent to
  // /dev/null, gives an empty answer, which never equals the 64-digit digest.
  if (trim(answer) == digest) {
    s = co_await shell.type("chmod 755 " + q + " && printf '%s%s\\n' OK " + tok);
    if (!s) s = co_await shell.expect("OK" + tok, answerTimeout, answer);
    if (s) co_return Status::fail("cannot make " + path + " executable in the guest");
    note("upload: " + path + " is already in the guest (same SHA-256)");
    co_return Status();
  }

  Bytes packed;
  std::string decompress = "cat";
  std::string how = "uncompressed";
  // xz is preferred over gzip. When the guest has neither, or compression fails, the bytes go raw
  // and cat takes the decompressor's place.
  if (has("xz") && compressXz(file, packed)) {
    decompress = "xz -dc";
    how = "xz";
  } else if (has("gzip") && compressGzip(file, packed)) {
    decompress = "gzip -dc";
    how = "gzip";
  } else {
    packed = file;
  }
  const std::string text = base64Encode(packed);
  const auto started = std::chrono::steady_clock::now();
  // Leftovers from an earlier attempt at the same path are removed, so the part glob holds only
  // this transfer's lines.
  s = co_await shell.type("rm -f " + q + ".part.* " + q + ".b64 " + q + ".new");
  if (s) co_return s;

  std::size_t chunk = firstChunk;
  std::uint64_t resent = 0;
  for (std::size_t off = 0; off < text.size();) {
    const std::string piece = text.substr(off, chunk);
    char name[16];
    // Ten zero-padded digits make the shell's sorted expansion of .part.* follow offset order;
    // offset 3072, for example, is part 0000003072.
    std::snprintf(name, sizeof name, "%010zu", off);
    const std::string part = q + ".part." + name;
    std::string line = piece + "\n";
    // The guest's file holds the piece plus echo's newline, so the expected cksum is taken over
    // line, not piece. The offset is prefixed on both sides of the comparison.
    const std::string want =
        " " + std::to_string(off) + " " +
        posixCksum(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    bool acked = false;
    for (int tries = 0; tries < maxTries && !acked; ++tries) {
      // Each retry counts as a resent line and first clears any half-typed line with a kill-line.
      if (tries > 0) {
        ++resent;
        (void)co_await shell.write("\x15");  // drop a line cut short, if one waits
      }
      s = co_await shell.type("echo " + piece + " >" + part + "; printf '%s%s %s %s\\n' CK " + tok +
                              " " + std::to_string(off) + " \"$(cksum < " + part + ")\"");
      if (s) co_return s;
      bool timedOut = false;
      s = co_await shell.expect("CK" + tok + " " + std::to_string(off) + " ", answerTimeout, answer,
                                &timedOut);
      // A failure that is not a timeout, such as a closed console, ends the upload. A wrong
      // checksum is retried at the same size.
      if (s && !timedOut) co_return s;
      if (!s && " " + std::to_string(off) + " " + trim(answer) == want) acked = true;
      // After a timeout the lines may be too long to arrive intact, so the loop stops early to
      // halve the chunk instead of using up every try.
      if (!acked && timedOut && chunk > minChunk) break;  // resend in smaller lines
    }
    if (!acked) {
      // Halving retries the same offset with a shorter line: 3072, then 1536, 768 and finally 384
      // characters. The same part name is written again, replacing any earlier partial file. At
      // minChunk the remaining tries are the last ones.
      if (chunk > minChunk) {
        chunk /= 2;
        ++resent;
        continue;
      }
      co_return Status::fail("upload: line at offset " + std::to_string(off) +
                             " kept arriving damaged or not at all");
    }
    off += piece.size();
    if (job.progress) job.progress(off, text.size());
  }

  // The parts are joined in name order, decoded and decompressed into .new, and its SHA-256 is
  // reported. This step gets the longer assembleTimeout.
  s = co_await shell.type("cat " + q + ".part.* > " + q + ".b64 && base64 -d < " + q + ".b64 | " +
                          decompress + " > " + q + ".new; printf '%s%s %s\\n' SH " + tok +
                          " \"$(sha256sum < " + q + ".new | cut -c1-64)\"");
  if (!s) s = co_await shell.expect("SH" + tok, assembleTimeout, answer);
  if (s) co_return s;
  if (trim(answer) != digest) {
    (void)co_await shell.type("rm -f " + q + ".part.* " + q + ".b64 " + q + ".new");
    co_return Status::fail("upload: the file arrived damaged (SHA-256 " +
                           (trim(answer).empty() ? std::string("none") : trim(answer)) +
                           " in the guest, " + digest + " here); it was not run");
  }
  // mv replaces the path only after chmod succeeds, and OK is printed only after that. The part
  // files are removed either way.
  s = co_await shell.type("chmod 755 " + q + ".new && mv -f " + q + ".new " + q +
                          " && printf '%s%s\\n' OK " + tok + "; rm -f " + q + ".part.* " + q +
                          ".b64");
  if (!s) s = co_await shell.expect("OK" + tok, answerTimeout, answer);
  if (s) co_return Status::fail("upload: cannot install " + path + " in the guest");
  // The elapsed time is floored at one millisecond so the rate never divides by zero.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  note("upload: " + path + ": " + formatBytes(file.size()) + " sent as " +
       formatBytes(text.size()) + " of base64 (" + how + ") in " +
       formatSeconds(std::chrono::duration<double>(secs)) + ", " +
       formatRate(static_cast<double>(text.size()) / std::max(secs, 1e-3)) +
       (resent > 0 ? ", " + std::to_string(resent) + " lines sent again" : "") +
       ", SHA-256 checked");
  co_return Status();
}

}  // namespace ptyrelay::host
