#include "platform/net/FrameChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace oxnet {
namespace {

// The receive buffer grows by at most this much per read, and by no more
// than the bytes of the frame already there, so a header that claims a large
// frame costs memory only as its bytes actually arrive.
constexpr size_t kRxGrowStep = 256 * 1024;
constexpr size_t kRxInitial = 16 * 1024;
// A buffer grown past this for a large frame goes back to kRxInitial once
// that frame is done: otherwise every session that once took a 16 MiB
// record would keep 16 MiB for the rest of its life.
constexpr size_t kRxKeepAtMost = 64 * 1024;
constexpr size_t kFrameHeaderSize = 12;
// Receive buffers from this size are mapped apart (see ReceiveBuffer).
[[maybe_unused]] constexpr size_t kRxMappedFrom = 256 * 1024;

using SteadyClock = std::chrono::steady_clock;

// Deadlines of socket waits are real time: they bound how long a thread sits
// in poll, whatever clock the library's schedules run on.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : infinite_(timeoutMs < 0),
        end_(SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}
  // Milliseconds left for poll: -1 without limit, 0 when passed.
  int remainingMs() const {
    if (infinite_) return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(left);
  }

 private:
  bool infinite_;
  SteadyClock::time_point end_;
};

// Waits for `events` on fd. 1 ready, 0 timed out, -1 error (errno set),
// kWoken when `wakeFd` became readable.
constexpr int kWoken = -2;
int waitFor(int fd, short events, int timeoutMs, int wakeFd = -1) {
  pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    // The wake descriptor is looked at first, so a stop wins even when fd is ready too.
    if (r > 0 && wakeFd >= 0 && p[1].revents != 0) return kWoken;
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

// AddressSanitizer sees mapped memory as none of the heap's: under it every
// buffer stays on the heap, where its bounds are checked.
#if defined(__SANITIZE_ADDRESS__)
#define OXNET_RX_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXNET_RX_HEAP_ONLY 1
#endif
#endif

ReceiveBuffer::ReceiveBuffer(size_t size) { resize(size); }

ReceiveBuffer::~ReceiveBuffer() { release(); }

void ReceiveBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_)
    ::munmap(data_, capacity_);
  else
    ::operator delete(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ReceiveBuffer::resize(size_t size) {
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  const size_t capacity = std::max(size, capacity_ * 2);
  void* block = nullptr;
  bool mapped = false;
#if !defined(OXNET_RX_HEAP_ONLY)
  if (capacity >= kRxMappedFrom) {
    mapped = true;
    block = mapped_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    if (mapped_) {  // moved by the system, contents and all
      data_ = static_cast<uint8_t*>(block);
      capacity_ = capacity;
      size_ = size;
      return;
    }
  }
#endif
  if (!mapped) block = ::operator new(capacity);
  if (size_ > 0) std::memcpy(block, data_, size_);
  release();
  data_ = static_cast<uint8_t*>(block);
  capacity_ = capacity;
  mapped_ = mapped;
  size_ = size;
}

void ReceiveBuffer::swap(ReceiveBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
}

FrameChannel::~FrameChannel() { close(); }

// Callers pass errno in as an argument, and it is stored before close runs, because ::close may
// change errno. Only kBroken closes the channel; a time-out leaves it open.
IoResult FrameChannel::fail(IoResult::Status status, int error, std::string why) {
  IoResult r;
  r.status = status;
  r.error = error;
  r.why = std::move(why);
  if (status == IoResult::kBroken) close();
  return r;
}

void FrameChannel::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Empties the buffer too, so that bytes of the old connection are not parsed as the start of a
  // frame on the next one.
  rxStart_ = rxEnd_ = consumed_ = 0;
}

void FrameChannel::closeAfterPeer(int timeoutMs) {
  if (fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t scratch[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
  }
  close();
}

// Takes ownership of fd. The send and receive loops count on O_NONBLOCK: on a blocking socket they
// could hang past their deadline.
void FrameChannel::adopt(int fd) {
  close();
  fd_ = fd;
  setNonBlocking(fd_);
  setNoDelay(fd_);
}

IoResult FrameChannel::connectTo(const std::string& host, uint16_t port, int timeoutMs) {
  close();
  Deadline deadline(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &list);
  if (gai != 0) {
    return fail(IoResult::kBroken, EHOSTUNREACH,
                "cannot resolve host '" + host + "': " + ::gai_strerror(gai));
  }
  int lastErr = ECONNREFUSED;
  bool timedOut = false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      int w = waitFor(fd, POLLOUT, deadline.remainingMs());
      if (w == 0) {
        ::close(fd);
        timedOut = true;
        lastErr = ETIMEDOUT;
        break;
      }
      int soErr = 0;
      socklen_t len = sizeof(soErr);
      if (w < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      r = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (r == 0) {
      ::freeaddrinfo(list);
      fd_ = fd;
      setNoDelay(fd_);
      return IoResult{};
    }
    lastErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  std::string why = "cannot connect to " + host + ":" + portText + ": ";
  why +=
      timedOut ? std::string("no answer within the time-out") : std::string(std::strerror(lastErr));
  return fail(timedOut ? IoResult::kTimeout : IoResult::kBroken, lastErr, why);
}

IoResult FrameChannel::writeAll(const iovec* iovIn, int iovCount, int timeoutMs, bool* anySent) {
  if (anySent) *anySent = false;
  if (fd_ < 0) return fail(IoResult::kBroken, ENOTCONN, "not connected");
  iovec iov[2];
  int n = iovCount;
  for (int i = 0; i < n; ++i) iov[i] = iovIn[i];
  int first = 0;
  // Started at the first write that would block: most frames go out in one
  // call, and reading the clock for them is a good part of the library's own
  // cost of a one-way send.
  std::optional<Deadline> deadline;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(n - first);
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!deadline) deadline.emplace(timeoutMs);
        int r = waitFor(fd_, POLLOUT, deadline->remainingMs(), wakeFd_);
        if (r == kWoken) return fail(IoResult::kBroken, ECANCELED, "the server is stopping");
        if (r == 0) {
          // The peer is not reading. A frame cut off here cannot be resumed,
          // so the connection is given up either way.
          IoResult res =
              fail(IoResult::kBroken, ETIMEDOUT, "the peer took no data within the time-out");
          res.status = IoResult::kTimeout;
          return res;
        }
        if (r < 0)
          return fail(IoResult::kBroken, errno, std::string("poll: ") + std::strerror(errno));
        continue;
      }
      int e = errno;
      return fail(IoResult::kBroken, e, std::string("send: ") + std::strerror(e));
    }
    if (w > 0 && anySent) *anySent = true;
    size_t left = static_cast<size_t>(w);
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return IoResult{};
}

IoResult FrameChannel::sendFrame(uint32_t kind, uint32_t type, const uint8_t* payload, size_t size,
                                 int timeoutMs, bool* anySent) {
  // kMaxFrameLength limits the length field, which also counts kind and type, hence the 8. The
  // result is built by hand because fail would close the channel.
  if (size > oxwire::kMaxFrameLength - 8) {
    if (anySent) *anySent = false;
    IoResult r;
    r.status = IoResult::kBroken;
    r.error = EMSGSIZE;
    r.why = "message of " + std::to_string(size) + " bytes is larger than a frame may be";
    return r;  // nothing was sent; the connection is still sound
  }
  // The length leaves out its own 4 bytes: a payload of 100 gives 108 here and 112 bytes on the
  // wire. txHeader_ is one per channel, so two threads must not send at once.
  putBE32(txHeader_, static_cast<uint32_t>(size + 8));
  putBE32(txHeader_ + 4, kind);
  putBE32(txHeader_ + 8, type);
  iovec iov[2];
  iov[0].iov_base = txHeader_;
  iov[0].iov_len = kFrameHeaderSize;
  iov[1].iov_base = const_cast<uint8_t*>(payload);
  iov[1].iov_len = size;
  return writeAll(iov, size ? 2 : 1, timeoutMs, anySent);
}

IoResult FrameChannel::sendRaw(const void* data, size_t size, int timeoutMs) {
  iovec iov[1];
  iov[0].iov_base = const_cast<void*>(data);
  iov[0].iov_len = size;
  return writeAll(iov, 1, timeoutMs, nullptr);
}

namespace {
// Does not go through fail: the channel stays open and a partly received frame stays in rx_.
IoResult timedOut() {
  IoResult t;
  t.status = IoResult::kTimeout;
  t.error = ETIMEDOUT;
  t.why = "no message arrived within the time-out";
  return t;
}
}  // namespace

IoResult FrameChannel::receiveFrame(int timeoutMs, oxwire::FrameHeader* header,
                                    const uint8_t** payload, size_t readCap) {
  size_t readNow = 0;
  if (fd_ < 0) return fail(IoResult::kBroken, ENOTCONN, "not connected");
  // Drop the frame handed out last time.
  rxStart_ += consumed_;
  consumed_ = 0;
  if (rxStart_ == rxEnd_) rxStart_ = rxEnd_ = 0;
  if (rx_.size() > kRxKeepAtMost && rxEnd_ - rxStart_ <= kRxInitial) {
    ReceiveBuffer smaller(kRxInitial);
    std::memcpy(smaller.data(), rx_.data() + rxStart_, rxEnd_ - rxStart_);
    rxEnd_ -= rxStart_;
    rxStart_ = 0;
    rx_.swap(smaller);
  }
  Deadline deadline(timeoutMs);
  // With nothing buffered a reply is rarely there yet: waiting first saves
  // the recv that would only say EAGAIN. A caller that only looks (time-out
  // 0) reads at once.
  bool waitFirst = rxStart_ == rxEnd_ && timeoutMs != 0;
  for (;;) {
    std::string why;
    oxwire::FrameHeader h{};
    oxwire::ParseStatus ps =
        oxwire::parseFrameHeader(rx_.data() + rxStart_, rxEnd_ - rxStart_, &h, &why);
    if (ps == oxwire::ParseStatus::kBroken) return fail(IoResult::kBroken, EPROTO, why);
    if (ps == oxwire::ParseStatus::kFrame) {
      *header = h;
      *payload = rx_.data() + rxStart_ + kFrameHeaderSize;
      consumed_ = 4 + static_cast<size_t>(h.length);
      return IoResult{};
    }
    // Need more bytes. How many the frame still wants, when its length is known.
    size_t have = rxEnd_ - rxStart_;
    size_t want = kRxInitial;
    if (have >= 4) {
      size_t total = 4 + ((static_cast<size_t>(rx_[rxStart_]) << 24) |
                          (static_cast<size_t>(rx_[rxStart_ + 1]) << 16) |
                          (static_cast<size_t>(rx_[rxStart_ + 2]) << 8) | rx_[rxStart_ + 3]);
      want = total > have ? total - have : 1;
      // At most what has arrived so far again: a frame that announces
      // megabytes and sends them a byte at a time costs what it has sent.
      if (want > have) want = have;
      if (want > kRxGrowStep) want = kRxGrowStep;
      if (want < kRxInitial) want = kRxInitial;
    }
    if (rx_.size() - rxEnd_ < want) {
      if (rxStart_ > 0) {
        std::memmove(rx_.data(), rx_.data() + rxStart_, have);
        rxStart_ = 0;
        rxEnd_ = have;
      }
      if (rx_.size() - rxEnd_ < want) rx_.resize(rxEnd_ + want);
    }
    if (waitFirst) {
      int w = waitFor(fd_, POLLIN, deadline.remainingMs(), wakeFd_);
      if (w == kWoken) return fail(IoResult::kBroken, ECANCELED, "the server is stopping");
      if (w < 0) {
        int e = errno;
        return fail(IoResult::kBroken, e, std::string("poll: ") + std::strerror(e));
      }
      if (w == 0) return timedOut();
    }
    if (readNow >= readCap) return timedOut();
    size_t room = rx_.size() - rxEnd_;
    if (room > readCap - readNow) room = readCap - readNow;
    ssize_t r = ::recv(fd_, rx_.data() + rxEnd_, room, 0);
    if (r > 0) {
      rxEnd_ += static_cast<size_t>(r);
      readNow += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      if (have == 0) return fail(IoResult::kBroken, ECONNRESET, "the peer closed the connection");
      return fail(IoResult::kBroken, EPROTO,
                  "the peer closed the connection in the middle of a frame (" +
                      std::to_string(have) + " bytes of it read)");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      return fail(IoResult::kBroken, e, std::string("recv: ") + std::strerror(e));
    }
    if (deadline.remainingMs() == 0) return timedOut();
    waitFirst = true;
  }
}

bool FrameChannel::peerHasGone() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0) return true;
  if (r == 0) return false;
  // POLLRDHUP also counts a peer that has shut down only its sending side, even with its last data
  // unread.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) return true;
  uint8_t b;
  ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool FrameChannel::isIdleAndAlive() const {
  if (fd_ < 0) return false;
  // Bytes past the last frame handed out are unread input: with 130 held and 112 consumed, 18
  // belong to the next frame.
  if (rxEnd_ - rxStart_ > consumed_) return false;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r = ::poll(&p, 1, 0);
  // Any readiness means either the peer has gone or unread bytes wait.
  return r == 0;
}

}  // namespace oxnet
