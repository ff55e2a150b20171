#include "platform/net/OxSessionPoolServer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/COxNetwork.h"

namespace {

struct Lent {
  std::string service;
  std::string address;
  uint64_t generation;  // the service's generation when it was handed out
};

struct Pool {
  std::mutex mutex;
  // (service, address) -> idle sessions, most recently released last.
  std::map<std::pair<std::string, std::string>, std::vector<COxNetwork*>> idle;
  std::unordered_map<COxNetwork*, Lent> lent;
  // Bumped by terminateAllSessions: a session lent out under an older
  // generation is closed when it comes back.
  std::map<std::string, uint64_t> generation;
  long connectTimeoutSeconds = 300;
  size_t maxIdlePerAddress = 16;
};

// Never destroyed: sessions may be released from threads that outlive static
// destruction order guarantees at process exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

bool OxSessionPoolServer::getSession(COxNetwork*& session, const char* service, const char* address,
                                     const char* clientName) {
  session = nullptr;
  if (service == nullptr || *service == '\0' || address == nullptr || *address == '\0') return false;
  Pool& p = pool();
  std::vector<COxNetwork*> dead;
  long connectTimeout;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.idle.find(std::make_pair(std::string(service), std::string(address)));
    if (it != p.idle.end()) {
      std::vector<COxNetwork*>& list = it->second;
      while (!list.empty()) {
        COxNetwork* s = list.back();
        list.pop_back();
        if (s->isReusable()) {
          session = s;
          break;
        }
        dead.push_back(s);
      }
    }
    generation = p.generation[service];
    if (session != nullptr) p.lent[session] = Lent{service, address, generation};
    connectTimeout = p.connectTimeoutSeconds;
  }
  for (COxNetwork* s : dead) delete s;
  if (session != nullptr) return true;

  // A new connection is made outside the lock: it may take a while and other
  // threads must keep getting their pooled sessions meanwhile.
  std::unique_ptr<COxNetwork> fresh(new COxNetwork);
  bool failed = false;
  CZuError err = fresh->Attach_RemoteService(address, service, clientName, connectTimeout, failed);
  if (err.IsError() || failed) return false;
  session = fresh.release();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.lent[session] = Lent{service, address, generation};
  return true;
}

bool OxSessionPoolServer::releaseSession(COxNetwork* session, const char* service) {
  if (session == nullptr) return false;
  Pool& p = pool();
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.lent.find(session);
    if (it == p.lent.end()) return false;
    Lent lent = it->second;
    p.lent.erase(it);
    // The caller's service name wins only if it agrees; a session is pooled
    // under what it is connected to.
    (void)service;
    std::vector<COxNetwork*>& list = p.idle[std::make_pair(lent.service, lent.address)];
    close = lent.generation != p.generation[lent.service] || !session->IsConnected() ||
            list.size() >= p.maxIdlePerAddress || !session->isReusable();
    if (!close) list.push_back(session);
  }
  if (close) delete session;
  return true;
}

void OxSessionPoolServer::terminateAllSessions(const char* service) {
  std::string name = text(service);
  Pool& p = pool();
  std::vector<COxNetwork*> doomed;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.generation[name]++;
    for (auto it = p.idle.begin(); it != p.idle.end();) {
      if (it->first.first == name) {
        doomed.insert(doomed.end(), it->second.begin(), it->second.end());
        it = p.idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (COxNetwork* s : doomed) delete s;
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
  std::string name = text(service);
  std::lock_guard<std::mutex> lock(pool().mutex);
  size_t n = 0;
  for (const auto& e : pool().idle)
    if (e.first.first == name) n += e.second.size();
  return n;
}
