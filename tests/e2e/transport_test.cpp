// Whole transfers through the built relay: between real programs, over a raw PTY, and over a
// lossy packet channel. Bytes are checked by SHA-256 at both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e_support.h"
#include "hostpeer/bridge.h"
#include "host/sys/process.h"

namespace ptyrelay::e2e {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ptyrelay-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `python3 -m http.server` serving `dir` at 127.0.0.1 on a free port.
struct HttpServer {
  ChildProcess process;
  UniqueFd output;  // kept open: a server whose output pipe is gone dies on its next print
  int port = 0;
};

bool startHttpServer(const std::string& python, const fs::path& dir, HttpServer& server) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    server.port = freePort();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    ChildProcess p;
    Status s = p.spawn({python, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                        dir.string(), std::to_string(server.port)},
                       {-1, writeEnd.get(), -1});
    if (s) return false;
    writeEnd.reset();
    // It says so on its standard output, in a line of its own, once it listens.
    std::string said;
    char buf[256];
    while (said.find('\n') == std::string::npos &&
           waitFd(readEnd.get(), POLLIN, stepDeadline()) == Wait::ready) {
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;  // it ended: most likely the port was taken
      said.append(buf, static_cast<std::size_t>(n));
    }
    if (said.starts_with("Serving HTTP") && said.find('\n') != std::string::npos) {
      server.process = std::move(p);
      server.output = std::move(readEnd);
      return true;
    }
  }
  return false;
}

TEST(RealPrograms, HttpDownloadThroughTheListeningRelay) {
  // curl -> relay (listen mode) -> host peer -> python's http.server, and the file back.
  const auto python = findOnPath("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Bytes blob = randomBytes(3 << 20, 11);
  writeFile(dir.path() / "blob.bin", blob);
  HttpServer server;
  ASSERT_TRUE(startHttpServer(*python, dir.path(), server)) << "http.server did not start";

  ListenRelay relay = startListen(relayOptions({}));
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;

  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port) + "/blob.bin";
  const fs::path out = dir.path() / "downloaded.bin";
  std::vector<std::string> client;
  if (auto curl = findOnPath("curl")) {
    client = {*curl, "-sS", "--noproxy", "*", "--max-time", "20", "-o", out.string(), url};
  } else {
    client = {*python, "-c",
              "import sys, urllib.request as u\n"
              "o = u.build_opener(u.ProxyHandler({}))\n"
              "open(sys.argv[2], 'wb').write(o.open(sys.argv[1], timeout=20).read())\n",
              url, out.string()};
  }
  UniqueFd clientErr(
      ::open((dir.path() / "client.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ChildProcess fetch;
  ASSERT_TRUE(fetch.spawn(client, {-1, -1, clientErr.get()}).ok());

  // The client's connection arrives at the host side; join it to the server.
  auto open = peer.takeEvent(frameOpen, stepDeadline());
  ASSERT_TRUE(open.has_value()) << "no connection through the relay";
  Dialed upstream = dial(AF_INET, server.port, stepDeadline());
  ASSERT_TRUE(upstream.fd.valid()) << "errno " << upstream.err;
  Bridge bridge(peer, open->id, std::move(upstream.fd));

  auto fetched = fetch.wait(after(3 * stepTime / 2));
  ASSERT_TRUE(fetched.has_value()) << "the HTTP client hung";
  const Bytes errText = readFile(dir.path() / "client.err");
  EXPECT_EQ(fetched->describe(), "status 0") << std::string(errText.begin(), errText.end());
  const Bytes got = readFile(out);
  EXPECT_EQ(got.size(), blob.size());
  EXPECT_EQ(sha256Hex(got), sha256Hex(blob));

  EXPECT_TRUE(bridge.waitDone(stepDeadline()));
  EXPECT_FALSE(bridge.wasReset());
  ASSERT_TRUE(peer.closeInput().ok());
  EXPECT_TRUE(endedCleanly(peer, stepDeadline()));
}

// Pumps `up` from the client and `down` to it at the same time, and returns what arrived at
// each end: the host's copy of `up` and the client's copy of `down`.
std::pair<Bytes, Bytes> exchange(RelayPeer& peer, Client& c, const Bytes& up, const Bytes& down) {
  Bytes atClient;
  std::jthread clientWriter([&] { EXPECT_TRUE(writeAll(c.fd.get(), up, stepDeadline()).ok()); });
  std::jthread clientReader(
      [&] { atClient = readExactly(c.fd.get(), down.size(), stepDeadline()); });
  EXPECT_TRUE(peer.sendData(c.id, down, stepDeadline()).ok());
  Bytes atHost = peer.takeData(c.id, up.size(), stepDeadline());
  clientWriter.join();
  clientReader.join();
  return {atHost, atClient};
}

TEST(PtyChannel, RawTerminalCarriesMebibytesBothWays) {
  PeerOptions opts = relayOptions({});
  opts.pty = true;
  opts.autoCredit = true;
  ListenRelay relay = startListen(opts);
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  Client c = connectClient(peer, AF_INET, relay.port);
  ASSERT_NE(c.id, 0u);
  // Every byte value, zeros and terminal control characters included, in both directions.
  const Bytes up = randomBytes(3 << 20, 21);
  const Bytes down = randomBytes(3 << 20, 22);
  auto [atHost, atClient] = exchange(peer, c, up, down);
  EXPECT_EQ(sha256Hex(atHost), sha256Hex(up));
  EXPECT_EQ(sha256Hex(atClient), sha256Hex(down));
  EXPECT_TRUE(exitsCleanly(peer, stepDeadline()));
}

TEST(PacketChannel, LossyChannelStillDeliversEveryByteExactlyOnce) {
  PeerOptions opts = relayOptions({"-packets"});
  opts.autoCredit = true;
  opts.packets = true;
  FaultConfig faults;
  faults.drop = 0.05;
  faults.duplicate = 0.05;
  faults.reorder = 0.05;
  faults.corrupt = 0.05;
  faults.seed = 20240229;
  opts.faults = faults;
  ListenRelay relay = startListen(opts);
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  Client c = connectClient(peer, AF_INET, relay.port);
  ASSERT_NE(c.id, 0u);
  const Bytes up = randomBytes(1 << 20, 31);
  const Bytes down = randomBytes(3 << 20, 32);
  auto [atHost, atClient] = exchange(peer, c, up, down);
  EXPECT_EQ(sha256Hex(atHost), sha256Hex(up));
  EXPECT_EQ(sha256Hex(atClient), sha256Hex(down));
  ASSERT_TRUE(peer.flush(stepDeadline()).ok())
      << "acknowledged " << peer.bytesAcked() << ", relay: " << peer.view().stderrText;

  // The faults did happen, and were repaired by resending.
  const FaultStats stats = peer.faultStats();
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_GT(stats.duplicated, 0u);
  EXPECT_GT(stats.reordered, 0u);
  EXPECT_GT(stats.corrupted, 0u);
  EXPECT_GT(peer.packetsResent(), 0u);
  EXPECT_EQ(peer.view().ackedOffset, peer.bytesAcked());

  // Nothing arrives twice: after the run the client reads its end and no further byte.
  ASSERT_TRUE(peer.closeInput().ok());
  auto st = peer.waitExit(stepDeadline());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "status 0");
  EXPECT_EQ(peer.view().stderrText, "");
  ReadEnd rest = readToEnd(c.fd.get(), stepDeadline());
  EXPECT_TRUE(rest.ended);
  EXPECT_EQ(rest.data.size(), 0u);
  EXPECT_EQ(peer.view().violations, std::vector<std::string>{});
}

TEST(PacketChannel, ForgedReplayAtAnAcknowledgedOffsetEndsTheRun) {
  PeerOptions opts = relayOptions({"-packets"});
  opts.packets = true;
  ListenRelay relay = startListen(opts);
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  Client c = connectClient(peer, AF_INET, relay.port);
  ASSERT_NE(c.id, 0u);
  // The first packet is this one frame, at offset 0.
  const Bytes original = bytesOf("twelve bytes");
  ASSERT_TRUE(peer.sendData(c.id, original, stepDeadline()).ok());
  ASSERT_TRUE(peer.flush(stepDeadline()).ok());
  ASSERT_EQ(peer.bytesAcked(), frameHeaderLen + original.size());
  EXPECT_EQ(readExactly(c.fd.get(), original.size(), stepDeadline()), original);

  // An exact replay is acknowledged and dropped.
  const std::uint64_t acksBefore = peer.view().typeCount[frameAck];
  peer.sendWire(encodePacket(0, encodeFrame(frameData, c.id, original)));
  ASSERT_TRUE(peer.waitUntil([&](const PeerView& v) { return v.typeCount[frameAck] > acksBefore; },
                             stepDeadline()));
  EXPECT_EQ(peer.view().ackedOffset, frameHeaderLen + original.size());
  EXPECT_FALSE(peer.view().exit.has_value());

  // The same offset and length with other bytes ends the run.
  peer.sendWire(encodePacket(0, encodeFrame(frameData, c.id, bytesOf("TWELVE BYTES"))));
  auto st = peer.waitExit(stepDeadline());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "status 1");
  EXPECT_EQ(peer.view().stderrText, "conflicting tunnel packet replay\n");
  EXPECT_EQ(peer.view().typeCount[frameAck], acksBefore + 1);  // none for the forgery
  ReadEnd rest = readToEnd(c.fd.get(), stepDeadline());
  EXPECT_TRUE(rest.ended);
  EXPECT_EQ(rest.data.size(), 0u);  // neither copy delivered again
}

}  // namespace
}  // namespace ptyrelay::e2e
