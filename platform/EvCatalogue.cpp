// The message catalogue: the text of every event message the library raises
// or formats, and the encoding of event arguments.

#include <cstdio>
#include <cstring>

#include "platform/EvEvent.h"
#include "platform/EvMessageIds.h"

namespace {

// The text has to be a string literal or otherwise live as long as the process, since
// EvGetCatalogueText hands out the pointer itself.
struct CatalogueEntry {
  uint32_t id;
  const char* text;
};

// Sorted by id. %1 .. %9 stand for the event's arguments in order.
constexpr CatalogueEntry kCatalogue[] = {
    {kEvOutOfMemory, "Out of memory."},
    {kEvSendFailed, "Could not send a message to the Job Manager [%1]. Session error [%2]."},
    {kEvReceiveFailed, "Could not receive a reply from the Job Manager [%1]. Session error [%2]."},
    {kEvNoResponse, "No response from the Job Manager [%1] within the time-out."},
    {kEvUnexpectedReply, "Unexpected message type received from the Job Manager [%1]."},
    {kEvNoJobId, "No job id came back from the Job Manager [%1]."},
    {kEvPhaseParamsTooLong,
     "The phase parameters are too long; they must be shorter than %1 characters."},
    {kEvRestartStringTooLong,
     "The restart string is too long; it must be shorter than %1 characters."},
    {kEvNegativeReferenceTime, "A negative reference time was given; it is not stored."},
    {kEvNoPhaseParams, "No phase parameters were given."},
    {kEvNoMediaAgent, "No media agent name was given."},
    {kEvNoMediaName, "No media name was given."},
    {kEvNegativeMediaNumber, "A negative media number was given."},
    {kEvNoCentralServer,
     "No installed role of this machine knows the host name of its central server."},
    {kEvMonitorSemaphoreFailed, "Could not create the job monitor semaphore. System error [%1]."},
    {kEvRegistrationFailed, "Could not register the job with the Communications Service (OXD)."},
    {kEvUnregisterFailed, "Could not unregister the job from the Communications Service (OXD)."},
    {kEvThreadFailed, "Could not start the job control thread."},
    {kEvJoinFailed, "Waiting for the job control thread to end failed. System error [%1]."},
    {kEvRequestNotSent, "Could not send the index restore request to the Job Manager [%1]."},
    {kEvCompletionNotSent, "Could not send the index restore completion to the Job Manager [%1]."},
    {kEvNoCurrentDatabase, "No current database name was given."},
    {kEvCurrentDatabaseTooLong,
     "The current database name is too long; it must be shorter than %1 characters."},
    {kEvAttachFailed,
     "Could not attach to the Job Manager [%1]. Either the Communications Service (OXD) or the Job "
     "Manager on "
     "[%2] is down; also check name resolution from this machine."},
    {kEvNotInitialised, "The job client is not initialised; call init first."},
    {kEvNoSession, "No session to the Job Manager [%1] could be obtained."},
    {kEvRegisterNoSession,
     "No session to the Communications Service (OXD) for the job registration."},
    {kEvRegisterSendFailed,
     "Could not send the job registration to the Communications Service (OXD)."},
    {kEvRegisterReceiveFailed,
     "Receiving the job registration acknowledgement from the Communications Service (OXD) "
     "failed."},
    {kEvRegisterNoAck,
     "No job registration acknowledgement from the Communications Service (OXD) within the "
     "time-out."},
    {kEvRegisterRefused, "The Communications Service (OXD) refused the job registration: %1"},
    {kEvRegisterWrongReply,
     "Unexpected reply from the Communications Service (OXD) to the job registration."},
    {kEvPlainText, "%1"},
    // Raised by the reference Job Manager on a job it ends itself.
    {kEvAgentProcessGone,
     "The agent process %1 (process id %2) of the job ended without reporting the end of the "
     "job; the job is ended with a failure."},
    {kEvJobCancelled,
     "The job was cancelled from the Job Manager's console before an agent ran it."},
};

// Compares neighbours with >=, so a duplicate id stops the build just as a misplaced one does.
constexpr bool catalogueSorted() {
  for (size_t i = 1; i < sizeof kCatalogue / sizeof kCatalogue[0]; ++i)
    if (kCatalogue[i - 1].id >= kCatalogue[i].id) return false;
  return true;
}
static_assert(catalogueSorted(), "the catalogue is searched by halves: keep it sorted by id");

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putLE64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t getLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t getLE64(const unsigned char* p) {
  return static_cast<uint64_t>(getLE32(p)) | static_cast<uint64_t>(getLE32(p + 4)) << 32;
}

}  // namespace

// Sign-extends into the 64-bit field, so -1 is stored as all one bits. AsString and
// EvEncodeArgument take the low 32 bits back, which restores the value.
EvArgument EvArgument::Int(int value) {
  EvArgument a;
  a.type = EvArgInt;
  a.number = static_cast<uint64_t>(static_cast<int64_t>(value));
  return a;
}

EvArgument EvArgument::ULong(unsigned long long value) {
  EvArgument a;
  a.type = EvArgULong;
  a.number = value;
  return a;
}

// Null gives an empty text. Longer input is cut at kEvMaxArgumentText bytes, the same limit above
// which MsgEventGetArguments rejects a text; strnlen also avoids reading past that limit.
EvArgument EvArgument::Text(const char* value) {
  EvArgument a;
  a.type = EvArgText;
  if (value) a.text.assign(value, strnlen(value, kEvMaxArgumentText));
  return a;
}

std::string EvArgument::AsString() const {
  switch (type) {
    case EvArgInt:
      return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(number)));
    case EvArgULong:
      return std::to_string(number);
    default:
      return text;
  }
}

const char* EvGetCatalogueText(uint32_t messageId) {
  size_t lo = 0, hi = sizeof kCatalogue / sizeof kCatalogue[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kCatalogue[mid].id == messageId) return kCatalogue[mid].text;
    if (kCatalogue[mid].id < messageId)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

std::string EvFormatMessage(uint32_t messageId, const std::vector<EvArgument>& arguments) {
  const char* text = EvGetCatalogueText(messageId);
  std::string out;
  if (!text) {
    char head[32];
    std::snprintf(head, sizeof head, "Event 0x%08X", messageId);
    out = head;
    for (size_t i = 0; i < arguments.size(); ++i)
      out += (i ? ", " : " [") + arguments[i].AsString();
    if (!arguments.empty()) out += ']';
    return out;
  }
  // Positional placeholders, never printf: the catalogue and the arguments
  // need not agree on types, and a text argument may hold '%'.
  for (const char* p = text; *p; ++p) {
    if (*p == '%' && p[1] >= '1' && p[1] <= '9') {
      size_t index = static_cast<size_t>(p[1] - '1');
      if (index < arguments.size()) out += arguments[index].AsString();
      ++p;
    } else if (*p == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Appends the encoding of one argument; used by EvEvent.
std::string EvEncodeArgument(const EvArgument& a) {
  std::string out;
  putLE32(out, a.type);
  switch (a.type) {
    case EvArgInt:
      putLE32(out, static_cast<uint32_t>(a.number));
      break;
    case EvArgULong:
      putLE64(out, a.number);
      break;
    default:
      putLE32(out, static_cast<uint32_t>(a.text.size()));
      out += a.text;
      out += '\0';
  }
  return out;
}

bool MsgEventGetArguments(const void* blob, size_t size, std::vector<EvArgument>& out) {
  out.clear();
  if (!blob || size < kMsgEventHeaderSize) return false;
  const unsigned char* p = static_cast<const unsigned char*>(blob);
  uint32_t length = getLE32(p);
  uint32_t version = getLE32(p + 4);
  uint32_t count = getLE32(p + 20);
  if (version != kMsgEventVersion || length < kMsgEventHeaderSize || length > size) return false;
  size_t pos = kMsgEventHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (length - pos < 4) return false;
    uint32_t type = getLE32(p + pos);
    pos += 4;
    EvArgument a;
    a.type = type;
    if (type == EvArgInt) {
      if (length - pos < 4) return false;
      a.number =
          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(getLE32(p + pos))));
      pos += 4;
    } else if (type == EvArgULong) {
      if (length - pos < 8) return false;
      a.number = getLE64(p + pos);
      pos += 8;
    } else if (type == EvArgText) {
      if (length - pos < 4) return false;
      uint32_t n = getLE32(p + pos);
      pos += 4;
      if (n > kEvMaxArgumentText || length - pos < static_cast<size_t>(n) + 1 || p[pos + n] != '\0')
        return false;
      a.text.assign(reinterpret_cast<const char*>(p + pos), n);
      pos += n + 1;
    } else {
      return false;
    }
    out.push_back(std::move(a));
  }
  return true;
}
