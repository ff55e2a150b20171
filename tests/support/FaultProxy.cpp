#include "support/FaultProxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace oxtest {

// One proxied connection. The fault settings are copied in when it is accepted, so a later
// setFault() leaves open connections as they were and serve() can read them without the lock.
struct FaultProxy::Link {
  int client = -1;
  Fault fault = Fault::kNone;
  int skipFrames = 1;
  int delayMs = 0;
  std::thread thread;
};

namespace {

// A send may take just part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// vanished receiver into a false result; without it SIGPIPE could end the whole test process.
bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closes with a reset (RST) instead of an orderly end.
void resetAndClose(int fd) {
  // Linger switched on with zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Waits `ms` unless the wake pipe becomes readable; false when woken.
bool pauseUnlessWoken(int wakeFd, int ms) {
  pollfd p{wakeFd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// Entries starting with a dot are skipped, an empty prefix matches the rest, and a folder that
// cannot be opened counts as 0.
size_t countDir(const char* path, const std::string& prefix) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (prefix.empty() || std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace

FaultProxy::FaultProxy(std::string peerHost, uint16_t peerPort)
    : peerHost_(std::move(peerHost)), peerPort_(peerPort) {}

FaultProxy::~FaultProxy() { stop(); }

bool FaultProxy::start(std::string* why) {
  auto failed = [&](const char* what) {
    if (why) *why = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) return failed("pipe");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return failed("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failed("bind");
  if (::listen(listenFd_, 64) != 0) return failed("listen");
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return failed("getsockname");
  port_ = ntohs(a.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void FaultProxy::stop() {
  // The first call does the work and later ones, such as the destructor's, return here. stopping_
  // stays true, so a stopped proxy cannot be started again.
  if (stopping_.exchange(true)) return;
  // No thread reads this byte, so the pipe stays readable and one write wakes every poll on it,
  // whenever that poll begins.
  if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
  // The accept thread goes first; once it has ended, no new Link can be added behind the swap
  // below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links.swap(links_);
  }
  for (auto& l : links)
    if (l->thread.joinable()) l->thread.join();
  // Closed after the joins, because the threads were still polling these descriptors.
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int& fd : wakeFd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listenFd_ = -1;
}

void FaultProxy::setFault(Fault fault, int skipFrames, int delayMs) {
  // The lock keeps the three values together, so a connection accepted meanwhile gets a matching
  // set.
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  skipFrames_ = skipFrames;
  delayMs_ = delayMs;
}

void FaultProxy::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0 || stopping_) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without TCP_NODELAY the kernel could gather small sends into one segment, which would blur
    // the cut and split faults.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    auto link = std::make_unique<Link>();
    link->client = fd;
    link->fault = fault_;
    link->skipFrames = skipFrames_;
    link->delayMs = delayMs_;
    // The Link stays at this address when its unique_ptr moves into links_ or the vector grows, so
    // the thread can keep the plain pointer.
    Link* raw = link.get();
    link->thread = std::thread([this, raw] { serve(raw); });
    links_.push_back(std::move(link));
  }
}

// Connects to the peer, then moves bytes both ways on one thread until either side ends, a fault
// closes the connection or stop() wakes it.
void FaultProxy::serve(Link* link) {
  int client = link->client;
  int peer = -1;
  {
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peerPort_);
    ::inet_pton(AF_INET, peerHost_.c_str(), &a.sin_addr);
    int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (peer >= 0) ::close(peer);
      ::close(client);  // the peer is down: so is the proxy's side
      return;
    }
  }
  // TCP keeps no frame borders: bytes collect here until a whole frame is present, and one recv
  // may bring several frames or a piece of one.
  std::vector<uint8_t> fromPeer;
  int frames = 0;
  bool clientClosed = false;
  uint8_t buf[65536];
  while (!stopping_) {
    pollfd p[3] = {{client, POLLIN, 0}, {peer, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents != 0) break;
    if (p[0].revents != 0) {
      ssize_t r = ::recv(client, buf, sizeof buf, 0);
      // An end or error on one side ends the connection on both.
      if (r <= 0) break;
      if (!sendAll(peer, buf, static_cast<size_t>(r))) break;
    }
    if (peer >= 0 && p[1].revents != 0) {
      ssize_t r = ::recv(peer, buf, sizeof buf, 0);
      if (r <= 0) break;
      fromPeer.insert(fromPeer.end(), buf, buf + r);
      bool ok = true;
      while (ok && fromPeer.size() >= 4) {
        // The length is four bytes, high byte first, and does not count itself: 00 00 00 0A gives
        // a total of 14.
        size_t total = 4 + ((size_t{fromPeer[0]} << 24) | (size_t{fromPeer[1]} << 16) |
                            (size_t{fromPeer[2]} << 8) | fromPeer[3]);
        if (fromPeer.size() < total) break;
        const uint8_t* f = fromPeer.data();
        // With skipFrames 1, the first frame compares 0 < 1 and passes; the second compares 1 < 1
        // and meets the fault.
        if (frames++ < link->skipFrames || link->fault == Fault::kNone) {
          ok = sendAll(client, f, total);
        } else {
          ++faulted_;
          switch (link->fault) {
            case Fault::kDelay:
              // Waiting on the wake pipe lets stop() cut the delay short. The client's bytes also
              // wait meanwhile, since this thread carries both directions.
              ok = pauseUnlessWoken(wakeFd_[0], link->delayMs) && sendAll(client, f, total);
              break;
            case Fault::kResetBefore:
              resetAndClose(client);
              // Keeps the close at the end from hitting the same number again, which another
              // thread may have been given by then.
              clientClosed = true;
              ok = false;
              break;
            case Fault::kResetInside:
              (void)sendAll(client, f, total / 2);
              // The reset discards what is still unsent, so the half frame gets a moment to leave
              // first.
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              resetAndClose(client);
              clientClosed = true;
              ok = false;
              break;
            case Fault::kCloseInsideLength:
              (void)sendAll(client, f, 2);
              // Leaves the loop for the ordinary close below, so the client sees an orderly end in
              // the middle of the length.
              ok = false;
              break;
            case Fault::kSplitEveryByte:
              for (size_t i = 0; ok && i < total; ++i) {
                ok = sendAll(client, f + i, 1);
                // The gap makes the bytes likely to arrive apart. A frame of 1000 bytes takes at
                // least half a second.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
              break;
            // The frame is still erased below and ok stays true, so the connection remains open
            // without an answer. kNone was handled above.
            case Fault::kSilent:  // the answer never comes
            case Fault::kNone:
              break;
          }
        }
        fromPeer.erase(fromPeer.begin(), fromPeer.begin() + static_cast<std::ptrdiff_t>(total));
      }
      if (!ok) break;
    }
    // A plain hang-up is not tested here: it makes revents nonzero, and the recv above then
    // reports the end.
    if ((p[0].revents | (peer >= 0 ? p[1].revents : 0)) & (POLLERR | POLLNVAL)) break;
  }
  if (!clientClosed) ::close(client);
  if (peer >= 0) ::close(peer);
}

std::string ProcessResources::describe() const {
  return "descriptors " + std::to_string(descriptors) + ", threads " + std::to_string(threads) +
         ", semaphores " + std::to_string(semaphores);
}

ProcessResources countResources(const std::string& ipcPrefix) {
  ProcessResources r;
  r.descriptors = countDir("/proc/self/fd", "") - 1;  // less the one reading the folder
  r.threads = countDir("/proc/self/task", "");
  // On Linux, glibc keeps a named semaphore as a file called "sem." plus its name in this folder.
  r.semaphores = countDir("/dev/shm", "sem." + ipcPrefix);
  return r;
}

ProcessResources settleResources(const std::string& ipcPrefix, const ProcessResources& expected,
                                 int settleMs) {
  // Counts at least once, even with settleMs 0. On a timeout the result differs from `expected`,
  // and the caller has to compare.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
  ProcessResources now = countResources(ipcPrefix);
  while (!(now == expected) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = countResources(ipcPrefix);
  }
  return now;
}

ProcessResources quietResources(const std::string& ipcPrefix, int quietMs, int settleMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
  ProcessResources last = countResources(ipcPrefix);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ProcessResources now = countResources(ipcPrefix);
    if (!(now == last)) {
      last = now;
      // A change restarts the quiet period: with quietMs 300 and the last change seen at 100 ms,
      // the result comes at about 400 ms.
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quietMs)) {
      break;
    }
  }
  return last;
}

}  // namespace oxtest
