#include "net/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ptyrelay {
namespace {

using namespace std::chrono_literals;

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

struct Pair {
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

Pair connectedPair(Family f = Family::v4) {
  std::string host = f == Family::v4 ? "127.0.0.1" : "::1";
  Pair p;
  auto l = listenTcp(f, host, 0);
  EXPECT_FALSE(l.err) << l.err.message();
  p.listener = l.value;
  auto d = dialTcp(f, host, p.listener->port(), 2s);
  EXPECT_FALSE(d.err) << d.err.message();
  p.client = d.value;
  auto a = p.listener->accept();
  EXPECT_FALSE(a.err) << a.err.message();
  p.server = a.value;
  return p;
}

// A descriptor of the test's own, closed at the end of its scope.
struct RawFd {
  int fd = -1;
  explicit RawFd(int f) : fd(f) {}
  RawFd(RawFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  RawFd(const RawFd&) = delete;
  ~RawFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A plain blocking client socket connected to 127.0.0.1:port (it waits in the backlog until
// accepted).
RawFd rawClient(std::uint16_t port) {
  RawFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
  return c;
}

bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::vector<std::uint8_t> readAll(TcpConn& c, Error& end) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    ReadResult r = c.read(buf);
    out.insert(out.end(), buf, buf + r.count);
    if (r.err) {
      end = r.err;
      return out;
    }
  }
}

TEST(AddressText, BracketsHostsWithColons) {
  EXPECT_EQ(addressText("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(addressText("::1", 8080), "[::1]:8080");
  EXPECT_EQ(addressText("::", 80), "[::]:80");
}

TEST(Socket, BytesAndHalfCloseBothWays) {
  Pair p = connectedPair();
  std::vector<std::uint8_t> msg(300000);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
  auto writer = std::async(std::launch::async, [&] {
    Error e = p.client->writeAll(msg);
    EXPECT_FALSE(p.client->closeWrite());
    return e;
  });
  Error end;
  EXPECT_EQ(readAll(*p.server, end), msg);
  EXPECT_TRUE(end.isEof()) << end.message();
  EXPECT_FALSE(writer.get());
  // The other direction still works after the client's half-close.
  std::uint8_t reply[] = {1, 2, 3};
  EXPECT_FALSE(p.server->writeAll(reply));
  p.server->close();
  EXPECT_EQ(readAll(*p.client, end), std::vector<std::uint8_t>({1, 2, 3}));
  EXPECT_TRUE(end.isEof());
}

TEST(Socket, CloseReleasesBlockedReadWithAnErrorNotEof) {
  Pair p = connectedPair();
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return p.server->read(buf);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  p.server->close();
  ReadResult r = reader.get();
  EXPECT_EQ(r.count, 0u);
  EXPECT_FALSE(r.err.isEof());
  EXPECT_EQ(r.err.message(), closedSocketMessage);
  // An ordinary close: the client sees an orderly end.
  Error end;
  readAll(*p.client, end);
  EXPECT_TRUE(end.isEof()) << end.message();
  // Repeating close and using the closed socket are harmless errors.
  p.server->close();
  p.server->closeAbortive();
  std::uint8_t b[1] = {0};
  EXPECT_EQ(p.server->writeAll(b).message(), closedSocketMessage);
  EXPECT_TRUE(p.server->closeWrite());
}

TEST(Socket, CloseReleasesBlockedWrite) {
  Pair p = connectedPair();
  // Nobody reads on the client side, so the write blocks once the buffers are full.
  auto writer = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> chunk(1 << 20, 1);
    for (;;) {
      Error e = p.server->writeAll(chunk);
      if (e) return e;
    }
  });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  p.server->closeAbortive();
  EXPECT_EQ(writer.get().message(), closedSocketMessage);
}

TEST(Socket, AbortiveCloseResetsThePeer) {
  Pair p = connectedPair();
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return p.server->read(buf);
  });
  EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
  p.server->closeAbortive();  // with a reader still inside
  EXPECT_FALSE(reader.get().err.isEof());
  Error end;
  readAll(*p.client, end);
  EXPECT_FALSE(end.isEof());
  EXPECT_EQ(end.sysErrno(), ECONNRESET) << end.message();
}

TEST(Socket, EachSocketCostsOneDescriptorAndClosingReleasesIt) {
  const int before = openFds();
  {
    Pair p = connectedPair();
    EXPECT_EQ(openFds(), before + 3);  // listener, client, server: nothing beside them
    p.server->close();
    p.client->close();
    p.listener->close();
    EXPECT_EQ(openFds(), before);  // no call was in progress: released by close() itself
  }
  EXPECT_EQ(openFds(), before);
}

// The descriptor number must outlive every call in progress on it, or a new descriptor could
// take the number under a thread still using it. Driven through PollableFd so the test decides
// when the user leaves.
TEST(Socket, DescriptorsAreReleasedOnlyWhenLastUserLeaves) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawFd other(sv[1]);
  const int fd = sv[0];
  auto pfd = std::make_shared<PollableFd>(fd);

  // A user inside a call that is not waiting: close() waits for it and only then releases.
  ASSERT_EQ(pfd->enter(), fd);
  auto closer = std::async(std::launch::async, [&] { pfd->close(false); });
  EXPECT_EQ(closer.wait_for(100ms), std::future_status::timeout) << "close did not wait";
  EXPECT_TRUE(fdOpen(fd));
  EXPECT_EQ(pfd->enter(), -1);  // no new call starts on a closed socket
  pfd->leave();
  closer.get();
  EXPECT_FALSE(fdOpen(fd));

  // A blocked waiter is woken at once with the closed error, and the descriptor is released
  // only after it has left.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawFd other2(sv[1]);
  const int fd2 = sv[0];
  auto waited = std::make_shared<PollableFd>(fd2);
  std::latch entered(1);
  std::promise<void> mayLeave;
  auto user = std::async(std::launch::async, [&] {
    EXPECT_EQ(waited->enter(), fd2);
    entered.count_down();
    Error err;
    const bool ready = waited->waitReady(POLLIN, err);
    const bool openWhileInside = fdOpen(fd2);
    mayLeave.get_future().wait();
    waited->leave();
    return std::make_tuple(ready, err.message(), openWhileInside);
  });
  entered.wait();
  std::this_thread::sleep_for(20ms);  // let it reach its wait
  auto closer2 = std::async(std::launch::async, [&] { waited->close(true); });
  EXPECT_EQ(closer2.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(fdOpen(fd2));
  // The wake-up itself sent nothing: the other end sees neither data, an end nor a reset.
  pollfd peerView{other2.fd, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&peerView, 1, 0), 0);
  mayLeave.set_value();
  closer2.get();
  auto [ready, message, openWhileInside] = user.get();
  EXPECT_FALSE(ready);
  EXPECT_EQ(message, closedSocketMessage);
  EXPECT_TRUE(openWhileInside);
  EXPECT_FALSE(fdOpen(fd2));

  // A thread that closes the socket it is itself inside does not wait for itself; its leave()
  // releases the descriptor.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawFd other3(sv[1]);
  auto self = std::make_shared<PollableFd>(sv[0]);
  ASSERT_EQ(self->enter(), sv[0]);
  self->close(false);
  EXPECT_TRUE(fdOpen(sv[0]));
  self->leave();
  EXPECT_FALSE(fdOpen(sv[0]));
}

// When close() returns, the close has happened: an abortive close has reset the client
// already, with no wait for the reader it woke.
TEST(Socket, AbortiveCloseHasResetTheClientWhenItReturns) {
  auto l = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(l.err);
  RawFd client = rawClient(l.value->port());
  auto a = l.value->accept();
  ASSERT_FALSE(a.err);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<TcpConn> server = a.value;
    if (round == 1) {
      // Second round: no reader inside.
      RawFd c2 = rawClient(l.value->port());
      auto a2 = l.value->accept();
      ASSERT_FALSE(a2.err);
      server = a2.value;
      server->closeAbortive();
      std::uint8_t b;
      EXPECT_EQ(::recv(c2.fd, &b, 1, MSG_DONTWAIT), -1);
      EXPECT_EQ(errno, ECONNRESET);
      continue;
    }
    auto reader = std::async(std::launch::async, [&] {
      std::uint8_t buf[16];
      return server->read(buf);
    });
    EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout);
    server->closeAbortive();
    std::uint8_t b;
    EXPECT_EQ(::recv(client.fd, &b, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET) << "the reset was not sent by the time close returned";
    EXPECT_EQ(reader.get().err.message(), closedSocketMessage);
  }
}

TEST(Listener, CloseReleasesBlockedAcceptAndRefusesNewClients) {
  auto l = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(l.err);
  auto port = l.value->port();
  auto acceptor = std::async(std::launch::async, [&] { return l.value->accept(); });
  EXPECT_EQ(acceptor.wait_for(50ms), std::future_status::timeout);
  l.value->close();
  auto a = acceptor.get();
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(a.err.message(), closedSocketMessage);
  auto d = dialTcp(Family::v4, "127.0.0.1", port, 2s);
  EXPECT_EQ(d.err.sysErrno(), ECONNREFUSED);
}

TEST(Listener, TakenPortIsReported) {
  auto first = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(first.err);
  auto port = first.value->port();
  auto second = listenTcp(Family::v4, "127.0.0.1", port);
  EXPECT_EQ(second.err.message(), "listen tcp4 127.0.0.1:" + std::to_string(port) +
                                      ": bind: address already in use");
}

// A dual-stack socket on :: cannot share a port with 0.0.0.0; only an IPv6-only one can. So the
// twin of 0.0.0.0 must be IPv6-only, and IPv4 clients must still reach the IPv4 listener.
TEST(Listener, Ipv6TwinIsV6OnlyAndSharesThePort) {
  auto v4 = listenTcp(Family::v4, "0.0.0.0", 0);
  ASSERT_FALSE(v4.err) << v4.err.message();
  const std::uint16_t port = v4.value->port();
  {
    // The premise: without IPV6_V6ONLY, [::]:port is taken.
    RawFd dual(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (dual.fd < 0) GTEST_SKIP() << "no IPv6";
    int on = 1, off = 0;
    setsockopt(dual.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(dual.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    ASSERT_NE(::bind(dual.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(errno, EADDRINUSE);
  }
  auto v6 = listenTcp(Family::v6, "::", port);
  if (v6.err && v6.err.sysErrno() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6";
  ASSERT_FALSE(v6.err) << v6.err.message();
  auto d6 = dialTcp(Family::v6, "::1", port, 2s);
  ASSERT_FALSE(d6.err) << d6.err.message();
  EXPECT_FALSE(v6.value->accept().err);
  auto d4 = dialTcp(Family::v4, "127.0.0.1", port, 2s);
  ASSERT_FALSE(d4.err) << d4.err.message();
  EXPECT_FALSE(v4.value->accept().err);
}

// At the descriptor limit, accepting fails with the system's own reason and leaves the waiting
// client alone: it is not accepted and dropped.
TEST(Listener, AtTheDescriptorLimitAcceptFailsAndDropsNobody) {
  auto l = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(l.err);
  std::vector<RawFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(rawClient(l.value->port()));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for exactly two more descriptors: two accepted connections.
  int highest = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
  closedir(d);
  // Descriptors below the limit that are free would also be handed out; fill them first.
  std::vector<RawFd> fillers;
  for (int fd = 0; fd <= highest; ++fd) {
    if (!fdOpen(fd)) fillers.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto a1 = l.value->accept();
  auto a2 = l.value->accept();
  auto a3 = l.value->accept();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(a1.err) << a1.err.message();
  EXPECT_FALSE(a2.err) << a2.err.message();
  EXPECT_EQ(a3.value, nullptr);
  EXPECT_EQ(a3.err.message(), "accept tcp4: too many open files");
  // The third client is still waiting, connection intact: no end, no reset.
  pollfd p{clients[2].fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "the waiting client was dropped";
  // And it is served once a descriptor is free.
  auto a4 = l.value->accept();
  ASSERT_FALSE(a4.err) << a4.err.message();
  std::uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE(a4.value->writeAll(hello));
  char got[2];
  EXPECT_EQ(::recv(clients[2].fd, got, 2, MSG_WAITALL), 2);
}

TEST(Dial, RefusalIsReportedDistinctly) {
  auto l = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(l.err);
  auto port = l.value->port();
  l.value->close();
  auto d = dialTcp(Family::v4, "127.0.0.1", port, 2s);
  EXPECT_EQ(d.value, nullptr);
  EXPECT_EQ(d.err.sysErrno(), ECONNREFUSED);
  EXPECT_EQ(d.err.message(),
            "dial tcp4 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Backlog, ComesFromTheSystem) {
  long expected = 128;  // when the system's value cannot be read
  std::ifstream f("/proc/sys/net/core/somaxconn");
  long v = 0;
  if (f >> v && v > 0) expected = v;
  EXPECT_EQ(listenBacklog(), expected);
}

}  // namespace
}  // namespace ptyrelay
