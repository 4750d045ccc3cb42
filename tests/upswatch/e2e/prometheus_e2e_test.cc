// The whole path to a real Prometheus server: two simulated UPSes of one
// name, the real upswatch serving /metrics, and Prometheus scraping it; its
// query API keeps the UPSes apart by their keys and follows their changes.
#include <gtest/gtest.h>

#include <string>

#include "prometheus_server.h"
#include "watch_rig.h"

namespace watchtest {
namespace {

using promtest::ValueOf;

constexpr char kCharge[] = "upswatch_battery_charge_ratio";
constexpr char kTransfers[] = "upswatch_ups_transfers_to_battery_total";
// Scrapes come each second; a bound for the new readings to show.
constexpr uint32_t kScrapedLimitMs = 60000;

class PrometheusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!promtest::PrometheusInstalled()) {
      GTEST_SKIP() << "no " << promtest::kPrometheus << " (Debian package prometheus)";
    }
  }
  void TearDown() override {
    if (!HasFailure()) return;
    ADD_FAILURE() << "upswatch's output:\n" << rig.ProgramLog();
    ADD_FAILURE() << "Prometheus's log:\n" << prometheus.Log();
  }
  // Declared so that Prometheus stops before the program it scrapes.
  WatchRig rig;
  promtest::PrometheusServer prometheus;
};

// Waits until the query of name gives the two UPSes these values.
::testing::AssertionResult Scraped(promtest::PrometheusServer& prometheus, const WatchRig& rig,
                                   const std::string& name, const std::string& first,
                                   const std::string& second) {
  std::string answer;
  if (prometheus.WaitQuery(
          name,
          [&](const std::string& got) {
            return ValueOf(got, rig.Key(0)) == first && ValueOf(got, rig.Key(1)) == second;
          },
          kScrapedLimitMs, &answer)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << name << " is not " << first << " for " << rig.Key(0) << " and " << second << " for "
         << rig.Key(1) << "; the last answer: " << answer;
}

TEST_F(PrometheusE2E, EachUpsChargeAndTransfersAreQueriedBackByItsKey) {
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200", "--metrics-listen", "127.0.0.1:0"}))
      << rig.Why();
  const uint16_t port = rig.MetricsPort();
  ASSERT_NE(port, 0) << "no /metrics port in the output";
  ASSERT_TRUE(prometheus.Start(port)) << prometheus.Why();

  // Both as the simulation starts them, two series apart.
  EXPECT_TRUE(Scraped(prometheus, rig, kCharge, "1", "1"));
  EXPECT_TRUE(Scraped(prometheus, rig, kTransfers, "0", "0"));

  // Different charges tell a swap of the keys; one UPS goes on battery.
  ASSERT_TRUE(rig.ControlTogether({{0, "set battery.charge 87"}, {1, "set battery.charge 55"}}));
  ASSERT_TRUE(rig.Control(0, "set ups.status OB"));
  EXPECT_TRUE(Scraped(prometheus, rig, kCharge, "0.87", "0.55"));
  EXPECT_TRUE(Scraped(prometheus, rig, kTransfers, "1", "0"));

  EXPECT_TRUE(prometheus.Running()) << "Prometheus ended during the test";
  EXPECT_TRUE(prometheus.Stop());
  EXPECT_EQ(rig.StopProgram(), 0);
}

}  // namespace
}  // namespace watchtest
