/*
 * Makes, stores and reads the key that an instance's peers share, and runs the client's half of
 * the mutual proof built on it. instancePeerKey picks the source of the key: the instance folder's
 * file, or a value drawn for the process. provePeerSession then trades nonces over a session, and
 * both directions compute their HMAC through one helper that differs only by label. Functions
 * returning a string report failure as an empty one, so callers must test for that before using
 * the result.
 */
#include "peers/common/PeerAuth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "peers/common/Sha256.h"
#include "platform/net/COxNetwork.h"
#include "peers/records/PeerControlRecords.h"

namespace oxpeers {

namespace {

constexpr size_t kKeyHexLength = 64;

// Text of a fixed-size record field. The sender may have filled it to the last byte with no
// terminating zero, so the search stops at `size`.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Lower-case digits only, and an empty string passes, so callers check the length as well.
bool isHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The text under the MAC is label|service|client nonce|server nonce. The label keeps the two
// directions apart: with the same key and nonces, a server's proof is a different value from a
// client's.
std::string proof(const char* label, const std::string& key, const std::string& service,
                  const std::string& clientNonce, const std::string& serverNonce) {
  const std::string text =
      std::string(label) + "|" + service + "|" + clientNonce + "|" + serverNonce;
  return toHex(hmacSha256(key.data(), key.size(), text.data(), text.size()));
}

bool failWith(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// The key as it lies in `path`: a private regular file of ours, one line of
// hex.
std::string readKey(const std::string& path, std::string* why) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The owner and
  // mode are then checked on the descriptor, so they belong to the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    failWith(why, "cannot open " + path + ": " + std::strerror(errno));
    return std::string();
  }
  struct stat st {};
  // Room for the 64 digits and a "\r\n". A file of 64 digits and a newline gives n = 65 and trims
  // to 64, while 65 digits stay 65 and are refused below.
  char text[kKeyHexLength + 2] = {};
  ssize_t n = -1;
  // Any group or other permission bit refuses the file: 0640 & 077 is 040. n then stays -1, so a
  // failed check and a failed read end in the same message.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0)
    n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n < 0) {
    failWith(why, path + " is not a private file of this user");
    return std::string();
  }
  std::string key(text, static_cast<size_t>(n));
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (key.size() != kKeyHexLength || !isHex(key)) {
    failWith(why, path + " does not hold a peer key");
    return std::string();
  }
  return key;
}

}  // namespace

std::string peerNonce() {
  uint8_t bytes[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from `got` until all 32 are there.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  // The digest type only carries the raw bytes to toHex here; nothing is hashed.
  Sha256Digest d;
  std::memcpy(d.data(), bytes, d.size());
  return toHex(d);
}

std::string loadOrCreatePeerKey(const std::string& path, std::string* why) {
  if (::access(path.c_str(), F_OK) == 0) return readKey(path, why);
  const std::string key = peerNonce();
  if (key.empty()) {
    failWith(why, "no randomness for a peer key");
    return std::string();
  }
  // Written aside, then linked to its name: link fails when another peer got
  // there first, and then both use that peer's key.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  // O_EXCL insists on a new file, and the process id in the name keeps two starting peers from
  // writing into the same one.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failWith(why, "cannot write " + temporary + ": " + std::strerror(errno));
    return std::string();
  }
  const std::string line = key + "\n";
  // A short write counts as a failure, so a truncated key is never linked to the final name.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool closed = ::close(fd) == 0;
  const bool linked = written && closed && ::link(temporary.c_str(), path.c_str()) == 0;
  // Taken before unlink, which may overwrite errno.
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (!linked && !(written && closed && linkError == EEXIST)) {
    failWith(why, "cannot write " + path + ": " + std::strerror(linkError));
    return std::string();
  }
  // The file is read back instead of returning `key`: after EEXIST it holds the other peer's key,
  // and both paths pass the same ownership and format checks.
  return readKey(path, why);
}

std::string instancePeerKey(std::string* why) {
  const char* instance = std::getenv("OX_INSTANCE_DIR");
  if (instance != nullptr && *instance != '\0')
    return loadOrCreatePeerKey(std::string(instance) + "/" + kPeerKeyFileName, why);
  // call_once makes concurrent first callers agree on one key. An empty result from a failed draw
  // also stays for the life of the process, since the lambda returned normally and is not run
  // again.
  static std::once_flag once;
  static std::string processKey;
  std::call_once(once, [] { processKey = peerNonce(); });
  if (processKey.empty()) failWith(why, "no randomness for a peer key");
  return processKey;
}

std::string serverPeerProof(const std::string& key, const std::string& service,
                            const std::string& clientNonce, const std::string& serverNonce) {
  return proof("oxjob peer server", key, service, clientNonce, serverNonce);
}

std::string clientPeerProof(const std::string& key, const std::string& service,
                            const std::string& clientNonce, const std::string& serverNonce) {
  return proof("oxjob peer client", key, service, clientNonce, serverNonce);
}

bool provePeerSession(COxNetwork& session, const std::string& key, long timeoutSeconds,
                      std::string* why) {
  // Every failure leaves through here, so the session is disconnected before the reason is
  // reported.
  auto fail = [&](const std::string& text) {
    bool ignored = false;
    session.Disconnect(0, ignored);
    return failWith(why, "peer session to " + session.service() + " not proved: " + text);
  };
  if (key.empty()) return fail("no peer key");
  const std::string clientNonce = peerNonce();
  if (clientNonce.empty()) return fail("no randomness for a nonce");

  // One exchange: send `request`, expect a record of `replyType` in `reply`.
  auto exchange = [&](uint32_t type, void* request, size_t requestSize, uint32_t replyType,
                      void* reply, size_t replySize, std::string& text) {
    oxsDatabuf_v2 out;
    out.setExternalBuffer(request, requestSize);
    bool failed = false;
    CZuError error = session.SendXDRMessage(type, out, 0, timeoutSeconds, failed);
    if (!error.IsError() && !failed) {
      oxsDatabuf_v2 in;
      in.setExternalBuffer(reply, replySize);
      unsigned long got = 0;
      bool timedOut = false;
      error = session.ReceiveXDRMessage(got, in, nullptr, 0, timeoutSeconds, timedOut);
      if (!error.IsError() && !timedOut) {
        // Released before the type is compared, so an unexpected answer is freed too.
        session.FreeReceivedMessage(got, in);
        if (got == replyType) return true;
        text = "unexpected answer type " + std::to_string(got);
        return false;
      }
    }
    // Failed sends, failed receives and timeouts all end up here, and the session itself supplies
    // the text.
    long code = 0;
    session.GetLastErrorGenericText(code, text, 0);
    return false;
  };

  std::string text;
  JMNWPeerAuthHello hello{};
  std::memcpy(hello.clientNonce, clientNonce.data(), clientNonce.size());
  JMNWPeerAuthChallenge challenge{};
  if (!exchange(JMNWPeerAuthHello::kType, &hello, sizeof hello, JMNWPeerAuthChallenge::kType,
                &challenge, sizeof challenge, text))
    return fail(text);
  if (challenge.errorCode != 0) return fail("refused with " + std::to_string(challenge.errorCode));
  const std::string serverNonce = field(challenge.serverNonce, sizeof challenge.serverNonce);
  const std::string expected = serverPeerProof(key, session.service(), clientNonce, serverNonce);
  // The nonce must have full length and differ from ours, so an echoed nonce is refused. The
  // proofs are compared in constant time, so the duration does not tell how many leading
  // characters matched.
  if (serverNonce.size() != kKeyHexLength || serverNonce == clientNonce ||
      !equalInConstantTime(expected, field(challenge.serverProof, sizeof challenge.serverProof)))
    return fail("the server does not hold the instance's peer key");

  // Our proof goes out only after the server's was accepted; a server without the key never
  // receives it.
  JMNWPeerAuthProof proofRecord{};
  const std::string mine = clientPeerProof(key, session.service(), clientNonce, serverNonce);
  std::memcpy(proofRecord.clientProof, mine.data(), mine.size());
  JMNWPeerAuthResult result{};
  if (!exchange(JMNWPeerAuthProof::kType, &proofRecord, sizeof proofRecord,
                JMNWPeerAuthResult::kType, &result, sizeof result, text))
    return fail(text);
  if (result.errorCode != 0)
    return fail("refused with " + std::to_string(result.errorCode) + ": " +
                field(result.errorText, sizeof result.errorText));
  return true;
}

}  // namespace oxpeers
