// The web routes of the real upswatch watching two same-named UPSes on two
// upsd with dummy-ups: every JSON answer read strictly, bad parameters
// refused with the reason, the event stream read by curl -N and resumed by
// Last-Event-ID exactly after it, its bound, and the history's samples of
// a seeded year answered at the step that fits the span.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web_rig.h"

namespace {

using strict_json::Value;
using webtest::Get;
using webtest::JsonAnswer;

constexpr int64_t kDayMs = 24 * 3600 * 1000LL;

// One program for the suite: each test leaves the UPSes on line.
class WebE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = new watchtest::WatchRig();
    if (!rig->Start({"--web-listen", "0", "--web-max-streams", "2", "--samples-minute-days",
                     "31"})) {
      problem = rig->Why();
      return;
    }
    port = webtest::WebPort(*rig);
    if (port == 0) problem = "no web port in the log:\n" + rig->ProgramLog();
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(problem.empty()) << problem; }

  static std::string Key(int ups) { return rig->Key(ups); }

  static watchtest::WatchRig* rig;
  static uint16_t port;
  static std::string problem;
};
watchtest::WatchRig* WebE2e::rig = nullptr;
uint16_t WebE2e::port = 0;
std::string WebE2e::problem;

// The file's text once it holds needle, polling as it grows; empty when it
// did not within limitMs.
std::string WaitInFile(const std::string& path, const std::string& needle, uint32_t limitMs,
                       size_t from = 0) {
  const uint64_t end = e2e::NowMs() + limitMs;
  while (e2e::NowMs() < end) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if (s.size() > from && s.find(needle, from) != std::string::npos) return s;
    e2e::SleepMs(20);
  }
  return "";
}

struct SseEvent {
  uint64_t id = 0;
  std::string event, data;
};

// The messages of an event stream's text (a chunked answer's framing
// left out by reading only the lines of the fields).
std::vector<SseEvent> ParseSse(const std::string& text) {
  std::vector<SseEvent> out;
  SseEvent current;
  std::istringstream in(text);
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (any) out.push_back(current);
      current = SseEvent();
      any = false;
    } else if (line.rfind("id: ", 0) == 0) {
      current.id = std::strtoull(line.c_str() + 4, nullptr, 10);
      any = true;
    } else if (line.rfind("event: ", 0) == 0) {
      current.event = line.substr(7);
      any = true;
    } else if (line.rfind("data: ", 0) == 0) {
      current.data = line.substr(6);
      any = true;
    }
  }
  return out;
}

TEST_F(WebE2e, TheUpsRoutesAnswerStrictJsonWithBothSameNamedUpses) {
  JsonAnswer list = Get(port, "/api/ups");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(list.parsed) << list.why << "\n" << list.body;
  const Value& ups = list.json["ups"];
  ASSERT_EQ(ups.items.size(), 2u) << list.body;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ups[i]["key"].text, Key(i));
    EXPECT_EQ(ups[i]["name"].text, "ups");
    EXPECT_EQ(ups[i]["readiness"].number, 302);
    EXPECT_TRUE(ups[i]["values"].Has("battery.charge")) << list.body;
    EXPECT_EQ(ups[i]["transfers"].type, Value::Number);
  }
  JsonAnswer one = Get(port, "/api/ups/" + webtest::Encoded(Key(1)));
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_TRUE(one.parsed) << one.why;
  EXPECT_EQ(one.json["key"].text, Key(1));

  JsonAnswer events = Get(port, "/api/events?ups=" + webtest::Encoded(Key(0)) + "&max=1000");
  ASSERT_EQ(events.status, 200) << events.body;
  ASSERT_TRUE(events.parsed) << events.why;
  ASSERT_FALSE(events.json["events"].items.empty()) << "the start, at least";
  for (const Value& e : events.json["events"].items) {
    EXPECT_EQ(e["ups"].text, Key(0)) << "only the UPS asked for";
    EXPECT_GT(e["seq"].number, 0);
  }

  // Page by page, "last" and "more" lead through the same events.
  JsonAnswer all = Get(port, "/api/events?max=1000");
  ASSERT_TRUE(all.parsed) << all.why;
  EXPECT_FALSE(all.json["more"].boolean);
  std::vector<double> paged;
  double since = 0;
  for (int page = 0; page < 100; ++page) {
    JsonAnswer one = Get(port, "/api/events?max=2&since=" + std::to_string(static_cast<int64_t>(since)));
    ASSERT_TRUE(one.parsed) << one.why;
    for (const Value& e : one.json["events"].items) paged.push_back(e["seq"].number);
    since = one.json["last"].number;
    if (!one.json["more"].boolean) break;
  }
  std::vector<double> whole;
  for (const Value& e : all.json["events"].items) whole.push_back(e["seq"].number);
  EXPECT_EQ(paged, whole);

  const HttpAnswer page = Request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>UPSWatch</title>"), std::string::npos);
  EXPECT_NE(Header(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // No address of another host, but the SVG namespace, which is a name.
  std::string body = page.body;
  for (size_t at; (at = body.find("http://www.w3.org/2000/svg")) != std::string::npos;) {
    body.erase(at, 26);
  }
  EXPECT_EQ(body.find("http://"), std::string::npos) << "nothing from another host";
  EXPECT_EQ(body.find("https://"), std::string::npos) << "nothing from another host";
  EXPECT_EQ(body.find("\"//"), std::string::npos) << "no address without its protocol either";
  EXPECT_EQ(body.find("'//"), std::string::npos) << "no address without its protocol either";
}

TEST_F(WebE2e, BadParametersGet400WithTheReason) {
  const std::string k = webtest::Encoded(Key(0));
  struct Case {
    std::string target;
    int status;
    const char* reason;  // in the error's text
  };
  const Case cases[] = {
      {"/api/ups?x=1", 400, "unknown parameter \"x\""},
      {"/api/ups/nobody@127.0.0.1:1", 404, "no watched UPS"},
      {"/api/ups/ups", 400, "several watched UPSes"},
      {"/api/ups/bad%20name%20", 400, "not a UPS name"},
      {"/api/history?var=battery.charge", 400, "give the UPS"},
      {"/api/history?ups=" + k, 400, "give the variable"},
      {"/api/history?ups=" + k + "&var=ups.status", 400, "has no samples"},
      {"/api/history?ups=" + k + "&var=battery.charge&from=abc", 400, "\"from\" is \"abc\""},
      {"/api/history?ups=" + k + "&var=battery.charge&from=1.5", 400, "whole number"},
      {"/api/history?ups=" + k + "&var=battery.charge&from=-5", 400, "whole number"},
      {"/api/history?ups=" + k + "&var=battery.charge&from=20&to=10", 400,
       "from must come before to"},
      {"/api/history?ups=" + k + "&var=battery.charge&from=0&to=" + std::to_string(401 * kDayMs),
       400, "longer than 400 days"},
      {"/api/history?ups=" + k + "&var=battery.charge&step=30", 400, "whole number from 60 to 3600"},
      {"/api/history?ups=" + k + "&var=battery.charge&step=120", 400, "60 (minutes) or 3600"},
      {"/api/history?ups=" + k + "&var=battery.charge&step=600", 400, "60 (minutes) or 3600"},
      {"/api/history?ups=" + k + "&var=battery.charge&step=60&from=0&to=" +
           std::to_string(32 * kDayMs),
       400, "at most 31 days of minutes"},
      {"/api/history?ups=" + k + "&ups=" + k + "&var=battery.charge", 400, "given twice"},
      {"/api/events?max=0", 400, "\"max\" is \"0\""},
      {"/api/events?max=1001", 400, "from 1 to 1000"},
      {"/api/events?since=-1", 400, "\"since\""},
      {"/api/events?ups=nobody@127.0.0.1:1", 404, "no watched UPS"},
      {"/api/events?limit=5", 400, "unknown parameter \"limit\": this one takes ups, since, max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    JsonAnswer a = Get(port, c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    ASSERT_TRUE(a.parsed) << a.why << "\n" << a.body;
    EXPECT_NE(a.json["error"].text.find(c.reason), std::string::npos) << a.json["error"].text;
  }
  JsonAnswer badId = Get(port, "/events", "Last-Event-ID: 12x\r\n");
  EXPECT_EQ(badId.status, 400);
  ASSERT_TRUE(badId.parsed) << badId.why;
  EXPECT_NE(badId.json["error"].text.find("reconnect without it"), std::string::npos);
  EXPECT_EQ(Request(port, "HEAD", "/events").status, 405) << "a stream is only had by GET";
}

// curl -N sees the change to OB and its power event; a reconnect with the
// id of an event gets exactly the events after it, once each, in order;
// a third stream is beyond the bound of two.
TEST_F(WebE2e, TheEventStreamResumesExactlyAfterLastEventIdAndIsBounded) {
  const std::string out = rig->Root() + "/curl-events.txt";
  e2e::Background curl;
  ASSERT_TRUE(curl.Start({"/usr/bin/curl", "-sN", "http://127.0.0.1:" + std::to_string(port) +
                                                      "/events"},
                         rig->Env(), out));
  ASSERT_FALSE(WaitInFile(out, "event: snapshot", 10000).empty()) << "no snapshot";
  ASSERT_TRUE(rig->Control(0, "set ups.status OB"));
  std::string text = WaitInFile(out, "\"kind\":\"on_battery\"", watchtest::kChangeLimitMs);
  ASSERT_FALSE(text.empty()) << "curl got no on_battery event";
  text = WaitInFile(out, "\"status\":\"OB\"", watchtest::kChangeLimitMs);
  ASSERT_FALSE(text.empty()) << "curl got no card with OB";
  std::vector<SseEvent> seen = ParseSse(text);
  uint64_t obId = 0;
  for (const SseEvent& e : seen) {
    if (e.event == "power" && e.data.find("\"kind\":\"on_battery\"") != std::string::npos) {
      obId = e.id;
    }
    if (e.event == "ups" && e.data.find("\"status\":\"OB\"") != std::string::npos) {
      Value card;
      std::string why;
      ASSERT_TRUE(strict_json::Parse(e.data, &card, &why)) << why << ": " << e.data;
      EXPECT_EQ(card["key"].text, Key(0)) << "on the right UPS";
      EXPECT_GE(e.id, obId) << "a card's id is the latest event sent before it";
    }
  }
  ASSERT_GT(obId, 0u);
  ASSERT_TRUE(rig->Control(0, "set ups.status OL"));
  ASSERT_FALSE(WaitInFile(out, "\"kind\":\"on_battery_cleared\"", watchtest::kChangeLimitMs)
                   .empty());

  // The second of two streams: a reconnect after the OB event.
  Client resumed;
  ASSERT_TRUE(resumed.Connect(port));
  ASSERT_TRUE(resumed.Send("GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: " +
                           std::to_string(obId - 1) + "\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(resumed.ReadUntil("event: snapshot", &got, 10000)) << got;
  std::vector<uint64_t> resumedIds;
  for (const SseEvent& e : ParseSse(got.substr(got.find("\r\n\r\n") + 4))) {
    if (e.event == "power") {
      Value event;
      std::string why;
      ASSERT_TRUE(strict_json::Parse(e.data, &event, &why)) << why;
      EXPECT_EQ(static_cast<uint64_t>(event["seq"].number), e.id);
      resumedIds.push_back(e.id);
    }
  }
  JsonAnswer after = Get(port, "/api/events?since=" + std::to_string(obId - 1) + "&max=1000");
  ASSERT_TRUE(after.parsed) << after.why;
  std::vector<uint64_t> expected;
  for (const Value& e : after.json["events"].items) {
    expected.push_back(static_cast<uint64_t>(e["seq"].number));
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.front(), obId);
  EXPECT_EQ(resumedIds, expected) << "exactly the events after Last-Event-ID";

  JsonAnswer third = Get(port, "/events");
  EXPECT_EQ(third.status, 503);
  ASSERT_TRUE(third.parsed) << third.why;
  EXPECT_NE(third.json["error"].text.find("--web-max-streams"), std::string::npos);
  curl.Signal(SIGTERM);
}

// A reader that stops reading holds the program's memory to its bound:
// while it sleeps, changes go on and upswatch's resident size stays flat.
TEST_F(WebE2e, AReaderThatStopsReadingLeavesMemoryFlat) {
  Client stalled;
  ASSERT_TRUE(stalled.Connect(port));
  ASSERT_TRUE(stalled.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(stalled.ReadUntil("event: snapshot", &head, 10000));
  const long before = webtest::ResidentKib(rig->ProgramPid());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(rig->Control(1, "set ups.load " + std::to_string(10 + 20 * (i % 3))));
  }
  const long after = webtest::ResidentKib(rig->ProgramPid());
  EXPECT_LT(after - before, 4096) << "KiB grown: " << before << " -> " << after;
}

// A year of samples (minutes of the last 30 days, hours of the year) with
// an outage: each span is answered at its step, with the points of it.
TEST_F(WebE2e, HistoryOfASeededYearAnswersAtTheStepOfTheSpan) {
  ASSERT_EQ(rig->StopProgram(), 0) << rig->ProgramLog();
  webtest::Seed seed;
  seed.key = Key(0);
  seed.nowMs = webtest::WallMs();
  seed.minuteDays = 30;
  seed.outageStartMs = seed.nowMs - 3 * 3600 * 1000;
  std::string why;
  ASSERT_TRUE(webtest::SeedHistory(rig->StateDir() + "/history.db", seed, &why)) << why;
  ASSERT_TRUE(rig->RestartProgram()) << rig->ProgramLog();
  port = webtest::WebPort(*rig);
  ASSERT_NE(port, 0);
  const int64_t now = webtest::WallMs();
  struct Case {
    const char* what;
    int64_t from, to;
    const char* step;  // asked; empty: the server's choice
    int expectedStep;
    size_t minPoints, maxPoints;
  };
  const Case cases[] = {
      {"1 h", now - 3600000, now, "", 60, 58, 61},
      {"24 h", now - kDayMs, now, "", 60, 1438, 1441},
      {"7 d", now - 7 * kDayMs, now, "", 3600, 166, 169},
      {"30 d", now - 30 * kDayMs, now, "", 3600, 718, 721},
      {"a year", now - 365 * kDayMs, now, "", 3600, 8757, 8761},
      {"30 d of minutes asked", now - 30 * kDayMs, now, "60", 60, 43170, 43201},
      {"an hour older than the minutes kept", now - 40 * kDayMs, now - 40 * kDayMs + 3600000, "",
       3600, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = "/api/history?ups=" + webtest::Encoded(Key(0)) +
                         "&var=battery.charge&from=" + std::to_string(c.from) +
                         "&to=" + std::to_string(c.to);
    if (*c.step != '\0') target += std::string("&step=") + c.step;
    const uint64_t start = e2e::NowMs();
    JsonAnswer a = Get(port, target);
    const uint64_t took = e2e::NowMs() - start;
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    ASSERT_TRUE(a.parsed) << a.why;
    EXPECT_EQ(a.json["step"].number, c.expectedStep);
    const auto& points = a.json["points"].items;
    EXPECT_GE(points.size(), c.minPoints);
    EXPECT_LE(points.size(), c.maxPoints);
    for (size_t i = 1; i < points.size(); ++i) {
      ASSERT_GT(points[i][0].number, points[i - 1][0].number) << "in order";
      ASSERT_LE(points[i][1].number, points[i][2].number);
      ASSERT_LE(points[i][2].number, points[i][3].number);
    }
    std::printf("[ measure ] /api/history %s: %zu points at step %d in %llu ms, %zu bytes\n",
                c.what, points.size(), c.expectedStep, static_cast<unsigned long long>(took),
                a.body.size());
  }
  // The outage's drop is in the minutes of its span.
  JsonAnswer outage = Get(port, "/api/history?ups=" + webtest::Encoded(Key(0)) +
                                    "&var=battery.charge&from=" +
                                    std::to_string(seed.outageStartMs) + "&to=" +
                                    std::to_string(seed.outageStartMs + seed.outageMs));
  ASSERT_TRUE(outage.parsed) << outage.why;
  double lowest = 1000;
  for (const Value& p : outage.json["points"].items) lowest = std::min(lowest, p[1].number);
  EXPECT_LT(lowest, 90);
}

}  // namespace
