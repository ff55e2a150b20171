#include "platform/net/COxNetwork.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/OXPlatformInfo.h"
#include "platform/net/SessionHello.h"
#include "platform/net/SessionTimeouts.h"
#include "platform/wire/RecordDesc.h"
#include "platform/xml/CNMessageBase.h"

namespace {

const char* const kBrokenPrefix = "broken, because ";

std::string localHostName() {
  // Zeroed and filled to one byte less than its size, so a truncated name still ends in a zero
  // byte.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

void fillProtocolHeader(oxsHostProtocolHeader* header, const oxwire::FrameHeader& h) {
  if (header == nullptr) return;
  *header = oxsHostProtocolHeader();
  header->word[0] = h.kind;
  header->word[1] = h.type;
  // The frame length counts 8 bytes besides the payload: a length of 108 is reported as 100.
  header->word[2] = h.length - 8;
}

}  // namespace

int oxnet::responseTimeoutSeconds() {
  OXPlatformInfo info(OXPI_Focus::getFocus());
  long long seconds = 0;
  if (!info.getNumber("Session", "nJobManagerResponseTimeout", seconds)) seconds = 0;
  // A negative value would make every receive wait without limit.
  if (seconds <= 0 || seconds > INT32_MAX) return kDefaultResponseTimeoutSeconds;
  return static_cast<int>(seconds);
}

COxNetwork::COxNetwork() = default;

COxNetwork::~COxNetwork() { channel_.close(); }

CZuError COxNetwork::setError(int code, const std::string& text, const char* function, int line) {
  lastErrorCode_ = code;
  lastErrorText_ = text;
  return FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, function, line), code, "%s",
                                 text.c_str());
}

#define OXNET_ERROR(code, text) setError((code), (text), __func__, __LINE__)

int COxNetwork::IsConnected() const { return channel_.isOpen() ? 1 : 0; }

bool COxNetwork::isReusable() const { return channel_.isIdleAndAlive(); }

void COxNetwork::closeAfterPeer(int timeoutMs) { channel_.closeAfterPeer(timeoutMs); }

CZuError COxNetwork::Attach_RemoteService(const char* address, const char* service,
                                          const char* clientName, long timeoutSeconds,
                                          bool& failed) {
  failed = true;
  if (address == nullptr || *address == '\0') return OXNET_ERROR(EINVAL, "no address given");
  if (service == nullptr || *service == '\0') return OXNET_ERROR(EINVAL, "no service given");
  std::string host, name;
  int port1 = 0, port2 = 0;
  if (!DemangleHostName(address, host, name, port1, port2) || host.empty()) {
    return OXNET_ERROR(EINVAL,
                       std::string("address '") + address + "' is not host*name*port1*port2");
  }
  if (port1 <= 0 || port1 > 65535) {
    return OXNET_ERROR(EINVAL, std::string("address '") + address + "' has no usable port");
  }
  channel_.close();
  address_ = address;
  host_ = host;
  port_ = static_cast<uint16_t>(port1);
  service_ = service;
  clientName_ = clientName && *clientName ? clientName : localHostName();
  CZuError err = attach(timeoutSeconds);
  failed = err.IsError();
  return err;
}

CZuError COxNetwork::attach(long timeoutSeconds) {
  oxnet::IoResult r = channel_.connectTo(host_, port_, oxnet::secondsToMs(timeoutSeconds));
  if (!r.ok()) return OXNET_ERROR(r.error, r.why);
  // Not payload_: a reconnect inside a send must keep the encoded record.
  std::vector<uint8_t> hello;
  oxnet::encodeHello(oxnet::Hello{oxnet::kProtocolVersion, service_, clientName_}, hello);
  r = channel_.sendFrame(oxwire::kFrameHello, 0, hello.data(), hello.size(),
                         oxnet::secondsToMs(timeoutSeconds));
  if (!r.ok()) return OXNET_ERROR(r.error, "cannot send the hello: " + r.why);
  oxwire::FrameHeader h{};
  const uint8_t* payload = nullptr;
  // Callers pass their connect time-out (often 300 s); the hello is an
  // answer like any other and waits no longer than the response time-out.
  long helloSeconds = oxnet::responseTimeoutSeconds();
  if (timeoutSeconds >= 0 && timeoutSeconds < helloSeconds) helloSeconds = timeoutSeconds;
  r = channel_.receiveFrame(oxnet::secondsToMs(helloSeconds), &h, &payload);
  if (!r.ok()) {
    channel_.close();
    return OXNET_ERROR(r.error,
                       "no hello reply from " + host_ + ":" + std::to_string(port_) + ": " + r.why);
  }
  oxnet::HelloReply reply;
  std::string why;
  if (h.kind != oxwire::kFrameHelloReply ||
      !oxnet::decodeHelloReply(payload, h.length - 8, &reply, &why)) {
    channel_.close();
    return OXNET_ERROR(EPROTO, std::string(kBrokenPrefix) +
                                   "the answer to the hello is not a hello reply" +
                                   (why.empty() ? "" : ": " + why));
  }
  if (reply.status != 0) {
    channel_.close();
    return OXNET_ERROR(ECONNREFUSED, "service '" + service_ + "' at " + host_ + ":" +
                                         std::to_string(port_) + " refused the session (" +
                                         std::to_string(reply.status) + "): " + reply.text);
  }
  return CZuError();
}

CZuError COxNetwork::SendXDRMessage(unsigned long type, oxsDatabuf_v2& buffer, int options,
                                    long timeoutSeconds, bool& failed) {
  (void)options;
  return sendRecord(type, buffer, timeoutSeconds, false, failed);
}

CZuError COxNetwork::SendMessageWithRetry(unsigned long type, oxsDatabuf_v2& buffer, int options,
                                          long timeoutSeconds, bool& failed) {
  (void)options;
  return sendRecord(type, buffer, timeoutSeconds, true, failed);
}

CZuError COxNetwork::sendRecord(unsigned long type, oxsDatabuf_v2& buffer, long timeoutSeconds,
                                bool mayReconnect, bool& failed) {
  failed = true;
  const oxwire::RecordDesc* desc = oxwire::findRecord(static_cast<uint32_t>(type));
  if (desc == nullptr)
    return OXNET_ERROR(EINVAL, "no record layout for message type " + std::to_string(type));
  payload_.clear();
  std::string why;
  if (!oxwire::encodeRecord(*desc, buffer.getBuffer(), buffer.getLength(), payload_, &why)) {
    return OXNET_ERROR(EINVAL, std::string("cannot encode ") + desc->name + ": " + why);
  }
  bool reconnected = false;
  if (mayReconnect && !address_.empty() && (!channel_.isOpen() || channel_.peerHasGone())) {
    channel_.close();
    CZuError err = attach(timeoutSeconds);
    if (err.IsError()) return err;
    reconnected = true;
  }
  for (;;) {
    bool anySent = false;
    oxnet::IoResult r =
        channel_.sendFrame(oxwire::kFrameRecord, static_cast<uint32_t>(type), payload_.data(),
                           payload_.size(), oxnet::secondsToMs(timeoutSeconds), &anySent);
    if (r.ok()) break;
    // A reset seen on the very first write means nothing reached the peer.
    if (mayReconnect && !reconnected && !anySent && r.status == oxnet::IoResult::kBroken &&
        r.error != EMSGSIZE && !address_.empty()) {
      CZuError err = attach(timeoutSeconds);
      if (err.IsError()) return err;
      reconnected = true;
      continue;
    }
    return OXNET_ERROR(r.error, std::string("cannot send ") + desc->name + ": " + r.why);
  }
  failed = false;
  return CZuError();
}

CZuError COxNetwork::receiveFrame(long timeoutSeconds, oxwire::FrameHeader* header,
                                  const uint8_t** payload, oxsHostProtocolHeader* protocolHeader,
                                  bool& timedOut, const char* operation) {
  timedOut = false;
  if (!channel_.isOpen()) return OXNET_ERROR(ENOTCONN, std::string(operation) + ": not connected");
  oxnet::IoResult r = channel_.receiveFrame(oxnet::secondsToMs(timeoutSeconds), header, payload);
  if (r.status == oxnet::IoResult::kTimeout) {
    timedOut = true;
    return OXNET_ERROR(ETIMEDOUT, std::string(operation) + ": no message within " +
                                      std::to_string(timeoutSeconds) + " seconds");
  }
  if (!r.ok()) {
    std::string text = r.error == EPROTO ? kBrokenPrefix + r.why : r.why;
    return OXNET_ERROR(r.error, text);
  }
  if (header->kind != oxwire::kFrameRecord && header->kind != oxwire::kFrameXml) {
    channel_.close();
    return OXNET_ERROR(EPROTO, std::string(kBrokenPrefix) + "frame kind " +
                                   std::to_string(header->kind) +
                                   " is not expected on an open session");
  }
  fillProtocolHeader(protocolHeader, *header);
  return CZuError();
}

CZuError COxNetwork::ReceiveXDRMessage(unsigned long& type, oxsDatabuf_v2& buffer,
                                       oxsHostProtocolHeader* header, int options,
                                       long timeoutSeconds, bool& timedOut) {
  (void)options;
  oxwire::FrameHeader h{};
  const uint8_t* payload = nullptr;
  CZuError err = receiveFrame(timeoutSeconds, &h, &payload, header, timedOut, "ReceiveXDRMessage");
  if (err.IsError()) return err;
  type = h.type;
  void* out = buffer.getBuffer();
  size_t cap = buffer.getLength();
  if (out != nullptr && cap > 0) std::memset(out, 0, cap);
  const oxwire::RecordDesc* desc =
      h.kind == oxwire::kFrameRecord ? oxwire::findRecord(h.type) : nullptr;
  // A record that does not fit the caller's buffer is not one the caller
  // expects: it gets the type and the zeroed buffer, like an unknown type, so
  // that its "other type" branch runs.
  if (desc == nullptr || out == nullptr || cap < desc->size) return CZuError();
  std::string why;
  if (!oxwire::decodeRecord(*desc, payload, h.length - 8, out, cap, &why)) {
    channel_.close();
    return OXNET_ERROR(EPROTO,
                       std::string(kBrokenPrefix) + desc->name + " does not decode: " + why);
  }
  return CZuError();
}

CZuError COxNetwork::FreeReceivedMessage(unsigned long type, oxsDatabuf_v2& buffer) {
  const oxwire::RecordDesc* desc = oxwire::findRecord(static_cast<uint32_t>(type));
  // The same size test as in ReceiveXDRMessage: a 200-byte record that met a 120-byte buffer was
  // never decoded, so there are no members to free.
  if (desc != nullptr && buffer.getBuffer() != nullptr && buffer.getLength() >= desc->size) {
    oxwire::freeRecordMembers(*desc, buffer.getBuffer());
  }
  return CZuError();
}

CZuError COxNetwork::SendXMLMessage(CNMessageBase* message, int options, long timeoutSeconds,
                                    bool& failed) {
  (void)options;
  failed = true;
  if (message == nullptr) return OXNET_ERROR(EINVAL, "no message to send");
  std::string text;
  if (!message->serialize(text)) return OXNET_ERROR(EINVAL, "the message does not serialize");
  oxnet::IoResult r = channel_.sendFrame(oxwire::kFrameXml, message->getTagID(),
                                         reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                         oxnet::secondsToMs(timeoutSeconds));
  if (!r.ok()) return OXNET_ERROR(r.error, "cannot send the XML message: " + r.why);
  failed = false;
  return CZuError();
}

CZuError COxNetwork::ReceiveXMLMessage(unsigned long& type, CNMessageBase*& message,
                                       oxsHostProtocolHeader* header, int options,
                                       long timeoutSeconds, bool& timedOut) {
  (void)options;
  message = nullptr;
  oxwire::FrameHeader h{};
  const uint8_t* payload = nullptr;
  CZuError err = receiveFrame(timeoutSeconds, &h, &payload, header, timedOut, "ReceiveXMLMessage");
  if (err.IsError()) return err;
  type = h.type;
  if (h.kind != oxwire::kFrameXml) {
    return OXNET_ERROR(EBADMSG, "a record of type " + std::to_string(h.type) +
                                    " arrived where an XML message was awaited");
  }
  CNMessageBase* m = CNMessageBase::createFromTagId(h.type);
  if (m == nullptr)
    return OXNET_ERROR(EBADMSG, "no message class for the tag id " + std::to_string(h.type));
  if (!m->unserialize(reinterpret_cast<const char*>(payload), h.length - 8)) {
    delete m;
    channel_.close();
    return OXNET_ERROR(EPROTO, std::string(kBrokenPrefix) + "the XML message " +
                                   std::to_string(h.type) + " does not parse");
  }
  message = m;
  return CZuError();
}

CZuError COxNetwork::Disconnect(long timeoutSeconds, bool& failed) {
  (void)timeoutSeconds;
  // Closes at once without a farewell frame, so there is nothing to wait for. The stored address
  // remains, and a later SendMessageWithRetry will therefore connect again.
  channel_.close();
  failed = false;
  return CZuError();
}

CZuError COxNetwork::GetLastErrorGenericText(long& code, std::string& text, int options) const {
  (void)options;
  // Successful calls do not reset these, so they describe the latest failure, not necessarily the
  // latest call.
  code = lastErrorCode_;
  text = lastErrorText_;
  return CZuError();
}
