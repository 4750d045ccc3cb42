// upswatch-query: asks a UPSWatch node about the UPSes it watches and their
// power events, or subscribes to it and prints every change and event until
// stopped.
//
// Exit codes: 0 answered (watch: ended by SIGINT or SIGTERM); 1 no answer, a
// failed send, a malformed reply (list and snapshot still print the records
// that are good), or UPSWatch went away while watching; 2
// UPSWatch answered with a status (unknown or ambiguous UPS, bad request...),
// or the UPS names or patterns given cannot be sent.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"
#include "printing.h"
#include "upswatch_client/replies.h"
#include "upswatch/protocol.h"

namespace {

using namespace upswatch_query;

constexpr uint32_t kDefaultTimeoutMs = 5000;
// How long the watch loop waits for a message before it looks at the renewal.
constexpr uint32_t kPollMs = 100;

constexpr int kExitAnswered = 0;
constexpr int kExitFailed = 1;
constexpr int kExitStatus = 2;

struct Options {
  std::string node = upswatch::kNodeName;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  bool json = false;
  std::vector<std::string> ups;
  std::vector<std::string> vars;
  uint32_t leaseS = upswatch::kDefaultLeaseS;
  uint64_t since = 0;
  uint32_t max = upswatch::kDefaultEvents;
};

std::string UniqueNodeName() {
  std::random_device entropy;
  char name[64];
  snprintf(name, sizeof(name), "upswatch-query-%ld-%08x", static_cast<long>(getpid()),
           static_cast<unsigned>(entropy()));
  return name;
}

// The name up to its system part ("UPSWatch::HOST" gives "UPSWatch").
std::string NameHead(const char* name) {
  if (name == nullptr) return std::string();
  const char* colons = strstr(name, "::");
  return colons == nullptr ? std::string(name) : std::string(name, colons - name);
}

// The outcome of one request, kept apart from the command so that it can be
// read whenever and by whoever completes the command.
struct Exchange {
  bool done = false;
  uint32_t status = 0;
  std::vector<std::string> items;
};

// A request that leaves its outcome in an Exchange. Sent with autoDelete, so
// that a request still out when the node goes is completed and freed by it.
class ExchangeCommand : public Command {
 public:
  ExchangeCommand(uint32_t code, std::shared_ptr<Exchange> exchange)
      : Command(code), exchange(std::move(exchange)) {}
  void OnComplete() override {
    exchange->status = status;
    exchange->items.clear();
    for (uint32_t i = 0; i < replyCount; ++i) {
      const char* data = static_cast<const char*>(ReplyData(i));
      exchange->items.emplace_back(data == nullptr ? "" : std::string(data, ReplySize(i)));
    }
    exchange->done = true;
  }

 private:
  std::shared_ptr<Exchange> exchange;
};

void AddField(Command* command, std::string_view name, std::string_view value) {
  const std::string field = upswatch::MakeField(name, value);
  command->AddRequestData(field.data(), static_cast<uint32_t>(field.size()));
}

// What a request carries besides its code.
enum class Fields { None, Filters, FiltersAndLease, EventRange };

// A request to the node: the UPS and variable filters, the lease as asked.
std::unique_ptr<ExchangeCommand> MakeRequest(uint32_t code, const Options& options,
                                             const std::shared_ptr<Exchange>& exchange,
                                             Fields fields) {
  auto command = std::make_unique<ExchangeCommand>(code, exchange);
  command->SetTargetName(options.node.c_str());
  command->SetTimeoutMs(options.timeoutMs);
  if (fields == Fields::None) return command;
  if (fields == Fields::FiltersAndLease) {
    AddField(command.get(), upswatch::kFieldLease, std::to_string(options.leaseS));
  }
  if (fields == Fields::EventRange) {
    AddField(command.get(), upswatch::kFieldSince, std::to_string(options.since));
    AddField(command.get(), upswatch::kFieldMax, std::to_string(options.max));
  }
  for (const std::string& ups : options.ups) AddField(command.get(), upswatch::kFieldUps, ups);
  for (const std::string& var : options.vars) AddField(command.get(), upswatch::kFieldVar, var);
  return command;
}

// Refuses here what UPSWatch would refuse, with the reason: 0 or kExitStatus.
int CheckFilters(const Options& options) {
  for (const std::string& ups : options.ups) {
    upswatch::UpsAddress address;
    if (!upswatch::ParseUpsAddress(ups, &address)) {
      fprintf(stderr, "upswatch-query: '%s' is not a UPS name (name, name@host or name@host:port)\n",
              Readable(ups).c_str());
      return kExitStatus;
    }
  }
  for (const std::string& var : options.vars) {
    if (!upswatch::IsValidPattern(var)) {
      fprintf(stderr,
              "upswatch-query: '%s' is not a variable pattern (a name, or a prefix ending in *)\n",
              Readable(var).c_str());
      return kExitStatus;
    }
  }
  if (options.ups.size() + options.vars.size() + 1 > upswatch::kMaxRequestItems) {
    fprintf(stderr, "upswatch-query: at most %u UPS names and patterns in all\n",
            upswatch::kMaxRequestItems - 1);
    return kExitStatus;
  }
  return 0;
}

// The exit code for an exchange that did not end with status 0, with its
// message on stderr; 0 when it did.
int ReportOutcome(const Exchange& exchange, const Options& options, const char* what) {
  if (exchange.status == upswatch::kWatchOk) return 0;
  if (exchange.status == StatusSendFailed) {
    fprintf(stderr, "upswatch-query: cannot send %s to %s (is upswatch running?)\n", what,
            options.node.c_str());
    return kExitFailed;
  }
  if (exchange.status == StatusTimedOut) {
    fprintf(stderr, "upswatch-query: no answer from %s to %s within %u ms\n",
            options.node.c_str(), what, options.timeoutMs);
    return kExitFailed;
  }
  fprintf(stderr, "upswatch-query: %s\n", StatusWords(exchange.status).c_str());
  return kExitStatus;
}

int Malformed(const Options& options, const char* what, const std::string& error) {
  fprintf(stderr, "upswatch-query: the %s of %s is malformed: %s\n", what, options.node.c_str(),
          Readable(error).c_str());
  return kExitFailed;
}

// Each record left out of a reply or notification, on stderr; the others
// are printed as usual.
void ReportBadRecords(const Options& options, const char* what,
                      const std::vector<std::string>& bad) {
  for (const std::string& fault : bad) {
    fprintf(stderr, "upswatch-query: left out a malformed record of the %s of %s: %s\n", what,
            options.node.c_str(), Readable(fault).c_str());
  }
}

// The node of list and snapshot; it answers nothing itself.
class QueryNode : public ServiceNode {
 public:
  explicit QueryNode(const char* nodeName) : ServiceNode(nodeName, 0) {}
  int OnCommand(Command* command) override {
    command->status = upswatch::kWatchUnknownCommand;
    return 1;
  }
};

// list and snapshot: one request, one reply of records.
int Ask(uint32_t code, const Options& options, bool snapshot) {
  if (int refused = CheckFilters(options); refused != 0) return refused;
  const std::string name = UniqueNodeName();
  QueryNode node(name.c_str());
  if (node.IsRegistered() == 0) {
    fprintf(stderr, "upswatch-query: cannot register with the IPC service\n");
    return kExitFailed;
  }
  const char* what = snapshot ? "the snapshot request" : "the list request";
  auto exchange = std::make_shared<Exchange>();
  auto request = MakeRequest(code, options, exchange, Fields::Filters);
  node.SendCommand(request.get());
  if (int failed = ReportOutcome(*exchange, options, what); failed != 0) return failed;
  std::vector<UpsRecord> records;
  std::vector<std::string> bad;
  std::string error;
  if (!ReadRecords(exchange->items, &records, &bad, &error)) {
    return Malformed(options, "reply", error);
  }
  std::string out = snapshot ? (options.json ? SnapshotJson(records) : SnapshotText(records))
                             : (options.json ? ListJson(records) : ListTable(records));
  fputs(out.c_str(), stdout);
  // The good records are printed all the same: one upsd that sends what
  // it should not never hides the UPSes of the others.
  ReportBadRecords(options, "reply", bad);
  return bad.empty() ? kExitAnswered : kExitFailed;
}

// events: the history's events after --since, at most --max.
int AskEvents(const Options& options) {
  if (int refused = CheckFilters(options); refused != 0) return refused;
  const std::string name = UniqueNodeName();
  QueryNode node(name.c_str());
  if (node.IsRegistered() == 0) {
    fprintf(stderr, "upswatch-query: cannot register with the IPC service\n");
    return kExitFailed;
  }
  auto exchange = std::make_shared<Exchange>();
  auto request = MakeRequest(upswatch::WatchEventsCommand, options, exchange, Fields::EventRange);
  node.SendCommand(request.get());
  if (int failed = ReportOutcome(*exchange, options, "the events request"); failed != 0) {
    return failed;
  }
  std::vector<EventRecord> events;
  uint64_t next = 0;
  std::string error;
  if (!ReadEventsReply(exchange->items, &events, &next, &error)) {
    return Malformed(options, "reply", error);
  }
  const std::string out = options.json ? EventsJson(events, next) : EventsTable(events, next);
  fputs(out.c_str(), stdout);
  return kExitAnswered;
}

// The node of watch: answers the notifications of the node it subscribed to
// and prints what changed in them.
class WatchNode : public ServiceNode {
 public:
  WatchNode(const char* nodeName, const Options& options)
      : ServiceNode(nodeName, 0), options(options), watchedHead(NameHead(options.node.c_str())) {}

  int OnCommand(Command* command) override {
    if (command->code != upswatch::WatchNotifyCommand) {
      command->status = upswatch::kWatchUnknownCommand;
      return 1;
    }
    // A request names its sender as the receiver's target (the side a
    // reply would go to).
    if (NameHead(command->TargetName()) != watchedHead) {
      command->status = upswatch::kWatchBadRequest;
      return 1;
    }
    std::vector<std::string> items;
    for (uint32_t i = 0; i < command->requestCount; ++i) {
      const char* data = static_cast<const char*>(command->RequestData(i));
      items.emplace_back(data == nullptr ? "" : std::string(data, command->RequestSize(i)));
    }
    Notification notification;
    std::string error;
    if (!ReadNotification(items, &notification, &error)) {
      // A head or framing that cannot be read belongs to no UPS: refused,
      // which ends the subscription at UPSWatch; the tool ends too rather
      // than print a state it can no longer vouch for.
      Malformed(options, "notification", error);
      command->status = upswatch::kWatchBadRequest;
      Finish(kExitFailed);
      return 1;
    }
    // A bad record is one UPS's; the others' changes are printed, and the
    // subscription stays for what comes next.
    ReportBadRecords(options, "notification", notification.badRecords);
    Print(notification);
    command->status = upswatch::kWatchOk;
    return 1;
  }

  void Finish(int code) {
    if (finished) return;
    finished = true;
    exitCode = code;
  }

  bool finished = false;
  int exitCode = kExitAnswered;

 private:
  void Print(const Notification& notification) {
    const std::string time = TimestampNow();
    for (const UpsRecord& record : notification.records) {
      const Change change = tracker.Apply(record);
      if (!change.Any() && !(options.json && notification.full)) continue;
      const std::string line = options.json
                                   ? WatchJson(time, notification.sequence, notification.full,
                                               record, change)
                                   : WatchLine(time, record, change);
      fputs(line.c_str(), stdout);
    }
    if (notification.eventsLost != 0) {
      const std::string line =
          options.json ? WatchLostJson(time, notification.sequence, notification.eventsLost)
                       : WatchLostLine(time, notification.eventsLost);
      fputs(line.c_str(), stdout);
    }
    for (const EventRecord& event : notification.events) {
      const std::string line = options.json ? WatchEventJson(time, notification.sequence, event)
                                            : WatchEventLine(time, event);
      fputs(line.c_str(), stdout);
    }
    fflush(stdout);
  }

  const Options& options;
  const std::string watchedHead;
  ChangeTracker tracker;
};

// Dispatches the thread's messages until done() holds. False when the quit
// message (SIGINT, SIGTERM) came first or the queue failed.
template <typename Done>
bool PumpUntil(Done done) {
  platform::ThreadMessage msg;
  while (!done()) {
    const int got = platform::WaitMessage(&msg, kPollMs);
    if (got == 0 || got == -1) return false;
    if (got == 1) {
      platform::TranslateMessage(&msg);
      platform::DispatchMessage(&msg);
    }
  }
  return true;
}

// Sends a request without waiting; its outcome arrives in the exchange.
std::shared_ptr<Exchange> Post(WatchNode* node, uint32_t code, const Options& options,
                               Fields fields) {
  auto exchange = std::make_shared<Exchange>();
  node->PostCommand(MakeRequest(code, options, exchange, fields).release(), 1, 0);
  return exchange;
}

// Ends the subscription, waiting for the answer at most the time-out. The
// exit code stays that of the watch; a refusal is only reported.
void Unsubscribe(WatchNode* node, const Options& options) {
  auto exchange = Post(node, upswatch::WatchUnsubscribeCommand, options, Fields::None);
  if (PumpUntil([&] { return exchange->done; }) && exchange->status != upswatch::kWatchOk) {
    ReportOutcome(*exchange, options, "the unsubscription");
  }
}

// The check of a subscribe reply: 0 with the lease granted, else the exit
// code (the message is printed).
int CheckSubscribed(const Exchange& exchange, const Options& options, const char* what,
                    uint32_t* leaseS) {
  if (int failed = ReportOutcome(exchange, options, what); failed != 0) return failed;
  std::string error;
  if (!ReadLeaseReply(exchange.items, leaseS, &error)) return Malformed(options, "reply", error);
  return 0;
}

int Watch(const Options& options) {
  if (int refused = CheckFilters(options); refused != 0) return refused;
  const std::string name = UniqueNodeName();
  WatchNode node(name.c_str(), options);
  if (node.IsRegistered() == 0) {
    fprintf(stderr, "upswatch-query: cannot register with the IPC service\n");
    return kExitFailed;
  }
  if (!platform::PostQuitOnTerminationSignals()) {
    fprintf(stderr, "upswatch-query: cannot set up the signal handlers\n");
    return kExitFailed;
  }

  auto subscribe = Post(&node, upswatch::WatchSubscribeCommand, options, Fields::FiltersAndLease);
  if (!PumpUntil([&] { return subscribe->done || node.finished; })) {
    Unsubscribe(&node, options);
    return kExitAnswered;
  }
  uint32_t leaseS = 0;
  if (node.finished) return node.exitCode;
  if (int failed = CheckSubscribed(*subscribe, options, "the subscription", &leaseS); failed != 0) {
    return failed;
  }

  // Renewed at a third of the lease, well before it ends even when the
  // answer is slow.
  uint64_t sentAtMs = platform::MonotonicMs();
  std::shared_ptr<Exchange> renewal;
  const bool quit = !PumpUntil([&] {
    if (node.finished) return true;
    if (renewal && renewal->done) {
      int failed = 0;
      if (renewal->status == StatusSendFailed || renewal->status == StatusTimedOut) {
        fprintf(stderr, "upswatch-query: %s went away (%s)\n", options.node.c_str(),
                renewal->status == StatusSendFailed ? "the renewal could not be sent"
                                                    : "no answer to the renewal");
        failed = kExitFailed;
      } else if ((failed = ReportOutcome(*renewal, options, "the renewal")) == 0) {
        std::string error;
        if (!ReadLeaseReply(renewal->items, &leaseS, &error)) {
          failed = Malformed(options, "renewal reply", error);
        }
      }
      renewal.reset();
      if (failed != 0) {
        node.Finish(failed);
        return true;
      }
    }
    if (!renewal && platform::MonotonicMs() - sentAtMs >= leaseS * 1000ull / 3) {
      sentAtMs = platform::MonotonicMs();
      renewal = Post(&node, upswatch::WatchSubscribeCommand, options, Fields::FiltersAndLease);
    }
    return false;
  });
  if (quit || node.exitCode != kExitFailed) Unsubscribe(&node, options);
  return quit ? kExitAnswered : node.exitCode;
}

void AddCommonOptions(CLI::App* command, Options* options) {
  command->add_option("--node", options->node, "the UPSWatch node to ask")->capture_default_str();
  command->add_option("--timeout", options->timeoutMs, "milliseconds to wait for each answer")
      ->check(CLI::Range(1u, 3600000u))
      ->capture_default_str();
  command->add_flag("--json", options->json, "print JSON instead of text");
}

void AddFilters(CLI::App* command, Options* options) {
  command->add_option("ups", options->ups,
                      "UPSes by key name@host:port, name@host or a bare name (default: all)");
  command->add_option("--var", options->vars,
                      "variables to show: a name, or a prefix ending in * (repeatable; "
                      "default: all)")
      ->allow_extra_args(false);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Asks the UPSWatch node about the UPSes it watches."};
  app.name("upswatch-query");
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 answered; 1 no answer, a failed send, a malformed reply, or UPSWatch\n"
      "went away; 2 UPSWatch refused the request (the reason is printed).");
  CLI::App* list = app.add_subcommand(
      "list", "the watched UPSes: readiness, age, transfers to battery, time on battery");
  AddCommonOptions(list, &options);
  CLI::App* snapshot = app.add_subcommand("snapshot", "every variable of the UPSes asked for");
  AddCommonOptions(snapshot, &options);
  AddFilters(snapshot, &options);
  CLI::App* watch = app.add_subcommand(
      "watch", "print each change of the UPSes asked for until SIGINT or SIGTERM");
  AddCommonOptions(watch, &options);
  AddFilters(watch, &options);
  watch->add_option("--lease", options.leaseS, "seconds of each subscription lease")
      ->check(CLI::Range(upswatch::kMinLeaseS, upswatch::kMaxLeaseS))
      ->capture_default_str();
  CLI::App* events = app.add_subcommand(
      "events", "the power events of the history, oldest first (then the --since to go on from)");
  AddCommonOptions(events, &options);
  events->add_option("ups", options.ups,
                     "only the events of these UPSes (name@host:port, name@host or a bare "
                     "name; default: all)");
  events->add_option("--since", options.since, "events after this sequence number")
      ->capture_default_str();
  events->add_option("--max", options.max, "at most this many events")
      ->check(CLI::Range(1u, upswatch::kMaxEvents))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitAnswered : kExitFailed;
  }
  if (list->parsed()) return Ask(upswatch::WatchListCommand, options, false);
  if (snapshot->parsed()) return Ask(upswatch::WatchSnapshotCommand, options, true);
  if (events->parsed()) return AskEvents(options);
  return Watch(options);
}
