#include "platform/net/OxSessionPoolServer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/COxNetwork.h"

namespace {

// Per thread: two threads failing at once each keep their own reason.
thread_local std::string lastAttachError;

struct Key {
  std::string service;
  std::string address;
};

struct KeyView {
  std::string_view service;
  std::string_view address;
};

// Lookups by view, so taking a pooled session allocates nothing.
struct KeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    int c = std::string_view(a.service).compare(std::string_view(b.service));
    if (c != 0) return c < 0;
    return std::string_view(a.address) < std::string_view(b.address);
  }
};

struct Bucket {
  std::vector<COxNetwork*> idle;  // most recently released last
  // Bumped by terminateAllSessions: a session lent out under an older
  // generation is closed when it comes back.
  uint64_t generation = 0;
};

struct Entry {
  Bucket* bucket;
  uint64_t generation;
  bool lent;
};

struct Pool {
  // Guards everything in the pool.
  std::mutex mutex;
  std::map<Key, Bucket, KeyLess> buckets;
  // Every session the pool owns, idle or lent.
  std::unordered_map<COxNetwork*, Entry> sessions;
  long connectTimeoutSeconds = 300;
  size_t maxIdlePerAddress = 16;
};

// Never destroyed: agents release sessions from threads that may still run
// while static objects are torn down at exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Removes a session from the pool's books; the caller deletes it outside the lock.
void forget(Pool& p, COxNetwork* s) { p.sessions.erase(s); }

}  // namespace

bool OxSessionPoolServer::getSession(COxNetwork*& session, const char* service, const char* address,
                                     const char* clientName) {
  session = nullptr;
  if (service == nullptr || *service == '\0' || address == nullptr || *address == '\0')
    return false;
  Pool& p = pool();
  const KeyView view{service, address};
  long connectTimeout;
  for (;;) {
    COxNetwork* candidate = nullptr;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      connectTimeout = p.connectTimeoutSeconds;
      auto it = p.buckets.find(view);
      if (it != p.buckets.end() && !it->second.idle.empty()) {
        candidate = it->second.idle.back();
        it->second.idle.pop_back();
        Entry& e = p.sessions[candidate];
        e.lent = true;
        e.generation = it->second.generation;
      }
    }
    if (candidate == nullptr) break;
    // Checked outside the lock; the candidate is ours alone now.
    if (candidate->isReusable()) {
      session = candidate;
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      forget(p, candidate);
    }
    delete candidate;
  }

  // A new connection is made outside the lock: it may take a while and other
  // threads must keep getting their pooled sessions meanwhile.
  std::unique_ptr<COxNetwork> fresh(new COxNetwork);
  bool failed = false;
  CZuError err = fresh->Attach_RemoteService(address, service, clientName, connectTimeout, failed);
  if (err.IsError() || failed) {
    long code = 0;
    fresh->GetLastErrorGenericText(code, lastAttachError, 0);
    return false;
  }
  lastAttachError.clear();
  session = fresh.release();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.buckets.find(view);
  if (it == p.buckets.end()) it = p.buckets.emplace(Key{service, address}, Bucket()).first;
  p.sessions[session] = Entry{&it->second, it->second.generation, true};
  return true;
}

std::string OxSessionPoolServer::lastError() { return lastAttachError; }

bool OxSessionPoolServer::releaseSession(COxNetwork* session, const char* service) {
  // The session is pooled under the service and address it is connected to;
  // the caller's service name adds nothing to that.
  (void)service;
  if (session == nullptr) return false;
  Pool& p = pool();
  bool close;
  // Whether the peer is still there is checked when the session is next
  // handed out; here only what the caller did to it counts.
  bool reusable = session->IsConnected() != 0;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.sessions.find(session);
    if (it == p.sessions.end() || !it->second.lent) return false;
    Entry& e = it->second;
    e.lent = false;
    close = !reusable || e.generation != e.bucket->generation ||
            e.bucket->idle.size() >= p.maxIdlePerAddress;
    if (close) {
      forget(p, session);
    } else {
      e.bucket->idle.push_back(session);
    }
  }
  if (close) delete session;
  return true;
}

void OxSessionPoolServer::terminateAllSessions(const char* service) {
  std::string_view name = service ? service : "";
  Pool& p = pool();
  std::vector<COxNetwork*> doomed;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto& b : p.buckets) {
      if (b.first.service != name) continue;
      b.second.generation++;
      for (COxNetwork* s : b.second.idle) {
        forget(p, s);
        doomed.push_back(s);
      }
      b.second.idle.clear();
    }
  }
  for (COxNetwork* s : doomed) {
    s->closeAfterPeer(kTerminateWaitMs);
    delete s;
  }
}

void OxSessionPoolServer::setConnectTimeout(long seconds) {
  std::lock_guard<std::mutex> lock(pool().mutex);
  pool().connectTimeoutSeconds = seconds;
}

void OxSessionPoolServer::setMaxIdlePerAddress(size_t count) {
  std::lock_guard<std::mutex> lock(pool().mutex);
  pool().maxIdlePerAddress = count;
}

size_t OxSessionPoolServer::idleCount(const char* service) {
  std::string_view name = service ? service : "";
  std::lock_guard<std::mutex> lock(pool().mutex);
  size_t n = 0;
  for (const auto& b : pool().buckets)
    if (b.first.service == name) n += b.second.idle.size();
  return n;
}
