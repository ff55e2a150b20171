#include "platform/EvEvent.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/EvLogFile.h"
#include "platform/FXString.h"
#include "platform/OXPlatformInfo.h"

std::string EvEncodeArgument(const EvArgument& a);  // EvCatalogue.cpp

namespace {

// Negative means no override. Zero is a real override, so tests must compare with >= 0.
std::atomic<int> gLevelOverride{-1};

std::mutex& appNameMutex() {
  // Guards the process application name below.
  static std::mutex m;
  return m;
}
std::string& processAppName() {
  static auto* name =
      new std::string(program_invocation_short_name ? program_invocation_short_name : "oxjob");
  return *name;
}

std::string safeFileName(const std::string& name) {
  std::string out;
  for (char c : name.substr(0, 64)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

// Levels between the named ones round down: 3 to 5 are Minor, 6 to 8 Major, 9 and up Critical, and
// anything below 3 is Info.
const char* severityName(int level) {
  if (level >= kEvLevelCritical) return "Critical";
  if (level >= kEvLevelMajor) return "Major";
  if (level >= kEvLevelMinor) return "Minor";
  return "Info";
}

void writeDebugLine(const std::string& appName, const char* tag, long long jobId,
                    const std::string& text) {
  std::string path = EvDebug::GetDebugLogPath(appName.c_str());
  if (path.empty()) return;
  const std::string line = oxplat::debugLogLine(jobId, tag, text);
  oxplat::appendLogLine(path, line);
}

bool writeEventLine(const std::string& appName, int level, uint32_t messageId, long long jobId,
                    uint32_t flags, const std::vector<EvArgument>& args) {
  std::string text = EvFormatMessage(messageId, args);
  std::string argField;
  for (const EvArgument& a : args) {
    if (!argField.empty()) argField += ',';
    std::string v = oxplat::escapeLogField(a.AsString());
    std::string escaped;
    for (char c : v) {
      if (c == ',') escaped += '\\';
      escaped += c;
    }
    argField += std::to_string(a.type) + ":" + escaped;
  }
  // The event also shows in the application's debug log, where readers of
  // a job's history look first.
  writeDebugLine(
      appName, "Event", jobId,
      FXString::Formatted("%s event 0x%08X: %s", severityName(level), messageId, text.c_str()));
  std::string path = EvDebug::GetEventLogPath();
  if (path.empty()) return false;
  std::string line = FXString::Formatted(
      "%d\t%ld\t%s\t%s\t%d\t0x%08X\t%lld\t0x%X\t%s\t%s\t%s\n", static_cast<int>(getpid()),
      oxplat::logThreadId(), oxplat::logTimestamp().c_str(), severityName(level), level, messageId,
      jobId, flags, oxplat::escapeLogField(appName).c_str(), argField.c_str(),
      oxplat::escapeLogField(oxplat::logLineText(text)).c_str());
  return oxplat::appendLogLine(path, line);
}

// Writes to the debug log of the process's application with its level.
class ProcessLogWriter final : public CLogWriterInterface {
 public:
  int GetLevel() const override { return EvDebug::GetDebugLevel(); }
  void WriteV(int level, const FXCodeLocation& location, const char* format,
              va_list args) override {
    if (level > GetLevel()) return;
    std::string tag = FXString::Formatted("%s:%d", location.function().c_str(), location.line());
    writeDebugLine(EvDebug::GetProcessApplicationName(), tag.c_str(), 0,
                   FXString::FormatV(format, args));
  }
};

ProcessLogWriter gProcessLogWriter;

}  // namespace

// A plain pointer without a lock: repoint it before other threads start logging.
CLogWriterInterface* g_ptrLogWriter = &gProcessLogWriter;

void CLogWriterInterface::Write(int level, const FXCodeLocation& location, const char* format,
                                ...) {
  va_list args;
  va_start(args, format);
  WriteV(level, location, format, args);
  va_end(args);
}

void CLogWriterInterface::Write(int level, const char* function, int line, const char* format,
                                ...) {
  va_list args;
  va_start(args, format);
  WriteV(level, FXCodeLocation("", function, line), format, args);
  va_end(args);
}

// --- EvDebug --------------------------------------------------------------

EvDebug::EvDebug() : applicationName_(GetProcessApplicationName()) {}

// Goes through the setter so that a null or empty name falls back to the process name and a long
// one is cut.
EvDebug::EvDebug(const char* applicationName, long long jobId) : jobId_(jobId) {
  setApplicationName(applicationName);
}

// The fallback copies the process name as it is now; a later SetProcessApplicationName does not
// reach existing objects.
void EvDebug::setApplicationName(const char* name) {
  applicationName_ = name && *name ? std::string(name).substr(0, 255) : GetProcessApplicationName();
}

// Null or empty leaves the current name in place.
void EvDebug::SetProcessApplicationName(const char* name) {
  std::lock_guard<std::mutex> lock(appNameMutex());
  if (name && *name) processAppName() = std::string(name).substr(0, 255);
}

// Returns a copy made under the lock; a reference would be read after the lock is gone.
std::string EvDebug::GetProcessApplicationName() {
  std::lock_guard<std::mutex> lock(appNameMutex());
  return processAppName();
}

std::string EvDebug::GetDebugLogPath(const char* applicationName) {
  std::string folder = OXPlatformInfo().getLogFolder();
  if (folder.empty()) return std::string();
  if (folder.back() != '/') folder += '/';
  std::string app =
      applicationName && *applicationName ? applicationName : GetProcessApplicationName();
  return folder + safeFileName(app) + ".log";
}

std::string EvDebug::GetEventLogPath() {
  std::string folder = OXPlatformInfo().getLogFolder();
  if (folder.empty()) return std::string();
  if (folder.back() != '/') folder += '/';
  return folder + "events.log";
}

int EvDebug::GetDebugLevel() {
  // Relaxed order is enough because no other data is published through this value.
  int override = gLevelOverride.load(std::memory_order_relaxed);
  return override >= 0 ? override : OXPlatformInfo().getDebugLevel();
}

void EvDebug::SetDebugLevelOverride(int level) { gLevelOverride.store(level < 0 ? -1 : level); }

// Level 0 and below pass without consulting the setting, which is how the unlevelled and error
// forms are always written.
bool EvDebug::IsLevelOn(int level) const { return level <= 0 || level <= GetDebugLevel(); }

void EvDebug::WriteV(int level, const char* tag, long long jobId, const char* format,
                     va_list args) {
  if (!IsLevelOn(level)) return;
  writeDebugLine(applicationName_, tag, jobId, FXString::FormatV(format, args));
}

void EvDebug::Debug(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(0, tag, jobId_, format, args);
  va_end(args);
}

void EvDebug::DebugJob(const char* tag, long long jobId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(0, tag, jobId, format, args);
  va_end(args);
}

void EvDebug::DebugJob(int level, const char* tag, long long jobId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(level, tag, jobId, format, args);
  va_end(args);
}

// The third argument picks the overload: a string is the format and the object's job id is used, a
// number is the job id.
void EvDebug::DebugLvl(const char* tag, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(level, tag, jobId_, format, args);
  va_end(args);
}

void EvDebug::DebugLvl(const char* tag, int level, long long jobId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(level, tag, jobId, format, args);
  va_end(args);
}

void EvDebug::debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(0, "", jobId_, format, args);
  va_end(args);
}

void EvDebug::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(0, "ERROR", jobId_, format, args);
  va_end(args);
}

void EvDebug::Error(const char* tag, const char* format, ...) {
  // Kept in a local because WriteV receives only a pointer to its characters.
  std::string t = std::string("ERROR ") + (tag ? tag : "");
  va_list args;
  va_start(args, format);
  WriteV(0, t.c_str(), jobId_, format, args);
  va_end(args);
}

void EvDebug::Error(const char* tag, long long jobId, const char* format, ...) {
  std::string t = std::string("ERROR ") + (tag ? tag : "");
  va_list args;
  va_start(args, format);
  WriteV(0, t.c_str(), jobId, format, args);
  va_end(args);
}

// --- EvEvent --------------------------------------------------------------

EvEvent& EvEvent::operator=(const EvEvent& other) {
  // Only the EvDebug part is assigned; the target keeps its own pending arguments and bindings.
  // mutex_ guards threads_ alone, not the job id or application name.
  if (this != &other) EvDebug::operator=(other);
  return *this;
}

// The first use by a thread creates its entry. Thread ids can be reused after a thread ends, so
// arguments should be raised or deleted before then, or a later thread with the same id inherits
// them. From the 65th on, arguments are dropped silently.
void EvEvent::addArgument(EvArgument argument) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& args = threads_[std::this_thread::get_id()].arguments;
  if (args.size() < kEvMaxArguments) args.push_back(std::move(argument));
}

EvEvent& EvEvent::operator<<(int value) {
  addArgument(EvArgument::Int(value));
  return *this;
}
// Wider and unsigned integers travel as the 64-bit kind.
EvEvent& EvEvent::operator<<(unsigned int value) {
  addArgument(EvArgument::ULong(value));
  return *this;
}
// A negative value keeps its bit pattern, so -1 is carried as 18446744073709551615; only the int
// overload uses the signed kind.
EvEvent& EvEvent::operator<<(long value) {
  addArgument(EvArgument::ULong(static_cast<unsigned long long>(value)));
  return *this;
}
EvEvent& EvEvent::operator<<(unsigned long value) {
  addArgument(EvArgument::ULong(value));
  return *this;
}
EvEvent& EvEvent::operator<<(long long value) {
  addArgument(EvArgument::ULong(static_cast<unsigned long long>(value)));
  return *this;
}
EvEvent& EvEvent::operator<<(unsigned long long value) {
  addArgument(EvArgument::ULong(value));
  return *this;
}
EvEvent& EvEvent::operator<<(const char* value) {
  // Null becomes an empty text rather than nothing, so later arguments keep their %1 .. %9
  // positions.
  addArgument(EvArgument::Text(value ? value : ""));
  return *this;
}
EvEvent& EvEvent::operator<<(const std::string& value) {
  // Passing c_str() ends the text at its first zero byte.
  addArgument(EvArgument::Text(value.c_str()));
  return *this;
}
EvEvent& EvEvent::operator<<(const CZuError& error) {
  addArgument(EvArgument::Text(error.AsString().c_str()));
  return *this;
}
EvEvent& EvEvent::operator<<(const EvArgument& argument) {
  EvArgument a = argument;
  // EvArgument's fields are public and may have been filled by hand, so the text limit is enforced
  // here as well.
  if (a.type == EvArgText && a.text.size() > kEvMaxArgumentText) a.text.resize(kEvMaxArgumentText);
  addArgument(std::move(a));
  return *this;
}
EvEvent& EvEvent::operator<<(const std::vector<EvArgument>& arguments) {
  for (const EvArgument& a : arguments) *this << a;
  return *this;
}

// Empties the calling thread's list. The entry is erased unless a message event is bound to it,
// which keeps the map from growing with each thread that ever streamed.
std::vector<EvArgument> EvEvent::takeArguments() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(std::this_thread::get_id());
  if (it == threads_.end()) return {};
  std::vector<EvArgument> args;
  args.swap(it->second.arguments);
  if (!it->second.msgEvent) threads_.erase(it);
  return args;
}

// Returns a copy and consumes nothing, unlike takeArguments.
std::vector<EvArgument> EvEvent::getCurrentThreadArguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(std::this_thread::get_id());
  return it == threads_.end() ? std::vector<EvArgument>() : it->second.arguments;
}

void EvEvent::deleteCurrentThreadArguments() { takeArguments(); }

bool EvEvent::MajorEvent(uint32_t messageId, long long jobId, unsigned int flags) {
  return RaiseEvent(kEvLevelMajor, messageId, jobId, flags);
}
bool EvEvent::MinorEvent(uint32_t messageId, long long jobId, unsigned int flags) {
  return RaiseEvent(kEvLevelMinor, messageId, jobId, flags);
}
bool EvEvent::CriticalEvent(uint32_t messageId, long long jobId, unsigned int flags) {
  return RaiseEvent(kEvLevelCritical, messageId, jobId, flags);
}

// The arguments are gone even if the write fails, so a retry must stream them again. The mutex is
// released before the file is written, so slow output does not hold up other threads streaming
// into this object. Job id 0 stands for the object's own.
bool EvEvent::RaiseEvent(int level, uint32_t messageId, long long jobId, unsigned int flags) {
  std::vector<EvArgument> args = takeArguments();
  return writeEventLine(applicationName_, level, messageId, jobId ? jobId : jobId_, flags, args);
}

int EvEvent::evPrintf(uint32_t messageId, char* buffer, size_t size, long long /*jobId*/) {
  // Formatted before the buffer is checked, so a call with a null buffer still consumes the
  // arguments.
  std::string text = EvFormatMessage(messageId, takeArguments());
  if (!buffer || size == 0) return 0;
  // With size 8 and a text of 10 bytes, 7 are copied and 7 is returned, so the result does not
  // reveal the cut. The zero-size check above keeps size - 1 from wrapping.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Keeps only the raw pointer, so call releaseMsgEvent before freeing the area. Arguments already
// streamed stay pending and go into the new area.
bool EvEvent::setMsgEvent(MsgEvent* area, long long jobId, size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  ThreadState& state = threads_[std::this_thread::get_id()];
  // A rejected area also drops the thread's earlier binding.
  if (!area || capacity < kMsgEventHeaderSize) {
    state.msgEvent = nullptr;
    state.msgEventCapacity = 0;
    return false;
  }
  std::memset(area, 0, kMsgEventHeaderSize);
  area->length = static_cast<uint32_t>(kMsgEventHeaderSize);
  area->version = kMsgEventVersion;
  area->jobId = jobId;
  state.msgEvent = area;
  // Capped so that a filled event never exceeds the length handleMsgEvent accepts.
  state.msgEventCapacity = capacity > kMsgEventMaxSize ? kMsgEventMaxSize : capacity;
  return true;
}

MsgEvent* EvEvent::getMsgEvent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(std::this_thread::get_id());
  return it == threads_.end() ? nullptr : it->second.msgEvent;
}

// Searches every thread's entry, since the area may have been bound on a thread other than the one
// releasing it. Pending arguments are left alone.
void EvEvent::releaseMsgEvent(const MsgEvent* area) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : threads_) {
    if (entry.second.msgEvent == area) {
      entry.second.msgEvent = nullptr;
      entry.second.msgEventCapacity = 0;
    }
  }
}

bool EvEvent::setMsgEventArguments() {
  MsgEvent* event = nullptr;
  size_t capacity = 0;
  std::vector<EvArgument> args;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = threads_.find(std::this_thread::get_id());
    if (it == threads_.end()) return false;
    args.swap(it->second.arguments);
    event = it->second.msgEvent;
    capacity = it->second.msgEventCapacity;
  }
  if (!event) return false;
  if (event->length < kMsgEventHeaderSize || event->length > capacity) return false;
  unsigned char* base = reinterpret_cast<unsigned char*>(event);
  for (const EvArgument& a : args) {
    std::string bytes = EvEncodeArgument(a);
    if (bytes.size() > capacity - event->length)
      return false;  // what fitted stays, length consistent
    // Encoded arguments are bytes with their own lengths, not a text.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(base + event->length, bytes.data(), bytes.size());
    event->length += static_cast<uint32_t>(bytes.size());
    ++event->argCount;
  }
  return true;
}

bool EvEvent::handleMsgEvent(const MsgEvent* event) {
  if (!event || event->length < kMsgEventHeaderSize || event->length > kMsgEventMaxSize)
    return false;
  std::vector<EvArgument> args;
  if (!MsgEventGetArguments(event, event->length, args)) return false;
  return writeEventLine(applicationName_, event->level, event->messageId, event->jobId,
                        event->flags, args);
}

// --- OXDebugFunction ------------------------------------------------------

OXDebugFunction::OXDebugFunction(const char* function, long long jobId, int level)
    : function_(function ? function : ""), jobId_(jobId), level_(level) {
  EvDebug log;
  // The name is passed through "%s" so that a percent sign in it is not read as a format.
  log.DebugLvl("Trace", level_, jobId_, "Entering %s", function_.c_str());
}

// Runs on every way out of the scope, including an exception. The level is tested anew, so a
// change in between can leave an "Entering" line without its partner.
OXDebugFunction::~OXDebugFunction() {
  EvDebug log;
  log.DebugLvl("Trace", level_, jobId_, "Leaving %s", function_.c_str());
}

// --- EvMessageContainer ------------------------------------------------------

// Same argument kinds and limits as an event object's own streaming, so a
// container handed on to an event carries exactly what was streamed into it.
EvMessageContainer& EvMessageContainer::operator<<(int value) {
  if (arguments_.size() < kEvMaxArguments) arguments_.push_back(EvArgument::Int(value));
  return *this;
}
EvMessageContainer& EvMessageContainer::operator<<(unsigned long value) {
  if (arguments_.size() < kEvMaxArguments) arguments_.push_back(EvArgument::ULong(value));
  return *this;
}
EvMessageContainer& EvMessageContainer::operator<<(unsigned long long value) {
  if (arguments_.size() < kEvMaxArguments) arguments_.push_back(EvArgument::ULong(value));
  return *this;
}
EvMessageContainer& EvMessageContainer::operator<<(const char* value) {
  if (arguments_.size() < kEvMaxArguments)
    arguments_.push_back(EvArgument::Text(value ? value : ""));
  return *this;
}
EvMessageContainer& EvMessageContainer::operator<<(const std::string& value) {
  return *this << value.c_str();
}
