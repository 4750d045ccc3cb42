// The web page in headless Chromium against the real upswatch, two upsd
// with dummy-ups serving two UPSes of the same name: two cards with their
// keys; OB at upsd on the right card without a reload (how soon is
// printed as a measure, not asserted); the charts of a seeded history with
// its outage shaded; keyboard, phone width and high contrast. Each state is kept as a PNG in WEB_SHOTS_DIR.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upswatch/protocol.h"
#include "web_rig.h"

namespace {

using strict_json::Value;

// JSON text of a string, for the driver's commands.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// page_driver.py in a child process: one JSON command a line, one answer
// a line.
class PageDriver {
 public:
  ~PageDriver() {
    if (pid <= 0) return;
    Do("{\"cmd\":\"quit\"}");
    close(toDriver);
    close(fromDriver);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) e2e::SleepMs(50);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }

  bool Start(const std::string& profile) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", PAGE_DRIVER, "/usr/bin/chromium", profile.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toDriver = in[1];
    fromDriver = out[0];
    return pid > 0;
  }

  // The answer to one command; {"ok": false, "why": ...} when none came.
  Value Do(const std::string& command) {
    const std::string line = command + "\n";
    Value failed;
    failed.type = Value::Object;
    failed.members["ok"].type = Value::Bool;
    if (write(toDriver, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      failed.members["why"].text = "the driver went";
      return failed;
    }
    const uint64_t end = e2e::NowMs() + 120000;  // a safety net only
    while (buffer.find('\n') == std::string::npos && e2e::NowMs() < end) {
      pollfd p{fromDriver, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fromDriver, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const size_t nl = buffer.find('\n');
    if (nl == std::string::npos) {
      failed.members["why"].text = "no answer from the driver";
      return failed;
    }
    const std::string answer = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    Value v;
    std::string why;
    if (!strict_json::Parse(answer, &v, &why)) {
      failed.members["why"].text = "not JSON: " + answer;
      return failed;
    }
    return v;
  }

  Value Open(const std::string& url, int width, int height) {
    return Do("{\"cmd\":\"open\",\"url\":" + Quote(url) + ",\"width\":" + std::to_string(width) +
              ",\"height\":" + std::to_string(height) + "}");
  }
  Value Wait(const std::string& js, int limitMs) {
    return Do("{\"cmd\":\"wait\",\"js\":" + Quote(js) + ",\"limitMs\":" + std::to_string(limitMs) +
              "}");
  }
  Value Eval(const std::string& js) { return Do("{\"cmd\":\"eval\",\"js\":" + Quote(js) + "}"); }
  Value Key(const std::string& key) { return Do("{\"cmd\":\"key\",\"key\":" + Quote(key) + "}"); }
  Value Shot(const std::string& name) {
    mkdir(WEB_SHOTS_DIR, 0755);
    return Do("{\"cmd\":\"shot\",\"path\":" + Quote(std::string(WEB_SHOTS_DIR) + "/" + name) + "}");
  }
  Value Media(const std::string& features) {
    return Do("{\"cmd\":\"media\",\"features\":" + features + "}");
  }

 private:
  pid_t pid = -1;
  int toDriver = -1, fromDriver = -1;
  std::string buffer;
};

#define EXPECT_DONE(answer)                                    \
  do {                                                         \
    const Value done_ = (answer);                              \
    EXPECT_TRUE(done_["ok"].boolean) << done_["why"].text;     \
  } while (0)
#define ASSERT_DONE(answer)                                    \
  do {                                                         \
    const Value done_ = (answer);                              \
    ASSERT_TRUE(done_["ok"].boolean) << done_["why"].text;     \
  } while (0)

std::string CardOf(const std::string& key) {
  return "document.querySelector('.card[data-key=\"" + key + "\"]')";
}

TEST(WebPageE2e, CardsGoLiveChartsShowTheOutageAndThePageServesKeyboardPhoneAndContrast) {
  watchtest::WatchRig rig;
  ASSERT_TRUE(rig.Start({"--web-listen", "0", "--read-period-ms", "100"})) << rig.Why();
  // A history to chart: minutes and hours of UPS 0 with an outage 3 h ago.
  ASSERT_EQ(rig.StopProgram(), 0) << rig.ProgramLog();
  webtest::Seed seed;
  seed.key = rig.Key(0);
  seed.nowMs = webtest::WallMs();
  seed.outageStartMs = seed.nowMs - 3 * 3600 * 1000;
  seed.outageMs = 40 * 60 * 1000;
  std::string why;
  ASSERT_TRUE(webtest::SeedHistory(rig.StateDir() + "/history.db", seed, &why)) << why;
  ASSERT_TRUE(rig.RestartProgram()) << rig.ProgramLog();
  const uint16_t port = webtest::WebPort(rig);
  ASSERT_NE(port, 0) << rig.ProgramLog();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  // UPSWatch's own push, to compare the page with: a subscriber node.
  watchtest::WatchClient subscriber(watchtest::UniqueName("page"));
  ASSERT_TRUE(subscriber.Registered());
  ASSERT_EQ(subscriber.Ask(upswatch::WatchSubscribeCommand).status, upswatch::kWatchOk);
  ASSERT_TRUE(subscriber.WaitForCount(1, watchtest::kChangeLimitMs));

  PageDriver page;
  ASSERT_TRUE(page.Start(rig.Root() + "/chromium"));
  ASSERT_DONE(page.Open(url, 1280, 900));
  ASSERT_DONE(page.Wait("document.body.dataset.ready === '1' && "
                        "document.querySelectorAll('.card').length === 2", 20000));
  const Value cards = page.Eval(
      "[...document.querySelectorAll('.card')].map(c => [c.dataset.key, c.dataset.status, "
      "c.querySelector('.key').textContent])");
  ASSERT_TRUE(cards["ok"].boolean) << cards["why"].text;
  ASSERT_EQ(cards["value"].items.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cards["value"][i][0].text, rig.Key(i)) << "a card per UPS, in order";
    EXPECT_EQ(cards["value"][i][1].text, "OL");
    EXPECT_EQ(cards["value"][i][2].text, rig.Key(i)) << "the key is shown";
  }
  EXPECT_DONE(page.Shot("01-two-cards.png"));

  // OB at upsd on UPS 1, several times: the card of UPS 1 shows it without
  // a reload, the other stays on line.
  const int64_t wallMinusMono = webtest::WallMs() - static_cast<int64_t>(e2e::NowMs());
  std::vector<int64_t> fromSet, afterPush;
  for (int round = 0; round < 4; ++round) {
    const char* status = round % 2 == 0 ? "OB" : "OL";
    const size_t notified = subscriber.Notifications().size();
    ASSERT_TRUE(rig.Control(1, std::string("set ups.status ") + status));
    const int64_t setMs = webtest::WallMs();  // upsd serves it by now
    const Value shown = page.Wait(CardOf(rig.Key(1)) + ".dataset.status === '" + status +
                                      "' && Number(" + CardOf(rig.Key(1)) + ".dataset.updated)",
                                  20000);  // a safety net: how soon is measured, not asserted
    ASSERT_TRUE(shown["ok"].boolean) << status << " never on the card: " << shown["why"].text;
    const int64_t cardMs = static_cast<int64_t>(shown["value"].number);
    ASSERT_TRUE(subscriber.WaitFor(
        [&](const std::vector<watchtest::Notification>& all) {
          for (size_t i = notified; i < all.size(); ++i) {
            for (const watchtest::Record& r : all[i].body.records) {
              if (r.key == rig.Key(1) && r.Variable("ups.status") == status) return true;
            }
          }
          return false;
        },
        watchtest::kChangeLimitMs));
    int64_t pushMs = 0;
    for (const watchtest::Notification& n : subscriber.Notifications()) {
      for (const watchtest::Record& r : n.body.records) {
        if (r.key == rig.Key(1) && r.Variable("ups.status") == status) {
          pushMs = static_cast<int64_t>(n.atMs) + wallMinusMono;
        }
      }
    }
    fromSet.push_back(cardMs - setMs);
    afterPush.push_back(cardMs - pushMs);
    const Value other = page.Eval(CardOf(rig.Key(0)) + ".dataset.status");
    EXPECT_EQ(other["value"].text, "OL") << "only the right card changes";
    if (round == 0) EXPECT_DONE(page.Shot("02-ob-on-ups-1.png"));
  }
  for (size_t i = 0; i < fromSet.size(); ++i) {
    std::printf("[ measure ] card after upsd served it: %lld ms; after the subscriber's push: "
                "%lld ms\n",
                static_cast<long long>(fromSet[i]), static_cast<long long>(afterPush[i]));
  }

  // The charts of UPS 0 over 24 h: the minutes drawn, the outage shaded.
  ASSERT_DONE(page.Eval(CardOf(rig.Key(0)) + ".click()"));
  ASSERT_DONE(page.Wait("document.querySelectorAll('#charts svg.chart').length === 4 && "
                        "document.getElementById('charts').dataset.drawn", 20000));
  Value charts = page.Eval(
      "[...document.querySelectorAll('#charts svg.chart')].map(s => [Number(s.dataset.points), "
      "Number(s.dataset.step), s.querySelectorAll('rect.outage').length, "
      "s.querySelectorAll('polyline.mean').length])");
  ASSERT_TRUE(charts["ok"].boolean) << charts["why"].text;
  for (const Value& c : charts["value"].items) {
    EXPECT_GE(c[0].number, 1400) << "the minutes of 24 h";
    EXPECT_EQ(c[1].number, 60);
    EXPECT_EQ(c[2].number, 1) << "the outage shaded";
    EXPECT_GE(c[3].number, 1);
  }
  const Value timeline = page.Eval("document.getElementById('timeline').textContent");
  EXPECT_NE(timeline["value"].text.find("on battery"), std::string::npos) << timeline["value"].text;
  EXPECT_DONE(page.Shot("03-charts-24h.png"));
  ASSERT_DONE(page.Eval("document.querySelector('[data-span=\"2592000000\"]').click()"));
  ASSERT_DONE(page.Wait("[...document.querySelectorAll('#charts svg.chart')].every(s => "
                        "s.dataset.step === '3600')", 20000));
  charts = page.Eval("Number(document.querySelector('#charts svg.chart').dataset.points)");
  EXPECT_GE(charts["value"].number, 700) << "the hours of 30 days";
  EXPECT_DONE(page.Shot("04-charts-30d.png"));

  // The keyboard: Escape closes the charts back to their card; Tab reaches
  // a card, Enter opens it.
  ASSERT_DONE(page.Key("Escape"));
  ASSERT_DONE(page.Wait("document.getElementById('detail').hidden && "
                        "document.activeElement.dataset.key === " + Quote(rig.Key(0)), 5000));
  ASSERT_DONE(page.Eval("document.getElementById('filter').focus()"));
  ASSERT_DONE(page.Key("Tab"));
  ASSERT_DONE(page.Wait("document.activeElement.dataset.key === " + Quote(rig.Key(0)), 5000));
  ASSERT_DONE(page.Key("Enter"));
  ASSERT_DONE(page.Wait("!document.getElementById('detail').hidden && "
                        "document.getElementById('detail-title').textContent === " +
                            Quote(rig.Key(0)), 5000));

  // High contrast, and a phone's width with nothing wider than it.
  ASSERT_DONE(page.Media("[{\"name\":\"prefers-contrast\",\"value\":\"more\"},"
                         "{\"name\":\"forced-colors\",\"value\":\"active\"}]"));
  EXPECT_DONE(page.Shot("05-high-contrast.png"));
  PageDriver phone;
  ASSERT_TRUE(phone.Start(rig.Root() + "/chromium-phone"));
  ASSERT_DONE(phone.Open(url, 390, 844));
  ASSERT_DONE(phone.Wait("document.body.dataset.ready === '1'", 20000));
  const Value wide = phone.Eval("document.documentElement.scrollWidth");
  EXPECT_LE(wide["value"].number, 390) << "nothing scrolls sideways at a phone's width";
  EXPECT_DONE(phone.Shot("06-phone.png"));
}

// The page with 50 UPSes (two real, 48 that upsd does not know): its bytes,
// the time to its first cards, and that a compact grid fits one screen.
TEST(WebPageE2e, FiftyUpsesFitAScreen) {
  std::vector<std::string> extra;
  watchtest::WatchRig rig;
  for (int i = 0; i < 48; ++i) extra.push_back("ups" + std::to_string(i) + "@127.0.0.1:9");
  ASSERT_TRUE(rig.Start({"--web-listen", "0"}, extra)) << rig.Why();
  const uint16_t port = webtest::WebPort(rig);
  ASSERT_NE(port, 0);
  const HttpAnswer html = Request(port, "GET", "/");
  PageDriver page;
  ASSERT_TRUE(page.Start(rig.Root() + "/chromium"));
  ASSERT_DONE(page.Open("http://127.0.0.1:" + std::to_string(port) + "/", 1920, 1080));
  const Value ready = page.Wait("document.body.dataset.ready === '1' && "
                                "document.querySelectorAll('.card').length === 50 && "
                                "Number(document.body.dataset.readyMs)", 20000);
  ASSERT_TRUE(ready["ok"].boolean) << ready["why"].text;
  const Value fits = page.Eval(
      "Math.max(...[...document.querySelectorAll('.card')].map(c => c.getBoundingClientRect().bottom))");
  EXPECT_LE(fits["value"].number, 1080) << "50 cards on one 1920x1080 screen";
  EXPECT_DONE(page.Shot("07-fifty-upses.png"));
  const Value timing = page.Eval(
      "JSON.stringify(performance.getEntriesByType('navigation').map(n => "
      "[n.responseEnd, n.domContentLoadedEventEnd, n.loadEventEnd])[0])");
  std::printf("[ measure ] page: %zu bytes; first 50 cards drawn %g ms after the navigation "
              "started; navigation [responseEnd, DOMContentLoaded, load] ms: %s\n",
              html.body.size(), ready["value"].number, timing["value"].text.c_str());
}

}  // namespace
