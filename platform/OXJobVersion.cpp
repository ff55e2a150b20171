// The library's own version, compiled in here so that oxjobVersion() reports
// the library that is loaded, not the headers its caller was built with.

#include "oxjob/version.h"

const char* oxjobVersion() { return OXJOB_VERSION_STRING; }
