#pragma once
// Runs one of the sample agents as its own process, the way an installation
// starts it, and waits for it to end.

#include <string>
#include <vector>

namespace oxtest {

// The agent `name` built beside the tests (examples/<name>), run with `args`
// in the test's environment. Its exit status, or -1 when it could not be
// started or did not exit normally.
int runSampleAgent(const std::string& name, const std::vector<std::string>& args);

}  // namespace oxtest
