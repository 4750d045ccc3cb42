#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upswatch_metrics/page.h"

namespace upswatch_metrics {

// A page as the pieces it is sent in, one after the other; a piece is never
// changed once made, so a page handed to a connection stays whole while the
// next one is made.
using PagePieces = std::vector<std::shared_ptr<const std::string>>;

// The bytes of the pieces, joined (for a caller that wants one text).
std::string Joined(const PagePieces& pieces);

// The page of one format kept between scrapes, byte for byte what RenderPage
// would make of the same UPSes: each UPS's lines of each family are kept
// until what they are made of changes, and a family's piece is made again
// only when a line of it changed. The data age changes at nearly every
// scrape, so its family is made again then; a running outage's time on
// battery likewise, from the counters the caller sets.
//
// A scrape: Resize to the UPSes of the page, then for every place, in any
// order, SetReading when Holds says the place does not hold that reading,
// SetAge and SetHistory; then Page. A place not set in a scrape keeps what
// it showed. One thread uses a cache; it owns copies of what it was given.
class PageCache {
 public:
  explicit PageCache(ExpositionFormat format);

  // The page shows count UPSes from now on, at places 0 to count - 1; the
  // places past count are forgotten, new places show nothing until set.
  void Resize(size_t count);
  size_t Size() const { return places.size(); }

  // Whether place index holds the UPS of key with the reading of stamp (a
  // number the caller changes with every new reading of it).
  bool Holds(size_t index, const std::string& key, uint64_t stamp) const;
  // Place index shows ups's key, description, readiness and variables from
  // now on (its age and history are not looked at), known by stamp.
  void SetReading(size_t index, uint64_t stamp, const UpsMetrics& ups);
  // Its data age in ms; -1: never read.
  void SetAge(size_t index, int64_t ageMs);
  // Its history's counters; null: the UPS has no history series.
  void SetHistory(size_t index, const HistoryCounters* history);
  // All of ups at once: the reading when not held, its age and history.
  void Set(size_t index, uint64_t stamp, const UpsMetrics& ups);

  // The page of what was set, with the history's health when given: the
  // pieces that did not change are the same objects as in the page before.
  PagePieces Page(const HistoryHealth* health);

 private:
  struct Place {
    bool filled = false;
    uint64_t stamp = 0;
    std::string key;
    std::string escapedKey;
    UpsMetrics shown;          // without variables: description, readiness, age, history
    std::string readingLines;  // the lines of the reading families, one after the other
    std::vector<uint32_t> readingEnds;  // per family of the group: where its lines end
    std::string historyLines;
    std::vector<uint32_t> historyEnds;
  };

  // Makes the lines of a group again, and marks the families whose lines
  // differ from the kept ones.
  void RenderReading(Place* place, const UpsMetrics& ups);
  void RenderHistory(Place* place);
  void MarkChanged(const std::string& before, const std::vector<uint32_t>& beforeEnds,
                   const std::string& after, const std::vector<uint32_t>& afterEnds,
                   const std::vector<size_t>& families);
  void MarkAllWithLines(const Place& place);
  std::shared_ptr<const std::string> MakeFamily(size_t family) const;

  const ExpositionFormat format;
  std::vector<Place> places;
  // Per family of the page (the order of parts::Families): its piece, and
  // whether a line of it changed since.
  std::vector<std::shared_ptr<const std::string>> families;
  std::vector<bool> changed;
  std::vector<size_t> readingFamilies, historyFamilies;  // their indexes in page order
  size_t ageFamily = 0;
  std::shared_ptr<const std::string> buildInfo, end, health;
  HistoryHealth healthShown;
  bool healthMade = false;
};

// A page as one gzip stream (Content-Encoding: gzip), made of each piece
// apart so that a piece the pages before had too costs nothing again: a
// piece goes as a stored block (its checksum is all it costs) until it has
// been in kPagesBeforeCompressing pages (or at once when a stored block
// cannot hold it), then compressed, once, and that form is sent while the
// piece stays. Compressing costs about as much as sending the piece plain
// instead of compressed does over that many pages, so the node pays at
// most about twice what the better choice would have cost, whatever the
// piece does next; the data ages, new at every page, are never compressed.
// One thread uses it.
class GzipPage {
 public:
  static constexpr uint32_t kPagesBeforeCompressing = 4;

  // The gzip stream of the bytes of page, as pieces of its own and of page
  // (held as they are); empty when zlib cannot compress (the caller then
  // answers without gzip).
  PagePieces Compress(const PagePieces& page);

 private:
  struct Kept {
    std::shared_ptr<const std::string> piece;     // a piece of the page before
    std::shared_ptr<const std::string> deflated;  // its compressed form; null: none yet
    uint32_t crc = 0;                             // of piece
    uint32_t pages = 0;                           // it was in so far
  };
  std::vector<Kept> kept;
};

}  // namespace upswatch_metrics
