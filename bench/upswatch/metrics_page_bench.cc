// The cost of rendering /metrics for many UPSes, each with the variables a
// line-interactive UPS reports, in both formats; of a scrape of the kept
// page (only the ages moved, or some UPSes have a new reading); and, beside
// them, of copying the page once and of compressing it with gzip.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "upswatch_metrics/page.h"
#include "upswatch_metrics/page_cache.h"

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

// A scrape of the kept page in OpenMetrics (what Prometheus asks for):
// every age moved by a second, and range(1) UPSes have a new reading with
// one value changed.
void BM_KeptPage(benchmark::State& state) {
  auto upses = Upses(static_cast<int>(state.range(0)));
  const size_t changed = static_cast<size_t>(state.range(1));
  std::vector<uint64_t> stamps(upses.size(), 1);
  upswatch_metrics::PageCache cache(upswatch_metrics::ExpositionFormat::kOpenMetrics);
  const upswatch_metrics::HistoryHealth health;
  const auto scrape = [&] {
    cache.Resize(upses.size());
    for (size_t i = 0; i < upses.size(); ++i) cache.Set(i, stamps[i], upses[i]);
    return cache.Page(&health);
  };
  scrape();
  size_t next = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& ups : upses) ups.ageMs += 1000;
    for (size_t j = 0; j < changed; ++j, next = (next + 1) % upses.size()) {
      // input.voltage, in the variables' order of Upses.
      std::string& voltage = upses[next].variables[13].second;
      voltage = voltage == "230.4" ? "229.8" : "230.4";
      ++stamps[next];
    }
    state.ResumeTiming();
    upswatch_metrics::PagePieces pieces = scrape();
    bytes = 0;
    for (const auto& piece : pieces) bytes += piece->size();
    benchmark::DoNotOptimize(pieces);
  }
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_KeptPage)
    ->Args({20, 0})->Args({20, 1})->Args({500, 0})->Args({500, 1})->Args({500, 50})
    ->Args({500, 500})
    ->Unit(benchmark::kMicrosecond);

// One copy of the page into a buffer of its own: what the server's copy of
// a body cost before it sent the pieces where they are.
void BM_CopyPage(benchmark::State& state) {
  const std::string page = upswatch_metrics::RenderPage(
      Upses(static_cast<int>(state.range(0))), upswatch_metrics::ExpositionFormat::kOpenMetrics);
  for (auto _ : state) {
    std::string copy(page.size(), '\0');
    std::memcpy(copy.data(), page.data(), page.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_CopyPage)->Arg(500)->Unit(benchmark::kMicrosecond);

// gzip of the whole page at zlib's level range(1), as an answer to a
// scraper that accepts it would need (the ages change it at every scrape).
void BM_GzipPage(benchmark::State& state) {
  const std::string page = upswatch_metrics::RenderPage(
      Upses(static_cast<int>(state.range(0))), upswatch_metrics::ExpositionFormat::kOpenMetrics);
  std::string out(compressBound(page.size()) + 64, '\0');
  size_t size = 0;
  for (auto _ : state) {
    z_stream z{};
    // 15 + 16: a gzip wrapper, as Content-Encoding: gzip wants.
    if (deflateInit2(&z, static_cast<int>(state.range(1)), Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      state.SkipWithError("deflateInit2 failed");
      return;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(page.data()));
    z.avail_in = static_cast<uInt>(page.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    size = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(out);
  }
  state.counters["page_kB"] = static_cast<double>(page.size()) / 1024.0;
  state.counters["gzip_kB"] = static_cast<double>(size) / 1024.0;
}
BENCHMARK(BM_GzipPage)->ArgsProduct({{500}, {1, 6}})->Unit(benchmark::kMicrosecond);

// Raw deflate of one piece ending on a byte boundary (Z_SYNC_FLUSH), so that
// pieces compressed apart could be joined into one stream: its size.
size_t DeflatePiece(const std::string& piece, int level, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  out->resize(compressBound(piece.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  deflate(&z, Z_SYNC_FLUSH);
  const size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

// gzip kept per piece of the kept page: range(1) 0 compresses every piece
// (a scrape after changes everywhere), 1 only the data age's family (the
// piece a quiet minute changes); the sum of the pieces' sizes beside.
void BM_GzipPieces(benchmark::State& state) {
  const auto upses = Upses(static_cast<int>(state.range(0)));
  upswatch_metrics::PageCache cache(upswatch_metrics::ExpositionFormat::kOpenMetrics);
  cache.Resize(upses.size());
  for (size_t i = 0; i < upses.size(); ++i) cache.Set(i, 1, upses[i]);
  const upswatch_metrics::HistoryHealth health;
  const upswatch_metrics::PagePieces pieces = cache.Page(&health);
  std::vector<const std::string*> compressed;
  for (const auto& piece : pieces) {
    if (state.range(1) == 0 || piece->rfind("# HELP upswatch_ups_data_age_seconds", 0) == 0) {
      compressed.push_back(piece.get());
    }
  }
  std::string out;
  size_t total = 0, bytes = 0;
  for (auto _ : state) {
    total = bytes = 0;
    for (const std::string* piece : compressed) {
      total += DeflatePiece(*piece, 1, &out);
      bytes += piece->size();
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_kB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["gzip_kB"] = static_cast<double>(total) / 1024.0;
}
BENCHMARK(BM_GzipPieces)->ArgsProduct({{500}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
