#include "upswatch_metrics/page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "page_fixtures.h"
#include "temp_folder.h"
#include "upswatch_metrics/page_cache.h"

namespace {

using upswatch_metrics::ExpositionFormat;
using upswatch_metrics::RenderPage;
using upswatch_metrics::UpsMetrics;

UpsMetrics OneUps(std::vector<std::pair<std::string, std::string>> variables) {
  UpsMetrics ups;
  ups.key = "u@h:1";
  ups.readiness = 302;
  ups.ageMs = 0;
  ups.variables = std::move(variables);
  return ups;
}

bool HasLine(const std::string& page, const std::string& line) {
  return ("\n" + page).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsPage, VariablesBecomeSeriesInBaseUnits) {
  struct Case {
    const char* variable;
    const char* value;
    const char* line;  // the expected sample; null: no series of that variable
    const char* absentName;
  };
  const Case cases[] = {
      {"battery.charge", "95", "upswatch_battery_charge_ratio{ups=\"u@h:1\"} 0.95", nullptr},
      {"ups.load", "37", "upswatch_ups_load_ratio{ups=\"u@h:1\"} 0.37", nullptr},
      {"battery.runtime", "1800", "upswatch_battery_runtime_seconds{ups=\"u@h:1\"} 1800", nullptr},
      {"battery.voltage", "13.5", "upswatch_battery_voltage_volts{ups=\"u@h:1\"} 13.5", nullptr},
      {"input.voltage", "230.0", "upswatch_input_voltage_volts{ups=\"u@h:1\"} 230", nullptr},
      {"input.frequency", "50.02", "upswatch_input_frequency_hertz{ups=\"u@h:1\"} 50.02", nullptr},
      {"output.current", "1.25", "upswatch_output_current_amperes{ups=\"u@h:1\"} 1.25", nullptr},
      {"ups.realpower", "-3", "upswatch_ups_realpower_watts{ups=\"u@h:1\"} -3", nullptr},
      {"ups.temperature", " 31.5 ", "upswatch_ups_temperature_celsius{ups=\"u@h:1\"} 31.5", nullptr},
      {"battery.temperature", "0", "upswatch_battery_temperature_celsius{ups=\"u@h:1\"} 0", nullptr},
      {"ups.timer.shutdown", "-1", "upswatch_ups_timer_shutdown_seconds{ups=\"u@h:1\"} -1", nullptr},
      // Not numbers, or not in the table: no series at all.
      {"battery.charge", "n/a", nullptr, "upswatch_battery_charge_ratio"},
      {"battery.charge", "", nullptr, "upswatch_battery_charge_ratio"},
      {"battery.charge", "inf", nullptr, "upswatch_battery_charge_ratio"},
      {"battery.charge", "nan", nullptr, "upswatch_battery_charge_ratio"},
      {"battery.charge", "1e3", nullptr, "upswatch_battery_charge_ratio"},
      {"battery.charge", "12 %", nullptr, "upswatch_battery_charge_ratio"},
      {"ups.beeper.status", "enabled", nullptr, "beeper"},
      {"battery.date", "2024-01-01", nullptr, "battery_date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    for (ExpositionFormat format :
         {ExpositionFormat::kPrometheusText, ExpositionFormat::kOpenMetrics}) {
      const std::string page = RenderPage({OneUps({{c.variable, c.value}})}, format);
      if (c.line != nullptr) {
        EXPECT_TRUE(HasLine(page, c.line)) << page;
      } else {
        EXPECT_EQ(page.find(c.absentName), std::string::npos) << page;
      }
    }
  }
}

TEST(MetricsPage, EveryKnownStatusFlagHasASeries) {
  const std::string page =
      RenderPage({OneUps({{"ups.status", "OB DISCHRG LB"}})}, ExpositionFormat::kOpenMetrics);
  const char* flags[] = {"OL", "OB", "LB", "HB", "RB", "CHRG", "DISCHRG", "BYPASS",
                         "CAL", "OFF", "OVER", "TRIM", "BOOST", "FSD", "ALARM"};
  for (const char* flag : flags) {
    const bool set = std::string(flag) == "OB" || std::string(flag) == "DISCHRG" ||
                     std::string(flag) == "LB";
    EXPECT_TRUE(HasLine(page, std::string("upswatch_ups_status{ups=\"u@h:1\",flag=\"") + flag +
                                  "\"} " + (set ? "1" : "0")))
        << flag << "\n" << page;
  }
  // "CHRG" is not a part of "DISCHRG".
  EXPECT_TRUE(HasLine(page, "upswatch_ups_status{ups=\"u@h:1\",flag=\"CHRG\"} 0"));
}

TEST(MetricsPage, UpReadinessAndAgeShowAStaleUps) {
  UpsMetrics ups = OneUps({});
  ups.readiness = 303;
  ups.ageMs = 61500;
  const std::string page = RenderPage({ups}, ExpositionFormat::kPrometheusText);
  EXPECT_TRUE(HasLine(page, "upswatch_ups_up{ups=\"u@h:1\"} 0"));
  EXPECT_TRUE(HasLine(page, "upswatch_ups_readiness{ups=\"u@h:1\",state=\"no_data\"} 1"));
  EXPECT_TRUE(HasLine(page, "upswatch_ups_readiness{ups=\"u@h:1\",state=\"ready\"} 0"));
  EXPECT_TRUE(
      HasLine(page, "upswatch_ups_readiness{ups=\"u@h:1\",state=\"driver_not_connected\"} 0"));
  EXPECT_TRUE(HasLine(page, "upswatch_ups_data_age_seconds{ups=\"u@h:1\"} 61.5"));
  // No ups.status yet: no flags claimed either way.
  EXPECT_EQ(page.find("upswatch_ups_status{"), std::string::npos);

  ups.ageMs = -1;  // never read
  EXPECT_EQ(RenderPage({ups}, ExpositionFormat::kPrometheusText).find("data_age_seconds{"),
            std::string::npos);
}

TEST(MetricsPage, LabelValuesAreEscapedAndKeptUtf8) {
  struct Case {
    std::string value, escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xff", "bad?"},
      {"cut\xe2\x82", "cut??"},
      {"overlong\xc0\xaf", "overlong??"},
      {"surrogate\xed\xa0\x80", "surrogate???"},
  };
  for (const Case& c : cases) {
    std::string out;
    upswatch_metrics::AppendEscapedLabelValue(&out, c.value);
    EXPECT_EQ(out, c.escaped) << c.value;
  }
  UpsMetrics ups = OneUps({{"ups.model", "M\"1\n"}});
  ups.description = "d\\";
  EXPECT_TRUE(HasLine(RenderPage({ups}, ExpositionFormat::kOpenMetrics),
                      "upswatch_ups_info{ups=\"u@h:1\",description=\"d\\\\\",model=\"M\\\"1\\n\"} 1"));
}

TEST(MetricsPage, HistoryCountersAndTheirFamilies) {
  const std::vector<UpsMetrics> upses = TwoUpses();
  const std::string open = RenderPage(upses, ExpositionFormat::kOpenMetrics);
  const std::string text = RenderPage(upses, ExpositionFormat::kPrometheusText);
  const char* rack = "{ups=\"rack@127.0.0.1:3493\"}";
  for (const std::string* page : {&open, &text}) {
    EXPECT_TRUE(HasLine(*page, std::string("upswatch_ups_transfers_to_battery_total") + rack + " 3"));
    EXPECT_TRUE(HasLine(*page, std::string("upswatch_ups_on_battery_seconds_total") + rack + " 754.5"));
    EXPECT_TRUE(HasLine(*page, std::string("upswatch_ups_on_battery_since_timestamp_seconds") +
                                   rack + " 1797750000.123"));
    EXPECT_TRUE(HasLine(*page, std::string("upswatch_ups_last_outage_seconds") + rack + " 42"));
    EXPECT_TRUE(HasLine(*page, "upswatch_ups_last_transfer_info{ups=\"rack@127.0.0.1:3493\","
                               "reason=\"input voltage out of range\"} 1"));
    // The stale UPS has history but no outage: counters at zero, no since.
    EXPECT_TRUE(HasLine(*page, "upswatch_ups_transfers_to_battery_total{ups=\"closet@[::1]:3493\"} 0"));
    EXPECT_EQ(page->find("since_timestamp_seconds{ups=\"closet"), std::string::npos);
  }
  // OpenMetrics names the family, the older format the sample.
  EXPECT_TRUE(HasLine(open, "# TYPE upswatch_ups_transfers_to_battery counter"));
  EXPECT_TRUE(HasLine(open, "# TYPE upswatch_ups_on_battery_seconds counter"));
  EXPECT_TRUE(HasLine(open, "# UNIT upswatch_ups_on_battery_seconds seconds"));
  EXPECT_TRUE(HasLine(open, "# TYPE upswatch_ups info"));
  EXPECT_TRUE(HasLine(text, "# TYPE upswatch_ups_transfers_to_battery_total counter"));
  EXPECT_TRUE(HasLine(text, "# TYPE upswatch_ups_info gauge"));
  EXPECT_EQ(text.find("# UNIT"), std::string::npos);
  EXPECT_EQ(open.substr(open.size() - 6), "# EOF\n");
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
}

TEST(MetricsPage, EveryPageCarriesTheBuildVersion) {
  const std::string line = "upswatch_build_info{version=\"" UPSWATCH_VERSION "\"} 1";
  for (const std::vector<UpsMetrics>& upses : {std::vector<UpsMetrics>(), TwoUpses()}) {
    const std::string open = RenderPage(upses, ExpositionFormat::kOpenMetrics);
    const std::string text = RenderPage(upses, ExpositionFormat::kPrometheusText);
    EXPECT_TRUE(HasLine(open, line)) << open;
    EXPECT_TRUE(HasLine(text, line)) << text;
    EXPECT_TRUE(HasLine(open, "# TYPE upswatch_build info")) << open;
    EXPECT_TRUE(HasLine(text, "# TYPE upswatch_build_info gauge")) << text;
  }
}

TEST(MetricsPage, FormatFollowsTheAcceptHeader) {
  struct Case {
    const char* accept;
    ExpositionFormat format;
  };
  const Case cases[] = {
      {nullptr, ExpositionFormat::kPrometheusText},
      {"", ExpositionFormat::kPrometheusText},
      {"*/*", ExpositionFormat::kPrometheusText},
      {"text/plain;version=0.0.4", ExpositionFormat::kPrometheusText},
      // What Prometheus sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::kOpenMetrics},
      {"Application/OpenMetrics-Text", ExpositionFormat::kOpenMetrics},
      {"text/plain, application/openmetrics-text ; q=0.2", ExpositionFormat::kPrometheusText},
      {"application/openmetrics-text;q=0.5, text/plain;q=0.4", ExpositionFormat::kOpenMetrics},
      {"*/*;q=0.5, application/openmetrics-text;version=1.0.0;q=0.5",
       ExpositionFormat::kOpenMetrics},
      {"application/openmetrics-text;q=0.3, */*", ExpositionFormat::kPrometheusText},
      {"application/json, application/openmetrics-text;q=0.1", ExpositionFormat::kOpenMetrics},
      {"application/openmetrics-text;q=0", ExpositionFormat::kPrometheusText},
      {"application/openmetrics-text;q=x", ExpositionFormat::kPrometheusText},
      {"application/openmetrics-textual", ExpositionFormat::kPrometheusText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upswatch_metrics::NegotiateFormat(c.accept), c.format)
        << (c.accept ? c.accept : "(none)");
  }
}

TEST(MetricsPage, GzipFollowsTheAcceptEncodingHeader) {
  struct Case {
    const char* acceptEncoding;
    bool gzip;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"identity", false},
      // What Prometheus sends.
      {"gzip", true},
      {"deflate, GZip;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"*;q=0", false},
      {"gzip;q=x", false},
      {"gzipped", false},
      {" br , gzip ; q=0.001", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upswatch_metrics::AcceptsGzip(c.acceptEncoding), c.gzip)
        << (c.acceptEncoding ? c.acceptEncoding : "(none)");
  }
}


// output (both streams).
int RunWithInput(const std::string& command, const std::string& input, std::string* output) {
  char path[4096];
  const int fd = testsupport::MakeTempFile("metrics-page", path, sizeof path);
  if (fd < 0) return -1;
  const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  int status = -1;
  if (written) {
    FILE* pipe = popen((command + " < " + path + " 2>&1").c_str(), "r");
    if (pipe != nullptr) {
      char chunk[4096];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, n);
      status = pclose(pipe);
      status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  unlink(path);
  return status;
}

// The gzip stream of a kept page is read by gzip itself (not zlib, which
// made it), both with pieces new to it (stored) and with pieces it had for
// a while (compressed).
TEST(MetricsPage, GzipReadsTheCompressedPage) {
  if (access("/bin/gzip", X_OK) != 0) GTEST_SKIP() << "no /bin/gzip";
  const std::vector<UpsMetrics> upses = TwoUpses();
  upswatch_metrics::PageCache cache(ExpositionFormat::kOpenMetrics);
  upswatch_metrics::GzipPage gzip;
  for (uint32_t scrape = 0; scrape <= upswatch_metrics::GzipPage::kPagesBeforeCompressing;
       ++scrape) {
    cache.Resize(upses.size());
    for (size_t i = 0; i < upses.size(); ++i) cache.Set(i, 1, upses[i]);
    const upswatch_metrics::PagePieces page = cache.Page(nullptr);
    std::string output;
    EXPECT_EQ(RunWithInput("/bin/gzip -dc", upswatch_metrics::Joined(gzip.Compress(page)), &output),
              0);
    EXPECT_EQ(output, upswatch_metrics::Joined(page)) << "scrape " << scrape;
  }
}

TEST(MetricsPage, PromtoolAcceptsThePrometheusTextForm) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/promtool (Debian prometheus)";
  const std::string page = RenderPage(TwoUpses(), ExpositionFormat::kPrometheusText);
  std::string output;
  // Exit status 0: no error and no lint problem.
  EXPECT_EQ(RunWithInput("/usr/bin/promtool check metrics", page, &output), 0)
      << output << "\n" << page;
}

TEST(MetricsPage, TheOpenMetricsParserReadsTheOpenMetricsForm) {
  const char* script =
      "import sys\n"
      "from prometheus_client.openmetrics.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in f.samples:\n"
      "        labels = ','.join(k + '=' + repr(v) for k, v in sorted(s.labels.items()))\n"
      "        print(f.type, f.unit or '-', s.name, labels, float(s.value))\n";
  if (system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no prometheus_client for /usr/bin/python3 (Debian python3-prometheus-client)";
  }
  const std::string page = RenderPage(TwoUpses(), ExpositionFormat::kOpenMetrics);
  std::string output;
  ASSERT_EQ(RunWithInput(std::string("/usr/bin/python3 -c \"") + script + "\"", page, &output), 0)
      << output << "\n" << page;
  const char* expected[] = {
      "info - upswatch_build_info version='" UPSWATCH_VERSION "' 1.0",
      "info - upswatch_ups_info description='Rack \"A\"\\\\left',driver='usbhid-ups',"
      "mfr='Maker',model='Smart 1500',serial='AS1234',ups='rack@127.0.0.1:3493' 1.0",
      "info - upswatch_ups_info description='Closet\\nsecond line',ups='closet@[::1]:3493' 1.0",
      "gauge ratio upswatch_battery_charge_ratio ups='rack@127.0.0.1:3493' 0.87",
      "gauge ratio upswatch_battery_charge_ratio ups='closet@[::1]:3493' 1.0",
      "gauge seconds upswatch_ups_data_age_seconds ups='closet@[::1]:3493' 61.0",
      "gauge - upswatch_ups_status flag='OB',ups='rack@127.0.0.1:3493' 1.0",
      "gauge - upswatch_ups_up ups='closet@[::1]:3493' 0.0",
      "counter - upswatch_ups_transfers_to_battery_total ups='rack@127.0.0.1:3493' 3.0",
      "counter seconds upswatch_ups_on_battery_seconds_total ups='rack@127.0.0.1:3493' 754.5",
      "info - upswatch_ups_last_transfer_info reason='input voltage out of range',"
      "ups='rack@127.0.0.1:3493' 1.0",
  };
  for (const char* line : expected) EXPECT_TRUE(HasLine(output, line)) << line << "\n" << output;
}

}  // namespace
