#include "upswatch_http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/secret_file.h"
#include "platform/thread_queue.h"

namespace upswatch_http {

namespace {

constexpr size_t kMaxSecretLine = 4096;
constexpr size_t kMaxPemFile = 1024 * 1024;
// GnuTLS's usual choice of ciphers, at TLS 1.2 and 1.3 only: the older
// versions are broken and every scraper has TLS 1.2.
constexpr char kTlsPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// The longest the timer waits between two looks at the library: its
// time-outs are whole seconds, so this keeps a cut within a second of due.
constexpr uint64_t kMaxTimerMs = 1000;

// Reads a whole file of at most limit bytes; false when it cannot.
bool ReadFile(const std::string& path, size_t limit, std::string* out) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  std::string text;
  char chunk[4096];
  size_t n;
  bool fits = true;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (text.size() + n > limit) {
      fits = false;
      break;
    }
    text.append(chunk, n);
  }
  const bool ok = fits && !ferror(file);
  fclose(file);
  explicit_bzero(chunk, sizeof chunk);
  if (ok) out->swap(text);
  explicit_bzero(text.data(), text.size());
  return ok;
}

// Equal texts, in a time that depends on the given text's length only.
bool SameSecret(const std::string& expected, const char* given) {
  const size_t length = strlen(given);
  unsigned char difference = expected.size() == length ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char want =
        expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
    difference |= want ^ static_cast<unsigned char>(given[i]);
  }
  return difference == 0;
}

MHD_Result Queue(MHD_Connection* connection, unsigned status, const std::string& text,
                 const char* allow = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

}  // namespace

const char* HttpRequest::Header(const char* name) const {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

std::vector<std::pair<std::string, std::string>> HttpRequest::Arguments() const {
  std::vector<std::pair<std::string, std::string>> out;
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
            key != nullptr ? key : "", value != nullptr ? value : "");
        return MHD_YES;
      },
      &out);
  return out;
}

void HttpStream::Wake() {
  if (gone || server == nullptr || server->daemon == nullptr) return;
  if (suspended) {
    suspended = false;
    MHD_resume_connection(connection);
  }
  // In its external mode the library takes a resumed connection at its
  // next run.
  server->ArmTimer(1);
}

bool HttpStream::PeerClosed() const {
  if (gone) return true;
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void HttpStream::Cut() {
  if (gone) return;
  // A resumed connection with nothing to send would only be suspended
  // again, its end unseen: its next pull ends it.
  cutting = true;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  Wake();
}

struct ServerAccess {
  static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char* /*version*/, const char* /*upload*/,
                           size_t* uploadSize, void** state) {
    // The first call comes when the headers are in: everything but a route's
    // answer is given there, so that a refused request's body is never read.
    // The route answers on the next call, once the request has ended, which
    // keeps the connection open for the next request.
    static char answerDue;
    HttpServer* server = static_cast<HttpServer*>(self);
    if (*state == nullptr) {
      const int early = server->Refuse(connection, url, method);
      if (early >= 0) return early == MHD_YES ? MHD_YES : MHD_NO;
      *state = &answerDue;
      return MHD_YES;
    }
    if (*uploadSize != 0) return MHD_NO;  // no body was announced: a broken request
    return server->Answer(connection, url, method) == MHD_YES ? MHD_YES : MHD_NO;
  }
  // The library wants bytes of a stream answer.
  static ssize_t StreamRead(void* cls, uint64_t /*position*/, char* buffer, size_t max) {
    HttpStream* stream = static_cast<std::shared_ptr<HttpStream>*>(cls)->get();
    if (stream->gone || stream->cutting || stream->server == nullptr ||
        stream->server->daemon == nullptr) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    const long n = stream->Pull(buffer, max);
    if (n < 0) return MHD_CONTENT_READER_END_OF_STREAM;
    if (n == 0) {
      // Until the owner has more: a waiting stream costs no run.
      MHD_suspend_connection(stream->connection);
      stream->suspended = true;
    }
    return static_cast<ssize_t>(std::min<size_t>(static_cast<size_t>(n), max));
  }
  static void StreamFree(void* cls) {
    auto* held = static_cast<std::shared_ptr<HttpStream>*>(cls);
    HttpStream* stream = held->get();
    stream->gone = true;
    if (stream->server != nullptr) {
      std::vector<HttpStream*>& all = stream->server->streams;
      all.erase(std::remove(all.begin(), all.end(), stream), all.end());
    }
    stream->server = nullptr;
    delete held;
  }
  // An answer sent from the pieces where they are, each held until the
  // library lets the answer go; null when it cannot be made.
  static MHD_Response* PiecesResponse(std::vector<std::shared_ptr<const std::string>> pieces) {
    auto* held = new (std::nothrow) std::vector<std::shared_ptr<const std::string>>(
        std::move(pieces));
    if (held == nullptr) return nullptr;
    std::vector<MHD_IoVec> parts;
    parts.reserve(held->size());
    for (const auto& piece : *held) {
      if (piece != nullptr && !piece->empty()) parts.push_back({piece->data(), piece->size()});
    }
    if (parts.empty()) {
      delete held;
      return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    }
    MHD_Response* response = MHD_create_response_from_iovec(
        parts.data(), static_cast<unsigned>(parts.size()), &ServerAccess::PiecesFree, held);
    if (response == nullptr) delete held;
    return response;
  }
  static void PiecesFree(void* cls) {
    delete static_cast<std::vector<std::shared_ptr<const std::string>>*>(cls);
  }
  static void OnReady(void* self, uint32_t /*events*/) {
    static_cast<HttpServer*>(self)->Service();
  }
  static void OnConnection(void* self, MHD_Connection* connection, void** /*context*/,
                           MHD_ConnectionNotificationCode code) {
    HttpServer* server = static_cast<HttpServer*>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      ++server->closed;
      server->exchanges.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    HttpServer::Exchange& exchange = server->exchanges[connection];
    exchange.fd = info != nullptr ? info->connect_fd : -1;
    exchange.sinceMs = platform::MonotonicMs();
  }
  // An answer went out, or a request ended otherwise: the next request's
  // time starts.
  static void OnCompleted(void* self, MHD_Connection* connection, void** /*state*/,
                          MHD_RequestTerminationCode /*code*/) {
    HttpServer* server = static_cast<HttpServer*>(self);
    auto it = server->exchanges.find(connection);
    if (it != server->exchanges.end()) {
      it->second.sinceMs = platform::MonotonicMs();
      it->second.streaming = false;
    }
  }
};

bool ParseListenAddress(const std::string& text, ListenAddress* out) {
  ListenAddress parsed;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    parsed.address = text.substr(1, close - 1);
    parsed.ipv6 = true;
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      parsed.address = "127.0.0.1";
      portText = text;
    } else {
      parsed.address = text.substr(0, colon);
      portText = text.substr(colon + 1);
    }
  }
  unsigned char binary[sizeof(in6_addr)];
  if (inet_pton(parsed.ipv6 ? AF_INET6 : AF_INET, parsed.address.c_str(), binary) != 1) {
    return false;
  }
  unsigned value = 0;
  const char* end = portText.data() + portText.size();
  auto [stop, error] = std::from_chars(portText.data(), end, value);
  if (portText.empty() || error != std::errc() || stop != end || value > 65535) return false;
  parsed.port = static_cast<uint16_t>(value);
  *out = std::move(parsed);
  return true;
}

uint64_t FailedLogins::WaitMs(const std::string& address, uint64_t nowMs) const {
  auto it = table.find(address);
  if (it == table.end() || nowMs >= it->second.waitUntilMs) return 0;
  return it->second.waitUntilMs - nowMs;
}

void FailedLogins::Failed(const std::string& address, uint64_t nowMs) {
  auto it = table.find(address);
  if (it == table.end()) {
    if (capacity == 0) return;
    if (table.size() >= capacity) {
      auto oldest = table.begin();
      for (auto at = table.begin(); at != table.end(); ++at) {
        if (at->second.lastMs < oldest->second.lastMs) oldest = at;
      }
      table.erase(oldest);
    }
    it = table.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  if (nowMs >= entry.lastMs + kForgetMs) entry.failures = 0;
  entry.lastMs = nowMs;
  if (entry.failures < 64) ++entry.failures;
  if (entry.failures < kFreeTries) return;
  const uint32_t doublings = entry.failures - kFreeTries;
  const uint64_t longestMs = std::max(kLongestWaitMs, firstWaitMs);
  const uint64_t waitMs =
      doublings >= 16 ? longestMs : std::min(firstWaitMs << doublings, longestMs);
  entry.waitUntilMs = nowMs + waitMs;
}

std::string AddressKey(const sockaddr* address) {
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
  }
  if (address->sa_family != AF_INET6) return "";
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  const char* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string("4") + std::string(bytes + 12, 4);
  return std::string("6") + std::string(bytes, 8);
}

bool HttpServer::TlsAvailable() { return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES; }

HttpServer::HttpServer(std::string name, std::string realm)
    : name(std::move(name)), realm(std::move(realm)) {}

const HttpRoute* HttpServer::FindRoute(const std::string& url) const {
  auto exact = routes.find(url);
  if (exact != routes.end()) return &exact->second;
  const HttpRoute* found = nullptr;
  size_t longest = 0;
  for (const auto& [path, route] : routes) {
    if (path.size() < 2 || path.back() != '*') continue;
    const size_t prefix = path.size() - 1;
    if (url.size() > prefix && url.compare(0, prefix, path, 0, prefix) == 0 && prefix > longest) {
      found = &route;
      longest = prefix;
    }
  }
  return found;
}

bool HttpServer::AddRoute(const std::string& path, HttpRoute route) {
  if (daemon != nullptr || path.empty() || path[0] != '/' || !route.handler ||
      route.methods.empty() || routes.count(path) != 0) {
    return false;
  }
  routes.emplace(path, std::move(route));
  return true;
}

std::string HttpServer::Paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, route] : routes) paths.push_back(path);
  return Joined(paths);
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Fail(int outcome, std::string why) {
  problem = std::move(why);
  ForgetSecrets();
  return outcome;
}

void HttpServer::ForgetSecrets() {
  platform::WipeSecret(&password);
  platform::WipeSecret(&key);
  certificate.clear();
  user.clear();
}

int HttpServer::Start(const ServerSettings& settings) {
  if (daemon != nullptr) {
    return Fail(kServerBadSettings, "the " + name + " endpoint is already running");
  }
  problem.clear();
  if (settings.listen.empty()) return kServerDisabled;
  ListenAddress address;
  if (!ParseListenAddress(settings.listen, &address)) {
    return Fail(kServerBadSettings, "the " + name + " listen address \"" + settings.listen +
                                        "\" is not PORT, ADDRESS:PORT or [ADDRESS]:PORT");
  }
  if (settings.connectionLimit == 0 || settings.perIpConnectionLimit == 0 ||
      settings.connectionTimeoutS == 0 || settings.exchangeTimeoutS == 0 ||
      settings.connectionMemoryLimit < 4096) {
    return Fail(kServerBadSettings, "a " + name + " connection limit is zero or too small");
  }
  if (!settings.user.empty()) {
    if (settings.passwordFile.empty()) {
      return Fail(kServerBadSettings, "a " + name + " user needs a password file");
    }
    std::string why;
    const std::string what = "the " + name + " password file";
    if (!platform::ReadSecretLine(settings.passwordFile, what.c_str(), kMaxSecretLine, &password,
                                  &why)) {
      return Fail(kServerCannotReadFile, why);
    }
    user = settings.user;
  }
  const bool tls = !settings.certificateFile.empty() || !settings.keyFile.empty();
  if (tls) {
    if (settings.certificateFile.empty() || settings.keyFile.empty()) {
      return Fail(kServerBadSettings,
                  "HTTPS for " + name + " needs both a certificate and a key file");
    }
    if (!TlsAvailable()) {
      return Fail(kServerNoTls, "this libmicrohttpd was built without TLS: HTTPS for " + name +
                                " cannot be had");
    }
    if (!ReadFile(settings.certificateFile, kMaxPemFile, &certificate)) {
      return Fail(kServerCannotReadFile,
                  "cannot read the " + name + " certificate file " + settings.certificateFile);
    }
    std::string why;
    const std::string what = "the " + name + " TLS key file";
    if (!platform::ReadSecretFile(settings.keyFile, what.c_str(), kMaxPemFile, &key, &why)) {
      return Fail(kServerCannotReadFile, why);
    }
  }

  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* bind;
  if (address.ipv6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.address.c_str(), &v6.sin6_addr);
    bind = reinterpret_cast<const sockaddr*>(&v6);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    inet_pton(AF_INET, address.address.c_str(), &v4.sin_addr);
    bind = reinterpret_cast<const sockaddr*>(&v4);
  }
  // No MHD_USE_INTERNAL_POLLING_THREAD: the library runs only inside
  // MHD_run, called from this thread's queue.
  // Suspension lets a stream answer with nothing due wait without a run.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (address.ipv6) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(bind)},
      {MHD_OPTION_CONNECTION_LIMIT, settings.connectionLimit, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings.perIpConnectionLimit, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(settings.connectionMemoryLimit),
       nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, settings.connectionTimeoutS, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ServerAccess::OnConnection),
       this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&ServerAccess::OnCompleted),
       this},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certificate.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key.data()});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  exchangeTimeoutMs = uint64_t{settings.exchangeTimeoutS} * 1000;
  failedLogins = FailedLogins(1024, settings.firstLoginWaitMs);
  daemon = MHD_start_daemon(flags, address.port, nullptr, nullptr, &ServerAccess::Answer, this,
                            MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  // The library has made its credentials from the PEM text by now.
  platform::WipeSecret(&key);
  certificate.clear();
  if (daemon == nullptr) {
    // The library does not say why; a bind of our own to the same address
    // does, as it fails the same way (in use, not this machine's, refused).
    std::string why;
    const int probe = socket(bind->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      const int on = 1;
      setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (address.ipv6) setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      const socklen_t length = address.ipv6 ? sizeof v6 : sizeof v4;
      if (::bind(probe, bind, length) != 0) {
        why = std::string(": ") + strerror(errno) +
              (errno == EADDRINUSE ? " (another program listens there: stop it, or choose "
                                     "another port)"
                                   : " (choose an address of this machine and a port it may use)");
      }
      close(probe);
    }
    return Fail(kServerCannotListen,
                "cannot listen for " + name + " on " + settings.listen + why +
                    (why.empty() && tls ? " (or the certificate and key do not make a pair)" : ""));
  }
  const MHD_DaemonInfo* epoll = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  port = bound != nullptr ? bound->port : address.port;
  if (epoll != nullptr) {
    watch = platform::WatchDescriptor(epoll->epoll_fd, platform::kWatchReadable,
                                      &ServerAccess::OnReady, this);
  }
  if (watch == 0) {
    Stop();
    return Fail(kServerNoQueue, "this thread's queue cannot watch the " + name + " endpoint");
  }
  return kServerOk;
}

void HttpServer::Stop() {
  if (watch != 0) platform::UnwatchDescriptor(watch);
  if (timer != 0) platform::StopTimer(timer);
  watch = timer = timerMs = 0;
  if (daemon != nullptr && !streams.empty()) {
    // The library must have every connection resumed before it stops; the
    // streams then end at their next pull.
    MHD_Daemon* const stopping = daemon;
    daemon = nullptr;
    for (HttpStream* stream : streams) {
      if (stream->suspended) MHD_resume_connection(stream->connection);
      stream->suspended = false;
    }
    MHD_run(stopping);
    daemon = stopping;
  }
  if (daemon != nullptr) MHD_stop_daemon(daemon);
  // Whatever the library did not free, the owners no longer reach.
  for (HttpStream* stream : streams) {
    stream->gone = true;
    stream->server = nullptr;
  }
  streams.clear();
  daemon = nullptr;
  exchanges.clear();
  port = 0;
  ForgetSecrets();
}

void HttpServer::Service() {
  if (daemon == nullptr) return;
  CutOverdue(platform::MonotonicMs());
  // A few rounds while the library says that it has more to do at once
  // (data read but not yet processed); a timer of 1 ms takes the rest, so
  // a busy endpoint never holds the thread.
  for (int round = 0; round < 4; ++round) {
    const uint64_t closedBefore = closed;
    MHD_run(daemon);
    // At its connection limit the library takes its listening socket out of
    // its epoll set, and puts it back only at the start of a run. A run that
    // closed connections is therefore followed by another at once: when a
    // full house empties in one run (all cut by the idle time-out together),
    // nothing else would ever wake the library, and the connections waiting
    // to be accepted would never be.
    if (closed != closedBefore) continue;
    MHD_UNSIGNED_LONG_LONG due = 0;
    const bool timed = MHD_get_timeout(daemon, &due) == MHD_YES;
    if (timed && due == 0) continue;
    // Connections accepted in this run are counted in.
    const uint64_t cutDue = CutOverdue(platform::MonotonicMs());
    uint64_t wait = timed ? due : cutDue;
    if (cutDue != 0) wait = std::min(wait, cutDue);
    ArmTimer(std::min(wait, kMaxTimerMs));  // 0: nothing is due, no timer
    return;
  }
  ArmTimer(1);
}

uint64_t HttpServer::CutOverdue(uint64_t nowMs) {
  uint64_t next = 0;
  for (auto& [connection, exchange] : exchanges) {
    if (exchange.cut || exchange.streaming) continue;
    const uint64_t dueMs = exchange.sinceMs + exchangeTimeoutMs;
    if (nowMs >= dueMs) {
      // The library sees the end of the stream, as if the client had gone,
      // and closes the connection in its own course.
      if (exchange.fd >= 0) shutdown(exchange.fd, SHUT_RDWR);
      exchange.cut = true;
      continue;
    }
    if (next == 0 || dueMs - nowMs < next) next = dueMs - nowMs;
  }
  return next;
}

void HttpServer::ArmTimer(uint64_t ms) {
  // The timer is periodic: keep it while its period is not longer than
  // what is due and not much shorter, so that a steady count-down of the
  // library's time-outs does not remake it on every run.
  if (timer != 0 && (ms == 0 || timerMs > ms || timerMs * 2 < ms)) {
    platform::StopTimer(timer);
    timer = timerMs = 0;
  }
  if (ms == 0 || timer != 0) return;
  timer = platform::StartTimer(static_cast<uint32_t>(ms), &ServerAccess::OnReady, this);
  timerMs = timer != 0 ? ms : 0;
}

bool HttpServer::Authorized(MHD_Connection* connection, bool* given) {
  char* password = nullptr;
  char* name = MHD_basic_auth_get_username_password(connection, &password);
  *given = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_AUTHORIZATION) != nullptr;
  bool right = false;
  if (name != nullptr && password != nullptr) {
    // Both compared, whatever the first gives, so the time tells nothing.
    const bool sameUser = SameSecret(user, name);
    const bool samePassword = SameSecret(this->password, password);
    right = sameUser && samePassword;
  }
  if (password != nullptr) {
    explicit_bzero(password, strlen(password));
    MHD_free(password);
  }
  if (name != nullptr) MHD_free(name);
  return right;
}

int HttpServer::Refuse(MHD_Connection* connection, const char* url, const char* method) {
  if (!user.empty()) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string address = info != nullptr ? AddressKey(info->client_addr) : std::string();
    const uint64_t nowMs = platform::MonotonicMs();
    const uint64_t waitMs = failedLogins.WaitMs(address, nowMs);
    if (waitMs > 0) {
      // Not even looked at: an answer that told right from wrong here would
      // let the guessing go on at full speed.
      const std::string seconds = std::to_string((waitMs + 999) / 1000);
      const std::string text = "too many wrong credentials from this address: try again in " +
                               seconds + " s\n";
      MHD_Response* response = MHD_create_response_from_buffer(
          text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
      if (response == nullptr) return MHD_NO;
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
      MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, seconds.c_str());
      const MHD_Result result =
          MHD_queue_response(connection, MHD_HTTP_TOO_MANY_REQUESTS, response);
      MHD_destroy_response(response);
      return result;
    }
    bool given = false;
    if (Authorized(connection, &given)) {
      failedLogins.Succeeded(address);
    } else {
      // A request without credentials guesses nothing: a browser's first.
      if (given) failedLogins.Failed(address, nowMs);
      MHD_Response* response = MHD_create_response_from_buffer(
          13, const_cast<char*>("unauthorized\n"), MHD_RESPMEM_PERSISTENT);
      if (response == nullptr) return MHD_NO;
      const MHD_Result result =
          MHD_queue_basic_auth_fail_response(connection, realm.c_str(), response);
      MHD_destroy_response(response);
      return result;
    }
  }
  const HttpRoute* route = FindRoute(url);
  if (route == nullptr) return Queue(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  const std::vector<std::string>& methods = route->methods;
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    const std::string allow = Joined(methods);
    return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only " + allow + "\n", allow.c_str());
  }
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const bool body =
      (length != nullptr && strcmp(length, "0") != 0) ||
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                  MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
  if (body) return Queue(connection, MHD_HTTP_CONTENT_TOO_LARGE, "no request body is read\n");
  return -1;
}

int HttpServer::Answer(MHD_Connection* connection, const char* url, const char* method) {
  const HttpRoute* route = FindRoute(url);
  if (route == nullptr) return MHD_NO;  // Refuse lets only a route's path through
  HttpReply reply = route->handler(HttpRequest(connection, method, url));
  MHD_Response* response = nullptr;
  if (reply.stream) {
    auto* held = new std::shared_ptr<HttpStream>(reply.stream);
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ServerAccess::StreamRead,
                                                 held, &ServerAccess::StreamFree);
    if (response == nullptr) {
      delete held;
      return MHD_NO;
    }
    HttpStream* stream = reply.stream.get();
    stream->server = this;
    stream->connection = connection;
    auto exchange = exchanges.find(connection);
    if (exchange != exchanges.end()) {
      stream->fd = exchange->second.fd;
      exchange->second.streaming = true;
    }
    streams.push_back(stream);
  } else if (!reply.pieces.empty()) {
    response = ServerAccess::PiecesResponse(std::move(reply.pieces));
  } else {
    response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  for (const auto& [header, value] : reply.headers) {
    MHD_add_response_header(response, header.c_str(), value.c_str());
  }
  const MHD_Result result = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  if (result == MHD_YES) ++answered;
  return result;
}

}  // namespace upswatch_http
