#pragma once
// The server side of sessions: listens on a TCP address, answers the hello,
// and hands every record or XML message of each connection to a handler that
// may answer on the same connection. A thread per connection, up to a bound.
// Used by the reference peers and by tests.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/FrameChannel.h"
#include "platform/wire/RecordCodec.h"

class CNMessageBase;

namespace oxwire {
struct RecordDesc;
}

namespace oxnet {

class OxSessionServer;

// One accepted connection, as seen by the handler. Its send operations may be
// called from the connection's own thread (inside the handler) only.
class ServerSession {
 public:
  const std::string& service() const { return service_; }
  const std::string& clientName() const { return clientName_; }
  const std::string& peerAddress() const { return peerAddress_; }
  uint64_t id() const { return id_; }
  // The user owning the client's socket, when the client runs on this
  // machine and connected over IPv4 (looked up in /proc/net/tcp); false when
  // that cannot be known.
  bool localPeerUid(uid_t* uid) const;

  // Encodes and sends a record of `type` (the record as its C struct).
  bool sendRecord(uint32_t type, const void* record, size_t length);
  // Sends the message's XML text under its tag id.
  bool sendXml(CNMessageBase& message);
  // Sends a frame with the payload as given, or bytes with no framing at all
  // (for peers scripted to misbehave).
  bool sendFrame(uint32_t kind, uint32_t type, const void* payload, size_t size);
  bool sendRaw(const void* data, size_t size);
  // Ends the connection once the handler returns.
  void close() { closeRequested_ = true; }

  // Free slot for the handler's per-connection state.
  std::shared_ptr<void> userData;

  const std::string& lastError() const { return lastError_; }

 private:
  friend class OxSessionServer;
  FrameChannel channel_;
  std::string service_;
  std::string clientName_;
  std::string peerAddress_;
  uint64_t id_ = 0;
  int sendTimeoutMs_ = 30000;
  bool closeRequested_ = false;
  std::vector<uint8_t> payload_;
  std::string lastError_;
};

// One message received on a connection.
struct ReceivedMessage {
  uint32_t kind = 0;  // oxwire::kFrameRecord or oxwire::kFrameXml
  uint32_t type = 0;  // message type code or XML tag id
  // Records: the layout of the type (null when there is none: then `record`
  // is a zeroed buffer) and the decoded record. Its members are freed after
  // the handler returns.
  const oxwire::RecordDesc* desc = nullptr;
  void* record = nullptr;
  size_t recordSize = 0;
  // XML: the parsed message (null when no class is registered for the tag or
  // the text does not parse), deleted after the handler returns.
  CNMessageBase* xml = nullptr;
  // The payload as it arrived.
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
};

class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // After an accepted hello.
  virtual void onOpen(ServerSession& session) { (void)session; }
  virtual void onMessage(ServerSession& session, const ReceivedMessage& message) = 0;
  // When the connection ends, whatever the reason.
  virtual void onClose(ServerSession& session) { (void)session; }
};

class OxSessionServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;                  // 0: an ephemeral port, see port()
    std::vector<std::string> services;  // hello service names accepted
    size_t maxConnections = 256;        // more are refused in the hello reply
    int helloTimeoutMs = 30000;         // a connection silent this long is dropped
    int sendTimeoutMs = 30000;          // a reply the client does not read in time ends it
  };

  OxSessionServer(SessionHandler& handler, Options options);
  ~OxSessionServer();  // stop()
  OxSessionServer(const OxSessionServer&) = delete;
  OxSessionServer& operator=(const OxSessionServer&) = delete;

  // Binds, listens and starts accepting. False with the reason.
  bool start(std::string* why = nullptr);
  // Closes the listener and every connection and joins all threads.
  void stop();

  uint16_t port() const { return port_; }
  // "host*host*port*port", what a client passes to Attach_RemoteService.
  std::string mangledAddress() const;
  // Connections that have passed the hello and not yet ended.
  size_t openConnections() const;
  // Connections accepted since start.
  uint64_t acceptedConnections() const { return accepted_.load(); }

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection* connection);
  bool hello(Connection* connection);
  void reapFinished();

  SessionHandler& handler_;
  Options options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // stop() writes here to wake the accept loop
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<size_t> open_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t nextId_ = 1;
};

}  // namespace oxnet
