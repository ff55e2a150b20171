#pragma once
// How one peer proves to the other that it is the instance's Job Manager or
// OXD: both hold the instance's peer key, a file only the installation's
// owner can read (`<instance>/peer.key`, mode 0600, made by whichever peer
// starts first). A session proves it with the exchange of
// JMNWPeerAuthHello (PeerControlRecords.h): an HMAC-SHA-256 over a nonce of
// each side, so the key never travels and an answer seen once is worth
// nothing on another session. Both sides prove themselves: the client does
// not take a stop's or a grant's answer from a program that only listens on
// the peer's port.

#include <string>

class COxNetwork;

namespace oxpeers {

// The file name of the key inside the instance folder.
constexpr char kPeerKeyFileName[] = "peer.key";

// The instance's peer key: read from `path`, or made there (0600, written
// aside and linked into place, so two peers starting together agree on one).
// A file that is not a regular file of this user, or that others may read or
// write, is refused. Empty with the reason on failure.
std::string loadOrCreatePeerKey(const std::string& path, std::string* why);

// The key of the instance OX_INSTANCE_DIR names. Without an instance: a key
// drawn once for this process, so peers started in one process (tests)
// trust each other and nobody else.
std::string instancePeerKey(std::string* why);

// 32 random bytes as 64 hex characters (getrandom); empty if the system has
// no randomness to give.
std::string peerNonce();

// The proofs of either side over the two nonces, bound to the service the
// session was opened to so that one side's answer is never the other's.
std::string serverPeerProof(const std::string& key, const std::string& service,
                            const std::string& clientNonce, const std::string& serverNonce);
std::string clientPeerProof(const std::string& key, const std::string& service,
                            const std::string& clientNonce, const std::string& serverNonce);

// Runs the client's side of the exchange on a session just attached. False
// with the reason when the server refused or did not prove itself; the
// session is then closed.
bool provePeerSession(COxNetwork& session, const std::string& key, long timeoutSeconds,
                      std::string* why);

}  // namespace oxpeers
