#pragma once
// The Job Manager's console: how the oxjobmanager program's subcommands reach
// the running server. The server writes a console file (mode 0600) with its
// address and a fresh random key; a subcommand reads it, connects over
// loopback and sends JMNWPeerConsoleRequest with the key. A request without
// the right key is refused, so only who can read the instance folder can
// create or stop jobs.

#include <cstdint>
#include <cstdio>
#include <string>

#include "peers/records/PeerConsoleRecords.h"

namespace oxpeers {

class JobManagerPeer;

enum ConsoleOperation : int32_t {
  kConsoleCreate = 1,   // value: job type, text: client name -> job id, token
  kConsoleList = 2,     // -> the reports of every job
  kConsoleShow = 3,     // jobId -> its report
  kConsoleStop = 4,     // jobId, value: wait in ms -> OXD's answer
  kConsoleSuspend = 5,  // the same, with the suspend operation
  kConsoleResume = 6,   // jobId -> the job runs again; text: its restart string
  kConsoleCancel = 7,   // jobId -> the job ends (its agent never ran or is gone)
  kConsoleTable = 8,    // value: 0, or the size of its parts -> the job table as `list` prints it
};

// The job table in parts: the request's value asks for parts of about that
// many bytes (each ends at a row), sent as the server writes them; every part
// but the last comes with kConsoleAnswerPart, the last with 0 (or an error
// code: the table is then incomplete). A server that takes no parts ignores
// the value and answers with the whole table at once.
constexpr int64_t kConsoleTablePartSize = 32 * 1024;
// The largest part a server writes, whatever a request asks: what it holds
// of the table at once.
constexpr int64_t kConsoleTableMaxPart = 1024 * 1024;
// The code of a part: kConsoleAnswerPart (peers/records/PeerConsoleRecords.h).

// The operation OXD writes into an agent's control area for a suspend; the
// agent ends its run with the suspended status and is resumed later.
constexpr int32_t kControlOperationSuspend = 3;

// Console answer codes besides those of JobManagerPeer.h.
constexpr int32_t kConsoleErrBadKey = 13;
constexpr int32_t kConsoleErrBadRequest = 22;
constexpr int32_t kConsoleErrNotDelivered = 5;
// A cancel of a job whose agent still runs: it is stopped, not cancelled.
constexpr int32_t kConsoleErrAgentRuns = 16;

struct ConsoleEndpoint {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::string key;
};

// Writes "<address> <port> <key>" to `path`, readable by the owner only.
bool writeConsoleFile(const std::string& path, const ConsoleEndpoint& endpoint, std::string* why);
bool readConsoleFile(const std::string& path, ConsoleEndpoint* endpoint, std::string* why);

// Registers the console's handler; requests must carry `key`.
void registerConsoleHandlers(JobManagerPeer& jm, const std::string& key);

struct ConsoleAnswer {
  int32_t errorCode = -1;
  int64_t jobId = 0;
  std::string text;
  // The parts (kConsoleAnswerPart) that came before the answer; their text
  // went to `textOut`, or is at the front of `text` (not after an error:
  // `text` is then the error's).
  size_t parts = 0;
};

// One request to the server; false with the reason when it was not answered.
// With `textOut`, the text of an answer with code 0, and of each part of a
// table, is written there as it came (a table of thousands of jobs is not
// copied first) and not kept in `answer`. A connection lost between the
// parts of a table is a failure (false), not a shorter table.
bool consoleRequest(const ConsoleEndpoint& endpoint, ConsoleOperation operation, int64_t jobId,
                    int64_t value, const std::string& text, ConsoleAnswer* answer, std::string* why,
                    long answerSeconds = 30, std::FILE* textOut = nullptr);

}  // namespace oxpeers
