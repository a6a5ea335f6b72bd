// The built relay on standard streams that whoever started it left non-blocking (pipes, and a
// raw terminal whose one open file description serves both directions), with a host that is
// slow to write and slow to read: the relay waits for its channel instead of failing, every
// byte arrives both ways, and the run ends cleanly.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cli/relay_process.h"

namespace ptyrelay {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Channel;

constexpr std::uint8_t hello = 1, open = 2, data = 3, credit = 6, exitFrame = 7;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

class NonBlockingChannel : public ::testing::TestWithParam<Channel> {};

TEST_P(NonBlockingChannel, SlowHostBothWaysAndACleanEnd) {
  const std::uint16_t port = testing::freeLoopbackPort();
  testing::RelayProcess relay({{"-port", std::to_string(port)}, GetParam(), true, {}});
  ASSERT_TRUE(relay.started());
  // The host says nothing for a while: the relay waits for input instead of ending.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(relay.running()) << relay.stderrText();
  auto first = relay.readFrame(testing::after(5s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, hello);

  const int client = testing::connectLoopback(port);
  ASSERT_GE(client, 0);
  auto opened = relay.readFrame(testing::after(5s));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->type, open);
  const std::uint32_t id = opened->id;

  // Client to host, more than the channel holds, while the host does not read for a while and
  // then reads in small pieces: the relay's output is full again and again.
  const Bytes up = pattern(3 << 20, 1);  // within the 4 MiB window: no credit needed
  auto sending = std::async(std::launch::async, [&] {
    std::size_t done = 0;
    while (done < up.size()) {
      const ssize_t n = ::send(client, up.data() + done, up.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  std::this_thread::sleep_for(300ms);
  Bytes got;
  while (got.size() < up.size()) {
    auto f = relay.readFrame(testing::after(10s));
    ASSERT_TRUE(f) << "after " << got.size() << " bytes: " << relay.stderrText();
    ASSERT_EQ(f->type, data);
    ASSERT_EQ(f->id, id);
    got.insert(got.end(), f->payload.begin(), f->payload.end());
    if (got.size() % (256 << 10) < f->payload.size()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sending.get());
  EXPECT_TRUE(got == up);

  // Host to client, each frame's header and payload written apart with pauses in between, so
  // the relay's input runs empty mid-frame.
  const Bytes down = pattern(1 << 20, 2);
  auto feeding = std::async(std::launch::async, [&] {
    for (std::size_t off = 0; off < down.size(); off += 65536) {
      const Bytes piece(down.begin() + static_cast<std::ptrdiff_t>(off),
                        down.begin() + static_cast<std::ptrdiff_t>(off + 65536));
      const Bytes frame = testing::frameBytes(data, id, piece);
      if (!relay.send(Bytes(frame.begin(), frame.begin() + 5))) return false;
      std::this_thread::sleep_for(10ms);
      if (!relay.send(Bytes(frame.begin() + 5, frame.end()))) return false;
    }
    return true;
  });
  Bytes received;
  std::vector<std::uint8_t> buf(65536);
  while (received.size() < down.size()) {
    const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << errno;
    received.insert(received.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_TRUE(feeding.get());
  EXPECT_TRUE(received == down);
  // Every byte written to the client comes back as credit.
  std::uint64_t credited = 0;
  while (credited < down.size()) {
    auto f = relay.readFrame(testing::after(5s));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, credit);
    credited += (std::uint32_t{f->payload[0]} << 24) | (std::uint32_t{f->payload[1]} << 16) |
                (std::uint32_t{f->payload[2]} << 8) | f->payload[3];
  }
  EXPECT_EQ(credited, down.size());

  ASSERT_TRUE(relay.sendFrame(exitFrame, 0));
  EXPECT_EQ(relay.waitExit(testing::after(5s)), "status 0");
  EXPECT_EQ(relay.stderrText(), "");
  ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Channels, NonBlockingChannel,
                         ::testing::Values(Channel::pipe, Channel::pty),
                         [](const auto& info) {
                           return info.param == Channel::pipe ? "Pipes" : "RawTerminal";
                         });

}  // namespace
}  // namespace ptyrelay
