#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serving_thread.h"
#include "strict_json.h"
#include "watch_rig.h"

// What the web page's end-to-end tests share: the port the program serves
// the page on, plain requests whose JSON is read strictly, and a history
// seeded with samples and an outage while the program is stopped.
namespace webtest {

inline int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The port upswatch says it serves the page on (the line of the server
// whose paths start with "/, "); 0 when it says none.
inline uint16_t WebPort(const watchtest::WatchRig& rig) {
  const std::string log = rig.ProgramLog();
  const std::string said = "serving /, ";
  const size_t at = log.rfind(said);
  if (at == std::string::npos) return 0;
  const size_t port = log.find(" on port ", at);
  if (port == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(log.c_str() + port + 9, nullptr, 10));
}

struct JsonAnswer {
  int status = 0;
  std::string head, body, why;  // why: the body is not strict JSON
  strict_json::Value json;
  bool parsed = false;
};

// GET target; the body is parsed strictly when it claims to be JSON.
inline JsonAnswer Get(uint16_t port, const std::string& target, const std::string& headers = "") {
  const HttpAnswer raw = Request(port, "GET", target, headers);
  JsonAnswer a;
  a.status = raw.status;
  a.head = raw.head;
  a.body = raw.body;
  if (Header(raw, "Content-Type").rfind("application/json", 0) == 0) {
    a.parsed = strict_json::Parse(raw.body, &a.json, &a.why);
  } else {
    a.why = "not JSON: " + Header(raw, "Content-Type");
  }
  return a;
}

// Percent-encoding of a query value or path segment.
inline std::string Encoded(const std::string& text) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The history that the charts are tested on, written into the program's
// file while it is stopped: minutes of the last minuteDays days and hours of
// the last hourDays days for the chart variables of key, with an outage
// from outageStartMs for outageMs (events, and the charge dropping in it).
struct Seed {
  std::string key;
  int64_t nowMs = 0;
  int minuteDays = 7;
  int hourDays = 365;
  int64_t outageStartMs = 0;
  int64_t outageMs = 10 * 60 * 1000;
};

inline bool SeedHistory(const std::string& path, const Seed& seed, std::string* why) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    *why = "cannot open " + path;
    sqlite3_close(db);
    return false;
  }
  const auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) *why = sql.substr(0, 80) + ": " + (error ? error : "?");
    sqlite3_free(error);
    return ok;
  };
  const char* vars[] = {"battery.charge", "battery.runtime", "input.voltage", "ups.load"};
  bool ok = exec("BEGIN");
  sqlite3_stmt* series = nullptr;
  sqlite3_stmt* minute = nullptr;
  sqlite3_stmt* hour = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO series(ups, var) VALUES(?1, ?2)", -1,
                                &series, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT OR REPLACE INTO samples_minute VALUES((SELECT id FROM series "
                                "WHERE ups = ?1 AND var = ?2), ?3, ?4, ?5, ?6, 12)",
                                -1, &minute, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT OR REPLACE INTO samples_hour VALUES((SELECT id FROM series "
                                "WHERE ups = ?1 AND var = ?2), ?3, ?4, ?5, ?6, 720)",
                                -1, &hour, nullptr) == SQLITE_OK;
  const int64_t nowS = seed.nowMs / 1000;
  const int64_t outFrom = seed.outageStartMs / 1000, outTo = outFrom + seed.outageMs / 1000;
  // A value of each variable at second t: daily swings, the outage's drop.
  const auto value = [&](int v, int64_t t) {
    const double day = static_cast<double>(t % 86400) / 86400.0;
    const bool out = t >= outFrom && t < outTo;
    switch (v) {
      case 0: return out ? 100.0 - static_cast<double>(t - outFrom) / 30.0 : 100.0;
      case 1: return out ? 1800.0 - static_cast<double>(t - outFrom) : 1800.0 + 60 * day;
      case 2: return out ? 0.0 : 228.0 + 4 * day;
      default: return 20.0 + 10 * day;
    }
  };
  for (int v = 0; ok && v < 4; ++v) {
    sqlite3_reset(series);
    sqlite3_bind_text(series, 1, seed.key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(series, 2, vars[v], -1, SQLITE_STATIC);
    ok = sqlite3_step(series) == SQLITE_DONE;
    const struct {
      sqlite3_stmt* s;
      int64_t step;
      int days;
    } kinds[] = {{minute, 60, seed.minuteDays}, {hour, 3600, seed.hourDays}};
    for (const auto& kind : kinds) {
      const int64_t last = nowS - nowS % kind.step - kind.step;  // the latest period ended
      for (int64_t t = last; ok && t > nowS - kind.days * 86400LL; t -= kind.step) {
        const double mean = value(v, t + kind.step / 2);
        sqlite3_reset(kind.s);
        sqlite3_bind_text(kind.s, 1, seed.key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(kind.s, 2, vars[v], -1, SQLITE_STATIC);
        sqlite3_bind_int64(kind.s, 3, t);
        sqlite3_bind_double(kind.s, 4, std::min(mean, value(v, t + kind.step - 1)) - 0.5);
        sqlite3_bind_double(kind.s, 5, mean);
        sqlite3_bind_double(kind.s, 6, std::max(mean, value(v, t)) + 0.5);
        ok = sqlite3_step(kind.s) == SQLITE_DONE;
      }
    }
  }
  sqlite3_finalize(series);
  sqlite3_finalize(minute);
  sqlite3_finalize(hour);
  if (ok && seed.outageStartMs != 0) {
    const std::string k = "'" + seed.key + "'";
    ok = exec("INSERT INTO events(seq, time_ms, ups, kind, detail) SELECT coalesce(max(seq), 0) + 1, " +
              std::to_string(seed.outageStartMs) + ", " + k +
              ", 'on_battery', 'input voltage out of range' FROM events") &&
         exec("INSERT INTO events(seq, time_ms, ups, kind, detail) SELECT max(seq) + 1, " +
              std::to_string(seed.outageStartMs + seed.outageMs) + ", " + k +
              ", 'on_battery_cleared', '' FROM events");
  }
  ok = ok && exec("COMMIT");
  if (!ok && why->empty()) *why = sqlite3_errmsg(db);
  sqlite3_close(db);
  return ok;
}

// The resident memory of a process, in KiB; -1 when it cannot be read.
inline long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace webtest
