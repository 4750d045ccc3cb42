/*
 * Keeps the metrics page as rendered pieces, so that a scrape rebuilds only the families whose
 * lines changed. The setters render one place's reading or history lines, compare them with the
 * kept ones and flag the families that differ. Page then rebuilds the flagged families and hands
 * out shared, immutable pieces. An unchanged piece keeps its pointer, by which GzipPage finds its
 * earlier work again. Resize comes first, since the setters ignore an index past the end.
 */
#include "upswatch_metrics/page_cache.h"

#include <string_view>
#include <utility>

#include "page_parts.h"

namespace upswatch_metrics {
namespace {

// Each end is also the next slot's start: with ends 10, 10, 25, slot 1 is empty and slot 2 is the
// 15 bytes from 10. The view points into lines and lasts no longer than they do.
std::string_view Segment(const std::string& lines, const std::vector<uint32_t>& ends, size_t slot) {
  if (slot >= ends.size()) return {};  // never made: no lines
  const uint32_t begin = slot == 0 ? 0 : ends[slot - 1];
  return std::string_view(lines).substr(begin, ends[slot] - begin);
}

}  // namespace

std::string Joined(const PagePieces& pieces) {
  size_t size = 0;
  for (const auto& piece : pieces) size += piece->size();
  std::string out;
  out.reserve(size);
  for (const auto& piece : pieces) out.append(*piece);
  return out;
}

PageCache::PageCache(ExpositionFormat format) : format(format) {
  const std::vector<parts::FamilyDef>& defs = parts::Families();
  families.resize(defs.size());
  changed.assign(defs.size(), true);
  for (size_t f = 0; f < defs.size(); ++f) {
    // Pushing in page order makes a family's position here equal its slot, which MakeFamily uses
    // to find its segment.
    if (defs[f].group == parts::Group::kReading) readingFamilies.push_back(f);
    if (defs[f].group == parts::Group::kHistory) historyFamilies.push_back(f);
    if (defs[f].group == parts::Group::kAge) ageFamily = f;
  }
  std::string text;
  parts::AppendBuildInfo(format, &text);
  buildInfo = std::make_shared<const std::string>(std::move(text));
  end = std::make_shared<const std::string>(parts::PageEnd(format));
}

void PageCache::Resize(size_t count) {
  // Marking needs the old places, so it comes before the resize. Growing marks nothing, because a
  // new place has no lines until it is filled.
  if (count < places.size()) {
    // The lines of the places that go are in every family they had lines in.
    for (size_t i = count; i < places.size(); ++i) MarkAllWithLines(places[i]);
  }
  places.resize(count);
}

bool PageCache::Holds(size_t index, const std::string& key, uint64_t stamp) const {
  if (index >= places.size()) return false;
  const Place& place = places[index];
  return place.filled && place.stamp == stamp && place.key == key;
}

void PageCache::SetReading(size_t index, uint64_t stamp, const UpsMetrics& ups) {
  if (index >= places.size()) return;
  Place& place = places[index];
  const bool newKey = !place.filled || place.key != ups.key;
  // Set before MarkAllWithLines, which skips unfilled places: an age stored before the first
  // reading gets its line only now, so its family must be marked.
  place.filled = true;
  place.stamp = stamp;
  place.shown.description = ups.description;
  place.shown.readiness = ups.readiness;
  if (newKey) {
    // Every line of the place carries the key.
    MarkAllWithLines(place);
    place.key = ups.key;
    place.shown.key = ups.key;
    place.escapedKey.clear();
    AppendEscapedLabelValue(&place.escapedKey, ups.key);
    // The kept counters are rendered again under the new key; SetHistory would return early if
    // they came in unchanged.
    RenderHistory(&place);
  }
  RenderReading(&place, ups);
}

void PageCache::SetAge(size_t index, int64_t ageMs) {
  // Only the flag is set here, as age lines are not kept per place but written in MakeFamily.
  if (index >= places.size() || places[index].shown.ageMs == ageMs) return;
  places[index].shown.ageMs = ageMs;
  changed[ageFamily] = true;
}

void PageCache::SetHistory(size_t index, const HistoryCounters* history) {
  if (index >= places.size()) return;
  Place& place = places[index];
  const bool has = history != nullptr;
  // Without a history on either side the counters don't matter.
  if (has == place.shown.hasHistory && (!has || *history == place.shown.history)) return;
  place.shown.hasHistory = has;
  place.shown.history = has ? *history : HistoryCounters();
  RenderHistory(&place);
}

void PageCache::Set(size_t index, uint64_t stamp, const UpsMetrics& ups) {
  // The stamp vouches for the reading alone, so age and history are compared on each call. The
  // reading goes first so that history is rendered under the current key.
  if (!Holds(index, ups.key, stamp)) SetReading(index, stamp, ups);
  SetAge(index, ups.ageMs);
  SetHistory(index, ups.hasHistory ? &ups.history : nullptr);
}

void PageCache::RenderReading(Place* place, const UpsMetrics& ups) {
  const std::vector<parts::FamilyDef>& defs = parts::Families();
  std::string lines;
  lines.reserve(place->readingLines.size());
  std::vector<uint32_t> ends;
  ends.reserve(readingFamilies.size());
  for (size_t f : readingFamilies) {
    parts::AppendLines(defs[f], place->escapedKey, ups, &lines);
    ends.push_back(static_cast<uint32_t>(lines.size()));
  }
  // Compares with the kept lines, so it must run before they are replaced below.
  MarkChanged(place->readingLines, place->readingEnds, lines, ends, readingFamilies);
  place->readingLines = std::move(lines);
  place->readingEnds = std::move(ends);
}

void PageCache::RenderHistory(Place* place) {
  const std::vector<parts::FamilyDef>& defs = parts::Families();
  std::string lines;
  std::vector<uint32_t> ends;
  ends.reserve(historyFamilies.size());
  for (size_t f : historyFamilies) {
    parts::AppendLines(defs[f], place->escapedKey, place->shown, &lines);
    ends.push_back(static_cast<uint32_t>(lines.size()));
  }
  MarkChanged(place->historyLines, place->historyEnds, lines, ends, historyFamilies);
  place->historyLines = std::move(lines);
  place->historyEnds = std::move(ends);
}

// Compares text, not offsets, so a line that grows or shrinks does not mark the families after it.
// From "aabb" with ends 2, 4 to "abb" with ends 1, 3, only slot 0 is marked.
void PageCache::MarkChanged(const std::string& before, const std::vector<uint32_t>& beforeEnds,
                            const std::string& after, const std::vector<uint32_t>& afterEnds,
                            const std::vector<size_t>& group) {
  for (size_t slot = 0; slot < group.size(); ++slot) {
    if (Segment(before, beforeEnds, slot) != Segment(after, afterEnds, slot)) {
      changed[group[slot]] = true;
    }
  }
}

void PageCache::MarkAllWithLines(const Place& place) {
  if (!place.filled) return;
  for (size_t slot = 0; slot < readingFamilies.size(); ++slot) {
    if (!Segment(place.readingLines, place.readingEnds, slot).empty()) {
      changed[readingFamilies[slot]] = true;
    }
  }
  for (size_t slot = 0; slot < historyFamilies.size(); ++slot) {
    if (!Segment(place.historyLines, place.historyEnds, slot).empty()) {
      changed[historyFamilies[slot]] = true;
    }
  }
  // A negative age counts as having no line.
  if (place.shown.ageMs >= 0) changed[ageFamily] = true;
}

std::shared_ptr<const std::string> PageCache::MakeFamily(size_t family) const {
  const parts::FamilyDef& def = parts::Families()[family];
  std::string text = def.header[FormatIndex(format)];
  const size_t header = text.size();
  const std::shared_ptr<const std::string>& before = families[family];
  // The last size plus an eighth, such as 9000 bytes after 8000, leaves room for modest growth
  // without reallocating.
  if (before != nullptr) text.reserve(before->size() + before->size() / 8);
  for (const Place& place : places) {
    switch (def.group) {
      case parts::Group::kReading:
        // An unfilled place has no ends, so Segment gives nothing for it.
        text.append(Segment(place.readingLines, place.readingEnds, def.slot));
        break;
      case parts::Group::kHistory:
        text.append(Segment(place.historyLines, place.historyEnds, def.slot));
        break;
      case parts::Group::kAge:
        if (place.filled) parts::AppendLines(def, place.escapedKey, place.shown, &text);
        break;
    }
  }
  // A family nobody has stays off the page, its header too.
  if (text.size() == header) return nullptr;
  return std::make_shared<const std::string>(std::move(text));
}

// Replacing a family leaves pages handed out earlier intact, since they share ownership of the old
// pieces.
PagePieces PageCache::Page(const HistoryHealth* given) {
  for (size_t f = 0; f < families.size(); ++f) {
    if (!changed[f]) continue;
    families[f] = MakeFamily(f);
    changed[f] = false;
  }
  PagePieces pieces;
  // The three extra are build info, health and the end.
  pieces.reserve(families.size() + 3);
  pieces.push_back(buildInfo);
  for (const auto& family : families) {
    if (family != nullptr) pieces.push_back(family);
  }
  if (given != nullptr) {
    // healthMade forces the first rendering even if the values given equal the initial
    // healthShown.
    if (!healthMade || given->degraded != healthShown.degraded ||
        given->eventsNotKept != healthShown.eventsNotKept) {
      std::string text;
      parts::AppendHealth(format, *given, &text);
      health = std::make_shared<const std::string>(std::move(text));
      healthShown = *given;
      healthMade = true;
    }
    pieces.push_back(health);
  }
  if (!end->empty()) pieces.push_back(end);
  return pieces;
}

}  // namespace upswatch_metrics
