#pragma once
// One TCP connection that carries frames: non-blocking socket, deadlines by
// poll, one send call per frame, a receive buffer reused for the life of the
// connection. Shared by the client session and the server side.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wire/RecordCodec.h"

namespace oxnet {

// A receive buffer. One that holds a large frame is mapped apart from the
// heap, grown in place by the system (no copy of what has arrived) and
// given back to it when freed. On the heap it would stay with the allocator:
// its threshold for mapping blocks apart rises to the size of the first one
// freed, and a server that took a burst of 16 MiB records kept their memory
// for good.
class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  explicit ReceiveBuffer(size_t size);
  ~ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  // To `size` bytes, the first ones kept; bytes added are not cleared.
  void resize(size_t size);
  void swap(ReceiveBuffer& other) noexcept;

 private:
  void release() noexcept;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// Outcome of an I/O call. `error` holds the errno-style number of a failure
// (ETIMEDOUT for a time-out, EPROTO for a frame that breaks the protocol).
struct IoResult {
  enum Status { kOk, kTimeout, kBroken };
  Status status = kOk;
  int error = 0;
  std::string why;
  bool ok() const { return status == kOk; }
};

class FrameChannel {
 public:
  FrameChannel() = default;
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Opens a TCP connection to host:port within timeoutMs (< 0: no limit).
  IoResult connectTo(const std::string& host, uint16_t port, int timeoutMs);
  // Takes over an accepted socket.
  void adopt(int fd);
  void close();
  // Closes the sending side and waits, at most timeoutMs, for the peer to
  // close its own (what arrives meanwhile is dropped), then closes. A peer
  // that ends a connection once its last frame is served has then served
  // every frame sent on it.
  void closeAfterPeer(int timeoutMs);
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends one frame, header and payload in one call where the kernel takes it
  // all. `anySent` tells whether any byte of it left: a frame cut short leaves
  // the stream unusable, and the channel is closed.
  IoResult sendFrame(uint32_t kind, uint32_t type, const uint8_t* payload, size_t size,
                     int timeoutMs, bool* anySent = nullptr);
  // Writes bytes as they are (test peers use it to send what no sender would).
  IoResult sendRaw(const void* data, size_t size, int timeoutMs);

  // Waits up to timeoutMs (< 0: no limit, 0: only what is there) for one whole
  // frame. On kOk `header` is filled and `payload` points at header.length - 8
  // bytes that stay valid until the next receive. A time-out keeps what part
  // of a frame has arrived for the next call. A broken frame closes the
  // channel.
  // `readCap` bounds the bytes read from the socket in this call: a server
  // reading many connections in turn takes a slice of each large frame per
  // turn (the call then ends as a time-out, the rest left for later).
  IoResult receiveFrame(int timeoutMs, oxwire::FrameHeader* header, const uint8_t** payload,
                        size_t readCap = SIZE_MAX);

  // True when the peer has not gone and nothing unread is waiting: the state a
  // session must be in to be handed out again for a new request.
  bool isIdleAndAlive() const;
  // A descriptor (not owned) whose readability ends every wait of this
  // channel as broken: how a server stops connection threads without
  // touching their sockets from another thread.
  void setWakeFd(int fd) { wakeFd_ = fd; }

  // Bytes received and not yet handed out as a frame (a frame begun).
  size_t bufferedBytes() const { return rxEnd_ - rxStart_ - consumed_; }
  // Bytes the receive buffer holds on to, used or not.
  size_t bufferSize() const { return rx_.size(); }

  // True when the peer has closed or reset the connection (unread data aside).
  bool peerHasGone() const;

 private:
  IoResult fail(IoResult::Status status, int error, std::string why);
  IoResult writeAll(const ::iovec* iov, int iovCount, int timeoutMs, bool* anySent);

  int fd_ = -1;
  int wakeFd_ = -1;
  ReceiveBuffer rx_;  // [rxStart_, rxEnd_) unread bytes
  size_t rxStart_ = 0;
  size_t rxEnd_ = 0;
  size_t consumed_ = 0;  // size of the frame handed out by the last receive
  uint8_t txHeader_[12] = {};
};

// Milliseconds from a time-out in seconds; negative means no limit.
inline int secondsToMs(long seconds) {
  if (seconds < 0) return -1;
  if (seconds > 2000000) return 2000000000;
  return static_cast<int>(seconds * 1000);
}

}  // namespace oxnet
