#include "nats_options.h"

#include <sys/prctl.h>

#include <vector>

#include "platform/secret_file.h"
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

// Where the user information of a URL ("user:password@" or "token@") is:
// its start and its length with the '@', or false when it has none.
bool UserInfo(const std::string& url, size_t* start, size_t* length) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", from);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < from) return false;
  *start = from;
  *length = at + 1 - from;
  return true;
}

bool CarriesUserInfo(const std::string& url) {
  size_t start, length;
  return UserInfo(url, &start, &length);
}

// Whether the client proves who it is to the server in some way.
bool Authenticated(const Settings& s, const std::vector<std::string>& urls) {
  if (!s.natsUser.empty() || !s.natsCredsFile.empty() || !s.natsNkeySeedFile.empty() ||
      !s.natsCertFile.empty()) {
    return true;
  }
  for (const std::string& url : urls) {
    if (!CarriesUserInfo(url)) return false;
  }
  return true;
}

// Whether the settings bring a secret into the process.
bool HoldsSecret(const Settings& s, const std::vector<std::string>& urls) {
  if (!s.natsPasswordFile.empty() || !s.natsKeyFile.empty() || !s.natsCredsFile.empty() ||
      !s.natsNkeySeedFile.empty()) {
    return true;
  }
  for (const std::string& url : urls) {
    if (CarriesUserInfo(url)) return true;
  }
  return false;
}

// Longest password taken from its file.
constexpr size_t kMostPasswordBytes = 4096;

}  // namespace

std::string PrintableNatsUrls(const Settings& settings) {
  std::string joined;
  for (std::string url : SplitUrls(settings.natsUrls)) {
    size_t start, length;
    if (UserInfo(url, &start, &length)) url.erase(start, length);
    joined += (joined.empty() ? "" : ",") + url;
  }
  return joined;
}

bool ApplyNatsSettings(const Settings& s, const std::string& here, natsOptions* options,
                       std::string* problem) {
  problem->clear();
  std::vector<std::string> urls = SplitUrls(s.natsUrls);
  if (urls.empty()) {
    *problem = "WQXIPC_NATS_URL names no server: give one or more URLs, comma-separated";
    return false;
  }
  if (!s.natsInsecure && !Authenticated(s, urls)) {
    *problem =
        "WQXIPC_NATS_URL=" + PrintableNatsUrls(s) +
        " is used without authentication, and a NATS server that lets such clients in lets "
        "any of them answer for any node: set WQXIPC_NATS_USER and WQXIPC_NATS_PASSWORD_FILE, "
        "WQXIPC_NATS_CREDS_FILE, WQXIPC_NATS_NKEY and WQXIPC_NATS_NKEY_SEED_FILE, or "
        "WQXIPC_NATS_CERT_FILE and WQXIPC_NATS_KEY_FILE (or WQXIPC_NATS_INSECURE=1 to use "
        "such a server all the same)";
    return false;
  }
  if (HoldsSecret(s, urls)) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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
  // Each file is named in the message, never its content.
  auto failed = [problem](const std::string& what, const std::string& path) {
    const char* reason = nats_GetLastError(nullptr);
    *problem = "cannot use " + what + " " + path + ": " +
               (reason != nullptr && reason[0] != '\0' ? reason : "the NATS client refused it");
    return false;
  };
  if (!good) return failed("the servers of WQXIPC_NATS_URL", PrintableNatsUrls(s));
  if (secure && natsOptions_SetSecure(options, true) != NATS_OK) {
    return failed("TLS for", PrintableNatsUrls(s));
  }
  if (!s.natsCaFile.empty() &&
      natsOptions_LoadCATrustedCertificates(options, s.natsCaFile.c_str()) != NATS_OK) {
    return failed("the CA file (WQXIPC_NATS_CA_FILE)", s.natsCaFile);
  }
  if (!s.natsCertFile.empty() || !s.natsKeyFile.empty()) {
    if (!platform::CheckSecretFile(s.natsKeyFile, "the NATS TLS key (WQXIPC_NATS_KEY_FILE)",
                                   problem)) {
      return false;
    }
    if (natsOptions_LoadCertificatesChain(options, s.natsCertFile.c_str(),
                                          s.natsKeyFile.c_str()) != NATS_OK) {
      return failed("the certificate (WQXIPC_NATS_CERT_FILE) and key (WQXIPC_NATS_KEY_FILE)",
                    s.natsCertFile + " and " + s.natsKeyFile);
    }
  }
  if (!s.natsCredsFile.empty()) {
    if (!platform::CheckSecretFile(s.natsCredsFile,
                                   "the NATS credentials file (WQXIPC_NATS_CREDS_FILE)", problem)) {
      return false;
    }
    if (natsOptions_SetUserCredentialsFromFiles(options, s.natsCredsFile.c_str(), nullptr) !=
        NATS_OK) {
      return failed("the credentials file (WQXIPC_NATS_CREDS_FILE)", s.natsCredsFile);
    }
  }
  if (!s.natsNkeySeedFile.empty()) {
    if (!platform::CheckSecretFile(s.natsNkeySeedFile,
                                   "the NATS NKey seed file (WQXIPC_NATS_NKEY_SEED_FILE)",
                                   problem)) {
      return false;
    }
    if (natsOptions_SetNKeyFromSeed(options, s.natsNkey.c_str(), s.natsNkeySeedFile.c_str()) !=
        NATS_OK) {
      return failed("the NKey (WQXIPC_NATS_NKEY) with its seed file", s.natsNkeySeedFile);
    }
  }
  if (!s.natsUser.empty()) {
    std::string password;
    if (!s.natsPasswordFile.empty() &&
        !platform::ReadSecretLine(s.natsPasswordFile,
                                  "the NATS password file (WQXIPC_NATS_PASSWORD_FILE)",
                                  kMostPasswordBytes, &password, problem)) {
      return false;
    }
    // The options keep their own copy until the connection is made.
    bool set = natsOptions_SetUserInfo(options, s.natsUser.c_str(),
                                       password.empty() ? nullptr : password.c_str()) == NATS_OK;
    platform::WipeSecret(&password);
    if (!set) return failed("the user (WQXIPC_NATS_USER)", s.natsUser);
  }
  return true;
}

}  // namespace wqxipc
