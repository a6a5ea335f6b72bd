#include "net/socket.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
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
  p.listener = l.listener;
  auto d = dialTcp(f, host, p.listener->port(), 2s);
  EXPECT_FALSE(d.err) << d.err.message();
  p.client = d.conn;
  auto a = p.listener->accept();
  EXPECT_FALSE(a.err) << a.err.message();
  p.server = a.conn;
  return p;
}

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

TEST(Socket, DescriptorsAreReleasedOnlyWhenLastUserLeaves) {
  int before = openFds();
  {
    Pair p = connectedPair();
    EXPECT_GT(openFds(), before);
    p.server->close();
    p.client->close();
    p.listener->close();
  }
  EXPECT_EQ(openFds(), before);
}

TEST(Listener, CloseReleasesBlockedAcceptAndRefusesNewClients) {
  auto l = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(l.err);
  auto port = l.listener->port();
  auto acceptor = std::async(std::launch::async, [&] { return l.listener->accept(); });
  EXPECT_EQ(acceptor.wait_for(50ms), std::future_status::timeout);
  l.listener->close();
  auto a = acceptor.get();
  EXPECT_EQ(a.conn, nullptr);
  EXPECT_EQ(a.err.message(), closedSocketMessage);
  auto d = dialTcp(Family::v4, "127.0.0.1", port, 2s);
  EXPECT_EQ(d.err.sysErrno(), ECONNREFUSED);
}

TEST(Listener, TakenPortIsReported) {
  auto first = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(first.err);
  auto port = first.listener->port();
  auto second = listenTcp(Family::v4, "127.0.0.1", port);
  EXPECT_EQ(second.err.message(), "listen tcp4 127.0.0.1:" + std::to_string(port) +
                                      ": bind: address already in use");
}

TEST(Listener, Ipv6TwinIsV6OnlyAndSharesThePort) {
  auto v4 = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(v4.err);
  auto v6 = listenTcp(Family::v6, "::1", v4.listener->port());
  if (v6.err && v6.err.sysErrno() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_FALSE(v6.err) << v6.err.message();
  auto d = dialTcp(Family::v6, "::1", v4.listener->port(), 2s);
  ASSERT_FALSE(d.err) << d.err.message();
  auto a = v6.listener->accept();
  EXPECT_FALSE(a.err);
}

TEST(Dial, RefusalIsReportedDistinctly) {
  auto l = listenTcp(Family::v4, "127.0.0.1", 0);
  ASSERT_FALSE(l.err);
  auto port = l.listener->port();
  l.listener->close();
  auto d = dialTcp(Family::v4, "127.0.0.1", port, 2s);
  EXPECT_EQ(d.conn, nullptr);
  EXPECT_EQ(d.err.sysErrno(), ECONNREFUSED);
  EXPECT_EQ(d.err.message(),
            "dial tcp4 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Backlog, ComesFromTheSystem) { EXPECT_GT(listenBacklog(), 0); }

}  // namespace
}  // namespace ptyrelay
