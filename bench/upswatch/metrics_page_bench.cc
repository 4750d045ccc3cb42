// The cost of rendering /metrics for many UPSes, each with the variables a
// line-interactive UPS reports, in both formats.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "upswatch_metrics/page.h"

namespace {

std::vector<upswatch_metrics::UpsMetrics> Upses(int count) {
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"battery.charge", "100"},        {"battery.charge.low", "10"},
      {"battery.runtime", "2730"},      {"battery.runtime.low", "300"},
      {"battery.type", "PbAc"},         {"battery.voltage", "13.6"},
      {"battery.voltage.nominal", "12"}, {"device.mfr", "Simulated Power"},
      {"device.model", "Simulated 1500 LCD"}, {"device.serial", "SIM0001500"},
      {"device.type", "ups"},           {"driver.name", "dummy-ups"},
      {"input.frequency", "50.0"},      {"input.voltage", "230.4"},
      {"input.voltage.nominal", "230"}, {"output.frequency", "50.0"},
      {"output.voltage", "230.4"},      {"ups.beeper.status", "enabled"},
      {"ups.firmware", "1.02"},         {"ups.load", "23"},
      {"ups.mfr", "Simulated Power"},   {"ups.model", "Simulated 1500 LCD"},
      {"ups.realpower.nominal", "900"}, {"ups.serial", "SIM0001500"},
      {"ups.status", "OL"},             {"ups.test.result", "No test initiated"}};
  std::vector<upswatch_metrics::UpsMetrics> upses(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    upswatch_metrics::UpsMetrics& ups = upses[static_cast<size_t>(i)];
    ups.key = "ups-" + std::to_string(i % 10 + 1) + "@127.0.0.1:" + std::to_string(40000 + i / 10);
    ups.description = "Simulated UPS";
    ups.readiness = 302;
    ups.ageMs = 400;
    ups.variables = variables;
    ups.hasHistory = true;
    ups.history.transfersToBattery = 3;
    ups.history.onBatterySeconds = 125.5;
    ups.history.lastOutageSeconds = 61;
    ups.history.lastTransferReason = "input voltage out of range";
  }
  return upses;
}

void BM_RenderPage(benchmark::State& state) {
  const auto upses = Upses(static_cast<int>(state.range(0)));
  const auto format = state.range(1) == 0 ? upswatch_metrics::ExpositionFormat::kPrometheusText
                                          : upswatch_metrics::ExpositionFormat::kOpenMetrics;
  const upswatch_metrics::HistoryHealth health;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = upswatch_metrics::RenderPage(upses, format, &health);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderPage)->ArgsProduct({{20, 500}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
