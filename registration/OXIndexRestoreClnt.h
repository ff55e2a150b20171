#pragma once
// OXIndexRestoreClnt: obtains a job from the Job Manager for an index restore
// and reports its end. It is no OXJobClient: it keeps one direct session to
// the Job Manager, asks for a job id with one request and ends with one
// completion record.
//
// Use: init, optionally setMediaAgent, getJobID once, the index restore under
// that job id, complete. getJobID closes the session init attached, so a
// second call cannot send and returns the job id already held. complete
// attaches a session of its own.
//
// Failures are false results, with a line in the debug log and an event
// message naming the central server. One object is used by one thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "jobclient/oxJobTypes.h"
#include "platform/EvEvent.h"
#include "platform/net/COxNetwork.h"
#include "platform/oxjob_export.h"

namespace oxjob {
struct SessionFailure;
}

class OXJOB_API OXIndexRestoreClnt {
 public:
  static constexpr size_t kMediaAgentSize = 260;
  static constexpr long kReplyTimeoutSeconds = 30;

  OXIndexRestoreClnt();
  ~OXIndexRestoreClnt();
  OXIndexRestoreClnt(const OXIndexRestoreClnt&) = delete;
  OXIndexRestoreClnt& operator=(const OXIndexRestoreClnt&) = delete;

  // Stores the server name and the four numbers (the Job Manager's, passed on
  // in this order), names this machine as the media agent when a role of it
  // knows its central server, and attaches the session. A server name
  // without ports ("host") means the Job Manager's standard ports.
  bool init(const char* server, int arg1, int arg2, int arg3, long long arg4);
  // Names longer than 259 characters are cut. Null is ignored.
  void setMediaAgent(const char* name);
  // allocateJobID, then the job id held, whatever its result.
  long long getJobID();
  bool allocateJobID();
  bool sendRequestMessage();
  bool recvJobID();
  bool complete(OXJobStatus status);
  bool sendCompleteMessage(OXJobStatus status);

  long long GetJobID() const { return jobId; }
  const char* getMediaAgent() const { return mediaAgent; }
  const char* getServerName() const { return serverName.get(); }
  bool isAttached() const { return session.IsConnected() != 0; }
  EvEvent& getEvEvent() { return *debugEvent; }

 protected:
  // The Job Manager's address for serverName: serverName itself when it
  // carries a port, else the host with the standard ports.
  std::string jobManagerAddress() const;
  // Attaches `session` to the Job Manager; false with `failure` filled when
  // that failed.
  bool attachSession(oxjob::SessionFailure& failure);
  // Disconnect with its log line on a failure.
  void disconnectSession();

  std::unique_ptr<char[]> serverName;
  COxNetwork session;
  std::unique_ptr<EvEvent> debugEvent;
  int32_t requestArg1 = 0;
  int32_t requestArg2 = 0;
  long long jobId = 0;
  char mediaAgent[kMediaAgentSize];
  int32_t requestArg3 = 0;
  long long requestArg4 = 0;
  // How long recvJobID waits for the Job Manager's answer.
  long replyTimeoutSeconds = kReplyTimeoutSeconds;
};
