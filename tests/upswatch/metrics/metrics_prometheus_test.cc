// A real Prometheus server scrapes the endpoint; its query API then returns
// the series of each UPS.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>

#include "page_fixtures.h"
#include "prometheus_server.h"
#include "serving_thread.h"

namespace {

using promtest::ValueOf;

TEST(MetricsPrometheus, AScrapedPageIsQueriedBack) {
  if (!promtest::PrometheusInstalled()) {
    GTEST_SKIP() << "no " << promtest::kPrometheus << " (Debian package prometheus)";
  }
  std::atomic<int> formats{0};  // bit 1: OpenMetrics asked for, bit 2: the older text
  ServingThread serving;
  upswatch_http::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  ASSERT_EQ(serving.Start(settings,
                          [&formats](upswatch_metrics::ExpositionFormat format) {
                            formats |= format == upswatch_metrics::ExpositionFormat::kOpenMetrics
                                           ? 1
                                           : 2;
                            return upswatch_metrics::RenderPage(TwoUpses(), format);
                          }),
            upswatch_http::kServerOk)
      << serving.problem;

  promtest::PrometheusServer prometheus;
  ASSERT_TRUE(prometheus.Start(serving.port)) << prometheus.Why();

  // Until both series are there (a scrape a second, after the start-up).
  const char* keys[] = {"rack@127.0.0.1:3493", "closet@[::1]:3493"};
  std::string charge;
  prometheus.WaitQuery(
      "upswatch_battery_charge_ratio",
      [&keys](const std::string& answer) {
        return !ValueOf(answer, keys[0]).empty() && !ValueOf(answer, keys[1]).empty();
      },
      120000, &charge);
  EXPECT_EQ(ValueOf(charge, keys[0]), "0.87") << charge;
  EXPECT_EQ(ValueOf(charge, keys[1]), "1") << charge;
  const std::string transfers = prometheus.Query("upswatch_ups_transfers_to_battery_total");
  EXPECT_EQ(ValueOf(transfers, keys[0]), "3") << transfers;
  EXPECT_EQ(ValueOf(transfers, keys[1]), "0") << transfers;
  const std::string onBattery = prometheus.Query("upswatch_ups_status{flag=\"OB\"}==1");
  EXPECT_EQ(ValueOf(onBattery, keys[0]), "1") << onBattery;
  EXPECT_EQ(ValueOf(onBattery, keys[1]), "") << onBattery;
  // Prometheus asks for OpenMetrics, and gets it.
  EXPECT_EQ(formats.load(), 1);

  if (HasFailure()) std::cerr << prometheus.Log();
  EXPECT_TRUE(prometheus.Stop());
}

}  // namespace
