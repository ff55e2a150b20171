// Input: XML text as a message arrives from the Job Manager or a cache file.
// Whatever it is, parsing must stay within its limits and never crash; a text
// that is accepted must serialize to a text that is accepted again and gives
// the same message.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/xml/CNMessageBase.h"
#include "platform/xml/JobManagerMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (JobManager::RegisterSubsystem(), true);
  (void)registered;
  const char* text = reinterpret_cast<const char*>(data);

  std::unique_ptr<CNMessageBase> message(CNMessageBase::createFromXml(text, size));
  // The generic form takes any root element as well.
  CNMessageBase generic;
  (void)generic.unserialize(text, size);
  if (!message) return 0;

  const std::string again = message->serialize();
  std::unique_ptr<CNMessageBase> second(CNMessageBase::createFromXml(again.data(), again.size()));
  if (!second || *second != *message) abort();
  if (second->serialize() != again) abort();
  return 0;
}
