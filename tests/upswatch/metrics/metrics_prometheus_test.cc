// A real Prometheus server scrapes the endpoint; its query API then returns
// the series of each UPS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "page_fixtures.h"
#include "process.h"
#include "serving_thread.h"

namespace {

constexpr char kPrometheus[] = "/usr/bin/prometheus";

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The value that an instant query's answer gives the series of one UPS, or
// empty. The answer is JSON with the labels in name order, "ups" after
// "job", then "value":[time,"VALUE"].
std::string ValueOf(const std::string& answer, const std::string& key) {
  const size_t ups = answer.find("\"ups\":\"" + key + "\"");
  if (ups == std::string::npos) return "";
  const size_t value = answer.find("\"value\":[", ups);
  if (value == std::string::npos) return "";
  const size_t open = answer.find(",\"", value);
  const size_t close = answer.find('"', open + 2);
  if (open == std::string::npos || close == std::string::npos) return "";
  return answer.substr(open + 2, close - open - 2);
}

TEST(MetricsPrometheus, AScrapedPageIsQueriedBack) {
  if (access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no " << kPrometheus << " (Debian prometheus)";
  char pattern[] = "/tmp/metrics-prometheus-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;

  std::atomic<int> formats{0};  // bit 1: OpenMetrics asked for, bit 2: the older text
  ServingThread serving;
  upswatch_metrics::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  ASSERT_EQ(serving.Start(settings,
                          [&formats](upswatch_metrics::ExpositionFormat format) {
                            formats |= format == upswatch_metrics::ExpositionFormat::kOpenMetrics
                                           ? 1
                                           : 2;
                            return upswatch_metrics::RenderPage(TwoUpses(), format);
                          }),
            upswatch_metrics::kServerOk)
      << serving.problem;

  const uint16_t apiPort = FreePort();
  ASSERT_NE(apiPort, 0);
  std::ofstream(folder + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n  - job_name: upswatch\n    static_configs:\n"
         "      - targets: ['127.0.0.1:" << serving.port << "']\n";
  e2e::Background prometheus;
  ASSERT_TRUE(prometheus.Start({kPrometheus, "--config.file=" + folder + "/prometheus.yml",
                                "--storage.tsdb.path=" + folder + "/data",
                                "--web.listen-address=127.0.0.1:" + std::to_string(apiPort)},
                               e2e::CleanEnvironment(), folder + "/prometheus.log"));

  // Until both series are there (a scrape a second, after the start-up).
  const char* keys[] = {"rack@127.0.0.1:3493", "closet@[::1]:3493"};
  std::string charge, transfers, onBattery;
  const uint64_t deadline = e2e::NowMs() + 120000;
  while (e2e::NowMs() < deadline && prometheus.Running()) {
    charge = Request(apiPort, "GET", "/api/v1/query?query=upswatch_battery_charge_ratio").body;
    if (!ValueOf(charge, keys[0]).empty() && !ValueOf(charge, keys[1]).empty()) break;
    e2e::SleepMs(200);
  }
  EXPECT_EQ(ValueOf(charge, keys[0]), "0.87") << charge;
  EXPECT_EQ(ValueOf(charge, keys[1]), "1") << charge;
  transfers =
      Request(apiPort, "GET", "/api/v1/query?query=upswatch_ups_transfers_to_battery_total").body;
  EXPECT_EQ(ValueOf(transfers, keys[0]), "3") << transfers;
  EXPECT_EQ(ValueOf(transfers, keys[1]), "0") << transfers;
  onBattery = Request(apiPort, "GET",
                      "/api/v1/query?query=upswatch_ups_status%7Bflag%3D%22OB%22%7D%3D%3D1").body;
  EXPECT_EQ(ValueOf(onBattery, keys[0]), "1") << onBattery;
  EXPECT_EQ(ValueOf(onBattery, keys[1]), "") << onBattery;
  // Prometheus asks for OpenMetrics, and gets it.
  EXPECT_EQ(formats.load(), 1);

  if (HasFailure()) {
    std::ifstream log(folder + "/prometheus.log");
    std::string line;
    while (std::getline(log, line)) std::cerr << line << "\n";
  }
  EXPECT_TRUE(prometheus.Signal(SIGTERM));
  int exitCode = -1, signal = 0;
  EXPECT_TRUE(prometheus.Wait(60000, &exitCode, &signal));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
