#pragma once

// Symbols of the library are hidden unless marked; the job clients and the
// platform services agents call are exported.
#if defined(OXJOB_BUILDING)
#define OXJOB_API __attribute__((visibility("default")))
#else
#define OXJOB_API
#endif
