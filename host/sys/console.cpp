/*
 * Opens the consoles a relay is reached through: a terminal device taken exclusively in raw mode,
 * a UNIX stream socket, or a TCP connection. TerminalDevice::open checks and locks the device
 * before changing anything, saves its settings, and fills the object only once every step has
 * worked. restore undoes this, putting the settings back, dropping exclusive mode and closing the
 * descriptor, which frees the lock. A move hands the saved settings over, so only one object
 * restores a device.
 */
#include "host/sys/console.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ptyrelay::host {

namespace {

struct Speed {
  unsigned baud;
  speed_t code;
};

// Maps a numeric line speed to its termios constant; a speed not listed, such as 14400, has no
// code and open refuses it.
constexpr Speed speeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

std::optional<speed_t> speedCode(unsigned baud) {
  for (const Speed& s : speeds) {
    if (s.baud == baud) return s.code;
  }
  return std::nullopt;
}

// Unix98 pseudo-terminal slaves have majors 136 to 143.
bool isPtySlave(int fd) {
  struct stat st {};
  // Anything fstat cannot read, or that is not a character device, counts as not a PTY slave.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned maj = major(st.st_rdev);
  return maj >= 136 && maj <= 143;
}

}  // namespace

bool validBaud(unsigned baud) {
  return speedCode(baud).has_value();
}

TerminalDevice::TerminalDevice(TerminalDevice&& other) noexcept
    : fd_(std::move(other.fd_)),
      saved_(std::exchange(other.saved_, std::nullopt)),
      pty_(other.pty_) {}

TerminalDevice& TerminalDevice::operator=(TerminalDevice&& other) noexcept {
  if (this != &other) {
    // The device this object held is put back and released before the other's is taken over.
    restore();
    fd_ = std::move(other.fd_);
    saved_ = std::exchange(other.saved_, std::nullopt);
    pty_ = other.pty_;
  }
  return *this;
}

TerminalDevice::~TerminalDevice() {
  restore();
}

void TerminalDevice::restore() {
  // Returns at once when nothing is held, so a second call or a default-constructed object does
  // nothing.
  if (!fd_.valid()) return;
  if (saved_) {
    // Output still queued would go out in the old settings: let it go first, briefly.
    ::tcsetattr(fd_.get(), TCSANOW, &*saved_);
    saved_.reset();
  }
  ::ioctl(fd_.get(), TIOCNXCL);
  fd_.reset();  // the advisory lock goes with the descriptor
}

Status TerminalDevice::open(const std::string& path, std::optional<unsigned> baud,
                            TerminalDevice& out) {
  // Whatever device out held is given back first, even if this open then fails.
  out.restore();
  // O_NONBLOCK keeps open from waiting on the line and reads from blocking; O_NOCTTY keeps the
  // device from becoming this process's controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == EBUSY) {
      return Status::fail(path +
                          " is busy: another program holds it exclusively (a virsh "
                          "console, screen, minicom or picocom?)");
    }
    return Status::fromErrno("open " + path, err);
  }
  if (::isatty(fd.get()) != 1) return Status::fail(path + " is not a terminal device");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return Status::fail(path +
                          " is busy: another program is reading it (a virsh console, "
                          "screen, minicom or picocom?)");
    }
    return Status::fromErrno("lock " + path, err);
  }
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return Status::fromErrno("TIOCEXCL " + path, errno);
  termios t{};
  if (::tcgetattr(fd.get(), &t) != 0) return Status::fromErrno("tcgetattr " + path, errno);
  // The copy is taken before any change, so restore returns the device to its state before this
  // run.
  const termios saved = t;
  ::cfmakeraw(&t);
  // CLOCAL ignores the modem lines and CREAD turns the receiver on; clearing CSTOPB and PARENB
  // gives one stop bit and no parity.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (baud) {
    const std::optional<speed_t> code = speedCode(*baud);
    if (!code) return Status::fail(std::to_string(*baud) + " is not a speed this system can set");
    ::cfsetispeed(&t, *code);
    ::cfsetospeed(&t, *code);
  }
  // This is the only call that changes the device's settings, so every earlier failure leaves them
  // as they were.
  if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) {
    return Status::fromErrno("tcsetattr " + path, errno);
  }
  out.pty_ = isPtySlave(fd.get());
  out.saved_ = saved;
  out.fd_ = std::move(fd);
  return {};
}

Status connectUnix(const std::string& path, UniqueFd& out) {
  sockaddr_un addr{};
  // The >= leaves room for the terminating NUL, which the memcpy below copies along with the path.
  if (path.size() >= sizeof addr.sun_path) return Status::fail(path + ": path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::fromErrno("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Status::fromErrno("connect " + path, errno);
  }
  out = std::move(fd);
  return {};
}

Status connectTcp(const std::string& host, const std::string& port, UniqueFd& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Status::fail("resolve " + host + ": " + ::gai_strerror(rc));
  // Returned when no address connects: the error of the last connect tried, or this message when
  // no socket could be made.
  Status last = Status::fail("connect " + host + ":" + port + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      out = std::move(fd);
      ::freeaddrinfo(res);
      return {};
    }
    last = Status::fromErrno("connect " + host + ":" + port, errno);
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace ptyrelay::host
