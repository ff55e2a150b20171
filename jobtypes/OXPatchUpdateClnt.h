#pragma once
// OXPatchUpdateClnt: the job client of a software update job (operation type
// 35). The agent writes the total, the interval amount, the interval value
// and the status text directly; sendUpdate adds the interval amount to what
// is done, reports the remainder in a JMNWTorvaneUpdateStatus100, and starts
// the interval values again from 0 once it went out. After a failed send
// the interval values are kept (and not yet counted as done), so the next
// send carries them.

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
};
