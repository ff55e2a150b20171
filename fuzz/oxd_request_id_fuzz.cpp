// Input: the request id of a stream grant, as OXD receives it in a record
// field (not necessarily terminated). Nothing is opened for an id that does
// not parse; one that parses names its wait semaphore by its own numbers.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/oxd/OxdGrant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxpeers::StreamRequestId id;
  std::string why;
  if (!oxpeers::parseStreamRequestId(reinterpret_cast<const char*>(data), size, id, &why)) {
    if (why.empty()) abort();  // a refusal always says why
    return 0;
  }
  if (id.key < 1 || id.jobId < 0 || id.processId < 0) abort();
  // The semaphore is the agent's: its name is the text before "$" as sent.
  const std::string sent(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  if (sent.compare(0, id.semaphoreName.size() + 1, id.semaphoreName + "$") != 0) abort();
  const std::string name = std::to_string(id.jobId) + "_" + std::to_string(id.processId) + "_" +
                           std::to_string(id.number) + "_WAIT";
  oxpeers::StreamRequestId again;
  const std::string text = name + "$" + std::to_string(id.key);
  if (!oxpeers::parseStreamRequestId(text.data(), text.size(), again)) abort();
  if (again.jobId != id.jobId || again.processId != id.processId || again.number != id.number ||
      again.key != id.key)
    abort();
  return 0;
}
