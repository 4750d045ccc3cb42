#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upswatch_metrics/page.h"

// The parts the page is made of, shared by RenderPage and PageCache so that
// both write the same bytes: the families of UPS series in page order, each
// with its header and the lines one UPS gives it.
namespace upswatch_metrics::parts {

enum class Kind { kGauge, kCounter, kInfo };

// What a family's lines are made from, which decides when a kept line goes
// stale: the reading (key, description, readiness, variables), the data age
// (at every scrape) or the history's counters.
enum class Group { kReading, kAge, kHistory };

enum class Lines {
  kInfo, kUp, kReadiness, kAge, kStatus, kVariable,
  kTransfers, kOnBattery, kSince, kLastOutage, kLastTransfer,
};

struct FamilyDef {
  Lines lines;
  Group group;
  size_t slot;                     // its place among the families of its group
  const VariableMetric* variable;  // kVariable only
  std::string sample;              // the start of each line: name, and _total or _info
  std::string header[kFormats];    // indexed by FormatIndex; empty: none
};

// The families of UPS series, in page order; made once, never changed.
const std::vector<FamilyDef>& Families();

// The lines of ups in family; escapedKey is ups.key as AppendEscapedLabelValue
// writes it. Lines of the reading group look at the key, description,
// readiness and variables; of the age group at ageMs; of the history group
// at hasHistory and history. None when the UPS has nothing for the family.
void AppendLines(const FamilyDef& family, std::string_view escapedKey, const UpsMetrics& ups,
                 std::string* out);

// upswatch_build_info, first on every page.
void AppendBuildInfo(ExpositionFormat format, std::string* out);
// The history's health families, after the UPS series when there is a history.
void AppendHealth(ExpositionFormat format, const HistoryHealth& health, std::string* out);
// The end of a page in the format ("# EOF" in OpenMetrics, nothing in the older text).
const char* PageEnd(ExpositionFormat format);

}  // namespace upswatch_metrics::parts
