#pragma once
// Scripted behaviour of a reference peer towards one message type, for tests
// that need the Job Manager or OXD to misbehave in a precise way.

#include <cstdint>
#include <string>
#include <vector>

namespace oxpeers {

enum class ScriptAction {
  kNormal,          // answer as the peer normally does
  kRefuse,          // JMNWAck with `code` (non-zero)
  kAckWithText,     // JMNWAckWithText with `code` and `text`
  kAssignJobId,     // JMNWAssignedJobId with `jobId`
  kJobIdReset,      // JMNWJobIdReset
  kOtherType,       // an empty record of type `otherType`
  kConsoleAnswer,   // JMNWPeerConsoleReply with `code` and `text`
  kNoReply,         // record the message, answer nothing
  kCloseConnection  // record the message, then close the connection
};

struct PeerScript {
  ScriptAction action = ScriptAction::kNormal;
  int64_t code = 0;
  std::string text;
  int64_t jobId = 0;
  uint32_t otherType = 0;
  // Wait this long before acting (any action, kNormal included). Real time:
  // the peer is the other side of the wire and does not share the client's
  // replaceable clock. Cut short when the peer stops.
  uint32_t delayMs = 0;
  // When set, an empty record of this type goes out first, before the delay
  // and the action: a reply the client did not ask for.
  uint32_t strayType = 0;
  // Sent after the delay, before the action: JMNWPeerConsoleReply records
  // with kConsoleAnswerPart and these texts, the first parts of an answer
  // whose end the action then gives (an error, a closed connection).
  std::vector<std::string> consoleParts;
  // How many messages of the type the script applies to; afterwards the peer
  // behaves normally again. -1: every message until cleared; 0 clears the
  // script of the type.
  int times = -1;
  // Whether a scripted message is still stored as the peer normally would.
  // Refusals never store.
  bool store = true;
};

}  // namespace oxpeers
