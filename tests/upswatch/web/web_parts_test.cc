// The web page's parts on their own: the JSON it writes read back by a
// strict reader, the event stream's messages, and the streams over the real
// HTTP server on a thread of its own: the bound on streams, and a reader
// that stops reading cut while the server's memory stays flat.
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serving_thread.h"
#include "strict_json.h"
#include "upswatch_web/event_streams.h"
#include "upswatch_web/json.h"

namespace upswatch_web {
namespace {

using upswatch_http::HttpReply;
using upswatch_http::HttpRequest;
using upswatch_http::HttpRoute;

TEST(WebJsonTest, StringsAndNumbersReadBackStrictly) {
  struct Case {
    std::string text, expected;  // as a strict reader gives it back
  };
  const Case strings[] = {
      {"plain", "plain"},
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const Case& c : strings) {
    std::string out;
    AppendJsonString(&out, c.text);
    strict_json::Value v;
    std::string why;
    ASSERT_TRUE(strict_json::Parse(out, &v, &why)) << out << ": " << why;
    EXPECT_EQ(v.type, strict_json::Value::String);
    EXPECT_EQ(v.text, c.expected) << out;
  }
  const double numbers[] = {0, -0.5, 95, 0.1, 230.4, 1e300, -1e-300, 123456789012345678.0};
  for (double n : numbers) {
    std::string out;
    AppendJsonNumber(&out, n);
    strict_json::Value v;
    std::string why;
    ASSERT_TRUE(strict_json::Parse(out, &v, &why)) << out << ": " << why;
    EXPECT_EQ(v.number, n) << out;
  }
  for (double n : {NAN, INFINITY, -INFINITY}) {
    std::string out;
    AppendJsonNumber(&out, n);
    EXPECT_EQ(out, "null");
  }
}

TEST(WebStreamTest, MessagesAndEventIds) {
  EXPECT_EQ(SseMessage(42, "power", "{\"a\":1}"), "id: 42\nevent: power\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(SseMessage(0, "ups", "{}"), "event: ups\ndata: {}\n\n") << "no id: the last one stays";
  EXPECT_EQ(SseMessage(1, "", "x\ny"), "id: 1\ndata: xy\n\n") << "a line break never splits data";
  struct Case {
    const char* text;
    bool ok;
    uint64_t id;
  };
  const Case ids[] = {{"0", true, 0},           {"17", true, 17},
                      {"9223372036854775807", true, 9223372036854775807ull},
                      {"", false, 0},           {"-1", false, 0},
                      {" 1", false, 0},         {"1 ", false, 0},
                      {"+1", false, 0},         {"12345678901234567890", false, 0},
                      {"0x10", false, 0}};
  for (const Case& c : ids) {
    uint64_t id = 99;
    EXPECT_EQ(ParseEventId(c.text, &id), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
  uint64_t id = 0;
  EXPECT_FALSE(ParseEventId(nullptr, &id));
}

// The route table's prefix routes and the query's arguments, as the web
// routes use them.
TEST(WebRoutesTest, PrefixRoutesAndArguments) {
  const auto echo = [](const char* name) {
    HttpRoute route;
    route.handler = [name](const HttpRequest& request) {
      HttpReply reply;
      reply.body = std::string(name) + " " + request.Path();
      for (const auto& [key, value] : request.Arguments()) reply.body += " " + key + "=" + value;
      return reply;
    };
    return route;
  };
  ServingThread serving;
  upswatch_http::ServerSettings settings;
  settings.listen = "0";
  ASSERT_EQ(serving.Start(settings, {{"/api/ups/*", echo("prefix")},
                                     {"/api/ups/special", echo("exact")},
                                     {"/api/*", echo("shorter")},
                                     {"/api/ups", echo("list")}}),
            upswatch_http::kServerOk);
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/api/ups", 200, "list /api/ups"},
      {"/api/ups/special", 200, "exact /api/ups/special"},
      {"/api/ups/ups%40h%3A3493", 200, "prefix /api/ups/ups@h:3493"},
      {"/api/ups/", 200, "shorter /api/ups/"},  // nothing after the prefix
      {"/api/other?b=2&a=&b=3&c", 200, "shorter /api/other b=2 a= b=3 c="},
      {"/api", 404, "not found\n"},
      {"/apix", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = Request(serving.port, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

// Runs fn on the serving thread and waits for it.
void RunOn(platform::ThreadId thread, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  } job{std::move(fn), {}};
  std::future<void> done = job.done.get_future();
  platform::PostTask(thread, [](void* context, uint32_t) {
    Job* j = static_cast<Job*>(context);
    j->fn();
    j->done.set_value();
  }, &job);
  done.wait();
}

// The resident memory of this process, in KiB.
long ResidentKib() {
  FILE* f = std::fopen("/proc/self/status", "re");
  long kib = -1;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

class StreamServer : public ::testing::Test {
 protected:
  void Start(StreamLimits limits) {
    streams = std::make_unique<EventStreams>(limits);
    HttpRoute route;
    route.methods = {"GET"};
    route.handler = [this](const HttpRequest&) {
      HttpReply reply;
      reply.contentType = "text/event-stream";
      reply.stream = streams->Open(SseMessage(0, "hello", "{}"), 0);
      if (!reply.stream) {
        reply.status = 503;
        reply.body = "too many streams\n";
      }
      return reply;
    };
    upswatch_http::ServerSettings settings;
    settings.listen = "0";
    settings.connectionTimeoutS = 30;
    ASSERT_EQ(serving.Start(settings, {{"/events", route}}), upswatch_http::kServerOk)
        << serving.problem;
  }
  void TearDown() override {
    serving.Stop();
    streams.reset();
  }
  // Connects and sends the request; the head is then read by the caller.
  bool Open(Client* client, int receiveBuffer = 0) {
    if (!client->Connect(serving.port)) return false;
    return client->Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n") && receiveBuffer >= 0;
  }
  size_t Count() {
    size_t n = 0;
    RunOn(serving.Thread(), [&] { n = streams->Count(); });
    return n;
  }

  std::unique_ptr<EventStreams> streams;
  ServingThread serving;
};

TEST_F(StreamServer, MessagesGoToEveryReaderOnceAndTheBoundRefusesMore) {
  StreamLimits limits;
  limits.maxStreams = 2;
  Start(limits);
  Client a, b, c;
  std::string inA, inB, inC;
  ASSERT_TRUE(Open(&a));
  ASSERT_TRUE(a.ReadUntil("event: hello", &inA, 10000));
  ASSERT_TRUE(Open(&b));
  ASSERT_TRUE(b.ReadUntil("event: hello", &inB, 10000));
  EXPECT_NE(inA.find("Transfer-Encoding: chunked"), std::string::npos) << inA;
  ASSERT_TRUE(Open(&c));
  EXPECT_TRUE(c.ReadUntil("503", &inC, 10000)) << "the third stream is beyond the bound";
  // An event of seq 5 reaches each once; one that they had is not sent.
  RunOn(serving.Thread(), [&] {
    streams->Send(SseMessage(5, "power", "{\"n\":5}"), 5);
    streams->Send(SseMessage(5, "power", "{\"n\":5}"), 5);
    streams->Send(SseMessage(4, "power", "{\"n\":4}"), 4);
    streams->Send(SseMessage(0, "ups", "{\"last\":true}"));
  });
  for (auto [client, in] : {std::pair{&a, &inA}, std::pair{&b, &inB}}) {
    ASSERT_TRUE(client->ReadUntil("{\"last\":true}", in, 10000)) << *in;
    EXPECT_EQ(in->find("{\"n\":5}"), in->rfind("{\"n\":5}")) << "sent twice: " << *in;
    EXPECT_EQ(in->find("{\"n\":4}"), std::string::npos) << "an older event: " << *in;
  }
  // A reader that goes frees its place, found at the next write to it.
  a.Close();
  Client d;
  std::string inD;
  for (int tries = 0; tries < 400 && Count() > 1; ++tries) {
    RunOn(serving.Thread(), [&] { streams->Send(": keep-alive\n\n"); });
    std::string ignored;
    b.ReadUntil("\n\n: keep-alive\n\n", &ignored, 50);
  }
  ASSERT_EQ(Count(), 1u);
  ASSERT_TRUE(Open(&d));
  EXPECT_TRUE(d.ReadUntil("event: hello", &inD, 10000)) << inD;
}

// A reader that stops reading holds at most its bound: it is cut, and what
// is sent past that is not kept for it.
TEST_F(StreamServer, AStalledReaderIsCutAndMemoryStaysFlat) {
  StreamLimits limits;
  limits.maxPendingBytes = 256 * 1024;
  Start(limits);
  Client stalled, reading;
  std::string head, inReading;
  ASSERT_TRUE(Open(&stalled));
  ASSERT_TRUE(stalled.ReadUntil("event: hello", &head, 10000));
  ASSERT_TRUE(Open(&reading));
  ASSERT_TRUE(reading.ReadUntil("event: hello", &inReading, 10000));
  const std::string chunk = SseMessage(0, "ups", std::string(60 * 1024, 'x'));
  const long before = ResidentKib();
  // 200 MB for each reader: far more than the sockets' buffers hold.
  uint64_t received = 0;
  for (int round = 0; round < 3400; ++round) {
    const std::string mark = "{\"round\":" + std::to_string(round) + "}";
    size_t held = 0;
    RunOn(serving.Thread(), [&] {
      streams->Send(chunk);
      streams->Send(SseMessage(0, "ups", mark));
      held = streams->HeldBytes();
    });
    ASSERT_LE(held, 2 * limits.maxPendingBytes) << "round " << round;
    // The reader that keeps up takes each round before the next is sent.
    std::string got;
    ASSERT_TRUE(reading.ReadUntil(mark, &got, 20000)) << "round " << round;
    received += got.size();
  }
  const long after = ResidentKib();
  uint64_t cut = 0;
  RunOn(serving.Thread(), [&] { cut = streams->CutCount(); });
  EXPECT_EQ(cut, 1u) << "only the stalled reader is cut";
#if !defined(__SANITIZE_ADDRESS__)
  // (An address sanitizer keeps what is freed aside for a while.)
  EXPECT_LT(after - before, 32 * 1024) << "KiB grown while 200 MB went to a stalled reader";
#else
  (void)before;
  (void)after;
#endif
  std::string rest;
  EXPECT_TRUE(stalled.ReadToEnd(&rest, 20000)) << "the cut reader sees the end";
  EXPECT_GT(received, 3400 * chunk.size());
}

}  // namespace
}  // namespace upswatch_web
