#include "nats_options.h"

#include <string.h>

#include <fstream>
#include <vector>

#include "remote_names.h"

namespace wqxipc {
namespace {

std::vector<std::string> SplitUrls(const std::string& text) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string url = text.substr(start, comma - start);
    size_t first = url.find_first_not_of(" \t");
    size_t last = url.find_last_not_of(" \t");
    if (first != std::string::npos) urls.push_back(url.substr(first, last - first + 1));
    start = comma + 1;
  }
  return urls;
}

// The password in a file: its first line. False when the file cannot be
// read or holds none.
bool ReadPassword(const std::string& path, std::string* password) {
  std::ifstream file(path);
  if (!file) return false;
  std::getline(file, *password);
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return !password->empty();
}

void Wipe(std::string* secret) {
  explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

}  // namespace

bool ApplyNatsSettings(const Settings& s, const std::string& here, natsOptions* options) {
  std::vector<std::string> urls = SplitUrls(s.natsUrls);
  if (urls.empty()) return false;
  std::vector<const char*> servers;
  bool secure = false;
  for (const std::string& url : urls) {
    servers.push_back(url.c_str());
    secure = secure || url.compare(0, 6, "tls://") == 0;
  }
  std::string name = "wqxipc " + here;
  bool good =
      natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size())) ==
          NATS_OK &&
      natsOptions_SetName(options, name.c_str()) == NATS_OK &&
      // Never gives up: the transport recovers by itself once the server
      // is back, and the subscriptions are made again by the client.
      natsOptions_SetMaxReconnect(options, -1) == NATS_OK &&
      natsOptions_SetReconnectWait(options, s.natsReconnectMs) == NATS_OK &&
      natsOptions_SetReconnectJitter(options, s.natsReconnectMs / 4, s.natsReconnectMs) ==
          NATS_OK &&
      natsOptions_SetPingInterval(options, s.natsPingMs) == NATS_OK &&
      natsOptions_SetMaxPingsOut(options, 2) == NATS_OK &&
      natsOptions_SetTimeout(options, 2000) == NATS_OK &&
      // Each publish is written at once: a request or reply waits for no
      // flusher (the client's own pauses a millisecond to gather more).
      // A server that takes nothing for a second counts as broken, so a
      // publish that meets a full socket does not hold its caller longer.
      natsOptions_SetSendAsap(options, true) == NATS_OK &&
      natsOptions_SetWriteDeadline(options, 1000) == NATS_OK &&
      natsOptions_SetFailRequestsOnDisconnect(options, true) == NATS_OK &&
      natsOptions_SetCustomInboxPrefix(options, InboxPrefix(here).c_str()) ==
          NATS_OK;
  if (!good) return false;
  if (secure && natsOptions_SetSecure(options, true) != NATS_OK) return false;
  if (!s.natsCaFile.empty() &&
      natsOptions_LoadCATrustedCertificates(options, s.natsCaFile.c_str()) != NATS_OK) {
    return false;
  }
  if (!s.natsCertFile.empty() || !s.natsKeyFile.empty()) {
    if (natsOptions_LoadCertificatesChain(options, s.natsCertFile.c_str(),
                                          s.natsKeyFile.c_str()) != NATS_OK) {
      return false;
    }
  }
  if (!s.natsCredsFile.empty() &&
      natsOptions_SetUserCredentialsFromFiles(options, s.natsCredsFile.c_str(), nullptr) !=
          NATS_OK) {
    return false;
  }
  if (!s.natsNkeySeedFile.empty() &&
      natsOptions_SetNKeyFromSeed(options, s.natsNkey.c_str(), s.natsNkeySeedFile.c_str()) !=
          NATS_OK) {
    return false;
  }
  if (!s.natsUser.empty()) {
    std::string password;
    if (!s.natsPasswordFile.empty() && !ReadPassword(s.natsPasswordFile, &password)) {
      return false;
    }
    // The options keep their own copy until the connection is made.
    bool set = natsOptions_SetUserInfo(options, s.natsUser.c_str(),
                                       password.empty() ? nullptr : password.c_str()) == NATS_OK;
    Wipe(&password);
    if (!set) return false;
  }
  return true;
}

}  // namespace wqxipc
