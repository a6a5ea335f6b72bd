// The relay under a descriptor limit: each connection costs it one descriptor, so with
// `ulimit -n N` it holds N minus its resting descriptors at once, every one of them working;
// the next client is left waiting in the backlog, neither announced nor accepted and dropped.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "cli/relay_process.h"

namespace ptyrelay {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

constexpr std::uint8_t open = 2, data = 3, exitFrame = 7;

// Descriptors the process holds below `limit`: the numbers the limit leaves it.
int openDescriptors(pid_t pid, rlim_t limit) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && std::stoul(e->d_name) < limit) ++n;
  }
  closedir(d);
  return n;
}

struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(DescriptorLimit, EveryDescriptorAboveTheRestingOnesHoldsAConnection) {
  constexpr rlim_t limit = 64;
  const std::uint16_t port = testing::freeLoopbackPort();
  testing::RelayProcess relay({{"-port", std::to_string(port)}, testing::Channel::pipe, false,
                               limit});
  ASSERT_TRUE(relay.started());
  auto hello = relay.readFrame(testing::after(10s));
  ASSERT_TRUE(hello) << relay.stderrText();
  const int resting = openDescriptors(relay.pid(), limit);
  ASSERT_GT(resting, 0);
  const int expected = static_cast<int>(limit) - resting;

  std::vector<OwnedFd> clients;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < expected; ++i) {
    clients.emplace_back(testing::connectLoopback(port));
    ASSERT_GE(clients.back().fd, 0);
    auto f = relay.readFrame(testing::after(10s));
    ASSERT_TRUE(f) << "connection " << i + 1 << " of " << expected << " was not announced";
    ASSERT_EQ(f->type, open);
    ids.push_back(f->id);
  }
  // One more: the limit is reached, so it is not accepted, and not dropped either.
  OwnedFd extra(testing::connectLoopback(port));
  ASSERT_GE(extra.fd, 0);
  EXPECT_FALSE(relay.readFrame(testing::after(500ms))) << "announced beyond the limit";
  pollfd p{extra.fd, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the client beyond the limit was dropped";
  std::printf("[ figures  ] ulimit -n %d: %d resting descriptors, %zu connections held\n",
              static_cast<int>(limit), resting, ids.size());

  // Every held connection carries bytes both ways.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::send(clients[i].fd, &b, 1, MSG_NOSIGNAL), 1);
  }
  std::vector<int> seen(clients.size(), 0);
  for (std::size_t k = 0; k < clients.size(); ++k) {
    auto f = relay.readFrame(testing::after(10s));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, data);
    ASSERT_EQ(f->payload.size(), 1u);
    const auto at = std::find(ids.begin(), ids.end(), f->id);
    ASSERT_NE(at, ids.end());
    const auto i = static_cast<std::size_t>(at - ids.begin());
    EXPECT_EQ(f->payload[0], static_cast<std::uint8_t>(i));
    ++seen[i];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(clients.size()));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(relay.sendFrame(data, ids[i], Bytes{static_cast<std::uint8_t>(200 - i)}));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::uint8_t b = 0;
    ASSERT_EQ(::recv(clients[i].fd, &b, 1, 0), 1);
    EXPECT_EQ(b, static_cast<std::uint8_t>(200 - i));
  }

  ASSERT_TRUE(relay.sendFrame(exitFrame, 0));
  EXPECT_EQ(relay.waitExit(testing::after(10s)), "status 0");
  EXPECT_EQ(relay.stderrText(), "");
}

}  // namespace
}  // namespace ptyrelay
