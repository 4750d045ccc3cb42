#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;
struct sockaddr;

// A small HTTP server over libmicrohttpd that serves a table of routes, each
// a path and the handler that makes its answer; its limits, TLS and basic
// authentication hold for every route alike.
//
// The library runs in its external mode: it owns no thread. Its epoll
// descriptor is watched on the queue of the thread that calls Start, and a
// timer of that queue serves its time-outs, so the library's work and the
// handlers run on that thread only, between the other messages of the
// queue. An owner whose state is touched on that thread (a service node on
// its own thread) needs no lock around it for a handler: it reads the state
// as any handler of the node does. A slow client costs nothing while it is
// silent, and is cut after the connection time-out; one that trickles is
// cut when its request and answer take longer than the exchange time-out.
namespace upswatch_http {

// Outcomes of HttpServer::Start.
constexpr int kServerOk = 0;
constexpr int kServerDisabled = 1;        // no listen address: nothing started
constexpr int kServerBadSettings = 2;     // an address, limit or file setting that cannot be used
constexpr int kServerCannotReadFile = 3;  // a password, certificate or key file
constexpr int kServerNoTls = 4;           // certificate given, the library was built without TLS
constexpr int kServerCannotListen = 5;    // the address cannot be bound (in use, not local...)
constexpr int kServerNoQueue = 6;         // the thread's queue cannot watch the library

// Where to listen: "PORT" (on 127.0.0.1), "ADDR:PORT" or "[ADDR6]:PORT",
// addresses written as numbers. Port 0 takes a free port.
struct ListenAddress {
  std::string address;  // numeric, without brackets
  bool ipv6 = false;
  uint16_t port = 0;
};
// False, *out untouched, for text that is not one of those forms.
bool ParseListenAddress(const std::string& text, ListenAddress* out);

// Wrong credentials counted per client address, and how long each address
// waits before its next try is looked at: the first kFreeTries are looked
// at at once, the next waits firstWaitMs (1 s), and the wait doubles with
// each wrong try after that, up to a minute (or firstWaitMs when longer); a
// right try,
// or ten minutes without a wrong one, starts the address afresh. At most
// capacity addresses are kept: when a new one comes to a full table, the
// one whose last wrong try is oldest is forgotten. Times are milliseconds of
// the caller's monotonic clock; nothing here reads a clock.
class FailedLogins {
 public:
  static constexpr uint32_t kFreeTries = 3;
  static constexpr uint64_t kFirstWaitMs = 1000;
  static constexpr uint64_t kLongestWaitMs = 60 * 1000;
  static constexpr uint64_t kForgetMs = 10 * 60 * 1000;

  explicit FailedLogins(size_t capacity = 1024, uint64_t firstWaitMs = kFirstWaitMs)
      : capacity(capacity), firstWaitMs(firstWaitMs) {}

  // How long a try from address must still wait at nowMs; 0: it may be
  // looked at now.
  uint64_t WaitMs(const std::string& address, uint64_t nowMs) const;
  // A wrong try from address at nowMs.
  void Failed(const std::string& address, uint64_t nowMs);
  // A right try: the address starts afresh.
  void Succeeded(const std::string& address) { table.erase(address); }
  size_t Size() const { return table.size(); }

 private:
  struct Entry {
    uint32_t failures = 0;
    uint64_t lastMs = 0;
    uint64_t waitUntilMs = 0;
  };
  size_t capacity;
  uint64_t firstWaitMs;
  std::unordered_map<std::string, Entry> table;
};

// The key under which a client address is counted: an IPv4 address whole
// (also when written as IPv6, ::ffff:a.b.c.d), an IPv6 address by its first
// 64 bits, which one end network holds all of. Empty for another family.
std::string AddressKey(const sockaddr* address);

struct ServerSettings {
  std::string listen;  // see ParseListenAddress; empty: the endpoint is off
  unsigned connectionLimit = 64;
  unsigned perIpConnectionLimit = 8;
  // The memory of one connection, which also bounds the request line and
  // headers: a larger request is answered with an error and closed.
  size_t connectionMemoryLimit = 32 * 1024;
  unsigned connectionTimeoutS = 10;  // a connection silent this long is closed
  // How long a connection has for each request (its TLS handshake and
  // headers included) and the answer to it, from when it opened or its
  // previous answer went out: a client that trickles bytes is cut then.
  unsigned exchangeTimeoutS = 5;
  // Basic authentication when user is not empty: the password is the
  // first line of passwordFile, a secret file (platform/secret_file.h).
  std::string user;
  std::string passwordFile;
  // The wait of an address after its first wrong tries (see FailedLogins).
  uint64_t firstLoginWaitMs = FailedLogins::kFirstWaitMs;
  // HTTPS when given: PEM files, both or neither; the key is a secret file.
  std::string certificateFile;
  std::string keyFile;
};

// A request as a handler sees it; valid during the handler's call only.
class HttpRequest {
 public:
  HttpRequest(MHD_Connection* connection, const char* method, const char* path)
      : connection(connection), method(method), path(path) {}
  const char* Method() const { return method; }
  const char* Path() const { return path; }  // without the query
  // A request header's value, null when the request has none of that name.
  const char* Header(const char* name) const;
  // The query's arguments, decoded, in their order, repeats kept; a name
  // without '=' has an empty value.
  std::vector<std::pair<std::string, std::string>> Arguments() const;

 private:
  MHD_Connection* const connection;
  const char* const method;
  const char* const path;
};

class HttpServer;

// An answer sent as its owner has it, without a length (a stream of
// Server-Sent Events): the server pulls its bytes while the connection
// takes them, and a connection with nothing due waits without cost until
// the owner wakes it. Its exchange has no time-out; the connection's idle
// time-out counts while bytes are due and do not go. Every call on the
// serving thread.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Copies up to max bytes of what is due into buffer: their count; 0 when
  // nothing is due now (the connection then waits for Wake); -1 ends the
  // answer (the connection closes).
  virtual long Pull(char* buffer, size_t max) = 0;
  // More is due (or the end): the server pulls again soon. Nothing once
  // the connection is gone.
  void Wake();
  // Closes the connection at once, whatever is due: for a reader that does
  // not keep up.
  void Cut();
  // Whether the client has closed its end, looked at without waiting: a
  // waiting stream's connection is not watched, so its reader's going is
  // otherwise found only at the next write.
  bool PeerClosed() const;
  // The connection is gone (closed by either side, cut or the server
  // stopped): Pull is not called again.
  bool Gone() const { return gone; }

 private:
  friend struct ServerAccess;
  friend class HttpServer;
  HttpServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  bool suspended = false;
  bool cutting = false;  // Cut was called: the answer ends at the next pull
  bool gone = false;
};

// A handler's answer. For HEAD the body is made all the same (its length is
// told) and not sent.
struct HttpReply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // When not empty, the body is these pieces one after the other, sent from
  // where they are without a copy (body is then not sent): the server holds
  // them until the answer is gone, so they must not change meanwhile.
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers
  // When set, the answer is this stream rather than the body; the server
  // keeps it until the connection is gone, the caller may keep it too.
  std::shared_ptr<HttpStream> stream;
};

struct HttpRoute {
  // Makes the answer; runs on the serving thread.
  std::function<HttpReply(const HttpRequest& request)> handler;
  // The methods it answers; another gets 405 with these in Allow. No
  // request body is read, whatever the method.
  std::vector<std::string> methods = {"GET", "HEAD"};
};

// Answers each request for a path of its table with the route's handler;
// 404 for another path, 405 for a method the route does not take, 413 for a
// request with a body, 401 without the right credentials when they are
// asked for, and 429 (with Retry-After) to an address that must wait after
// wrong ones (see FailedLogins), whatever it sends. Start, Stop and the
// destructor are called on the serving thread.
class HttpServer {
 public:
  // name is what the server's settings are called where its owner takes
  // them ("metrics"): the problems name it, so that they point at the
  // settings to fix. realm is the basic authentication's realm.
  HttpServer(std::string name, std::string realm);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Adds a route for the exact path (the query aside), or, for a path that
  // ends in "/*", for every longer path that starts with it without the
  // '*' (an exact route goes first). False, nothing added, for a path that
  // does not start with '/', one already in the table, a route without a
  // handler or methods, or while running.
  bool AddRoute(const std::string& path, HttpRoute route);
  // The paths of the table, in order, joined by ", ".
  std::string Paths() const;

  // Starts listening (see the outcomes above). On failure nothing is left
  // open and Problem() says why, without any secret; Start may be called
  // again. Not while running.
  int Start(const ServerSettings& settings);
  // Closes the listening socket and every connection.
  void Stop();

  // Whether this libmicrohttpd can serve HTTPS at all.
  static bool TlsAvailable();

  bool Running() const { return daemon != nullptr; }
  uint16_t Port() const { return port; }  // the bound port while running
  const std::string& Problem() const { return problem; }
  uint64_t Answered() const { return answered; }  // routes' answers sent so far
  size_t Streams() const { return streams.size(); }  // stream answers under way

 private:
  friend struct ServerAccess;  // the library's and the queue's callbacks
  friend class HttpStream;    // its wake arms the timer
  // An answer queued at once for a request that no route answers (MHD_YES
  // or MHD_NO, as the library wants it), or -1 when its route's is due.
  int Refuse(MHD_Connection* connection, const char* url, const char* method);
  // The route of a path: exact, else the longest prefix route; null: none.
  const HttpRoute* FindRoute(const std::string& url) const;
  int Answer(MHD_Connection* connection, const char* url, const char* method);
  // Whether the request's credentials are right; *given says whether it
  // gave any.
  bool Authorized(MHD_Connection* connection, bool* given);
  // Lets the library work, then arms the timer for its next time-out.
  void Service();
  // Cuts the connections past their exchange time-out (the library closes
  // them at its next run); the milliseconds until the next one is due, or 0
  // when none is open.
  uint64_t CutOverdue(uint64_t nowMs);
  void ArmTimer(uint64_t ms);
  int Fail(int outcome, std::string why);
  void ForgetSecrets();

  const std::string name;
  const std::string realm;
  std::map<std::string, HttpRoute> routes;
  MHD_Daemon* daemon = nullptr;
  uint64_t watch = 0;
  uint64_t timer = 0;
  uint64_t timerMs = 0;
  uint16_t port = 0;
  uint64_t answered = 0;
  uint64_t closed = 0;  // connections the library closed so far
  // The open connections: their socket, and since when the exchange under
  // way has run.
  struct Exchange {
    int fd = -1;
    uint64_t sinceMs = 0;
    bool cut = false;
    bool streaming = false;  // a stream answer: no exchange time-out
  };
  std::vector<HttpStream*> streams;  // those under way
  std::unordered_map<MHD_Connection*, Exchange> exchanges;
  FailedLogins failedLogins;
  uint64_t exchangeTimeoutMs = 0;
  std::string problem;
  std::string user, password;
  std::string certificate, key;  // PEM text; the library reads them at start
};

}  // namespace upswatch_http
