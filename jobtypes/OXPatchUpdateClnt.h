#pragma once
// OXPatchUpdateClnt: the job client of a software update job (operation type
// 35). The agent writes the total, the interval amount, the interval value
// and the status text directly; sendUpdate adds the interval amount to what
// is done, reports the remainder in a JMNWTorvaneUpdateStatus100, and starts
// the interval fields again from 0 whatever the send's result. An interval
// that could not be sent is kept by the client and added to the next one,
// and counted as done only once it went out.

#include <string>

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXPatchUpdateClnt : public OXBaseAdminJobClient {
 public:
  OXPatchUpdateClnt();
  ~OXPatchUpdateClnt() override;

  bool init(const char* serverName, long long jobId, const char* token);
  bool sendUpdate();

  long long totalAmount;
  long long intervalAmount;
  long long intervalValue;
  std::string statusText;

 protected:
  long long doneAmount;
  // The amount and value of intervals whose send failed.
  long long unsentAmount;
  long long unsentValue;
};
