#pragma once
// What both reference peers share: the session server, a table of handlers
// per message type, the scripted behaviours of tests, and the counts of what
// arrived. A record family adds its handlers to the table; it never touches
// the connection handling.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "peers/common/PeerLog.h"
#include "peers/common/PeerScript.h"
#include "platform/net/OxSessionServer.h"

namespace oxpeers {

// One message as a handler sees it. Replies are collected and sent after the
// handler returns and the message has been counted, so that a client that has
// its answer also sees the peer's state that answer stands for.
class MessageContext {
 public:
  MessageContext(oxnet::ServerSession& session, const oxnet::ReceivedMessage& message, bool muted)
      : session_(session), message_(message), muted_(muted) {}

  uint32_t type() const { return message_.type; }
  const oxnet::ReceivedMessage& message() const { return message_; }
  oxnet::ServerSession& session() { return session_; }
  const std::string& clientName() const { return session_.clientName(); }

  // The decoded record as its struct; null when the type has no layout or the
  // record is smaller than T.
  template <typename T>
  const T* record() const {
    if (!message_.record || !message_.desc || message_.recordSize < sizeof(T)) return nullptr;
    return static_cast<const T*>(message_.record);
  }

  // Queues a record reply. A muted context (the script answers instead)
  // drops it.
  void reply(uint32_t type, const void* record, size_t length);
  // Sends a record reply at once, ahead of what reply() queued: one of the
  // parts of a long answer, sent while the handler writes the next. False
  // when it could not be sent; the session is then closed. A muted context
  // drops it (true).
  bool replyNow(uint32_t type, const void* record, size_t length);
  void replyAck(int32_t errorCode);
  void replyAckWithText(int64_t errorCode, const std::string& text);
  // A console reply (JMNWPeerConsoleReply) with `code` and `text`, queued,
  // or sent at once as replyNow sends (one part of a long answer). `text` is
  // only read; not const because the record holds it by a plain pointer.
  void replyConsole(int32_t code, int64_t jobId, std::string& text);
  bool replyConsoleNow(int32_t code, std::string& text);
  void replyAssignedJobId(int64_t jobId);
  void replyJobIdReset();
  void closeAfterReply() { close_ = true; }
  // Work for the thread that handled the message, once the replies are sent
  // (or could not be): what the sender need not wait for, done without
  // handing it to another thread. Runs whether or not the replies were
  // muted.
  void afterReply(std::function<void()> work) { afterReply_ = std::move(work); }

  // Whether the message was refused (bad token, unknown job); counted apart.
  void markRefused() { refused_ = true; }
  bool refused() const { return refused_; }
  bool muted() const { return muted_; }

 private:
  friend class PeerService;
  struct Frame {
    uint32_t type;
    std::vector<uint8_t> payload;
  };
  oxnet::ServerSession& session_;
  const oxnet::ReceivedMessage& message_;
  bool muted_;
  bool refused_ = false;
  bool close_ = false;
  std::vector<Frame> replies_;
  std::function<void()> afterReply_;
};

using MessageHandler = std::function<void(MessageContext&)>;
// Whether the sender of this message waits for an answer.
using AnswerRule = std::function<bool(const MessageContext&)>;

class PeerService : public oxnet::SessionHandler {
 public:
  PeerService(std::string service, std::string name, PeerLog& log);
  ~PeerService() override;

  // Registers the handler of a one-way message type (record or XML tag id).
  // Handlers are registered before the service first starts: the connection
  // threads read the table without a lock, so once started it is refused
  // (false, logged) and the table stays as it was.
  bool handle(uint32_t type, MessageHandler handler);
  // Registers the handler of a message its sender waits on, always or when
  // `answers` says so (the completion waits only when its mode asks). A
  // scripted reply goes only to a message that waits: an answer nobody reads
  // would be taken for the reply to the session's next request. Before the
  // first start only, as handle.
  bool handleRequest(uint32_t type, MessageHandler handler, AnswerRule answers = nullptr);

  // Whether the handler running on the calling thread serves a sender that
  // waits for its answer (a request, or a record its rule says is
  // answered). The Job Manager's store lets such threads take its lock
  // before those of one-way records.
  static bool answering();

  // Port 0 picks a free port the first time and the same one again after a
  // stop.
  bool start(const std::string& address, uint16_t port, size_t maxConnections, std::string* why);
  void stop();
  // The port listened on, or last listened on while stopped.
  uint16_t port() const;

  void script(uint32_t type, const PeerScript& script);
  void clearScripts();

  uint64_t receivedCount(uint32_t type) const;
  uint64_t refusedCount(uint32_t type) const;
  bool waitForReceived(uint32_t type, uint64_t count, uint32_t timeoutMs) const;

  PeerLog& log() { return log_; }

  // The instance's peer key (PeerAuth.h): the server asks it of sessions
  // that send the peers' own records, and this peer's own sessions to the
  // other peer prove it. Empty: no session can prove itself, and every such
  // record is refused.
  void setPeerKey(const std::string& key);
  std::string peerKey() const;

  void onMessage(oxnet::ServerSession& session, const oxnet::ReceivedMessage& message) override;
  void onClose(oxnet::ServerSession& session) override;
  bool awaitsAnswer(uint32_t kind, uint32_t type) const override;

 private:
  bool takeScript(uint32_t type, PeerScript* script);
  // Whether a record of the peers' family may go to its handler; answers the
  // proof exchange itself and refuses (closing the session) a record on a
  // session that has not proved it speaks for the instance's peer.
  bool admitPeerRecord(oxnet::ServerSession& session, const oxnet::ReceivedMessage& message);
  void answerPeerAuthHello(oxnet::ServerSession& session, const oxnet::ReceivedMessage& message);
  void answerPeerAuthProof(oxnet::ServerSession& session, const oxnet::ReceivedMessage& message);
  void countMessage(uint32_t type, bool refused);
  // Waits `ms` of real time, less if the peer stops.
  void pause(uint32_t ms);
  void send(oxnet::ServerSession& session, MessageContext& context);

  std::string service_;
  std::string name_;
  PeerLog& log_;
  struct Entry {
    MessageHandler handler;
    bool request = false;
    AnswerRule answers;
  };
  // Written only before the first start (registerable_), read by the
  // server's threads without a lock afterwards.
  std::unordered_map<uint32_t, Entry> handlers_;
  std::atomic<bool> registerable_{true};
  bool addHandler(uint32_t type, Entry entry);
  std::unique_ptr<oxnet::OxSessionServer> server_;
  uint16_t lastPort_ = 0;

  // Guards everything below (changed_ waits on it); not the handler table.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<uint32_t, PeerScript> scripts_;
  std::unordered_map<uint32_t, uint64_t> received_;
  std::unordered_map<uint32_t, uint64_t> refused_;
  std::string peerKey_;
  // The proof exchange of each session that began one, by session id.
  struct PeerProof {
    std::string clientNonce;
    std::string serverNonce;
    bool proved = false;
  };
  std::unordered_map<uint64_t, PeerProof> proofs_;
};

}  // namespace oxpeers
