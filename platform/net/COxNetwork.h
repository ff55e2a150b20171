#pragma once
// A client session to a service of the installation (the Job Manager's
// "JobManager" or the local daemon's "JobControlOXD") over TCP.
//
// Arguments every operation shares:
//   - `options` (callers pass 0): reserved, no option is defined; give 0.
//   - `timeoutSeconds` on Attach_RemoteService, the sends and Disconnect
//     (callers pass 300): how long the call may wait for the connection to be
//     made or for the frame to be taken by the network before it gives up. A
//     negative value waits without limit.
//   - `timeoutSeconds` on the receives: how long to wait for a message to
//     arrive; 0 only takes what has already arrived, negative waits without
//     limit.
//   - The out flag: on a send, attach or disconnect it is set when the call
//     failed; on a receive it is set when nothing arrived in time. A call has
//     failed when the returned CZuError is an error or the flag is set.
//
// SendXDRMessage sends on the open connection and fails if it is broken.
// SendMessageWithRetry first checks the connection; when it is found broken
// (the peer closed or reset it) before any byte of the frame went out, it
// reconnects once to the same address and service with the same client name
// and sends again. A frame cut off part way through is never sent again: the
// peer may have acted on it.
//
// Errors: any failure keeps its errno-style code and a text as the session's
// last error (GetLastErrorGenericText). A frame that breaks the wire protocol
// closes the session; its last error text then starts with "broken, because".
// A time-out of a receive leaves the session open.
//
// One session is used by one thread at a time. The destructor closes an open
// connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CZuError.h"
#include "platform/net/FrameChannel.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/oxjob_export.h"

class CNMessageBase;

// The services a client names in its hello.
constexpr const char kJobManagerService[] = "JobManager";
constexpr const char kOxdService[] = "JobControlOXD";

// The wait in seconds the job clients allow a session call (attach, send,
// disconnect) when the caller gives none of its own.
constexpr long kSessionWaitSeconds = 300;

class OXJOB_API COxNetwork {
 public:
  COxNetwork();
  ~COxNetwork();
  COxNetwork(const COxNetwork&) = delete;
  COxNetwork& operator=(const COxNetwork&) = delete;

  // Connects to the service at a mangled address "host*name*port1*port2"
  // (host:port1) and exchanges the hello. `clientName` null: this machine's
  // host name. A refused hello is an error with the server's text.
  CZuError Attach_RemoteService(const char* address, const char* service, const char* clientName,
                                long timeoutSeconds, bool& failed);

  // Encodes the record in `buffer` as a message of `type` and sends it.
  CZuError SendXDRMessage(unsigned long type, oxsDatabuf_v2& buffer, int options,
                          long timeoutSeconds, bool& failed);
  CZuError SendMessageWithRetry(unsigned long type, oxsDatabuf_v2& buffer, int options,
                                long timeoutSeconds, bool& failed);

  // Waits for one record message and decodes it by its type into `buffer`,
  // allocating its variable members (free them with FreeReceivedMessage). A
  // type without a record layout, or an XML message, is delivered with its
  // type and a zeroed buffer; so is a record larger than the buffer, which
  // cannot be the reply the caller waits for. `header` may be null.
  CZuError ReceiveXDRMessage(unsigned long& type, oxsDatabuf_v2& buffer,
                             oxsHostProtocolHeader* header, int options, long timeoutSeconds,
                             bool& timedOut);

  // Frees what ReceiveXDRMessage allocated in `buffer` for a record of `type`.
  CZuError FreeReceivedMessage(unsigned long type, oxsDatabuf_v2& buffer);

  // Sends the message's XML text under its tag id.
  CZuError SendXMLMessage(CNMessageBase* message, int options, long timeoutSeconds, bool& failed);

  // Waits for one XML message and creates it (the caller deletes it). A record
  // message, or a tag id no message class is registered for, is an error.
  CZuError ReceiveXMLMessage(unsigned long& type, CNMessageBase*& message,
                             oxsHostProtocolHeader* header, int options, long timeoutSeconds,
                             bool& timedOut);

  CZuError Disconnect(long timeoutSeconds, bool& failed);
  int IsConnected() const;

  // The last failure of this session: errno-style code and its text.
  CZuError GetLastErrorGenericText(long& code, std::string& text, int options) const;

  // The peer's address and the names given to Attach_RemoteService.
  const std::string& address() const { return address_; }
  const std::string& service() const { return service_; }
  const std::string& clientName() const { return clientName_; }

  // For the pool: a connected session with no unread input whose peer is
  // still there.
  bool isReusable() const;
  // For the pool: ends the session once the peer has served what was sent
  // on it (FrameChannel::closeAfterPeer).
  void closeAfterPeer(int timeoutMs);

 private:
  CZuError attach(long timeoutSeconds);
  CZuError sendRecord(unsigned long type, oxsDatabuf_v2& buffer, long timeoutSeconds,
                      bool mayReconnect, bool& failed);
  CZuError receiveFrame(long timeoutSeconds, oxwire::FrameHeader* header, const uint8_t** payload,
                        oxsHostProtocolHeader* protocolHeader, bool& timedOut,
                        const char* operation);
  CZuError setError(int code, const std::string& text, const char* function, int line);

  oxnet::FrameChannel channel_;
  std::string address_;
  std::string host_;
  uint16_t port_ = 0;
  std::string service_;
  std::string clientName_;
  std::vector<uint8_t> payload_;  // reused for every encoded message
  long lastErrorCode_ = 0;
  std::string lastErrorText_;
};
