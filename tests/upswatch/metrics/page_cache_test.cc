// The page kept between scrapes against a fresh render of the same UPSes,
// after each of a run of changes, in both formats.
#include "upswatch_metrics/page_cache.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "page_fixtures.h"
#include "upswatch_metrics/page.h"

namespace {

using upswatch_metrics::ExpositionFormat;
using upswatch_metrics::GzipPage;
using upswatch_metrics::HistoryHealth;
using upswatch_metrics::Joined;
using upswatch_metrics::PageCache;
using upswatch_metrics::PagePieces;
using upswatch_metrics::RenderPage;
using upswatch_metrics::UpsMetrics;

constexpr ExpositionFormat kFormats[] = {ExpositionFormat::kOpenMetrics,
                                         ExpositionFormat::kPrometheusText};

// The UPSes as a caller holds them: each with the stamp of its reading,
// which the caller bumps with every new reading. Stamps of different UPSes
// coincide on purpose: a place is known by its key and stamp together.
struct Upses {
  // Runs parallel to stamps: place i of one belongs to place i of the other. Insert and Erase move
  // both; code that fills upses directly has to assign stamps to the same length before Scrape
  // indexes them.
  std::vector<UpsMetrics> upses;
  std::vector<uint64_t> stamps;
  bool withHealth = true;
  HistoryHealth health;

  // The steps call this after changing variables, readiness or a description. Ages, history and
  // the key are changed without it, so the cache must notice those by itself.
  void NewReading(size_t i) { ++stamps[i]; }
  void Insert(size_t at, UpsMetrics ups) {
    upses.insert(upses.begin() + static_cast<long>(at), std::move(ups));
    // A new UPS starts at stamp 1, the value Start gives too, so equal stamps in different places
    // are common.
    stamps.insert(stamps.begin() + static_cast<long>(at), 1);
  }
  void Erase(size_t at) {
    upses.erase(upses.begin() + static_cast<long>(at));
    stamps.erase(stamps.begin() + static_cast<long>(at));
  }
  // The reference for the comparisons: rendered from the UPSes alone, with nothing carried over
  // from earlier pages.
  std::string Fresh(ExpositionFormat format) const {
    return RenderPage(upses, format, withHealth ? &health : nullptr);
  }
  // Resize comes first so that the cache has as many places as there are UPSes. Then every place
  // is set, even one with an unchanged stamp, because its age or history may have moved. Page
  // comes last and takes the health, which belongs to no single UPS.
  PagePieces Scrape(PageCache* cache) const {
    cache->Resize(upses.size());
    for (size_t i = 0; i < upses.size(); ++i) cache->Set(i, stamps[i], upses[i]);
    return cache->Page(withHealth ? &health : nullptr);
  }
};

// The text of a gzip stream; "<not gzip>" when zlib cannot read it whole.
std::string Gunzip(const std::string& stream) {
  z_stream z{};
  // Window bits of 15 allow the largest deflate window; adding 16 makes zlib accept only a gzip
  // wrapper, whose checksum and length it verifies at the end.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<not gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char chunk[65536];
  int rc = Z_OK;
  // A stream cut short, or an empty one, ends the loop too: once inflate can make no progress it
  // returns Z_BUF_ERROR instead of Z_OK.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left over, so with 65000 left of 65536 only 536 bytes are appended.
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  // Leftover input counts as failure, so the joined pieces must form exactly one gzip member with
  // nothing after it.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not gzip>";
}

Upses Start() {
  Upses start;
  start.upses = TwoUpses();
  // A copy of the first UPS with its own key, description and a default history, so its remaining
  // values coincide with the first one's.
  UpsMetrics third = TwoUpses()[0];
  third.key = "third@10.0.0.3:3493";
  third.description = "Third";
  third.history = {};
  start.upses.push_back(third);
  start.stamps.assign(start.upses.size(), 1);
  return start;
}

// Overwrites the first entry of that name where it stands, keeping the order of the variables; a
// name not found is appended at the end.
void SetVariable(UpsMetrics* ups, const std::string& name, const std::string& value) {
  for (auto& [variable, text] : ups->variables) {
    if (variable == name) {
      text = value;
      return;
    }
  }
  ups->variables.emplace_back(name, value);
}

void RemoveVariable(UpsMetrics* ups, const std::string& name) {
  std::erase_if(ups->variables, [&](const auto& entry) { return entry.first == name; });
}

// The steps build on each other: the UPSes, the cache and the gzip state live through the whole
// list, so an index in a step refers to the list as the earlier steps left it. Moving or inserting
// a step can change what later ones exercise.
TEST(PageCache, EachChangeGivesThePageAFreshRenderGives) {
  struct Step {
    const char* what;
    std::function<void(Upses*)> change;
  };
  const Step steps[] = {
      {"nothing changed", [](Upses*) {}},
      {"a value changed",
       [](Upses* u) {
         SetVariable(&u->upses[0], "battery.charge", "86");
         u->NewReading(0);
       }},
      {"a variable nobody had appears (its family with it)",
       [](Upses* u) {
         SetVariable(&u->upses[1], "ups.efficiency", "93");
         u->NewReading(1);
       }},
      {"and goes again",
       [](Upses* u) {
         RemoveVariable(&u->upses[1], "ups.efficiency");
         u->NewReading(1);
       }},
      {"a value that is no number any more",
       [](Upses* u) {
         SetVariable(&u->upses[2], "input.voltage", "n/a");
         u->NewReading(2);
       }},
      {"ups.status changed",
       [](Upses* u) {
         SetVariable(&u->upses[2], "ups.status", "OL CHRG LB");
         u->NewReading(2);
       }},
      {"readiness lost",
       [](Upses* u) {
         u->upses[0].readiness = 303;
         u->NewReading(0);
       }},
      {"the data ages without a new reading",
       [](Upses* u) {
         // No stamp is bumped, so a cache that skipped a place because key and stamp matched would
         // show the old age.
         for (UpsMetrics& ups : u->upses) ups.ageMs += 1500;
       }},
      {"a UPS never read has no age",
       [](Upses* u) { u->upses[1].ageMs = -1; }},
      {"a counter bumped without a new reading",
       [](Upses* u) { ++u->upses[0].history.transfersToBattery; }},
      {"the running outage's time grows",
       [](Upses* u) { u->upses[0].history.onBatterySeconds += 0.25; }},
      {"an outage begins and another ends",
       [](Upses* u) {
         u->upses[1].history.onBatterySinceUnixMs = 1797750100000;
         u->upses[1].history.lastTransferReason = "line \"sag\"";
         u->upses[0].history.onBatterySinceUnixMs = -1;
         u->upses[0].history.lastOutageSeconds = 99.5;
       }},
      {"a UPS loses its history series",
       [](Upses* u) { u->upses[2].hasHistory = false; }},
      {"the history's health",
       [](Upses* u) {
         u->health.degraded = true;
         u->health.eventsNotKept = 4;
       }},
      {"a UPS gone from the middle (the others move up)", [](Upses* u) { u->Erase(1); }},
      {"a UPS added at the front",
       [](Upses* u) {
         // By now the first and third UPS both have stamp 3, as did the one just erased. The erase
         // put the third in the erased one's place, and this insert puts the first where the third
         // was, each time under an equal stamp, so only the key tells them apart.
         UpsMetrics added = TwoUpses()[1];
         added.key = "added@h:1";
         u->Insert(0, added);
       }},
      {"labels that need escapes",
       [](Upses* u) {
         // Quote, backslash and newline all occur in the key. The description mixes a byte that is
         // never valid in UTF-8 with a valid two-byte character.
         UpsMetrics odd = TwoUpses()[0];
         odd.key = "we\"ird\\k\ney@h:2";
         odd.description = "bad \xff utf-8, \"quoted\"\nand \xc3\xa9";
         SetVariable(&odd, "ups.model", "M\\1\"");
         u->Insert(u->upses.size(), odd);
       }},
      {"a description changed",
       [](Upses* u) {
         u->upses.back().description = "plain now";
         u->NewReading(u->upses.size() - 1);
       }},
      {"a place takes another UPS whose stamp is the same",
       [](Upses* u) {
         // Only the key changes; the stamp stays at 1, so anything kept for this place by stamp
         // alone would still carry the old key.
         u->upses[0].key = "renamed@h:1";
       }},
      {"no history at all", [](Upses* u) { u->withHealth = false; }},
      {"every UPS gone", [](Upses* u) {
         while (!u->upses.empty()) u->Erase(0);
       }},
      {"one back", [](Upses* u) { u->Insert(0, TwoUpses()[0]); }},
  };
  for (ExpositionFormat format : kFormats) {
    Upses u = Start();
    PageCache cache(format);
    // Kept across the steps, since whether a piece gets compressed depends on how many pages it
    // has been in.
    GzipPage gzip;
    for (const Step& step : steps) {
      step.change(&u);
      const PagePieces pieces = u.Scrape(&cache);
      const std::string fresh = u.Fresh(format);
      const char* in = format == ExpositionFormat::kOpenMetrics ? " (OpenMetrics)" : " (text)";
      EXPECT_EQ(Joined(pieces), fresh) << step.what << in;
      EXPECT_EQ(Gunzip(Joined(gzip.Compress(pieces))), fresh) << step.what << in << ", gzip";
    }
  }
}

TEST(PageCache, UnchangedPiecesAreKeptAndAPageHandedOutNeverChanges) {
  for (ExpositionFormat format : kFormats) {
    Upses u = Start();
    PageCache cache(format);
    const PagePieces first = u.Scrape(&cache);
    // A separate copy of the text, taken before later scrapes, so that a piece rewritten in place
    // would show up in the comparison below.
    const std::string firstBytes = Joined(first);

    // Only the ages move: every other piece is the one of the page before.
    for (UpsMetrics& ups : u.upses) ups.ageMs += 1000;
    const PagePieces second = u.Scrape(&cache);
    // Fatal on purpose: the loop below indexes both pages by the size of the first.
    ASSERT_EQ(first.size(), second.size());
    size_t made = 0;
    // Compares the pointers, not the text, so a piece rendered again with identical bytes would
    // still count as made.
    for (size_t i = 0; i < first.size(); ++i) made += first[i] != second[i];
    EXPECT_EQ(made, 1u) << "only the data age's family is made again";

    // New readings everywhere: the first page, still held by a slow
    // connection, keeps its bytes.
    for (size_t i = 0; i < u.upses.size(); ++i) {
      SetVariable(&u.upses[i], "battery.charge", "12");
      u.NewReading(i);
    }
    const PagePieces third = u.Scrape(&cache);
    EXPECT_EQ(Joined(first), firstBytes);
    EXPECT_EQ(Joined(third), u.Fresh(format));
  }
}

// Gzip of a page of 500 UPSes: the pieces that stay are compressed once
// they were in a few pages, so from then on a page whose ages alone moved
// is a small part of the page, and the data age's piece, new at every page,
// is not compressed at all.
TEST(PageCache, GzipCompressesThePiecesThatStay) {
  Upses u;
  for (int i = 0; i < 500; ++i) {
    u.upses.push_back(TwoUpses()[static_cast<size_t>(i % 2)]);
    // The two fixtures repeat 250 times each, so the number in the key is what keeps the UPSes
    // distinct.
    u.upses.back().key = "ups-" + std::to_string(i) + "@127.0.0.1:3493";
  }
  u.stamps.assign(u.upses.size(), 1);
  PageCache cache(ExpositionFormat::kOpenMetrics);
  GzipPage gzip;
  const PagePieces first = u.Scrape(&cache);
  const std::string firstGzip = Joined(gzip.Compress(first));
  EXPECT_EQ(Gunzip(firstGzip), Joined(first));
  // The page above was number 1. Were the constant 4, this would run pages 2 to 5: 2 and 3 expect
  // no compression yet, 4 and 5 expect it.
  for (uint32_t scrape = 2; scrape < GzipPage::kPagesBeforeCompressing + 2; ++scrape) {
    for (UpsMetrics& ups : u.upses) ups.ageMs += 1000;
    const PagePieces page = u.Scrape(&cache);
    const PagePieces compressed = gzip.Compress(page);
    const std::string bytes = Joined(compressed);
    EXPECT_EQ(Gunzip(bytes), Joined(page));
    if (scrape < GzipPage::kPagesBeforeCompressing) {
      // The two bounds lie well apart: for a page of 1,000,000 bytes, more than 250,000 before
      // compression starts and fewer than 100,000 after.
      EXPECT_GT(bytes.size() * 4, Joined(page).size()) << "page " << scrape << ": not yet";
    } else {
      EXPECT_LT(bytes.size() * 10, Joined(page).size()) << "page " << scrape;
    }
    size_t ages = 0;
    for (const auto& piece : compressed) {
      // rfind from position 0 matches only at the very start of a piece. Finding the plain text
      // there shows it was not deflated, and also that no block header shares the piece in front
      // of it.
      ages += piece->rfind("# HELP upswatch_ups_data_age_seconds", 0) == 0;
    }
    EXPECT_EQ(ages, 1u) << "the data age's piece goes as it is, in a stored block";
  }
}

}  // namespace
