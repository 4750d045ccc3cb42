#include "upswatch_web/web_sink.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "platform/thread_queue.h"
#include "upswatch/protocol.h"
#include "upswatch_web/json.h"
#include "upswatch_web/page.h"

namespace upswatch_web {
namespace {

using upswatch_http::HttpReply;
using upswatch_http::HttpRequest;

constexpr char kJson[] = "application/json; charset=utf-8";

HttpReply JsonReply(std::string body, unsigned status = 200) {
  HttpReply reply;
  reply.status = status;
  reply.contentType = kJson;
  reply.body = std::move(body);
  reply.body += '\n';
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

HttpReply JsonError(unsigned status, const std::string& why) {
  std::string body = "{\"error\":";
  AppendJsonString(&body, why);
  body += '}';
  return JsonReply(std::move(body), status);
}

// The query's arguments by name: each of allowed at most once, no other.
// False with the reason in *why.
bool Arguments(const HttpRequest& request, std::initializer_list<const char*> allowed,
               std::map<std::string, std::string>* out, std::string* why) {
  for (auto& [name, value] : request.Arguments()) {
    if (std::find_if(allowed.begin(), allowed.end(),
                     [&](const char* a) { return name == a; }) == allowed.end()) {
      std::string names;
      for (const char* a : allowed) names += (names.empty() ? "" : ", ") + std::string(a);
      *why = "unknown parameter \"" + name + "\": this one takes " + names;
      return false;
    }
    if (!out->emplace(name, value).second) {
      *why = "the parameter \"" + name + "\" is given twice: give it once";
      return false;
    }
  }
  return true;
}

// A whole decimal integer, optional minus sign; false otherwise.
bool ParseInteger(const std::string& text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && stop == end;
}

// An integer argument when given; false with the reason in *why.
bool IntegerArgument(const std::map<std::string, std::string>& args, const char* name,
                     int64_t min, int64_t max, int64_t* value, std::string* why) {
  auto it = args.find(name);
  if (it == args.end()) return true;
  if (!ParseInteger(it->second, value) || *value < min || *value > max) {
    *why = "the parameter \"" + std::string(name) + "\" is \"" + it->second +
           "\": give a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  return true;
}

void AppendEvent(std::string* out, const upswatch_history::Event& e) {
  *out += "{\"seq\":" + std::to_string(e.seq) + ",\"timeMs\":" + std::to_string(e.timeMs) +
          ",\"ups\":";
  AppendJsonString(out, e.key);
  *out += ",\"kind\":";
  AppendJsonString(out, upswatch_history::KindName(e.kind));
  *out += ",\"detail\":";
  AppendJsonString(out, e.detail);
  *out += ",\"power\":";
  *out += upswatch_history::IsPowerEvent(e.kind) ? "true" : "false";
  *out += ",\"message\":";
  AppendJsonString(out, upswatch_history::EventMessage(e));
  *out += '}';
}

// Finds the UPS a request names; a reply to send instead when it names none
// or several.
bool FindUps(upswatch::UpsSet* ups, const std::string& name, size_t* index, HttpReply* refusal) {
  switch (ups->Resolve(name, index)) {
    case upswatch::kWatchOk:
      return true;
    case upswatch::kWatchAmbiguousUps:
      *refusal = JsonError(400, "\"" + name + "\" is the name of several watched UPSes: give "
                                "name@host:port (see /api/ups)");
      return false;
    case upswatch::kWatchUnknownUps:
      *refusal = JsonError(404, "no watched UPS is \"" + name + "\": /api/ups lists the keys");
      return false;
    default:
      *refusal = JsonError(400, "\"" + name + "\" is not a UPS name: give name@host:port");
      return false;
  }
}

const std::string* Variable(const upswatch::Reading& reading, const char* name) {
  for (const auto& [key, value] : reading.variables) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& SampledVariables() {
  static const std::vector<std::string> kVariables = {
      "battery.charge",  "battery.runtime", "battery.voltage",  "battery.current",
      "battery.temperature", "input.voltage", "input.frequency", "input.current",
      "output.voltage",  "output.frequency", "output.current", "ups.load",
      "ups.realpower",   "ups.power",       "ups.efficiency",   "ups.temperature"};
  return kVariables;
}

bool IsSampledVariable(const std::string& var) {
  const auto& all = SampledVariables();
  return std::find(all.begin(), all.end(), var) != all.end();
}

WebSink::WebSink(upswatch::UpsSet* ups, upswatch_history::History* history,
                 upswatch_http::HttpServer* http, WebSettings settings)
    : ups(ups), history(history), settings(settings), streams(settings.streams) {
  const auto route = [this](HttpReply (WebSink::*handler)(const HttpRequest&),
                            std::vector<std::string> methods = {"GET", "HEAD"}) {
    upswatch_http::HttpRoute r;
    r.handler = [this, handler](const HttpRequest& request) { return (this->*handler)(request); };
    r.methods = std::move(methods);
    return r;
  };
  routed = http->AddRoute("/", route(&WebSink::Page)) &&
           http->AddRoute("/api/ups", route(&WebSink::UpsList)) &&
           http->AddRoute("/api/ups/*", route(&WebSink::OneUps)) &&
           http->AddRoute("/api/history", route(&WebSink::HistoryRoute)) &&
           http->AddRoute("/api/events", route(&WebSink::EventsRoute)) &&
           http->AddRoute("/events", route(&WebSink::Stream, {"GET"}));
}

WebSink::~WebSink() { Stop(); }

bool WebSink::Start(std::string* problem) {
  if (!routed) {
    *problem = "another page of the HTTP server took one of the web page's paths";
    return false;
  }
  sentThrough = history != nullptr ? history->ToldThrough() : 0;
  heartbeat = platform::StartTimer(settings.heartbeatMs, &WebSink::HeartbeatTask, this);
  if (heartbeat == 0) {
    *problem = "the node's thread cannot run the web page's timer";
    return false;
  }
  return true;
}

void WebSink::Stop() {
  if (heartbeat != 0) platform::StopTimer(heartbeat);
  heartbeat = 0;
  streams.EndAll();
}

void WebSink::HeartbeatTask(void* context, uint32_t /*events*/) {
  // A comment: the browser ignores it; a reader that went is found when
  // it cannot be written.
  static_cast<WebSink*>(context)->streams.Send(": keep-alive\n\n");
}

void WebSink::OnChange(const upswatch::Change& change) {
  for (const upswatch_history::Event& e : change.events) {
    std::string data;
    AppendEvent(&data, e);
    streams.Send(SseMessage(e.seq, "power", data), e.seq);
    sentThrough = std::max(sentThrough, e.seq);
  }
  if (streams.Count() == 0) return;
  streams.Send(SseMessage(sentThrough, "ups",
                          Card(change.index, upswatch::NowMs(), upswatch_history::WallClockMs())));
}

std::string WebSink::Card(size_t index, int64_t nowMs, int64_t wallNowMs) {
  const upswatch::UpsState& state = ups->State(index);
  const upswatch::Reading& r = state.latest;
  std::string out = "{\"key\":";
  AppendJsonString(&out, state.ups.key);
  out += ",\"name\":";
  AppendJsonString(&out, state.ups.name);
  out += ",\"description\":";
  AppendJsonString(&out, r.description);
  out += ",\"readiness\":" + std::to_string(r.readiness);
  const int64_t age = ups->AgeMs(index, nowMs);
  out += ",\"ageMs\":" + (age >= 0 ? std::to_string(age) : std::string("null"));
  out += ",\"problem\":";
  AppendJsonString(&out, r.problem);
  const std::string* status = Variable(r, "ups.status");
  out += ",\"status\":";
  AppendJsonString(&out, status != nullptr ? *status : std::string());
  const std::string* alarm = Variable(r, "ups.alarm");
  out += ",\"alarm\":";
  AppendJsonString(&out, alarm != nullptr ? *alarm : std::string());
  const std::string* model = Variable(r, "ups.model");
  out += ",\"model\":";
  AppendJsonString(&out, model != nullptr ? *model : std::string());
  out += ",\"values\":{";
  bool first = true;
  for (const auto& [name, value] : r.variables) {
    double number = 0;
    if (!IsSampledVariable(name) || !upswatch::ParseNumber(value, &number)) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonString(&out, name);
    out += ':';
    AppendJsonNumber(&out, number);
  }
  out += '}';
  if (history != nullptr) {
    const upswatch_history::Counters c = history->CountersOf(state.ups.key);
    out += ",\"transfers\":" + std::to_string(c.transfersToBattery);
    out += ",\"onBatterySinceMs\":" +
           (c.onBatterySinceMs != 0 ? std::to_string(c.onBatterySinceMs) : std::string("null"));
    out += ",\"onBatteryTotalS\":";
    AppendJsonNumber(&out, upswatch_history::OnBatteryTotalMs(c, wallNowMs) / 1000.0);
    out += ",\"lastOutageS\":";
    if (c.lastOutageMs != 0) AppendJsonNumber(&out, c.lastOutageMs / 1000.0);
    else out += "null";
    out += ",\"lastTransferReason\":";
    AppendJsonString(&out, c.lastTransferReason);
  } else {
    out += ",\"transfers\":null,\"onBatterySinceMs\":null,\"onBatteryTotalS\":null,"
           "\"lastOutageS\":null,\"lastTransferReason\":\"\"";
  }
  out += '}';
  return out;
}

std::string WebSink::Snapshot() {
  // As for a snapshot of the node: readiness may have run out by age.
  const int64_t now = upswatch::NowMs();
  ups->Poll(now);
  const int64_t wallNow = upswatch_history::WallClockMs();
  std::string out = "{\"timeMs\":" + std::to_string(wallNow) + ",\"ups\":[";
  for (size_t i = 0; i < ups->Size(); ++i) {
    if (i > 0) out += ',';
    out += Card(i, now, wallNow);
  }
  out += "]}";
  return out;
}

HttpReply WebSink::Page(const HttpRequest& /*request*/) {
  HttpReply reply;
  reply.contentType = "text/html; charset=utf-8";
  reply.body = std::string(PageHtml());
  // Nothing from another host, and nothing but the page's own script.
  reply.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; script-src 'unsafe-inline'; "
                             "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
                             "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return reply;
}

HttpReply WebSink::UpsList(const HttpRequest& request) {
  std::map<std::string, std::string> args;
  std::string why;
  if (!Arguments(request, {}, &args, &why)) return JsonError(400, why);
  return JsonReply(Snapshot());
}

HttpReply WebSink::OneUps(const HttpRequest& request) {
  std::map<std::string, std::string> args;
  std::string why;
  if (!Arguments(request, {}, &args, &why)) return JsonError(400, why);
  const std::string key = std::string(request.Path()).substr(sizeof("/api/ups/") - 1);
  size_t index = 0;
  HttpReply refusal;
  if (!FindUps(ups, key, &index, &refusal)) return refusal;
  const int64_t now = upswatch::NowMs();
  ups->Poll(now);
  return JsonReply(Card(index, now, upswatch_history::WallClockMs()));
}

HttpReply WebSink::HistoryRoute(const HttpRequest& request) {
  std::map<std::string, std::string> args;
  std::string why;
  if (!Arguments(request, {"ups", "var", "from", "to", "step"}, &args, &why)) {
    return JsonError(400, why);
  }
  size_t index = 0;
  if (args.count("ups") == 0) return JsonError(400, "give the UPS: ups=name@host:port");
  HttpReply refusal;
  if (!FindUps(ups, args["ups"], &index, &refusal)) return refusal;
  const std::string& key = ups->State(index).ups.key;
  if (args.count("var") == 0 || !IsSampledVariable(args["var"])) {
    std::string names;
    for (const std::string& v : SampledVariables()) names += (names.empty() ? "" : ", ") + v;
    return JsonError(400, (args.count("var") == 0 ? std::string("give the variable: var=")
                                                  : "the variable \"" + args["var"] +
                                                        "\" has no samples: var=") +
                              "one of " + names);
  }
  const int64_t nowMs = upswatch_history::WallClockMs();
  int64_t to = nowMs, from = INT64_MIN, step = 0;
  if (!IntegerArgument(args, "to", 0, INT64_MAX / 2, &to, &why) ||
      !IntegerArgument(args, "from", 0, INT64_MAX / 2, &from, &why) ||
      !IntegerArgument(args, "step", 60, 3600, &step, &why)) {
    return JsonError(400, why + " (times are milliseconds since 1970)");
  }
  if (from == INT64_MIN) from = to - 24 * 3600 * 1000LL;
  if (from >= to) return JsonError(400, "from must come before to");
  if (to - from > kMaxSpanMs) return JsonError(400, "the span is longer than 400 days: shorten it");
  if (step != 0 && step != 60 && step != 3600) {
    return JsonError(400, "step is 60 (minutes) or 3600 (hours) seconds");
  }
  if (step == 60 && to - from > kMaxMinuteSpanMs) {
    return JsonError(400, "at most 31 days of minutes at once: shorten the span or ask step=3600");
  }
  // Minutes while they are kept for the whole span and few enough for a
  // chart; hours otherwise.
  if (step == 0) {
    const bool minutesKept = from >= nowMs - settings.minuteKeepS * 1000;
    step = to - from <= kMinuteStepSpanMs && minutesKept ? 60 : 3600;
  }
  std::vector<upswatch_history::Sample> samples;
  if (history != nullptr) {
    const int64_t fromS = upswatch_history::PeriodStart(from / 1000, step);
    samples = history->Samples(key, args["var"], fromS, (to + 999) / 1000, step == 3600,
                               static_cast<size_t>((to - from) / 1000 / step + 2));
  }
  std::string out = "{\"ups\":";
  AppendJsonString(&out, key);
  out += ",\"var\":";
  AppendJsonString(&out, args["var"]);
  out += ",\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) +
         ",\"step\":" + std::to_string(step) + ",\"points\":[";
  for (size_t i = 0; i < samples.size(); ++i) {
    const upswatch_history::Sample& s = samples[i];
    if (i > 0) out += ',';
    out += '[' + std::to_string(s.startS * 1000) + ',';
    AppendJsonNumber(&out, s.min);
    out += ',';
    AppendJsonNumber(&out, s.mean);
    out += ',';
    AppendJsonNumber(&out, s.max);
    out += ']';
  }
  out += "]}";
  return JsonReply(std::move(out));
}

HttpReply WebSink::EventsRoute(const HttpRequest& request) {
  std::map<std::string, std::string> args;
  std::string why;
  if (!Arguments(request, {"ups", "since", "max"}, &args, &why)) return JsonError(400, why);
  int64_t since = 0, max = 100;
  if (!IntegerArgument(args, "since", 0, INT64_MAX, &since, &why) ||
      !IntegerArgument(args, "max", 1, kMaxEvents, &max, &why)) {
    return JsonError(400, why);
  }
  std::string key;
  if (args.count("ups") != 0) {
    size_t index = 0;
    HttpReply refusal;
    if (!FindUps(ups, args["ups"], &index, &refusal)) return refusal;
    key = ups->State(index).ups.key;
  }
  // Those of one UPS are picked from a bounded look: "last" says where
  // the next request goes on.
  std::string out = "{\"events\":[";
  uint64_t last = static_cast<uint64_t>(since);
  size_t taken = 0, looked = 0;
  bool more = false;
  const size_t lookLimit = 20 * static_cast<size_t>(max);
  while (history != nullptr && taken < static_cast<size_t>(max)) {
    const size_t page = std::min<size_t>(kMaxEvents, lookLimit - looked);
    if (page == 0) {
      more = true;
      break;
    }
    std::vector<upswatch_history::Event> events = history->EventsSince(last, page);
    for (const upswatch_history::Event& e : events) {
      ++looked;
      last = e.seq;
      if (!key.empty() && e.key != key) continue;
      if (taken > 0) out += ',';
      AppendEvent(&out, e);
      if (++taken == static_cast<size_t>(max)) break;
    }
    if (events.size() < page) break;
  }
  if (taken == static_cast<size_t>(max) && history != nullptr &&
      !history->EventsSince(last, 1).empty()) {
    more = true;
  }
  out += "],\"last\":" + std::to_string(last) + ",\"more\":" + (more ? "true" : "false") + '}';
  return JsonReply(std::move(out));
}

HttpReply WebSink::Stream(const HttpRequest& request) {
  std::map<std::string, std::string> args;
  std::string why;
  if (!Arguments(request, {}, &args, &why)) return JsonError(400, why);
  uint64_t after = 0;
  const char* lastId = request.Header("Last-Event-ID");
  const bool resume = lastId != nullptr;
  if (resume && !ParseEventId(lastId, &after)) {
    return JsonError(400, std::string("the Last-Event-ID \"") + lastId +
                              "\" is not an event id of this stream: reconnect without it");
  }
  std::string initial = "retry: 1000\n\n";
  uint64_t through = sentThrough;
  bool partial = false;
  if (resume && history != nullptr && after < sentThrough) {
    // What was missed, each event once and in order; a long absence is
    // sent a page at a time, the reader coming back for the next.
    std::vector<upswatch_history::Event> missed = history->EventsSince(after, kResumePage);
    while (!missed.empty() && missed.back().seq > sentThrough) missed.pop_back();
    for (const upswatch_history::Event& e : missed) {
      std::string data;
      AppendEvent(&data, e);
      initial += SseMessage(e.seq, "power", data);
    }
    if (missed.size() == kResumePage && missed.back().seq < sentThrough) {
      partial = true;
      through = missed.back().seq;
    }
  }
  if (!partial) initial += SseMessage(through, "snapshot", Snapshot());
  HttpReply reply;
  reply.contentType = "text/event-stream; charset=utf-8";
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Accel-Buffering", "no");
  reply.stream = streams.Open(std::move(initial), through, partial);
  if (!reply.stream) {
    HttpReply busy = JsonError(503, "already " + std::to_string(settings.streams.maxStreams) +
                                        " event streams are open, the most allowed: close a "
                                        "page, or raise --web-max-streams");
    busy.headers.emplace_back("Retry-After", "10");
    return busy;
  }
  return reply;
}

SampleSink::SampleSink(upswatch::UpsSet* ups, upswatch_history::History* history,
                       uint32_t periodMs)
    : ups(ups), history(history), periodMs(periodMs) {}

SampleSink::~SampleSink() { Stop(); }

bool SampleSink::Start(std::string* problem) {
  timer = platform::StartTimer(periodMs, &SampleSink::TimerTask, this);
  if (timer == 0) {
    *problem = "the node's thread cannot run the samples' timer";
    return false;
  }
  return true;
}

void SampleSink::Stop() {
  if (timer != 0) platform::StopTimer(timer);
  timer = 0;
}

void SampleSink::Take(const std::string& key, const upswatch::Reading& reading, int64_t wallMs) {
  if (reading.readiness != 302) return;  // stale values are not measurements
  for (const auto& [name, value] : reading.variables) {
    double number = 0;
    if (IsSampledVariable(name) && upswatch::ParseNumber(value, &number)) {
      minutes.Add(key, name, number, wallMs);
    }
  }
}

void SampleSink::Hand(int64_t wallMs) {
  std::vector<upswatch_history::Sample> done = minutes.TakeFinished(wallMs);
  // A refusal is counted by the store; the node goes on.
  if (!done.empty()) history->RecordSamples(std::move(done));
}

void SampleSink::OnChange(const upswatch::Change& change) {
  const int64_t wallMs = upswatch_history::WallClockMs();
  Take(change.ups.ups.key, change.after, wallMs);
}

void SampleSink::TimerTask(void* context, uint32_t /*events*/) {
  SampleSink* self = static_cast<SampleSink*>(context);
  const int64_t wallMs = upswatch_history::WallClockMs();
  for (size_t i = 0; i < self->ups->Size(); ++i) {
    const upswatch::UpsState& state = self->ups->State(i);
    self->Take(state.ups.key, state.latest, wallMs);
  }
  self->Hand(wallMs);
}

}  // namespace upswatch_web
