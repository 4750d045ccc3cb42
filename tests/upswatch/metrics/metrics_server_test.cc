#include "upswatch_metrics/route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "page_fixtures.h"
#include "serving_thread.h"
#include "temp_folder.h"
#include "upswatch_metrics/page_cache.h"

namespace {

using upswatch_metrics::ExpositionFormat;
using upswatch_http::ServerSettings;

// A folder of its own for each test, removed at its end.
class TempFolder : public testsupport::TempFolder {
 public:
  TempFolder() : testsupport::TempFolder("metrics-server"), path(Path()) {}
  // Readable by its owner only, as a secret file must be.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string file = File(name);
    std::ofstream(file) << text;
    chmod(file.c_str(), mode);
    return file;
  }
  const std::string path;
};

ServerSettings Loopback() {
  ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  return settings;
}

upswatch_metrics::PageSource TwoUpsPage() {
  return [](ExpositionFormat format) { return upswatch_metrics::RenderPage(TwoUpses(), format); };
}

std::string Shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// A self-signed certificate for localhost and its key, made in folder by
// openssl; false (with why in *problem) when openssl cannot.
bool MakeCertificate(const TempFolder& folder, ServerSettings* settings, std::string* problem) {
  int status = -1;
  *problem = Shell("cd '" + folder.path +
                       "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1"
                       " -subj /CN=localhost -keyout key.pem -out cert.pem",
                   &status);
  settings->certificateFile = folder.path + "/cert.pem";
  settings->keyFile = folder.path + "/key.pem";
  return status == 0;
}

// curl's exit code for an HTTPS GET of /metrics that checks the
// certificate, from address from; the page in *page.
int CurlHttps(const ServerSettings& settings, uint16_t port, const char* from, std::string* page) {
  int status = -1;
  const std::string p = std::to_string(port);
  *page = Shell(std::string("curl -sS --max-time 20 --interface ") + from + " --cacert '" +
                    settings.certificateFile + "' --resolve localhost:" + p +
                    ":127.0.0.1 https://localhost:" + p + "/metrics",
                &status);
  return status;
}

TEST(MetricsServer, ListenAddressForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    bool ipv6;
    uint16_t port;
  };
  const Case cases[] = {
      {"9199", true, "127.0.0.1", false, 9199},
      {"0", true, "127.0.0.1", false, 0},
      {"0.0.0.0:80", true, "0.0.0.0", false, 80},
      {"192.168.1.5:65535", true, "192.168.1.5", false, 65535},
      {"[::1]:9199", true, "::1", true, 9199},
      {"[::]:1", true, "::", true, 1},
      {"", false, "", false, 0},
      {"65536", false, "", false, 0},
      {"-1", false, "", false, 0},
      {"9199x", false, "", false, 0},
      {"1.2.3:80", false, "", false, 0},
      {"localhost:80", false, "", false, 0},
      {"127.0.0.1:", false, "", false, 0},
      {"::1:80", false, "", false, 0},
      {"[::1]80", false, "", false, 0},
      {"[::1]:", false, "", false, 0},
      {"[127.0.0.1]:80", false, "", false, 0},
  };
  for (const Case& c : cases) {
    upswatch_http::ListenAddress address;
    address.port = 7;
    EXPECT_EQ(upswatch_http::ParseListenAddress(c.text, &address), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(address.port, 7) << c.text;
      continue;
    }
    EXPECT_EQ(address.address, c.address) << c.text;
    EXPECT_EQ(address.ipv6, c.ipv6) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
}

TEST(MetricsServer, SettingsThatCannotBeUsedAreRefusedClearly) {
  TempFolder folder;
  const std::string password = folder.Write("password", "s3cret\n");
  const std::string empty = folder.Write("empty", "");
  struct Case {
    const char* name;
    void (*change)(ServerSettings*, const std::string& password, const std::string& empty);
    int outcome;
  };
  const Case cases[] = {
      {"off", [](ServerSettings* s, const std::string&, const std::string&) { s->listen = ""; },
       upswatch_http::kServerDisabled},
      {"bad address",
       [](ServerSettings* s, const std::string&, const std::string&) { s->listen = "host:1"; },
       upswatch_http::kServerBadSettings},
      {"not local",
       [](ServerSettings* s, const std::string&, const std::string&) { s->listen = "192.0.2.1:0"; },
       upswatch_http::kServerCannotListen},
      {"no connections",
       [](ServerSettings* s, const std::string&, const std::string&) { s->connectionLimit = 0; },
       upswatch_http::kServerBadSettings},
      {"user without password",
       [](ServerSettings* s, const std::string&, const std::string&) { s->user = "scraper"; },
       upswatch_http::kServerBadSettings},
      {"missing password file",
       [](ServerSettings* s, const std::string&, const std::string&) {
         s->user = "scraper";
         s->passwordFile = "/nonexistent/password";
       },
       upswatch_http::kServerCannotReadFile},
      {"empty password",
       [](ServerSettings* s, const std::string&, const std::string& e) {
         s->user = "scraper";
         s->passwordFile = e;
       },
       upswatch_http::kServerCannotReadFile},
      {"certificate without key",
       [](ServerSettings* s, const std::string& p, const std::string&) { s->certificateFile = p; },
       upswatch_http::kServerBadSettings},
  };
  for (const Case& c : cases) {
    ServerSettings settings = Loopback();
    c.change(&settings, password, empty);
    ServingThread serving;
    EXPECT_EQ(serving.Start(settings, TwoUpsPage()), c.outcome) << c.name;
    if (c.outcome != upswatch_http::kServerDisabled &&
        c.outcome != upswatch_http::kServerOk) {
      EXPECT_FALSE(serving.problem.empty()) << c.name;
      EXPECT_EQ(serving.problem.find("s3cret"), std::string::npos) << serving.problem;
    }
  }

  // A port already taken.
  ServingThread first, second;
  ASSERT_EQ(first.Start(Loopback(), TwoUpsPage()), upswatch_http::kServerOk);
  ServerSettings same = Loopback();
  same.listen = "127.0.0.1:" + std::to_string(first.port);
  EXPECT_EQ(second.Start(same, TwoUpsPage()), upswatch_http::kServerCannotListen);
  EXPECT_NE(second.problem.find(same.listen), std::string::npos) << second.problem;
}

// The password file and the TLS key are secret files: refused when others
// may read them, as a link, or as a FIFO (at once, not blocking), with a
// problem that names the file and says what to do.
TEST(MetricsServer, SecretFilesAreChecked) {
  TempFolder folder;
  ServerSettings tls = Loopback();
  std::string made;
  const bool haveCertificate = MakeCertificate(folder, &tls, &made);
  const std::string open = folder.Write("open", "s3cret\n", 0644);
  const std::string link = folder.path + "/link";
  ASSERT_EQ(symlink(folder.Write("good", "s3cret\n").c_str(), link.c_str()), 0);
  const std::string fifo = folder.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const std::string* path;
    const char* said;
  };
  const Case cases[] = {{&open, "can be used by other users"},
                        {&link, "is a symbolic link"},
                        {&fifo, "is not a regular file"}};
  for (const Case& c : cases) {
    ServerSettings password = Loopback();
    password.user = "scraper";
    password.passwordFile = *c.path;
    ServingThread serving;
    EXPECT_EQ(serving.Start(password, TwoUpsPage()), upswatch_http::kServerCannotReadFile)
        << *c.path;
    EXPECT_NE(serving.problem.find("metrics password file " + *c.path + " " + c.said),
              std::string::npos)
        << serving.problem;
    EXPECT_EQ(serving.problem.find("s3cret"), std::string::npos) << serving.problem;
    if (!haveCertificate || !upswatch_http::HttpServer::TlsAvailable()) continue;
    ServerSettings key = tls;
    key.keyFile = *c.path;
    ServingThread https;
    EXPECT_EQ(https.Start(key, TwoUpsPage()), upswatch_http::kServerCannotReadFile) << *c.path;
    EXPECT_NE(https.problem.find("metrics TLS key file " + *c.path + " " + c.said),
              std::string::npos)
        << https.problem;
  }
}

TEST(MetricsServer, AnswersOnlyGetAndHeadOfMetrics) {
  ServingThread serving;
  // The page is made on the serving thread, which is what lets an owner
  // read its state there without a lock.
  std::atomic<platform::ThreadId> renderedOn{0};
  ASSERT_EQ(serving.Start(Loopback(),
                          [&renderedOn](ExpositionFormat format) {
                            renderedOn = platform::CurrentThreadId();
                            return upswatch_metrics::RenderPage(TwoUpses(), format);
                          }),
            upswatch_http::kServerOk)
      << serving.problem;
  const uint16_t port = serving.port;
  ASSERT_NE(port, 0);

  HttpAnswer text = Request(port, "GET", "/metrics");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(Header(text, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(text.body, upswatch_metrics::RenderPage(TwoUpses(), ExpositionFormat::kPrometheusText));

  HttpAnswer open = Request(port, "GET", "/metrics?x=1",
                            "Accept: application/openmetrics-text;version=1.0.0,*/*;q=0.1\r\n");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(Header(open, "Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(open.body, upswatch_metrics::RenderPage(TwoUpses(), ExpositionFormat::kOpenMetrics));

  EXPECT_EQ(renderedOn.load(), serving.Thread());

  HttpAnswer head = Request(port, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case refused[] = {
      {"GET", "/", 404},          {"GET", "/metrics/", 404},      {"GET", "/metricsx", 404},
      {"GET", "/../metrics", 404}, {"POST", "/metrics", 405},     {"PUT", "/metrics", 405},
      {"DELETE", "/metrics", 405}, {"OPTIONS", "/metrics", 405},
  };
  for (const Case& c : refused) {
    HttpAnswer answer = Request(port, c.method, c.path, "Content-Length: 0\r\n");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(Header(answer, "Allow"), "GET, HEAD");
    }
  }

  // Two requests on one kept connection.
  Client client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
                          "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string raw;
  EXPECT_TRUE(client.ReadToEnd(&raw, 20000));
  size_t answers = 0;
  for (size_t at = raw.find("HTTP/1.1 200"); at != std::string::npos;
       at = raw.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u);
}

// A page of pieces, as the node keeps it, goes out whole with its length,
// held by the server alone while it is sent: its maker drops its part as
// soon as it has handed it over (AddressSanitizer sees a piece used after
// it went). Big enough to take several writes.
TEST(MetricsServer, APageOfPiecesGoesOutWholeWhileOnlyTheServerHoldsIt) {
  std::vector<upswatch_metrics::UpsMetrics> upses;
  for (int i = 0; i < 500; ++i) {
    upswatch_metrics::UpsMetrics ups = TwoUpses()[i % 2];
    ups.key = "ups-" + std::to_string(i) + "@127.0.0.1:3493";
    upses.push_back(ups);
  }
  const auto make = [upses](ExpositionFormat format) {
    upswatch_metrics::PageCache cache(format);
    cache.Resize(upses.size());
    for (size_t i = 0; i < upses.size(); ++i) cache.Set(i, 1, upses[i]);
    upswatch_metrics::PagePieces pieces = cache.Page(nullptr);
    // Nothing to send in these: they are left out.
    pieces.insert(pieces.begin() + 1, std::make_shared<const std::string>());
    pieces.insert(pieces.begin() + 2, nullptr);
    return pieces;
  };
  ServingThread serving;
  ASSERT_EQ(serving.Start(Loopback(), ServingThread::Routes{{"/metrics",
                                                             upswatch_metrics::MetricsRoute(
                                                                 upswatch_metrics::PiecesSource(
                                                                     make))}}),
            upswatch_http::kServerOk)
      << serving.problem;
  const std::string want = upswatch_metrics::RenderPage(upses, ExpositionFormat::kPrometheusText);
  ASSERT_GT(want.size(), 1000000u);
  // Two at once: the second page is made while the first is on its way.
  Client first, second;
  ASSERT_TRUE(first.Connect(serving.port));
  ASSERT_TRUE(second.Connect(serving.port));
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(first.Send(get));
  ASSERT_TRUE(second.Send(get));
  for (Client* client : {&second, &first}) {
    std::string raw;
    EXPECT_TRUE(client->ReadToEnd(&raw, 20000));
    const HttpAnswer answer = ParseAnswer(raw);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Header(answer, "Content-Length"), std::to_string(want.size()));
    EXPECT_TRUE(answer.body == want) << answer.body.size() << " bytes of " << want.size();
  }
  HttpAnswer head = Request(serving.port, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(want.size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Header(head, "Vary"), "Accept-Encoding");

  // Asked for gzip, as Prometheus asks: gzip itself reads the answer (every
  // page of this source is new, so its small pieces go stored).
  if (access("/bin/gzip", X_OK) != 0) return;
  TempFolder folder;
  for (int round = 0; round < 2; ++round) {
    const HttpAnswer gzipped = Request(serving.port, "GET", "/metrics", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(gzipped.status, 200);
    EXPECT_EQ(Header(gzipped, "Content-Encoding"), "gzip");
    EXPECT_EQ(Header(gzipped, "Content-Length"), std::to_string(gzipped.body.size()));
    int status = -1;
    const std::string text = Shell("/bin/gzip -dc < '" + folder.Write("page.gz", gzipped.body) + "'",
                                   &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(text == want) << text.size() << " bytes of " << want.size();
  }
}

// Every route of the table is served by the one server, each with its own
// methods, status, content type and headers; authentication holds for all.
TEST(HttpServer, RoutesShareTheServer) {
  upswatch_http::HttpRoute status;
  status.methods = {"GET", "POST"};
  status.handler = [](const upswatch_http::HttpRequest& request) {
    upswatch_http::HttpReply reply;
    reply.status = std::string(request.Method()) == "POST" ? 202 : 200;
    reply.contentType = "application/json";
    reply.body = std::string("{\"method\":\"") + request.Method() + "\",\"path\":\"" +
                 request.Path() + "\",\"probe\":\"" +
                 (request.Header("x-probe") != nullptr ? request.Header("x-probe") : "") +
                 "\"}";
    reply.headers.emplace_back("X-Route", "status");
    return reply;
  };
  TempFolder folder;
  ServerSettings settings = Loopback();
  settings.user = "scraper";
  settings.passwordFile = folder.Write("password", "pa:ss w0rd\n");
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, ServingThread::Routes{
                                        {"/metrics", upswatch_metrics::MetricsRoute(TwoUpsPage())},
                                        {"/status", status},
                                    }),
            upswatch_http::kServerOk)
      << serving.problem;
  // base64 of "scraper:pa:ss w0rd"
  const std::string right = "Authorization: Basic c2NyYXBlcjpwYTpzcyB3MHJk\r\n";
  struct Case {
    const char* method;
    const char* path;
    std::string headers;
    int status;
    const char* contentType;  // expected; null: not looked at
    const char* allow;        // expected; null: not looked at
  };
  const Case cases[] = {
      {"GET", "/status?x=1", right + "X-Probe: 7\r\n", 200, "application/json", nullptr},
      {"POST", "/status", right + "Content-Length: 0\r\n", 202, "application/json", nullptr},
      {"HEAD", "/status", right, 405, nullptr, "GET, POST"},
      {"PUT", "/status", right + "Content-Length: 0\r\n", 405, nullptr, "GET, POST"},
      {"POST", "/metrics", right + "Content-Length: 0\r\n", 405, nullptr, "GET, HEAD"},
      {"GET", "/metrics", right, 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
      {"GET", "/status/", right, 404, nullptr, nullptr},
      {"POST", "/nowhere", right + "Content-Length: 0\r\n", 404, nullptr, nullptr},
      {"POST", "/status", right + "Content-Length: 3\r\n", 413, nullptr, nullptr},
      {"GET", "/status", "", 401, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = Request(serving.port, c.method, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.contentType != nullptr) {
      EXPECT_EQ(Header(answer, "Content-Type"), c.contentType) << c.method << " " << c.path;
    }
    if (c.allow != nullptr) {
      EXPECT_EQ(Header(answer, "Allow"), c.allow) << c.method << " " << c.path;
    }
    if (c.status == 401) {
      EXPECT_EQ(answer.body.find("method"), std::string::npos);
    }
  }
  const HttpAnswer get = Request(serving.port, "GET", "/status?x=1", right + "X-Probe: 7\r\n");
  EXPECT_EQ(get.body, "{\"method\":\"GET\",\"path\":\"/status\",\"probe\":\"7\"}");
  EXPECT_EQ(Header(get, "X-Route"), "status");
  const HttpAnswer post = Request(serving.port, "POST", "/status", right + "Content-Length: 0\r\n");
  EXPECT_EQ(post.body, "{\"method\":\"POST\",\"path\":\"/status\",\"probe\":\"\"}");
}

TEST(HttpServer, RoutesThatCannotBeAddedAreRefused) {
  upswatch_http::HttpServer server("metrics", "upswatch metrics");
  upswatch_http::HttpRoute page = upswatch_metrics::MetricsRoute(TwoUpsPage());
  EXPECT_TRUE(server.AddRoute("/metrics", page));
  EXPECT_FALSE(server.AddRoute("/metrics", page)) << "a path taken";
  EXPECT_FALSE(server.AddRoute("metrics", page)) << "no leading /";
  EXPECT_FALSE(server.AddRoute("", page));
  upswatch_http::HttpRoute none;
  EXPECT_FALSE(server.AddRoute("/none", none)) << "no handler";
  upswatch_http::HttpRoute noMethods = page;
  noMethods.methods.clear();
  EXPECT_FALSE(server.AddRoute("/quiet", noMethods));
  EXPECT_TRUE(server.AddRoute("/", page));
  EXPECT_EQ(server.Paths(), "/, /metrics");
}

TEST(MetricsServer, GarbageAndOversizedRequestsAreRefusedAndServingGoesOn) {
  ServerSettings settings = Loopback();
  settings.connectionMemoryLimit = 32 * 1024;
  settings.connectionTimeoutS = 2;  // what stays unfinished is cut then
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk);
  const uint16_t port = serving.port;

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"binary", std::string("\x00\x01\x02\xff garbage\r\n\r\n", 16)},
      {"no version", "GET /metrics\r\n\r\n"},
      {"bad version", "GET /metrics HTTP/9.9\r\nHost: a\r\n\r\n"},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost a\r\n\r\n"},
      {"a body", "GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"},
      {"a chunked body",
       "GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"1 MB header", "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1 << 20, 'a') +
                          "\r\n\r\n"},
      {"1 MB path", "GET /" + std::string(1 << 20, 'm') + " HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"10000 headers", "GET /metrics HTTP/1.1\r\nHost: a\r\n" + [] {
         std::string many;
         for (int i = 0; i < 10000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }() + "\r\n"},
  };
  for (const Case& c : cases) {
    Client client;
    ASSERT_TRUE(client.Connect(port)) << c.name;
    client.Send(c.bytes);  // may fail midway once the server gave up
    std::string raw;
    // The server answers with an error and closes, or just closes.
    EXPECT_TRUE(client.ReadToEnd(&raw, 20000)) << c.name;
    const HttpAnswer answer = ParseAnswer(raw);
    EXPECT_NE(answer.status, 200) << c.name;
    if (answer.status != 0) {
      EXPECT_GE(answer.status, 400) << c.name << "\n" << answer.head;
    }
    EXPECT_EQ(Request(port, "GET", "/metrics").status, 200) << "after " << c.name;
  }
}

TEST(MetricsServer, SlowClientsAreBoundedPerAddressAndCut) {
  ServerSettings settings = Loopback();
  settings.perIpConnectionLimit = 8;
  settings.connectionTimeoutS = 1;
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk);
  const uint16_t port = serving.port;

  // 100 clients from one address that send part of a request and stall.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Client>());
    ASSERT_TRUE(slow.back()->Connect(port));
    slow.back()->Send("GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: ");
  }
  // A client from another address is answered meanwhile (the bound is loose:
  // it is no measurement).
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(port, "GET", "/metrics", "", "127.0.0.2").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));

  // Every stalled client is closed: those above the limit at once, the others
  // after the time-out.
  for (auto& client : slow) {
    std::string raw;
    EXPECT_TRUE(client->ReadToEnd(&raw, 20000));
    EXPECT_NE(ParseAnswer(raw).status, 200);
  }
  // The address is served again once its connections are gone (the library
  // counts a closed one out at its next round, which may come a little later).
  int status = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       status != 200 && std::chrono::steady_clock::now() < until;) {
    status = Request(port, "GET", "/metrics").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

// 64 connections from 8 addresses fill every place; once they are all gone
// together, the next scrape is served. The library stops accepting at its
// connection limit, so this is whether it is ever woken to start again.
TEST(MetricsServer, AFullHouseThatEmptiesAtOnceLeavesTheEndpointServing) {
  struct Case {
    const char* name;
    bool cutByServer;  // else the clients close, each after one answer
  };
  const Case cases[] = {{"cut by the idle time-out", true}, {"closed by their clients", false}};
  for (const Case& c : cases) {
    ServerSettings settings = Loopback();
    settings.connectionLimit = 64;
    settings.perIpConnectionLimit = 8;
    settings.connectionTimeoutS = c.cutByServer ? 1 : 60;
    settings.exchangeTimeoutS = 60;
    ServingThread serving;
    ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk) << c.name;
    std::vector<std::unique_ptr<Client>> house;
    for (int i = 0; i < 64; ++i) {
      const std::string from = "127.0.0." + std::to_string(i % 8 + 1);
      house.push_back(std::make_unique<Client>());
      ASSERT_TRUE(house.back()->Connect(serving.port, from.c_str())) << c.name;
    }
    for (auto& client : house) {
      std::string raw;
      if (c.cutByServer) {
        EXPECT_TRUE(client->ReadToEnd(&raw, 30000)) << c.name << ": not cut";
      } else {
        // An answer shows that the connection holds a place.
        ASSERT_TRUE(client->Send("HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n")) << c.name;
        EXPECT_TRUE(client->ReadUntil("\r\n\r\n", &raw, 30000)) << c.name;
        EXPECT_EQ(ParseAnswer(raw).status, 200) << c.name;
      }
    }
    house.clear();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Request(serving.port, "GET", "/metrics", "", "127.0.0.9").status, 200)
          << c.name << ", scrape " << i;
    }
  }
}

// Clients that keep every place with a request that never ends, one byte
// at a time (the idle time-out never comes): each is cut at the exchange
// time-out, and a scrape from elsewhere is served meanwhile.
TEST(MetricsServer, ARequestThatTricklesIsCutAtTheExchangeTimeOut) {
  ServerSettings settings = Loopback();
  settings.connectionLimit = 64;
  settings.perIpConnectionLimit = 8;
  settings.connectionTimeoutS = 60;
  settings.exchangeTimeoutS = 1;
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk);
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < 64; ++i) {
    const std::string from = "127.0.0." + std::to_string(i % 8 + 1);
    trickling.push_back(std::make_unique<Client>());
    ASSERT_TRUE(trickling.back()->Connect(serving.port, from.c_str()));
    ASSERT_TRUE(trickling.back()->Send("GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: "));
  }
  std::future<int> scrape = std::async(std::launch::async, [port = serving.port] {
    return Request(port, "GET", "/metrics", "", "127.0.0.9").status;
  });
  // The pace of the trickle is the attack, not a wait for the server; the
  // limit only ends a failing test.
  std::vector<bool> cut(trickling.size(), false);
  size_t cuts = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       cuts < trickling.size() && std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < trickling.size(); ++i) {
      if (cut[i]) continue;
      if (trickling[i]->PeerClosed() || !trickling[i]->Send("a")) {
        cut[i] = true;
        ++cuts;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(cuts, trickling.size());
  EXPECT_EQ(scrape.get(), 200);

}

TEST(MetricsServer, ClientsThatDoNotReadDoNotHoldTheThread) {
  ServerSettings settings = Loopback();
  settings.connectionTimeoutS = 2;
  ServingThread serving;
  // A page far larger than the sockets' buffers.
  const std::string big(4 << 20, '#');
  ASSERT_EQ(serving.Start(settings, [&big](ExpositionFormat) { return big; }),
            upswatch_http::kServerOk);
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 5; ++i) {
    stuck.push_back(std::make_unique<Client>());
    ASSERT_TRUE(stuck.back()->Connect(serving.port));
    ASSERT_TRUE(stuck.back()->Send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  // The writes to them would block; another client still gets all of it.
  const HttpAnswer answer = Request(serving.port, "GET", "/metrics", "", "127.0.0.2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), big.size());
  for (auto& client : stuck) {
    std::string raw;
    EXPECT_TRUE(client->ReadToEnd(&raw, 30000));  // cut, or answered in the end
  }
}

TEST(MetricsServer, StopClosesTheConnectionsStillOpen) {
  ServingThread serving;
  ASSERT_EQ(serving.Start(Loopback(), TwoUpsPage()), upswatch_http::kServerOk);
  const uint16_t port = serving.port;
  Client idle, kept;
  ASSERT_TRUE(idle.Connect(port));
  idle.Send("GET /metrics HTTP/1.1\r\n");
  ASSERT_TRUE(kept.Connect(port));
  ASSERT_TRUE(kept.Send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string raw;
  kept.ReadToEnd(&raw, 500);  // the answer, then the connection stays open
  EXPECT_EQ(ParseAnswer(raw).status, 200);
  serving.Stop();
  std::string rest;
  EXPECT_TRUE(idle.ReadToEnd(&rest, 20000));
  EXPECT_TRUE(kept.ReadToEnd(&rest, 20000));
  Client late;
  EXPECT_FALSE(late.Connect(port));
}

TEST(MetricsServer, BasicAuthentication) {
  TempFolder folder;
  ServerSettings settings = Loopback();
  settings.user = "scraper";
  settings.passwordFile = folder.Write("password", "pa:ss w0rd\n");
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk)
      << serving.problem;
  struct Case {
    const char* name;
    const char* authorization;  // the header's value; null: none
    int status;
  };
  // base64 of "scraper:pa:ss w0rd", "scraper:wrong", "other:pa:ss w0rd",
  // "scraper:pa:ss w0r", "scraper:pa:ss w0rd\n".
  const Case cases[] = {
      {"none", nullptr, 401},
      {"right", "Basic c2NyYXBlcjpwYTpzcyB3MHJk", 200},
      {"wrong password", "Basic c2NyYXBlcjp3cm9uZw==", 401},
      {"wrong user", "Basic b3RoZXI6cGE6c3MgdzByZA==", 401},
      {"password cut short", "Basic c2NyYXBlcjpwYTpzcyB3MHI=", 401},
      {"password with the file's newline", "Basic c2NyYXBlcjpwYTpzcyB3MHJkCg==", 401},
      {"not base64", "Basic !!!!", 401},
      {"another scheme", "Bearer c2NyYXBlcjpwYTpzcyB3MHJk", 401},
  };
  // Each from an address of its own: wrong tries from one address are
  // slowed (see FailedLoginsAreSlowedPerAddress).
  int host = 30;
  for (const Case& c : cases) {
    const std::string header =
        c.authorization ? std::string("Authorization: ") + c.authorization + "\r\n" : "";
    const std::string from = "127.0.0." + std::to_string(host++);
    const HttpAnswer answer = Request(serving.port, "GET", "/metrics", header, from.c_str());
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(Header(answer, "WWW-Authenticate"), "Basic realm=\"upswatch metrics\"") << c.name;
      EXPECT_EQ(answer.body.find("upswatch_"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(answer.body.find("upswatch_battery_charge_ratio"), std::string::npos);
    }
  }
  // Paths and methods are not told to a stranger.
  EXPECT_EQ(Request(serving.port, "GET", "/other").status, 401);
  EXPECT_EQ(Request(serving.port, "POST", "/metrics", "Content-Length: 0\r\n").status, 401);
}

TEST(FailedLogins, FreeTriesThenAWaitThatDoublesUpToAMinute) {
  upswatch_http::FailedLogins logins;
  using F = upswatch_http::FailedLogins;
  uint64_t now = 5000;
  for (uint32_t i = 1; i < F::kFreeTries; ++i) {
    logins.Failed("a", now);
    EXPECT_EQ(logins.WaitMs("a", now), 0u) << "free try " << i;
  }
  // Each further wrong try, made as soon as it may be, waits twice as long.
  const uint64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (uint64_t wait : waits) {
    logins.Failed("a", now);
    EXPECT_EQ(logins.WaitMs("a", now), wait);
    EXPECT_EQ(logins.WaitMs("a", now + wait / 2), wait - wait / 2);
    EXPECT_EQ(logins.WaitMs("a", now + wait - 1), 1u);
    EXPECT_EQ(logins.WaitMs("b", now), 0u) << "another address is not touched";
    now += wait;
    EXPECT_EQ(logins.WaitMs("a", now), 0u);
  }
  EXPECT_EQ(logins.Size(), 1u);

  // A right try starts the address afresh.
  logins.Succeeded("a");
  EXPECT_EQ(logins.Size(), 0u);
  for (uint32_t i = 1; i < F::kFreeTries; ++i) logins.Failed("a", now);
  EXPECT_EQ(logins.WaitMs("a", now), 0u);
  logins.Failed("a", now);
  EXPECT_EQ(logins.WaitMs("a", now), F::kFirstWaitMs);

  // So does a long enough quiet, but not a shorter one.
  now += F::kForgetMs - 1;
  logins.Failed("a", now);
  EXPECT_EQ(logins.WaitMs("a", now), 2 * F::kFirstWaitMs);
  now += F::kForgetMs;
  for (uint32_t i = 1; i < F::kFreeTries; ++i) {
    logins.Failed("a", now);
    EXPECT_EQ(logins.WaitMs("a", now), 0u);
  }
}

TEST(FailedLogins, AFullTableForgetsTheAddressQuietLongest) {
  upswatch_http::FailedLogins logins(2);
  using F = upswatch_http::FailedLogins;
  for (uint32_t i = 0; i < F::kFreeTries; ++i) logins.Failed("a", 100);
  for (uint32_t i = 0; i < F::kFreeTries; ++i) logins.Failed("b", 200);
  EXPECT_GT(logins.WaitMs("a", 300), 0u);
  logins.Failed("c", 300);
  EXPECT_EQ(logins.Size(), 2u);
  EXPECT_EQ(logins.WaitMs("a", 300), 0u);
  EXPECT_GT(logins.WaitMs("b", 300), 0u);
  // A zero capacity keeps nothing, and slows nobody.
  upswatch_http::FailedLogins none(0);
  for (int i = 0; i < 10; ++i) none.Failed("a", 0);
  EXPECT_EQ(none.WaitMs("a", 0), 0u);
  EXPECT_EQ(none.Size(), 0u);
}

TEST(FailedLogins, AddressKeys) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return upswatch_http::AddressKey(reinterpret_cast<sockaddr*>(&a));
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return upswatch_http::AddressKey(reinterpret_cast<sockaddr*>(&a));
  };
  EXPECT_FALSE(v4("127.0.0.1").empty());
  EXPECT_NE(v4("127.0.0.1"), v4("127.0.0.2"));
  EXPECT_EQ(v4("127.0.0.1"), v6("::ffff:127.0.0.1"));
  EXPECT_EQ(v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"));
  EXPECT_NE(v6("::1"), v4("0.0.0.1"));
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(upswatch_http::AddressKey(&other), "");
  EXPECT_EQ(upswatch_http::AddressKey(nullptr), "");
}

// Over real sockets: after the free tries an address gets 429 whatever it
// sends, the right password too, until its wait is over; other addresses,
// and requests without credentials, are not slowed. The first wait is long
// here, so that the requests surely fall in it, then short, so that its end
// comes soon.
TEST(MetricsServer, FailedLoginsAreSlowedPerAddress) {
  TempFolder folder;
  ServerSettings settings = Loopback();
  settings.user = "scraper";
  settings.passwordFile = folder.Write("password", "pa:ss w0rd\n");
  const std::string right = "Authorization: Basic c2NyYXBlcjpwYTpzcyB3MHJk\r\n";
  const std::string wrong = "Authorization: Basic c2NyYXBlcjp3cm9uZw==\r\n";
  const uint32_t free = upswatch_http::FailedLogins::kFreeTries;
  {
    settings.firstLoginWaitMs = 600 * 1000;
    ServingThread serving;
    ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk)
        << serving.problem;
    for (uint32_t i = 0; i < free; ++i) {
      EXPECT_EQ(Request(serving.port, "GET", "/metrics", wrong, "127.0.0.20").status, 401);
    }
    const HttpAnswer slowed = Request(serving.port, "GET", "/metrics", wrong, "127.0.0.20");
    EXPECT_EQ(slowed.status, 429);
    const std::string after = Header(slowed, "Retry-After");
    EXPECT_TRUE(after == "600" || after == "599") << after;
    EXPECT_NE(slowed.body.find("try again in " + after + " s"), std::string::npos) << slowed.body;
    EXPECT_EQ(Header(slowed, "WWW-Authenticate"), "");
    EXPECT_EQ(Request(serving.port, "GET", "/metrics", right, "127.0.0.20").status, 429);
    EXPECT_EQ(Request(serving.port, "POST", "/other", right, "127.0.0.20").status, 429);
    EXPECT_EQ(Request(serving.port, "GET", "/metrics", right, "127.0.0.21").status, 200);
    for (uint32_t i = 0; i < 2 * free; ++i) {
      EXPECT_EQ(Request(serving.port, "GET", "/metrics", "", "127.0.0.22").status, 401);
    }
    EXPECT_EQ(Request(serving.port, "GET", "/metrics", right, "127.0.0.22").status, 200);
  }

  // The wait ends; the right password then starts the address afresh.
  settings.firstLoginWaitMs = 200;
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk)
      << serving.problem;
  for (uint32_t i = 0; i < free; ++i) {
    EXPECT_EQ(Request(serving.port, "GET", "/metrics", wrong, "127.0.0.20").status, 401);
  }
  int status = 429;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       status == 429 && std::chrono::steady_clock::now() < until;) {
    status = Request(serving.port, "GET", "/metrics", right, "127.0.0.20").status;
    if (status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  for (uint32_t i = 0; i < free; ++i) {
    EXPECT_EQ(Request(serving.port, "GET", "/metrics", wrong, "127.0.0.20").status, 401);
  }
}

TEST(MetricsServer, Https) {
  if (!upswatch_http::HttpServer::TlsAvailable()) {
    ServerSettings settings = Loopback();
    settings.certificateFile = settings.keyFile = "/dev/null";
    ServingThread serving;
    EXPECT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerNoTls);
    GTEST_SKIP() << "this libmicrohttpd has no TLS: only the refusal is tested";
  }
  TempFolder folder;
  ServerSettings settings = Loopback();
  std::string made;
  if (!MakeCertificate(folder, &settings, &made)) {
    GTEST_SKIP() << "openssl cannot make a certificate: " << made;
  }
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk)
      << serving.problem;

  // curl checks the certificate against the one made here.
  std::string page;
  EXPECT_EQ(CurlHttps(settings, serving.port, "127.0.0.1", &page), 0) << page;
  EXPECT_EQ(page, upswatch_metrics::RenderPage(TwoUpses(), ExpositionFormat::kPrometheusText));

  // Plain HTTP on the TLS port gets no page, and serving goes on.
  EXPECT_NE(Request(serving.port, "GET", "/metrics").status, 200);
  EXPECT_EQ(CurlHttps(settings, serving.port, "127.0.0.1", &page), 0) << page;

  // TLS 1.2 and 1.3 only. The client is let offer the old versions (and
  // their weak ciphers), so that a refusal is the server's: it ends the
  // handshake, no session is made.
  struct Version {
    const char* option;
    bool accepted;
  };
  const Version versions[] = {
      {"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const Version& v : versions) {
    int status = -1;
    const std::string output =
        Shell(std::string("echo | OPENSSL_CONF=/dev/null openssl s_client -connect 127.0.0.1:") +
                  std::to_string(serving.port) + " " + v.option +
                  " -cipher DEFAULT@SECLEVEL=0",
              &status);
    if (output.find("no protocols available") != std::string::npos ||
        output.find("unknown option") != std::string::npos) {
      std::printf("openssl here cannot offer %s: not tried\n", v.option);
      continue;
    }
    if (v.accepted) {
      EXPECT_EQ(status, 0) << v.option << "\n" << output;
      EXPECT_EQ(output.find("Cipher is (NONE)"), std::string::npos) << v.option << "\n"
                                                                     << output;
    } else {
      EXPECT_NE(status, 0) << v.option << "\n" << output;
      EXPECT_NE(output.find("Cipher is (NONE)"), std::string::npos) << v.option << "\n"
                                                                     << output;
    }
  }

  // A key that does not belong to the certificate.
  int status = -1;
  Shell("cd '" + folder.path + "' && openssl genrsa -out other.pem 2048", &status);
  ServerSettings mismatched = settings;
  mismatched.keyFile = folder.path + "/other.pem";
  ServingThread refused;
  EXPECT_EQ(refused.Start(mismatched, TwoUpsPage()), upswatch_http::kServerCannotListen);
}

// 64 handshakes that never end hold every place until the exchange time-out
// cuts them: a scrape from elsewhere is served meanwhile.
TEST(MetricsServer, HandshakesThatNeverEndAreCut) {
  if (!upswatch_http::HttpServer::TlsAvailable()) GTEST_SKIP() << "no TLS here";
  TempFolder folder;
  ServerSettings settings = Loopback();
  std::string made;
  if (!MakeCertificate(folder, &settings, &made)) {
    GTEST_SKIP() << "openssl cannot make a certificate: " << made;
  }
  settings.connectionLimit = 64;
  settings.perIpConnectionLimit = 8;
  settings.connectionTimeoutS = 60;
  settings.exchangeTimeoutS = 1;
  ServingThread serving;
  ASSERT_EQ(serving.Start(settings, TwoUpsPage()), upswatch_http::kServerOk)
      << serving.problem;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A record header that announces a ClientHello of 512 bytes, and its first
  // bytes.
  const Case cases[] = {{"nothing sent", ""},
                        {"part of a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00", 7)}};
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 64; ++i) {
      const std::string from = "127.0.0." + std::to_string(i % 8 + 1);
      stalled.push_back(std::make_unique<Client>());
      ASSERT_TRUE(stalled.back()->Connect(serving.port, from.c_str())) << c.name;
      ASSERT_TRUE(stalled.back()->Send(c.bytes)) << c.name;
    }
    std::string page;
    EXPECT_EQ(CurlHttps(settings, serving.port, "127.0.0.9", &page), 0) << c.name << ": " << page;
    for (auto& client : stalled) {
      std::string raw;
      EXPECT_TRUE(client->ReadToEnd(&raw, 30000)) << c.name << ": not cut";
    }
  }
}

TEST(MetricsServer, Ipv6Loopback) {
  ServerSettings settings;
  settings.listen = "[::1]:0";
  ServingThread serving;
  const int outcome = serving.Start(settings, TwoUpsPage());
  if (outcome == upswatch_http::kServerCannotListen) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(outcome, upswatch_http::kServerOk) << serving.problem;
  int status = -1;
  const std::string page = Shell("curl -sS --max-time 20 -g 'http://[::1]:" +
                                   std::to_string(serving.port) + "/metrics'",
                               &status);
  EXPECT_EQ(status, 0) << page;
  EXPECT_NE(page.find("upswatch_ups_up{ups=\"closet@[::1]:3493\"} 0"), std::string::npos) << page;
}

}  // namespace
