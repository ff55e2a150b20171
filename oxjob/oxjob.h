#pragma once

// Everything an agent needs: the job clients, job control and the
// registration front ends, and the platform services their calls take and
// return (errors, events and logs, settings and roles, names, semaphores and
// shared memory for stream requests, time, the command line).
//
// Installed as <prefix>/include/oxjob/oxjob.h: `-I<prefix>/include` and
// `#include <oxjob/oxjob.h>` are enough. The single headers are also
// reachable by the paths the library's own code uses
// ("jobtypes/OXBkpJobClnt.h", ...) through the include folder the CMake
// package and the pkg-config file add.

// The shared pointers the registration hands out, and the make_shared the
// agents create their command line with.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

// Platform basics.
#include "platform/oxjob_export.h"
#include "oxjob/version.h"
#include "platform/CCommandLineArguments.h"
#include "platform/CZuError.h"
#include "platform/EvEvent.h"
#include "platform/FXString.h"
#include "platform/MDProcess.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"
#include "platform/OxCriticalSection.h"
#include "platform/OxThread.h"
#include "platform/ClientCache.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/OxSessionPoolServer.h"
#include "platform/xml/CNMessageBase.h"
#include "platform/xml/JobManagerMessages.h"
#include "platform/xml/AppMessages.h"

// The job reporting core.
#include "jobclient/oxJobTypes.h"
#include "jobclient/oxJobClnt.h"
#include "jobclient/JobClientHelper.h"

// The job-type clients.
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXStatelessBkpClnt.h"
#include "jobtypes/oxRstJobClnt.h"
#include "jobtypes/OXCdrJobClnt.h"
#include "jobtypes/OXArchCheckClnt.h"
#include "jobtypes/OXBaseAdminJobClnt.h"
#include "jobtypes/OXBLROperationClnt.h"
#include "jobtypes/OXDROrchestrationClnt.h"
#include "jobtypes/OXFDCClnt.h"
#include "jobtypes/OXHMDRBkpClnt.h"
#include "jobtypes/OXLibaryOperationsClnt.h"
#include "jobtypes/OXPatchUpdateClnt.h"
#include "jobtypes/OXSelectiveDeleteClnt.h"
#include "jobtypes/OXSendLogFileClnt.h"
#include "jobtypes/OXVMManagementClnt.h"

// Opt-in reporting from a thread of its own, with a durable outbox.
#include "jobtypes/OXJobReporter.h"

// Job control.
#include "common/JobManager/oxjobctrlclient.h"

// The registration front ends and the index restore client.
#include "registration/JobManagerRegistration.h"
#include "registration/RestoreJobManagerRegistration.h"
#include "registration/OXIndexRestoreClnt.h"
#include "registration/RegistrationGuard.h"
