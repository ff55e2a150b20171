#pragma once
// The installation's response time-out ("Session"/"nJobManagerResponseTimeout",
// seconds; 0, missing or out of range: 300). Read here, below the job
// clients, because the session layer bounds its own hello by it too: a peer
// that accepts and never answers must not hold a caller longer than any
// answer it waits for.

namespace oxnet {

constexpr int kDefaultResponseTimeoutSeconds = 300;

int responseTimeoutSeconds();

}  // namespace oxnet
