// The host library's view of the processes it starts: exit status and CPU time from the reap,
// standard error captured in a memory file, the /proc sampler and pipe capacities.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "host/sys/channel.h"
#include "host/sys/memfile.h"
#include "host/sys/process.h"
#include "host/sys/procfs.h"

namespace ptyrelay::hostlib {
namespace {

using namespace std::chrono_literals;

// A shell that burns CPU for a moment; the loop count keeps it well above one clock tick even
// on a fast machine, and well under a second under the sanitizers.
constexpr const char* busyShell =
    "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; echo done >&2; exit 3";

TEST(HostChildProcessReap, GivesTheStatusTheCpuTimeAndTheCapturedStderr) {
  host::Result<host::MemoryFile> err = host::MemoryFile::create("stderr");
  ASSERT_TRUE(err.ok()) << err.status().message();
  host::ChildProcess child;
  ASSERT_TRUE(child.spawn({"sh", "-c", busyShell}, {-1, -1, err->fd()}).ok());
  EXPECT_FALSE(child.cpuTime().has_value());
  const std::optional<host::ExitStatus> st = child.wait(host::after(60s));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "status 3");
  ASSERT_TRUE(child.cpuTime().has_value());
  // The shell counted in user space; a reap that drops the usage reports zero.
  EXPECT_GT(child.cpuTime()->totalSeconds(), 0.01);
  EXPECT_GE(child.cpuTime()->userSeconds, 0.0);
  EXPECT_GE(child.cpuTime()->systemSeconds, 0.0);
  EXPECT_EQ(err->text(), "done\n");
  // A later reap reports the same.
  EXPECT_EQ(child.tryReap()->describe(), "status 3");
}

TEST(HostChildProcessReap, ASignalledChildStillHasItsCpuTime) {
  host::ChildProcess child;
  ASSERT_TRUE(child.spawn({"sleep", "30"}, {-1, -1, -1}).ok());
  ASSERT_TRUE(child.signal(SIGTERM).ok());
  const std::optional<host::ExitStatus> st = child.wait(host::after(60s));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "signal 15");
  ASSERT_TRUE(child.cpuTime().has_value());
  EXPECT_GE(child.cpuTime()->totalSeconds(), 0.0);
}

TEST(HostMemoryFile, IsEmptyUntilWrittenAndKeepsEverything) {
  host::Result<host::MemoryFile> f = host::MemoryFile::create("test");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->text(), "");
  const std::string big(10000, 'x');  // more than one read of text()
  ASSERT_TRUE(host::writeAll(
                  f->fd(), std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()),
                  host::noDeadline)
                  .ok());
  EXPECT_EQ(f->text(), big);
  EXPECT_EQ(host::MemoryFile().text(), "");
}

TEST(HostProcessSample, SeesThreadsDescriptorsAndMemoryOfAnotherProcess) {
  // The child holds its three standard descriptors and nothing else.
  host::ChildProcess child;
  ASSERT_TRUE(child.spawn({"sleep", "30"}, {-1, -1, -1}).ok());
  // Looked at until it has settled: a program may open a file or two while it starts.
  host::ProcessSample s;
  const host::Deadline deadline = host::after(10s);
  do {
    s = host::sampleProcess(child.pid());
  } while (s.fds != 3 && host::Clock::now() < deadline);
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(s.threads, 1);
  EXPECT_EQ(s.fds, 3);
  EXPECT_GT(s.rssKib, 0);
  EXPECT_GE(s.hwmKib, s.rssKib);
  EXPECT_GE(s.cpuTicks, 0);
  EXPECT_GT(host::clockTicksPerSecond(), 0);
  ASSERT_TRUE(child.signal(SIGKILL).ok());
  ASSERT_TRUE(child.wait(host::after(60s)).has_value());
  // Once reaped, there is nothing left to read.
  const host::ProcessSample gone = host::sampleProcess(child.pid());
  EXPECT_FALSE(gone.valid());
  EXPECT_EQ(gone.fds, -1);
}

TEST(HostPipeSize, ReportsWhatTheChannelGot) {
  host::ChannelFds ch;
  ASSERT_TRUE(host::openChannel(host::ChannelKind::pipe, ch, 1 << 20).ok());
  EXPECT_EQ(host::pipeSize(ch.hostOut.get()), std::size_t{1} << 20);
  EXPECT_EQ(host::pipeSize(ch.guestOut.get()), std::size_t{1} << 20);
  host::ChannelFds pty;
  ASSERT_TRUE(host::openChannel(host::ChannelKind::pty, pty).ok());
  EXPECT_EQ(host::pipeSize(pty.hostOut.get()), 0u);
}

}  // namespace
}  // namespace ptyrelay::hostlib
