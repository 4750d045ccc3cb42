// What recording an event costs the node's thread: a power event waits for
// its durable commit (WAL, synchronous=FULL); another event only waits to
// be queued. Also a query of recent events while the writer commits, which
// WAL should not hold up. Each on a file in the temporary folder ($TMPDIR,
// else /tmp) and in the build folder, which may be on different disks
// (argument 0: the temporary folder, 1: the build folder).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "temp_folder.h"
#include "upswatch_history/event_store.h"

using namespace upswatch_history;

namespace {

std::string Folder(int64_t which) {
  return which == 0 ? testsupport::TempBase() : BENCH_BUILD_DIR;
}

// A store of its own in a new folder under base, removed at the end.
class BenchStore {
 public:
  explicit BenchStore(const std::string& base) {
    std::string pattern = base + "/history-bench-XXXXXX";
    if (mkdtemp(pattern.data())) dir = pattern;
    StoreSettings s;
    s.path = dir + "/history.db";
    std::string notice;
    ok = !dir.empty() && store.Open(s, &notice) == kStoreOk;
  }
  ~BenchStore() {
    store.Close();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  EventStore store;
  bool ok = false;

 private:
  std::string dir;
};

Event Sample(EventKind kind) {
  Event e;
  e.kind = kind;
  e.timeMs = WallClockMs();
  e.key = "ups@192.168.1.20:3493";
  e.detail = "input voltage out of range";
  return e;
}

void BM_RecordPowerEvent(benchmark::State& state) {
  BenchStore b(Folder(state.range(0)));
  if (!b.ok) return state.SkipWithError("cannot open the store");
  Counters c;
  for (auto _ : state) {
    Event e = Sample(EventKind::OnBattery);
    if (b.store.Record(&e, c) != kStoreOk) return state.SkipWithError("commit failed");
  }
  state.SetLabel(Folder(state.range(0)));
}
BENCHMARK(BM_RecordPowerEvent)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The caller's cost of another event: queued for the writer. The queue is
// emptied outside the timing every 1000 events, so none is refused.
void BM_RecordOtherEvent(benchmark::State& state) {
  BenchStore b(Folder(state.range(0)));
  if (!b.ok) return state.SkipWithError("cannot open the store");
  Counters c;
  int64_t n = 0;
  for (auto _ : state) {
    Event e = Sample(EventKind::DataStale);
    if (b.store.Record(&e, c) != kStoreOk) return state.SkipWithError("refused");
    if (++n % 1000 == 0) {
      state.PauseTiming();
      b.store.Flush();
      state.ResumeTiming();
    }
  }
  b.store.Flush();
  state.SetLabel(Folder(state.range(0)));
}
BENCHMARK(BM_RecordOtherEvent)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A burst of 100 other events up to their commit: the writer takes them in
// a few transactions, so each costs far less than a sync of its own.
void BM_OtherEventBurstCommitted(benchmark::State& state) {
  BenchStore b(Folder(state.range(0)));
  if (!b.ok) return state.SkipWithError("cannot open the store");
  Counters c;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      Event e = Sample(EventKind::DataStale);
      b.store.Record(&e, c);
    }
    if (b.store.Flush() != kStoreOk) return state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetLabel(Folder(state.range(0)));
}
BENCHMARK(BM_OtherEventBurstCommitted)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One other event up to its commit (Flush): what a lone non-power event
// costs the disk, as a power event does.
void BM_RecordOtherEventUntilCommitted(benchmark::State& state) {
  BenchStore b(Folder(state.range(0)));
  if (!b.ok) return state.SkipWithError("cannot open the store");
  Counters c;
  for (auto _ : state) {
    Event e = Sample(EventKind::DataStale);
    b.store.Record(&e, c);
    if (b.store.Flush() != kStoreOk) return state.SkipWithError("commit failed");
  }
  state.SetLabel(Folder(state.range(0)));
}
BENCHMARK(BM_RecordOtherEventUntilCommitted)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The node's query of the latest 20 events while another thread records a
// power event after another, so the writer is always inside a commit.
void BM_EventsSinceDuringCommits(benchmark::State& state) {
  BenchStore b(Folder(state.range(0)));
  if (!b.ok) return state.SkipWithError("cannot open the store");
  Counters c;
  for (int i = 0; i < 200; ++i) {
    Event e = Sample(EventKind::DataStale);
    b.store.Record(&e, c);
  }
  b.store.Flush();
  std::atomic<bool> stop{false};
  std::thread recorder([&] {
    while (!stop) {
      Event e = Sample(EventKind::OnBattery);
      b.store.Record(&e, c);
    }
  });
  for (auto _ : state) {
    const uint64_t last = b.store.LastSeq();
    benchmark::DoNotOptimize(b.store.EventsSince(last > 20 ? last - 20 : 0, 20));
  }
  stop = true;
  recorder.join();
  state.SetLabel(Folder(state.range(0)));
}
BENCHMARK(BM_EventsSinceDuringCommits)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
