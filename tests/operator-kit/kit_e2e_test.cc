// The operator kit against a real upswatch watching two real upsd with
// dummy-ups, each serving a UPS named "ups":
// - every query of the Grafana dashboard names series that the program's
//   /metrics gives (one UPS taken through an outage, so that the history's
//   series are there too) or that the recording rules record, and its rows
//   repeat per UPS, each panel of a row on its own UPS;
// - a real Prometheus scraping the program with the kit's rules: the two
//   UPSes as the NUT exporters' series, kept apart; the alerts of a UPS that
//   goes on battery; every dashboard query valid PromQL.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "prometheus_server.h"
#include "temp_folder.h"
#include "watch_rig.h"

namespace {

using nlohmann::json;

using testsupport::ReadFile;

// The metric names that a PromQL expression reads: the names outside label
// matchers, ranges and strings that are not functions, keywords, label lists
// of by/without/on/ignoring/group_*, numbers or Grafana's $variables.
std::set<std::string> NamesIn(const std::string& expression) {
  static const std::set<std::string> kKeywords = {"and", "or", "unless", "bool", "offset",
                                                  "by", "without", "on", "ignoring",
                                                  "group_left", "group_right", "inf", "nan"};
  // Aggregations, whose "by (...)" may come between them and their "(".
  static const std::set<std::string> kAggregations = {
      "sum",    "min",    "max",          "avg",    "group", "stddev",
      "stdvar", "count",  "count_values", "bottomk", "topk", "quantile"};
  static const std::set<std::string> kLabelLists = {"by", "without", "on", "ignoring",
                                                    "group_left", "group_right"};
  std::set<std::string> names;
  const std::string& e = expression;
  size_t at = 0;
  std::string previous;  // the identifier just before, to spot label lists
  const auto identifierChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
  };
  while (at < e.size()) {
    const char c = e[at];
    if (c == '"' || c == '\'' || c == '`') {  // a string: skip to its end
      for (++at; at < e.size() && e[at] != c; ++at) {
        if (e[at] == '\\') ++at;
      }
      ++at;
      previous.clear();
    } else if (c == '{' || c == '[') {  // label matchers, a range: no names inside
      const char close = c == '{' ? '}' : ']';
      for (++at; at < e.size() && e[at] != close; ++at) {
        if (e[at] == '"') {
          for (++at; at < e.size() && e[at] != '"'; ++at) {
            if (e[at] == '\\') ++at;
          }
        }
      }
      ++at;
      previous.clear();
    } else if (c == '(' && kLabelLists.count(previous) != 0) {  // a label list
      at = e.find(')', at);
      at = at == std::string::npos ? e.size() : at + 1;
      previous.clear();
    } else if (c == '$') {  // a Grafana variable, $name or ${name}
      ++at;
      if (at < e.size() && e[at] == '{') {
        at = e.find('}', at);
        at = at == std::string::npos ? e.size() : at + 1;
      } else {
        while (at < e.size() && identifierChar(e[at])) ++at;
      }
      previous.clear();
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && at + 1 < e.size() &&
                                                               std::isdigit(e[at + 1]))) {
      while (at < e.size() && (identifierChar(e[at]) || e[at] == '.')) ++at;  // 5m, 1e3, 0.5
      previous.clear();
    } else if (identifierChar(c)) {
      const size_t begin = at;
      while (at < e.size() && identifierChar(e[at])) ++at;
      const std::string word = e.substr(begin, at - begin);
      size_t next = at;
      while (next < e.size() && std::isspace(static_cast<unsigned char>(e[next]))) ++next;
      const bool function = next < e.size() && e[next] == '(' && kLabelLists.count(word) == 0;
      if (!function && kKeywords.count(word) == 0 && kAggregations.count(word) == 0) {
        names.insert(word);
      }
      previous = word;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) previous.clear();
      ++at;
    }
  }
  return names;
}

TEST(DashboardQueries, NamesAreFoundInExpressions) {
  struct Case {
    const char* expression;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"upswatch_ups_up", {"upswatch_ups_up"}},
      {"upswatch_ups_readiness{ups=\"$ups\"} == 1", {"upswatch_ups_readiness"}},
      {"round(increase(upswatch_ups_transfers_to_battery_total{ups=\"$ups\"}[$__range]))",
       {"upswatch_ups_transfers_to_battery_total"}},
      {"sum by (ups, instance) (a_one{flag=~\"OB|LB\"}) / on(ups) group_left(model) b:two",
       {"a_one", "b:two"}},
      {"label_replace(x, \"instance\", \"$2\", \"ups\", \"([^@]*)@(.*)\") offset 5m or vector(0)",
       {"x"}},
      {"count(upswatch_ups_up == 0) > bool 0.5", {"upswatch_ups_up"}},
      {"${datasource}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NamesIn(c.expression), c.names) << c.expression;
}

// The sample names of a page in the text formats.
std::set<std::string> SeriesOf(const std::string& page) {
  std::set<std::string> names;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t end = line.find_first_of("{ ");
    names.insert(line.substr(0, end));
  }
  return names;
}

// The names that the rule files record.
std::set<std::string> RecordedIn(const std::string& rules) {
  std::set<std::string> names;
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("- record: ");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 10);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    names.insert(name);
  }
  return names;
}

struct Query {
  std::string where;  // the panel's title, or the variable
  std::string expression;
};

// What object holds under key; null when it holds nothing there.
const json& MemberIn(const json& object, const char* key) {
  static const json kNone;
  return object.is_object() && object.contains(key) ? object[key] : kNone;
}

// The array that object holds under key; an empty one when it holds none.
const json& ArrayIn(const json& object, const char* key) {
  static const json kNone = json::array();
  if (!object.is_object() || !object.contains(key) || !object[key].is_array()) return kNone;
  return object[key];
}

// Every panel of the dashboard, the rows' own panels included, in order.
std::vector<const json*> PanelsOf(const json& dashboard) {
  std::vector<const json*> panels;
  for (const json& panel : ArrayIn(dashboard, "panels")) {
    panels.push_back(&panel);
    for (const json& inner : ArrayIn(panel, "panels")) panels.push_back(&inner);
  }
  return panels;
}

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = ReadFile(OPERATOR_KIT_DIR "/grafana/upswatch-dashboard.json");
    dashboard = json::parse(text, nullptr, false);
    ASSERT_FALSE(dashboard.is_discarded()) << "upswatch-dashboard.json is not JSON";
    ASSERT_TRUE(dashboard.is_object());
  }
  json dashboard;
};

std::vector<Query> QueriesOf(const json& dashboard) {
  std::vector<Query> queries;
  for (const json* panel : PanelsOf(dashboard)) {
    for (const json& target : ArrayIn(*panel, "targets")) {
      queries.push_back({panel->value("title", "?"), target.value("expr", "")});
    }
  }
  for (const json& variable : ArrayIn(MemberIn(dashboard, "templating"), "list")) {
    if (variable.value("type", "") != "query") continue;
    const json& query = MemberIn(variable, "query");
    std::string text = query.is_string() ? query.get<std::string>() : query.value("query", "");
    // label_values(METRIC, LABEL): the metric is a query of its own.
    if (text.rfind("label_values(", 0) == 0) {
      const size_t comma = text.rfind(',');
      text = text.substr(13, comma == std::string::npos ? std::string::npos : comma - 13);
    }
    queries.push_back({"variable " + variable.value("name", "?"), text});
  }
  return queries;
}

// A row per UPS: a multi-value ups variable from upswatch's series, and a
// row repeated on it whose panels all ask for that one UPS; the panels above
// it, about all UPSes, ask for none.
TEST_F(DashboardTest, EachUpsGetsARowOfItsOwn) {
  bool variable = false;
  for (const json& v : ArrayIn(MemberIn(dashboard, "templating"), "list")) {
    if (v.value("name", "") != "ups") continue;
    variable = true;
    EXPECT_EQ(v.value("type", ""), "query");
    EXPECT_TRUE(v.value("multi", false) && v.value("includeAll", false))
        << "the ups variable must take several UPSes, and all by default";
  }
  EXPECT_TRUE(variable) << "no ups variable";

  int repeatedRows = 0;
  bool inRepeated = false;
  size_t perUps = 0;
  for (const json& panel : ArrayIn(dashboard, "panels")) {
    const std::string title = panel.value("title", "?");
    if (panel.value("type", "") == "row") {
      inRepeated = panel.value("repeat", "") == "ups";
      repeatedRows += inRepeated ? 1 : 0;
      if (inRepeated) {
        EXPECT_NE(title.find("$ups"), std::string::npos) << "the row's title";
      }
      continue;
    }
    for (const json& target : ArrayIn(panel, "targets")) {
      const std::string expression = target.value("expr", "");
      const bool asksForOne = expression.find("ups=\"$ups\"") != std::string::npos;
      EXPECT_EQ(asksForOne, inRepeated) << title << ": " << expression;
      perUps += inRepeated ? 1 : 0;
    }
  }
  EXPECT_EQ(repeatedRows, 1);
  EXPECT_GT(perUps, 0u) << "the repeated row has no panels";
}

TEST_F(DashboardTest, EveryQueryNamesSeriesOfTheProgramOrTheRules) {
  watchtest::WatchRig rig;
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200", "--metrics-listen", "127.0.0.1:0"}))
      << rig.Why();
  const uint16_t port = rig.MetricsPort();
  ASSERT_NE(port, 0) << "no /metrics port in the output:\n" << rig.ProgramLog();

  // An outage with a reason, over, so that the history's series are on the page.
  ASSERT_TRUE(rig.Control(0, "set input.transfer.reason 'input voltage out of range'"));
  ASSERT_TRUE(rig.Control(0, "set ups.status 'OB DISCHRG'"));
  const std::string key = "{ups=\"" + rig.Key(0) + "\"";
  std::string page;
  const auto waitFor = [&](const std::string& line) {
    const uint64_t begin = e2e::NowMs();
    do {
      int status = 0;
      page = promtest::HttpGet(port, "/metrics", &status);
      if (status == 200 && page.find(line) != std::string::npos) return true;
      e2e::SleepMs(100);
    } while (e2e::NowMs() - begin < watchtest::kChangeLimitMs);
    return false;
  };
  ASSERT_TRUE(waitFor("upswatch_ups_on_battery_since_timestamp_seconds" + key)) << page;
  ASSERT_TRUE(rig.Control(0, "set ups.status 'OL CHRG'"));
  ASSERT_TRUE(waitFor("upswatch_ups_last_outage_seconds" + key)) << page;
  ASSERT_TRUE(waitFor("upswatch_ups_last_transfer_info" + key)) << page;
  // The running program says which version it is.
  EXPECT_NE(page.find("upswatch_build_info{version=\"" UPSWATCH_VERSION "\"} 1\n"),
            std::string::npos)
      << page;

  const std::set<std::string> served = SeriesOf(page);
  std::set<std::string> recorded =
      RecordedIn(ReadFile(OPERATOR_KIT_DIR "/prometheus/nut-exporter-series.rules.yml"));
  ASSERT_FALSE(recorded.empty()) << "no record in nut-exporter-series.rules.yml";
  const std::vector<Query> queries = QueriesOf(dashboard);
  ASSERT_FALSE(queries.empty());
  for (const Query& query : queries) {
    const std::set<std::string> names = NamesIn(query.expression);
    EXPECT_FALSE(names.empty()) << query.where << ": no series in " << query.expression;
    for (const std::string& name : names) {
      EXPECT_TRUE(served.count(name) != 0 || recorded.count(name) != 0)
          << query.where << ": " << name << " is neither on upswatch's /metrics nor recorded by "
          << "the rules (" << query.expression << ")\n/metrics:\n" << page;
    }
  }
  EXPECT_EQ(rig.StopProgram(), 0);
}

std::string RuleFile(const char* name) {
  return std::string(OPERATOR_KIT_DIR "/prometheus/") + name;
}

// The result of an instant query's answer; null when it is not a success.
json ResultOf(const std::string& answer) {
  const json parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || MemberIn(parsed, "status") != "success") return json();
  return MemberIn(MemberIn(parsed, "data"), "result");
}

// A label of a result's series; empty when it has none.
std::string LabelOf(const json& series, const char* label) {
  const json& value = MemberIn(MemberIn(series, "metric"), label);
  return value.is_string() ? value.get<std::string>() : std::string();
}

class KitOnPrometheus : public ::testing::Test {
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
  // Queries expression until done accepts its result, at most limitMs.
  ::testing::AssertionResult Until(const std::string& expression,
                                   const std::function<bool(const json&)>& done) {
    std::string answer;
    if (prometheus.WaitQuery(
            expression, [&](const std::string& got) { return done(ResultOf(got)); },
            kScrapedLimitMs, &answer)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << expression << ": the last answer: " << answer;
  }
  // Scrapes and rule evaluations come each second; a bound for them to show.
  static constexpr uint32_t kScrapedLimitMs = 60000;
  // Declared so that Prometheus stops before the program it scrapes.
  watchtest::WatchRig rig;
  promtest::PrometheusServer prometheus;
  json dashboard;
};

TEST_F(KitOnPrometheus, TheRulesAndTheDashboardWorkOnWhatUpswatchServes) {
  dashboard = json::parse(ReadFile(OPERATOR_KIT_DIR "/grafana/upswatch-dashboard.json"), nullptr,
                          false);
  ASSERT_FALSE(dashboard.is_discarded()) << "upswatch-dashboard.json is not JSON";
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200", "--metrics-listen", "127.0.0.1:0"}))
      << rig.Why();
  const uint16_t port = rig.MetricsPort();
  ASSERT_NE(port, 0) << "no /metrics port in the output";
  ASSERT_TRUE(prometheus.Start(port, {RuleFile("upswatch-alerts.rules.yml"),
                                      RuleFile("nut-exporter-series.rules.yml")}))
      << prometheus.Why();

  // Two upsd, one UPS name: two series in both families, told apart by the
  // upsd's address in instance, upswatch's own address kept beside it.
  const std::string upswatchAt = "127.0.0.1:" + std::to_string(port);
  const auto bothUpses = [&](const std::string& value) {
    return [&, value](const json& result) {
      std::set<std::string> instances;
      for (const json& series : result.is_array() ? result : json::array()) {
        const json& sample = MemberIn(series, "value");
        if (LabelOf(series, "ups") != "ups" || LabelOf(series, "upswatch_instance") != upswatchAt ||
            !sample.is_array() || sample.size() != 2 || sample[1] != value) {
          return false;
        }
        instances.insert(LabelOf(series, "instance"));
      }
      return instances == std::set<std::string>{"127.0.0.1:" + rig.Port(0),
                                                "127.0.0.1:" + rig.Port(1)};
    };
  };
  EXPECT_TRUE(Until("nut_battery_charge", bothUpses("1")));
  EXPECT_TRUE(Until("network_ups_tools_battery_charge", bothUpses("100")));
  EXPECT_TRUE(Until("nut_status", bothUpses("1")));

  // The values of the simulated UPS's device file in each family: raw as
  // upsd gives them, or in the base units of the exporter with units.
  struct Value {
    const char* series;
    const char* value;
  };
  const Value values[] = {
      {"network_ups_tools_ups_load", "23"},
      {"network_ups_tools_battery_charge_low", "10"},
      {"network_ups_tools_battery_runtime", "2730"},
      {"network_ups_tools_battery_voltage", "13.6"},
      {"network_ups_tools_input_frequency", "50"},
      {"network_ups_tools_ups_realpower_nominal", "900"},
      {"nut_load", "0.23"},
      {"nut_battery_charge_low", "0.1"},
      {"nut_battery_runtime_low_seconds", "300"},
      {"nut_battery_voltage_nominal_volts", "12"},
      {"nut_input_voltage_volts", "230.4"},
      {"nut_output_frequency_hertz", "50"},
      {"nut_real_power_nominal_watts", "900"},
  };
  for (const Value& v : values) {
    EXPECT_TRUE(Until(std::string(v.series) + "{instance=\"127.0.0.1:" + rig.Port(0) + "\"}",
                      [&](const json& result) {
                        return result.is_array() && result.size() == 1 &&
                               MemberIn(result[0], "value").is_array() &&
                               result[0]["value"][1] == v.value;
                      }));
  }

  // Every query of the dashboard is valid PromQL over these series.
  for (const Query& query : QueriesOf(dashboard)) {
    std::string expression = query.expression;
    for (const auto& [variable, value] :
         {std::pair<std::string, std::string>{"$ups", rig.Key(0)}, {"$__range", "1m"}}) {
      for (size_t at; (at = expression.find(variable)) != std::string::npos;) {
        expression.replace(at, variable.size(), value);
      }
    }
    EXPECT_TRUE(ResultOf(prometheus.Query(expression)).is_array())
        << query.where << ": " << expression << " gives " << prometheus.Query(expression);
  }

  // One UPS on battery and low: the low battery alert fires at once, the on
  // battery one waits its 30 s; the exporters' status says 3 for that UPS.
  ASSERT_TRUE(rig.Control(0, "set ups.status 'OB DISCHRG LB'"));
  const auto alertOn = [&](const std::string& state) {
    return [&, state](const json& result) {
      return result.is_array() && result.size() == 1 &&
             LabelOf(result[0], "ups") == rig.Key(0) && LabelOf(result[0], "alertstate") == state;
    };
  };
  EXPECT_TRUE(Until("ALERTS{alertname=\"UpsLowBattery\"}", alertOn("firing")));
  EXPECT_TRUE(Until("ALERTS{alertname=\"UpsOnBattery\"}", alertOn("pending")));
  EXPECT_TRUE(Until("nut_status{instance=\"127.0.0.1:" + rig.Port(0) + "\"}",
                    [](const json& result) {
                      return result.is_array() && result.size() == 1 &&
                             MemberIn(result[0], "value").is_array() &&
                             result[0]["value"][1] == "3";
                    }));

  EXPECT_TRUE(prometheus.Running()) << "Prometheus ended during the test";
  EXPECT_TRUE(prometheus.Stop());
  EXPECT_EQ(rig.StopProgram(), 0);
}

}  // namespace
