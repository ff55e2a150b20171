#pragma once
// Peer records sent the way an outsider would: on a session of its own,
// with or without the proof of the peer key. Shared by the peer
// authentication tests and the program they run as another user.

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "peers/common/PeerAuth.h"
#include "peers/records/PeerControlRecords.h"
#include "platform/MDProcess.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/ControlRecords.h"

namespace oxtest {

// What became of one record sent on a session of its own.
enum class Outcome { kAnswered, kClosedUnanswered, kNoSession, kNotProved };

// One record sent on `session`, its answer read into `reply` (null: any).
inline bool exchange(COxNetwork& session, uint32_t type, void* record, size_t size,
                     void* reply = nullptr, size_t replySize = 0,
                     unsigned long* replyType = nullptr) {
  bool failed = true;
  oxsDatabuf_v2 out;
  out.setExternalBuffer(record, size);
  if (session.SendXDRMessage(type, out, 0, 5, failed).IsError() || failed) return false;
  std::vector<uint64_t> area(4096 / 8);
  oxsDatabuf_v2 in;
  if (reply)
    in.setExternalBuffer(reply, replySize);
  else
    in.setExternalBuffer(area.data(), area.size() * 8);
  unsigned long got = 0;
  bool timedOut = false;
  if (session.ReceiveXDRMessage(got, in, nullptr, 0, 5, timedOut).IsError() || timedOut)
    return false;
  session.FreeReceivedMessage(got, in);
  if (replyType) *replyType = got;
  return true;
}

// Opens a session to `service` at `address`, offers a proof made with `key`
// first unless it is empty (without checking the server's: an intruder would
// not), sends the record and waits for an answer.
inline Outcome sendPeerRecord(const std::string& address, const char* service,
                              const std::string& key, uint32_t type, void* record, size_t size) {
  COxNetwork session;
  bool failed = true;
  if (session.Attach_RemoteService(address.c_str(), service, "intruder", 5, failed).IsError() ||
      failed)
    return Outcome::kNoSession;
  if (!key.empty()) {
    JMNWPeerAuthHello hello{};
    const std::string clientNonce = oxpeers::peerNonce();
    std::memcpy(hello.clientNonce, clientNonce.data(), clientNonce.size());
    JMNWPeerAuthChallenge challenge{};
    if (!exchange(session, JMNWPeerAuthHello::kType, &hello, sizeof hello, &challenge,
                  sizeof challenge))
      return Outcome::kNotProved;
    JMNWPeerAuthProof proof{};
    const std::string mine =
        oxpeers::clientPeerProof(key, service, clientNonce, challenge.serverNonce);
    std::memcpy(proof.clientProof, mine.data(), mine.size());
    JMNWPeerAuthResult result{};
    if (!exchange(session, JMNWPeerAuthProof::kType, &proof, sizeof proof, &result,
                  sizeof result) ||
        result.errorCode != 0)
      return Outcome::kNotProved;
  }
  return exchange(session, type, record, size) ? Outcome::kAnswered : Outcome::kClosedUnanswered;
}

// A registration record of process `pid`, as the job control client builds
// it, with the token and job given.
inline JMNWRegisterToOXD70 registrationOfProcess(pid_t pid, int64_t jobId,
                                                 const std::string& token) {
  JMNWRegisterToOXD70 r{};
  r.jobId = jobId;
  r.processId = pid;
  r.registrationType = CONTROL_FLAG_CONTROL;
  std::strncpy(r.clientName, "client1", sizeof r.clientName - 1);
  std::strncpy(r.processName, "victim", sizeof r.processName - 1);
  MDProcess self(pid);
  self.getStartTime(r.startTimeWord0, r.startTimeWord1);
  std::strncpy(r.jobToken, token.c_str(), sizeof r.jobToken - 1);
  return r;
}

// OXD's answer code to registration `r`, or -1 when none came.
inline int32_t registrationAnswer(const std::string& oxdAddress, JMNWRegisterToOXD70 r) {
  COxNetwork session;
  bool failed = true;
  if (session.Attach_RemoteService(oxdAddress.c_str(), "JobControlOXD", "x", 5, failed).IsError())
    return -1;
  oxsDatabuf_v2 out(&r, sizeof r);
  if (session.SendXDRMessage(JMNWRegisterToOXD70::kType, out, 0, 5, failed).IsError()) return -1;
  JMNWJobRegisterToOXDAck ack{};
  oxsDatabuf_v2 in(&ack, sizeof ack);
  unsigned long type = 0;
  bool timedOut = false;
  if (session.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError() ||
      type != JMNWJobRegisterToOXDAck::kType)
    return -1;
  return ack.errorCode;
}

}  // namespace oxtest
