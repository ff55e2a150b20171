#pragma once
// The raw baselines' side of the wire: a plain TCP connection to the Job
// Manager that has done the hello, and frames written and read by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/SessionHello.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"

namespace oxbench {

inline bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool readAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one frame into `payload`.
inline bool readFrame(int fd, std::vector<uint8_t>& payload) {
  uint8_t header[12];
  if (!readAll(fd, header, sizeof header)) return false;
  const uint32_t n =
      uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
  if (n < 8) return false;
  payload.resize(n - 8);
  return readAll(fd, payload.data(), payload.size());
}

inline std::vector<uint8_t> frameOf(uint32_t kind, uint32_t type,
                                    const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  oxwire::appendFrameHeader(out, kind, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Appends the record's frame to `out` (cleared first); false when the record
// does not encode.
inline bool recordFrame(uint32_t type, const void* record, size_t length,
                        std::vector<uint8_t>& out) {
  const oxwire::RecordDesc* desc = oxwire::findRecord(type);
  std::vector<uint8_t> payload;
  if (desc == nullptr || !oxwire::encodeRecord(*desc, record, length, payload, nullptr))
    return false;
  out.clear();
  oxwire::appendFrameHeader(out, oxwire::kFrameRecord, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

// A socket listening on an ephemeral loopback port (in *port), or -1.
inline int listenOnLoopback(int backlog, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A sink's side of the hello: reads the client's and answers it as accepted.
inline bool answerHello(int fd) {
  std::vector<uint8_t> payload, reply;
  if (!readFrame(fd, payload)) return false;
  oxnet::encodeHelloReply(oxnet::HelloReply{0, "accepted"}, reply);
  const std::vector<uint8_t> frame = frameOf(oxwire::kFrameHelloReply, 0, reply);
  return writeAll(fd, frame.data(), frame.size());
}

// A connection to the Job Manager on loopback `port` after the hello, or -1.
inline int connectToJobManager(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  oxnet::Hello h;
  h.service = "JobManager";
  h.clientName = "bench";
  std::vector<uint8_t> payload, reply;
  oxnet::encodeHello(h, payload);
  const std::vector<uint8_t> hello = frameOf(oxwire::kFrameHello, 0, payload);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !writeAll(fd, hello.data(), hello.size()) || !readFrame(fd, reply)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace oxbench
