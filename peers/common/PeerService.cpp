/*
 * Runs the message path of a peer's session server: it takes a decoded message, applies a scripted
 * behaviour if one is set for its type, runs the registered handler, counts the message and then
 * sends the replies. Handlers write into a message context that encodes and queues frames, and the
 * service sends them once the count has been updated. Records of the peers' own family first pass
 * a gate that demands a nonce-and-key proof for the session. Handlers have to be registered before
 * the first start, because the server threads read that table without a lock. Scripts, counts, the
 * key and the proofs share one mutex, which is not recursive, so code holding it must not call the
 * helpers that lock it.
 */
#include "peers/common/PeerService.h"

#include <chrono>
#include <cstring>
#include <type_traits>

#include "peers/common/PeerAuth.h"
#include "peers/common/Sha256.h"
#include "platform/OXPlatformInfo.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/CoreRecords.h"
#include "peers/records/PeerConsoleRecords.h"
#include "peers/records/PeerControlRecords.h"

namespace oxpeers {

namespace {

// Kept per thread because several server threads may run handlers at the same moment; onMessage
// sets it for the span of one handler call.
thread_local bool tlsAnswering = false;

// The server core's bounds, from the instance's settings (section
// "PeerService"); a value missing or out of range keeps the default
// (docs/settings.md).
void readServerSettings(oxnet::OxSessionServer::Options& options) {
  const OXPlatformInfo info;
  // The range is checked on the raw setting, before scaling. An idle timeout of 30 seconds is
  // stored as 30 * 1000 = 30000 ms, and the largest accepted one, 2000000, gives 2000000000, which
  // still fits a signed 32-bit integer.
  auto read = [&](const char* key, long long low, long long high, auto& into, long long scale) {
    long long value = 0;
    if (info.getNumber("PeerService", key, value) && value >= low && value <= high)
      into = static_cast<std::remove_reference_t<decltype(into)>>(value * scale);
  };
  read("nWorkerThreads", 1, 4096, options.workerThreads, 1);
  read("nMaxPendingHellos", 1, 1 << 20, options.maxPendingHellos, 1);
  read("nMaxConnectionsPerAddress", 0, 1 << 20, options.maxPerAddress, 1);
  read("nLoopbackExemptFromAddressBound", 0, 1, options.loopbackExempt, 1);
  read("nHelloTimeoutMs", 1, 600000, options.helloTimeoutMs, 1);
  read("nFrameTimeoutMs", 1, 600000, options.frameTimeoutMs, 1);
  read("nIdleTimeoutSeconds", 0, 2000000, options.idleTimeoutMs, 1000);
  read("nOneWayBacklogMs", 0, 2000000000, options.oneWayBacklogMs, 1);
}

}  // namespace

// Encodes at once, so the caller's record is needed only until this returns. If encoding fails the
// frame is still queued, with an empty payload, so a waiting client gets a reply of the expected
// type and not silence.
void MessageContext::reply(uint32_t type, const void* record, size_t length) {
  if (muted_) return;
  Frame frame{type, {}};
  const oxwire::RecordDesc* desc = oxwire::findRecord(type);
  // A type without a layout, or an empty one, travels with an empty payload:
  // that is how a client meets a reply kind it does not know. A known type
  // without a record goes out as its zeroed record.
  if (desc && desc->size > 0) {
    // Declared outside the inner block because `record` may point into it until the encoding below
    // is done.
    std::vector<uint8_t> zeroed;
    if (!record) {
      zeroed.assign(desc->size, 0);
      record = zeroed.data();
      length = zeroed.size();
    }
    std::string why;
    if (!oxwire::encodeRecord(*desc, record, length, frame.payload, &why)) {
      // Our own reply is malformed: a fault of the peer, not of the client.
      frame.payload.clear();
    }
  }
  replies_.push_back(std::move(frame));
}

bool MessageContext::replyNow(uint32_t type, const void* record, size_t length) {
  if (muted_) return true;
  // Borrows reply() for the encoding. As the context is not muted, reply() has appended exactly
  // one frame, so the last one is ours; taking it off again leaves earlier queued replies in place
  // and in order.
  reply(type, record, length);
  const Frame frame = std::move(replies_.back());
  replies_.pop_back();
  if (session_.sendFrame(oxwire::kFrameRecord, frame.type, frame.payload.data(),
                         frame.payload.size()))
    return true;
  session_.close();
  return false;
}

void MessageContext::replyAck(int32_t errorCode) {
  JMNWAck ack{};
  ack.errorCode = errorCode;
  reply(JMNWAck::kType, &ack, sizeof ack);
}

void MessageContext::replyAckWithText(int64_t errorCode, const std::string& text) {
  JMNWAckWithText ack{};
  ack.errorCode = errorCode;
  // Text longer than the field is cut. The copy stops one byte short of the end, and the zeroed
  // struct supplies the terminator there.
  std::strncpy(ack.errorText, text.c_str(), sizeof ack.errorText - 1);
  reply(JMNWAckWithText::kType, &ack, sizeof ack);
}

namespace {

JMNWPeerConsoleReply consoleReply(int32_t code, int64_t jobId, std::string& text) {
  JMNWPeerConsoleReply reply{};
  reply.errorCode = code;
  reply.jobId = jobId;
  // The record borrows the string's buffer, so the string must stay alive and unchanged until the
  // record is encoded; both callers encode before they return. Empty text travels as a null
  // pointer.
  reply.text = text.empty() ? nullptr : &text[0];
  return reply;
}

}  // namespace

void MessageContext::replyConsole(int32_t code, int64_t jobId, std::string& text) {
  const JMNWPeerConsoleReply r = consoleReply(code, jobId, text);
  reply(JMNWPeerConsoleReply::kType, &r, sizeof r);
}

bool MessageContext::replyConsoleNow(int32_t code, std::string& text) {
  const JMNWPeerConsoleReply r = consoleReply(code, 0, text);
  return replyNow(JMNWPeerConsoleReply::kType, &r, sizeof r);
}

void MessageContext::replyAssignedJobId(int64_t jobId) {
  JMNWAssignedJobId assigned{};
  assigned.jobId = jobId;
  reply(JMNWAssignedJobId::kType, &assigned, sizeof assigned);
}

// Passes no record, so reply() sends a zeroed one if the type has a layout with a size, and an
// empty payload otherwise.
void MessageContext::replyJobIdReset() { reply(JMNWJobIdReset::kType, nullptr, 0); }

PeerService::PeerService(std::string service, std::string name, PeerLog& log)
    : service_(std::move(service)), name_(std::move(name)), log_(log) {}

// Members are destroyed in reverse order of declaration, so the mutex and the maps would go before
// the server whose threads use them. Stopping here ends the server while they still exist.
PeerService::~PeerService() { stop(); }

bool PeerService::addHandler(uint32_t type, Entry entry) {
  // The acquire load pairs with the release store in start(). A second registration of the same
  // type before that replaces the first.
  if (!registerable_.load(std::memory_order_acquire)) {
    log_.write("%s: handler of type 0x%08x refused: the service has started", name_.c_str(), type);
    return false;
  }
  handlers_[type] = std::move(entry);
  return true;
}

bool PeerService::handle(uint32_t type, MessageHandler handler) {
  return addHandler(type, Entry{std::move(handler), false, nullptr});
}

bool PeerService::handleRequest(uint32_t type, MessageHandler handler, AnswerRule answers) {
  return addHandler(type, Entry{std::move(handler), true, std::move(answers)});
}

bool PeerService::start(const std::string& address, uint16_t port, size_t maxConnections,
                        std::string* why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  // Closes the handler table before any server thread can read it. It stays closed after a stop,
  // and also when this start fails further down.
  registerable_.store(false, std::memory_order_release);
  // A key given earlier through setPeerKey, or loaded by a previous start, is kept; the instance's
  // key is read only when there is none.
  if (peerKey().empty()) {
    std::string keyWhy;
    const std::string key = instancePeerKey(&keyWhy);
    if (key.empty()) {
      if (why) *why = "no peer key: " + keyWhy;
      return false;
    }
    setPeerKey(key);
  }
  oxnet::OxSessionServer::Options options;
  options.host = address;
  // A peer started again after a stop comes back where its clients know it.
  options.port = port != 0 ? port : lastPort_;
  options.services = {service_};
  options.maxConnections = maxConnections;
  readServerSettings(options);
  options.log = [this](const std::string& line) {
    log_.write("%s: %s", name_.c_str(), line.c_str());
  };
  server_ = std::make_unique<oxnet::OxSessionServer>(*this, options);
  // On failure the server object is dropped, so port() falls back to the last port and stop() has
  // nothing to shut down.
  if (!server_->start(why)) {
    server_.reset();
    return false;
  }
  // Asks the server for the port, since a request for port 0 leaves the choice to it; a later
  // start with port 0 then reuses this one.
  lastPort_ = server_->port();
  log_.write("%s: listening on %s:%u", name_.c_str(), address.c_str(),
             static_cast<unsigned>(server_->port()));
  return true;
}

// The flag is set under the mutex and the waiters are woken before the server is stopped, so that
// a thread sitting out a scripted delay in pause() gives up early. A repeated call finds no server
// and does nothing more.
void PeerService::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) {
    server_->stop();
    server_.reset();
    log_.write("%s: stopped", name_.c_str());
  }
}

uint16_t PeerService::port() const { return server_ ? server_->port() : lastPort_; }

void PeerService::script(uint32_t type, const PeerScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting a script replaces the previous one of the type together with what was left of its
  // count.
  if (script.times == 0)
    scripts_.erase(type);
  else
    scripts_[type] = script;
}

void PeerService::clearScripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

uint64_t PeerService::receivedCount(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = received_.find(type);
  return it == received_.end() ? 0 : it->second;
}

uint64_t PeerService::refusedCount(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = refused_.find(type);
  return it == refused_.end() ? 0 : it->second;
}

// Compares with the total since the service was created, not with arrivals since the call: with 5
// received, waiting for 3 returns true at once. To wait for one more message, read receivedCount
// first and ask for that plus one. False means the time ran out.
bool PeerService::waitForReceived(uint32_t type, uint64_t count, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = received_.find(type);
    return it != received_.end() && it->second >= count;
  });
}

bool PeerService::takeScript(uint32_t type, PeerScript* script) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripts_.find(type);
  if (it == scripts_.end()) return false;
  *script = it->second;
  // The caller already has its copy, so the entry may go. With times = 2 the first message leaves
  // 1, the second reaches 0 and erases the script, and a third finds none; -1 is not counted down.
  if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
  return true;
}

void PeerService::pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes spurious wake-ups and the notifications of countMessage harmless: only
  // stopping ends the wait early.
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void PeerService::send(oxnet::ServerSession& session, MessageContext& context) {
  // Frames go out in the order they were queued. The first failure closes the session and drops
  // the rest, since later frames would be taken for answers to the wrong request.
  for (const MessageContext::Frame& frame : context.replies_) {
    if (!session.sendFrame(oxwire::kFrameRecord, frame.type, frame.payload.data(),
                           frame.payload.size())) {
      log_.write("%s: could not answer message 0x%08x from %s: %s", name_.c_str(), frame.type,
                 session.clientName().c_str(), session.lastError().c_str());
      session.close();
      return;
    }
  }
  if (context.close_) session.close();
}

void PeerService::setPeerKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  peerKey_ = key;
}

// Returns a copy, so that callers can compute proofs without holding the mutex. It locks the mutex
// itself and must not be called with it held.
std::string PeerService::peerKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peerKey_;
}

void PeerService::countMessage(uint32_t type, bool refused) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused message counts in both tables, so the refused count is a part of the received
    // count and not an addition to it.
    ++received_[type];
    if (refused) ++refused_[type];
  }
  changed_.notify_all();
}

void PeerService::onClose(oxnet::ServerSession& session) {
  // The server's own reasons (a deadline) are worth a line; a client that
  // closes its session is not.
  const std::string& why = session.lastError();
  // Tests for a prefix: rfind with position 0 can match only at the start of the text.
  if (why.rfind("closed by the server", 0) == 0)
    log_.write("%s: session from %s (%s) %s", name_.c_str(), session.clientName().c_str(),
               session.peerAddress().c_str(), why.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  // A proof lasts no longer than its session; without this the map would keep an entry for each
  // closed session that began an exchange.
  proofs_.erase(session.id());
}

bool PeerService::awaitsAnswer(uint32_t kind, uint32_t type) const {
  (void)kind;
  // The table is filled before the service starts and not changed after.
  auto it = handlers_.find(type);
  // Only the type is known here, so a request whose answer rule depends on the message counts as
  // awaiting an answer; onMessage applies the rule itself later.
  return (it != handlers_.end() && it->second.request) || isPeerRecordType(type);
}

// False means that the message is finished with, not only that it was refused: both steps of the
// proof exchange are answered here and reach neither scripts nor handlers.
bool PeerService::admitPeerRecord(oxnet::ServerSession& session,
                                  const oxnet::ReceivedMessage& message) {
  if (message.type == JMNWPeerAuthHello::kType) {
    answerPeerAuthHello(session, message);
    return false;
  }
  if (message.type == JMNWPeerAuthProof::kType) {
    answerPeerAuthProof(session, message);
    return false;
  }
  // The console's request carries the console key, checked by its handler;
  // the program that sends it is a command of the installation's owner, not
  // a peer.
  if (message.type == JMNWPeerConsoleRequest::kType) return true;
  {
    // The lock ends with this block because countMessage below takes the same mutex and would
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = proofs_.find(session.id());
    if (it != proofs_.end() && it->second.proved) return true;
  }
  log_.write(
      "%s: message 0x%08x from %s (%s) refused: the session has not proved it speaks for "
      "this instance's peer",
      name_.c_str(), message.type, session.clientName().c_str(), session.peerAddress().c_str());
  countMessage(message.type, true);
  session.close();
  return false;
}

void PeerService::answerPeerAuthHello(oxnet::ServerSession& session,
                                      const oxnet::ReceivedMessage& message) {
  JMNWPeerAuthChallenge challenge{};
  const auto* hello = static_cast<const JMNWPeerAuthHello*>(message.record);
  // The length is bounded by the field, as the client may have filled it without a terminator. A
  // missing record gives an empty nonce, which fails the length test below.
  const std::string clientNonce =
      hello
          ? std::string(hello->clientNonce, strnlen(hello->clientNonce, sizeof hello->clientNonce))
          : std::string();
  const std::string key = peerKey();
  const std::string serverNonce = peerNonce();
  if (key.empty() || serverNonce.empty() || clientNonce.size() != 64) {
    challenge.errorCode = key.empty() ? 13 : 22;
    log_.write("%s: peer proof from %s refused: %s", name_.c_str(), session.peerAddress().c_str(),
               key.empty() ? "this peer has no peer key" : "malformed nonce");
    session.close();
  } else {
    const std::string proof = serverPeerProof(key, service_, clientNonce, serverNonce);
    std::memcpy(challenge.serverNonce, serverNonce.data(), serverNonce.size());
    std::memcpy(challenge.serverProof, proof.data(), proof.size());
    std::lock_guard<std::mutex> lock(mutex_);
    // A new hello on the same session overwrites the earlier exchange with proved = false, so the
    // session has to prove itself again with the new nonces.
    proofs_[session.id()] = PeerProof{clientNonce, serverNonce, false};
  }
  // Counted before the answer is sent, as for ordinary messages, so a client holding the answer
  // finds the counts already updated.
  countMessage(message.type, challenge.errorCode != 0);
  session.sendRecord(JMNWPeerAuthChallenge::kType, &challenge, sizeof challenge);
}

void PeerService::answerPeerAuthProof(oxnet::ServerSession& session,
                                      const oxnet::ReceivedMessage& message) {
  JMNWPeerAuthResult result{};
  const auto* given = static_cast<const JMNWPeerAuthProof*>(message.record);
  const std::string proof =
      given
          ? std::string(given->clientProof, strnlen(given->clientProof, sizeof given->clientProof))
          : std::string();
  // Fetched before the mutex is taken below, because peerKey() locks it too.
  const std::string key = peerKey();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = proofs_.find(session.id());
    // A proof is accepted only between a hello and the first success: without an exchange, or
    // after one already proved, it gets code 22.
    if (it == proofs_.end() || it->second.proved) {
      result.errorCode = 22;
    } else if (!equalInConstantTime(proof, clientPeerProof(key, service_, it->second.clientNonce,
                                                           it->second.serverNonce))) {
      result.errorCode = 13;
      // Dropping the exchange makes the nonces good for one attempt; another needs a fresh hello.
      proofs_.erase(it);
    } else {
      it->second.proved = true;
    }
  }
  if (result.errorCode != 0) {
    const char* text = result.errorCode == 13 ? "the proof does not hold the instance's peer key"
                                              : "no proof was asked for";
    std::strncpy(result.errorText, text, sizeof result.errorText - 1);
    log_.write("%s: peer proof from %s (%s) refused: %s", name_.c_str(),
               session.clientName().c_str(), session.peerAddress().c_str(), text);
    session.close();
  } else {
    log_.write("%s: session from %s (%s) proved it speaks for this instance's peer", name_.c_str(),
               session.clientName().c_str(), session.peerAddress().c_str());
  }
  countMessage(message.type, result.errorCode != 0);
  session.sendRecord(JMNWPeerAuthResult::kType, &result, sizeof result);
}

bool PeerService::answering() { return tlsAnswering; }

// The order is: gate for peer records, stray reply, delay, early console parts, handler, count,
// replies, then the handler's after-reply work. The stray reply and the parts are sent directly
// and do not wait for the count.
void PeerService::onMessage(oxnet::ServerSession& session, const oxnet::ReceivedMessage& message) {
  if (isPeerRecordType(message.type) && !admitPeerRecord(session, message)) return;
  PeerScript scripted;
  const bool hasScript = takeScript(message.type, &scripted);
  if (hasScript && scripted.strayType != 0) {
    // An unmuted context of its own, so the stray record goes out even when the message is one
    // whose sender expects no answer.
    MessageContext stray(session, message, false);
    stray.reply(scripted.strayType, nullptr, 0);
    send(session, stray);
  }
  if (hasScript && scripted.delayMs > 0) pause(scripted.delayMs);
  if (hasScript && !scripted.consoleParts.empty()) {
    MessageContext parts(session, message, false);
    for (std::string& part : scripted.consoleParts)
      if (!parts.replyConsoleNow(kConsoleAnswerPart, part)) break;
  }

  const ScriptAction action = hasScript ? scripted.action : ScriptAction::kNormal;
  // An acknowledgement with text or a console answer is a refusal only with a non-zero code, while
  // kRefuse is one whatever its code. For example, kAckWithText with code 0 and store set still
  // runs the handler and counts as accepted; with code 5 the handler is skipped and the message
  // counts as refused.
  const bool refusal =
      action == ScriptAction::kRefuse ||
      ((action == ScriptAction::kAckWithText || action == ScriptAction::kConsoleAnswer) &&
       scripted.code != 0);
  const bool runHandler = action == ScriptAction::kNormal || (scripted.store && !refusal);

  // Under a scripted action the handler still runs for its effects, but what it replies is dropped
  // so that the script's answer is the only one.
  MessageContext context(session, message, action != ScriptAction::kNormal);
  auto entry = handlers_.find(message.type);
  // A type the peer does not know may be anything; a test scripting a reply
  // to it wants the reply sent.
  const bool answers =
      entry == handlers_.end() ||
      (entry->second.request && (!entry->second.answers || entry->second.answers(context)));
  if (runHandler) {
    if (entry != handlers_.end()) {
      // The destructor clears the flag even if the handler throws; otherwise the thread would
      // carry it into its next message.
      struct Answering {
        explicit Answering(bool on) { tlsAnswering = on; }
        ~Answering() { tlsAnswering = false; }
      } scope(answers);
      entry->second.handler(context);
    } else {
      log_.write("%s: unknown message type 0x%08x (kind %u) from %s, not stored", name_.c_str(),
                 message.type, message.kind, session.clientName().c_str());
    }
  } else {
    log_.write("%s: message 0x%08x from %s refused by script with code %lld", name_.c_str(),
               message.type, session.clientName().c_str(), static_cast<long long>(scripted.code));
  }

  // Muted when the sender does not wait, which drops the scripted record. Closing is not affected
  // by muting, so kCloseConnection also works on one-way messages.
  MessageContext scriptedReply(session, message, !answers);
  switch (action) {
    case ScriptAction::kNormal:
    case ScriptAction::kNoReply:
      break;
    case ScriptAction::kRefuse:
      scriptedReply.replyAck(static_cast<int32_t>(scripted.code));
      break;
    case ScriptAction::kAckWithText:
      scriptedReply.replyAckWithText(scripted.code, scripted.text);
      break;
    case ScriptAction::kAssignJobId:
      scriptedReply.replyAssignedJobId(scripted.jobId);
      break;
    case ScriptAction::kJobIdReset:
      scriptedReply.replyJobIdReset();
      break;
    case ScriptAction::kOtherType:
      scriptedReply.reply(scripted.otherType, nullptr, 0);
      break;
    case ScriptAction::kConsoleAnswer:
      // What a console answers a request it will not or cannot serve.
      scriptedReply.replyConsole(static_cast<int32_t>(scripted.code), 0, scripted.text);
      break;
    case ScriptAction::kCloseConnection:
      scriptedReply.closeAfterReply();
      break;
  }

  // Must come before the send below. It covers a refusal marked by the handler as well as one made
  // by the script, and it wakes waitForReceived.
  countMessage(message.type, context.refused() || refusal);

  // Just one of the two contexts is sent, so a handler's request to close the session takes effect
  // only when no scripted action replaces its answer.
  send(session, action == ScriptAction::kNormal ? context : scriptedReply);
  // Taken from the handler's context even when the scripted reply was sent; it is empty if the
  // handler was skipped or asked for nothing.
  if (context.afterReply_) context.afterReply_();
}

}  // namespace oxpeers
