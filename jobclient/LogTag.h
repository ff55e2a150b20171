#pragma once
// The component tag of the job client's debug log lines. Every job client
// class writes under it, and support staff and the tests find a job's lines by
// it, so it is spelled in this one place.

namespace oxjob {

constexpr const char kJobClientLogTag[] = "JM Client ";

}  // namespace oxjob
