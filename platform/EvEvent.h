#pragma once

// The debug log, event messages and their arguments. See docs/logging.md for
// the file formats.
//
// Debug log: one file per application in the instance's log folder, one line
// per call. Event log: one file per instance, one line per raised event with
// its severity, message id, job id, arguments and catalogue text. Writes are
// thread-safe and line-atomic, also across processes (O_APPEND, one write
// per line).

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CZuError.h"
#include "platform/oxjob_export.h"

// Kinds of event arguments, as they are encoded into a MsgEvent.
enum EvArgumentType : uint32_t {
  EvArgInt = 5,     // signed 32-bit, little-endian
  EvArgULong = 10,  // unsigned 64-bit, little-endian
  EvArgText = 11,   // 32-bit little-endian length, the bytes, a zero
};

struct OXJOB_API EvArgument {
  uint32_t type = EvArgText;
  uint64_t number = 0;  // EvArgInt keeps the int's bits sign-extended
  std::string text;

  static EvArgument Int(int value);
  static EvArgument ULong(unsigned long long value);
  static EvArgument Text(const char* value);
  // The argument as it appears in a formatted text.
  std::string AsString() const;
};

// Event severities, the levels of MajorEvent and its siblings.
constexpr int kEvLevelMinor = 3;
constexpr int kEvLevelMajor = 6;
constexpr int kEvLevelCritical = 9;

// Limits that keep a hostile or broken caller from growing a record or a line
// without bound.
constexpr size_t kMsgEventMaxSize = 65536;   // the area a pending cause is built in
constexpr size_t kEvMaxArguments = 64;       // arguments per event; more are dropped
constexpr size_t kEvMaxArgumentText = 8192;  // bytes of one text argument; longer is cut
constexpr size_t kEvMaxLineText = 32768;     // bytes of one log line's text; longer is cut

// An event message as it travels in a pending-cause or activity record: this
// 32-byte header (little-endian fields) followed by `argCount` encoded
// arguments. `length` is the number of bytes used, header included.
struct MsgEvent {
  uint32_t length;
  uint32_t version;  // kMsgEventVersion
  uint32_t messageId;
  int32_t level;
  uint32_t flags;
  uint32_t argCount;
  int64_t jobId;
};
static_assert(sizeof(MsgEvent) == 32, "MsgEvent header is 32 bytes on the wire");
constexpr uint32_t kMsgEventVersion = 1;
constexpr size_t kMsgEventHeaderSize = sizeof(MsgEvent);

// Reads the arguments of an event blob of `size` bytes (bounded by both
// `size` and the blob's own length). False for a blob that is cut short or
// malformed; `out` then holds the arguments read before the fault.
OXJOB_API bool MsgEventGetArguments(const void* blob, size_t size, std::vector<EvArgument>& out);

// The catalogue text of an event message id, null for an unknown id. Texts
// name the failure and refer to the arguments as %1 .. %9.
OXJOB_API const char* EvGetCatalogueText(uint32_t messageId);
// The catalogue text with the arguments put in place of %1 .. %9 ("%%" is a
// percent sign). An unknown id gives "Event 0x<id>" and the arguments.
OXJOB_API std::string EvFormatMessage(uint32_t messageId, const std::vector<EvArgument>& arguments);

// A message id with its arguments, carried from one event object to another.
class OXJOB_API EvMessageContainer {
 public:
  EvMessageContainer() = default;
  explicit EvMessageContainer(uint32_t messageId) : messageId_(messageId) {}

  uint32_t GetMessageID() const { return messageId_; }
  void SetMessageID(uint32_t id) { messageId_ = id; }
  const std::vector<EvArgument>& GetArguments() const { return arguments_; }
  EvMessageContainer& operator<<(int value);
  EvMessageContainer& operator<<(unsigned long value);
  EvMessageContainer& operator<<(unsigned long long value);
  EvMessageContainer& operator<<(const char* value);
  EvMessageContainer& operator<<(const std::string& value);

 private:
  uint32_t messageId_ = 0;
  std::vector<EvArgument> arguments_;
};

// The process log writer: a level query and a formatted write with a source
// location. g_ptrLogWriter points at one that writes to the debug log of the
// process's application with the configured debug level; an agent may point
// it at its own (or null to silence it). Implementations must be thread-safe.
class OXJOB_API CLogWriterInterface {
 public:
  virtual ~CLogWriterInterface() = default;
  virtual int GetLevel() const = 0;
  virtual void WriteV(int level, const FXCodeLocation& location, const char* format,
                      va_list args) = 0;
  void Write(int level, const FXCodeLocation& location, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void Write(int level, const char* function, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
};

extern OXJOB_API CLogWriterInterface* g_ptrLogWriter;

// Debug log lines. Unlevelled forms are always written; levelled forms only
// when the level is at most the configured debug level (Base/nDebugLevel,
// or the override below). A line's job id is the given one, else the
// object's. Thread-safe.
class OXJOB_API EvDebug {
 public:
  EvDebug();
  explicit EvDebug(const char* applicationName, long long jobId = 0);
  virtual ~EvDebug() = default;
  EvDebug(const EvDebug&) = default;
  EvDebug& operator=(const EvDebug&) = default;

  void Debug(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void DebugJob(const char* tag, long long jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void DebugJob(int level, const char* tag, long long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void DebugLvl(const char* tag, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void DebugLvl(const char* tag, int level, long long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Untagged debug line.
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Error lines carry the tag "ERROR" (or "ERROR <tag>") and are never filtered.
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Error(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Error(const char* tag, long long jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void WriteV(int level, const char* tag, long long jobId, const char* format, va_list args);

  // True when a line of this level would be written.
  bool IsLevelOn(int level) const;
  static int GetDebugLevel();
  // Overrides the configured level for the whole process; -1 goes back to
  // the setting.
  static void SetDebugLevelOverride(int level);

  void setJobId(long long jobId) { jobId_ = jobId; }
  long long getJobId() const { return jobId_; }
  // The application whose debug log this object writes; defaults to the
  // process's application name. Cut to 255 characters.
  void setApplicationName(const char* name);
  const char* getApplicationName() const { return applicationName_.c_str(); }

  // The process-wide default application name (initially the program name).
  static void SetProcessApplicationName(const char* name);
  static std::string GetProcessApplicationName();
  // Paths of the files for the process's instance; empty without a log
  // folder. The debug log's file name is the application name with every
  // character other than letters, digits, '.', '_' and '-' made '_'.
  static std::string GetDebugLogPath(const char* applicationName);
  static std::string GetEventLogPath();

 protected:
  long long jobId_ = 0;
  std::string applicationName_;
};

// An event object: a debug log plus arguments streamed by each thread and
// raised as an event message or formatted as text. Arguments belong to the
// streaming thread and to this object; raising or formatting consumes them.
class OXJOB_API EvEvent : public EvDebug {
 public:
  EvEvent() = default;
  explicit EvEvent(const char* applicationName, long long jobId = 0)
      : EvDebug(applicationName, jobId) {}
  ~EvEvent() override = default;
  // Copies the identity (job id, application name), not arguments or the
  // bound message event.
  EvEvent(const EvEvent& other) : EvDebug(other) {}
  EvEvent& operator=(const EvEvent& other);

  EvEvent& operator<<(int value);
  EvEvent& operator<<(unsigned int value);
  EvEvent& operator<<(long value);
  EvEvent& operator<<(unsigned long value);
  EvEvent& operator<<(long long value);
  EvEvent& operator<<(unsigned long long value);
  EvEvent& operator<<(const char* value);
  EvEvent& operator<<(const std::string& value);
  EvEvent& operator<<(const CZuError& error);
  EvEvent& operator<<(const EvArgument& argument);
  EvEvent& operator<<(const std::vector<EvArgument>& arguments);

  // Raise the event with this thread's arguments to the event log (and a
  // line in the debug log). True when it was written.
  bool MajorEvent(uint32_t messageId, long long jobId = 0, unsigned int flags = 0);
  bool MinorEvent(uint32_t messageId, long long jobId = 0, unsigned int flags = 0);
  bool CriticalEvent(uint32_t messageId, long long jobId = 0, unsigned int flags = 0);
  bool RaiseEvent(int level, uint32_t messageId, long long jobId, unsigned int flags);

  // Formats the catalogue text of `messageId` with this thread's arguments
  // into `buffer` (cut to size - 1, always terminated). Returns the length
  // written.
  int evPrintf(uint32_t messageId, char* buffer, size_t size, long long jobId = 0);

  // Binds `area` (of `capacity` bytes, at least the header) as this thread's
  // message event and fills its header: length = header, job id, no
  // arguments. The caller owns the area and sets messageId, level and flags.
  bool setMsgEvent(MsgEvent* area, long long jobId, size_t capacity = kMsgEventMaxSize);
  MsgEvent* getMsgEvent() const;
  // Forgets every binding to `area`, so an area about to be freed is never
  // handed out by getMsgEvent afterwards.
  void releaseMsgEvent(const MsgEvent* area);
  // Appends this thread's arguments to the bound message event and consumes
  // them. False (and the arguments consumed) when none is bound or they do not
  // fit; whatever fitted stays, with a consistent length.
  bool setMsgEventArguments();
  // Raises a filled message event: the event log gets its level, id, job id,
  // flags, arguments and catalogue text. False for a malformed event.
  bool handleMsgEvent(const MsgEvent* event);

  // Drops the arguments this thread streamed into this object.
  void deleteCurrentThreadArguments();
  std::vector<EvArgument> getCurrentThreadArguments() const;

 private:
  struct ThreadState {
    std::vector<EvArgument> arguments;
    MsgEvent* msgEvent = nullptr;
    size_t msgEventCapacity = 0;
  };
  std::vector<EvArgument> takeArguments();
  void addArgument(EvArgument argument);

  // Guards threads_, the arguments each thread has streamed.
  mutable std::mutex mutex_;
  std::map<std::thread::id, ThreadState> threads_;
};

// Writes "Entering <function>" on construction and "Leaving <function>" on
// destruction, at `level`, to the process log.
class OXJOB_API OXDebugFunction {
 public:
  explicit OXDebugFunction(const char* function, long long jobId = 0, int level = 5);
  ~OXDebugFunction();
  OXDebugFunction(const OXDebugFunction&) = delete;
  OXDebugFunction& operator=(const OXDebugFunction&) = delete;

 private:
  std::string function_;
  long long jobId_;
  int level_;
};

#define OX_DEBUG_FUNCTION() OXDebugFunction oxDebugFunction_(__PRETTY_FUNCTION__)
