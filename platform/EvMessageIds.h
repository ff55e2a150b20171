#pragma once
// The ids of the event messages the library raises. The catalogue
// (EvCatalogue.cpp) holds a text for each; the job clients raise them and the
// tests look for them in the event log by these names.

#include <cstdint>

constexpr uint32_t kEvOutOfMemory = 0x13000001;
constexpr uint32_t kEvSendFailed = 0x13000004;
constexpr uint32_t kEvReceiveFailed = 0x13000005;
constexpr uint32_t kEvNoResponse = 0x13000006;
constexpr uint32_t kEvUnexpectedReply = 0x13000007;
constexpr uint32_t kEvNoJobId = 0x1300000c;
constexpr uint32_t kEvPhaseParamsTooLong = 0x13000010;
constexpr uint32_t kEvRestartStringTooLong = 0x13000011;
constexpr uint32_t kEvNegativeReferenceTime = 0x13000014;
constexpr uint32_t kEvNoPhaseParams = 0x13000015;
constexpr uint32_t kEvNoMediaAgent = 0x13000017;
constexpr uint32_t kEvNoMediaName = 0x13000018;
constexpr uint32_t kEvNegativeMediaNumber = 0x1300001e;
constexpr uint32_t kEvNoCentralServer = 0x13000023;
constexpr uint32_t kEvMonitorSemaphoreFailed = 0x130000c4;
constexpr uint32_t kEvRegistrationFailed = 0x130000d2;
constexpr uint32_t kEvUnregisterFailed = 0x130000d8;
constexpr uint32_t kEvThreadFailed = 0x130000d9;
constexpr uint32_t kEvJoinFailed = 0x130000da;
constexpr uint32_t kEvRequestNotSent = 0x13000102;  // the index restore request
constexpr uint32_t kEvCompletionNotSent = 0x13000103;
constexpr uint32_t kEvNoCurrentDatabase = 0x130001d8;
constexpr uint32_t kEvCurrentDatabaseTooLong = 0x130001d9;
constexpr uint32_t kEvAttachFailed = 0x13000206;
constexpr uint32_t kEvNotInitialised = 0x13000295;
constexpr uint32_t kEvNoSession = 0x13000296;
// The registration of a job with OXD, step by step.
constexpr uint32_t kEvRegisterNoSession = 0x13000518;
constexpr uint32_t kEvRegisterSendFailed = 0x13000519;
constexpr uint32_t kEvRegisterReceiveFailed = 0x1300051a;
constexpr uint32_t kEvRegisterNoAck = 0x1300051b;
constexpr uint32_t kEvRegisterRefused = 0x1300051c;
constexpr uint32_t kEvRegisterWrongReply = 0x1300051d;
// An event whose whole text is its one argument.
constexpr uint32_t kEvPlainText = 0x4800006a;
// The pending causes of the jobs the reference Job Manager ends itself, in
// the peers' own range.
constexpr uint32_t kEvAgentProcessGone = 0x7F000010;  // %1 program name, %2 process id
constexpr uint32_t kEvJobCancelled = 0x7F000011;
