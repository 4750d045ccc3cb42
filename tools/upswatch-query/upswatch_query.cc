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
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "find_service.h"
#include "printable/nearest.h"
#include "printable/printable.h"
#include "framework/command.h"
#include "framework/service_node.h"
#include "platform/thread_queue.h"
#include "printing.h"
#include "upswatch/protocol.h"
#include "upswatch_client/client.h"

namespace {

using namespace upswatch_query;

constexpr uint32_t kDefaultTimeoutMs = upswatch_client::kDefaultTimeoutMs;
// How long the watch loop waits for a message before it looks at the renewal.
constexpr uint32_t kPollMs = 100;

constexpr int kExitAnswered = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;    // bad arguments, told before anything is asked
constexpr int kExitRefused = 3;  // UPSWatch refused the request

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

upswatch_client::Query MakeQuery(const Options& options) {
  upswatch_client::Query query;
  query.node = options.node;
  query.timeoutMs = options.timeoutMs;
  query.ups = options.ups;
  query.vars = options.vars;
  return query;
}

// Refuses here what UPSWatch would refuse, with the reason: 0 or kExitUsage.
int CheckFilters(const upswatch_client::Query& query) {
  std::string offending;
  using upswatch_client::QueryFault;
  switch (upswatch_client::CheckQuery(query, &offending)) {
    case QueryFault::None: return 0;
    case QueryFault::BadUps:
      fprintf(stderr, "upswatch-query: '%s' is not a UPS name (name, name@host or name@host:port)\n",
              Readable(offending).c_str());
      break;
    case QueryFault::BadPattern:
      fprintf(stderr,
              "upswatch-query: '%s' is not a variable pattern (a name, or a prefix ending in *)\n",
              Readable(offending).c_str());
      break;
    case QueryFault::TooMany:
      fprintf(stderr, "upswatch-query: at most %u UPS names and patterns in all\n",
              upswatch::kMaxRequestItems - 1);
      break;
  }
  return kExitUsage;
}

// Where the node was looked for, told when it cannot be reached.
tools::ServiceSearch search;

int Malformed(const Options& options, const char* what, const std::string& error) {
  fprintf(stderr, "upswatch-query: the %s of %s is malformed: %s\n", what, options.node.c_str(),
          Readable(error).c_str());
  return kExitFailed;
}

// The exit code for a request that was not answered with status 0, with its
// message on stderr; 0 when it was. A reply that does not read is the
// caller's to report, as it knows what the reply was.
int ReportOutcome(const upswatch_client::Result& result, const Options& options,
                  const char* what) {
  using upswatch_client::Outcome;
  switch (result.outcome) {
    case Outcome::Answered:
    case Outcome::Malformed: return 0;
    case Outcome::SendFailed:
      if (!search.tried.empty() && search.folder.empty()) {
        fprintf(stderr,
                "upswatch-query: cannot send %s to %s: no such node in %s (is upswatch "
                "running? if its socket folder is another, set WQXIPC_DIR to it)\n",
                what, options.node.c_str(), tools::FoldersText(search.tried).c_str());
      } else {
        fprintf(stderr, "upswatch-query: cannot send %s to %s (is upswatch running?)\n", what,
                options.node.c_str());
      }
      return kExitFailed;
    case Outcome::TimedOut:
      fprintf(stderr, "upswatch-query: no answer from %s to %s within %u ms\n",
              options.node.c_str(), what, options.timeoutMs);
      return kExitFailed;
    case Outcome::Refused: break;
  }
  fprintf(stderr, "upswatch-query: %s\n", StatusWords(result.status).c_str());
  return kExitRefused;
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

// The node of every command: it answers the notifications of the node it
// subscribed to, when it did, and nothing else.
class QueryNode : public ServiceNode {
 public:
  explicit QueryNode(const char* nodeName) : ServiceNode(nodeName, 0) {}
  int OnCommand(Command* command) override {
    if (subscription != nullptr && subscription->OnCommand(command) != 0) return 1;
    command->status = upswatch::kWatchUnknownCommand;
    return 1;
  }
  upswatch_client::Subscription* subscription = nullptr;
};

// list and snapshot: one request, one reply of records.
int Ask(const Options& options, bool snapshot) {
  const upswatch_client::Query query = MakeQuery(options);
  if (int refused = CheckFilters(query); refused != 0) return refused;
  const std::string name = UniqueNodeName();
  QueryNode node(name.c_str());
  if (node.IsRegistered() == 0) {
    fprintf(stderr, "upswatch-query: cannot register with the IPC service\n");
    return kExitFailed;
  }
  const char* what = snapshot ? "the snapshot request" : "the list request";
  std::vector<UpsRecord> records;
  std::vector<std::string> bad;
  const upswatch_client::Result result =
      snapshot ? upswatch_client::Snapshot(&node, query, &records, &bad)
               : upswatch_client::List(&node, query, &records, &bad);
  if (int failed = ReportOutcome(result, options, what); failed != 0) return failed;
  if (!result.Ok()) return Malformed(options, "reply", result.error);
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
  const upswatch_client::Query query = MakeQuery(options);
  if (int refused = CheckFilters(query); refused != 0) return refused;
  const std::string name = UniqueNodeName();
  QueryNode node(name.c_str());
  if (node.IsRegistered() == 0) {
    fprintf(stderr, "upswatch-query: cannot register with the IPC service\n");
    return kExitFailed;
  }
  std::vector<EventRecord> events;
  uint64_t next = 0;
  const upswatch_client::Result result =
      upswatch_client::Events(&node, query, options.since, options.max, &events, &next);
  if (int failed = ReportOutcome(result, options, "the events request"); failed != 0) {
    return failed;
  }
  if (!result.Ok()) return Malformed(options, "reply", result.error);
  const std::string out = options.json ? EventsJson(events, next) : EventsTable(events, next);
  fputs(out.c_str(), stdout);
  return kExitAnswered;
}

// Prints what changed in each notification.
class WatchPrinter : public upswatch_client::SubscriptionHooks {
 public:
  explicit WatchPrinter(const Options& options) : options(options) {}

  void OnNotification(const Notification& notification) override {
    ReportBadRecords(options, "notification", notification.badRecords);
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

 private:
  const Options& options;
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

using State = upswatch_client::Subscription::State;
using Step = upswatch_client::Subscription::Step;

// Pumps until the subscription leaves the state it is in (the renewals go
// out meanwhile). False when the quit message came first.
bool PumpWhile(upswatch_client::Subscription* subscription, State state) {
  return PumpUntil([&] {
    subscription->Poll();
    return subscription->GetState() != state;
  });
}

// Ends the subscription, waiting for the answer at most the time-out. The
// exit code stays that of the watch; a refusal is only reported.
void Unsubscribe(upswatch_client::Subscription* subscription, const Options& options) {
  subscription->Unsubscribe();
  if (PumpWhile(subscription, State::Unsubscribing)) {
    ReportOutcome(subscription->LastResult(), options, "the unsubscription");
  }
}

// The exit code of a subscription that ended by itself, with its message.
int ReportEnd(const upswatch_client::Subscription& subscription, const Options& options) {
  using upswatch_client::Outcome;
  const upswatch_client::Result& result = subscription.LastResult();
  switch (subscription.EndedAt()) {
    case Step::Notification: return Malformed(options, "notification", result.error);
    case Step::Subscribe:
      if (result.outcome == Outcome::Malformed) return Malformed(options, "reply", result.error);
      return ReportOutcome(result, options, "the subscription");
    case Step::Renewal:
      if (result.outcome == Outcome::SendFailed || result.outcome == Outcome::TimedOut) {
        fprintf(stderr, "upswatch-query: %s went away (%s)\n", options.node.c_str(),
                result.outcome == Outcome::SendFailed ? "the renewal could not be sent"
                                                      : "no answer to the renewal");
        return kExitFailed;
      }
      if (result.outcome == Outcome::Malformed) {
        return Malformed(options, "renewal reply", result.error);
      }
      return ReportOutcome(result, options, "the renewal");
    case Step::None:
    case Step::Unsubscribe: break;
  }
  return kExitAnswered;
}

int Watch(const Options& options) {
  const upswatch_client::Query query = MakeQuery(options);
  if (int refused = CheckFilters(query); refused != 0) return refused;
  const std::string name = UniqueNodeName();
  QueryNode node(name.c_str());
  if (node.IsRegistered() == 0) {
    fprintf(stderr, "upswatch-query: cannot register with the IPC service\n");
    return kExitFailed;
  }
  if (!platform::PostQuitOnTerminationSignals()) {
    fprintf(stderr, "upswatch-query: cannot set up the signal handlers\n");
    return kExitFailed;
  }
  WatchPrinter printer(options);
  upswatch_client::Subscription subscription(&node, query, options.leaseS, &printer);
  node.subscription = &subscription;

  subscription.Subscribe();
  if (!PumpWhile(&subscription, State::Subscribing)) {
    Unsubscribe(&subscription, options);
    return kExitAnswered;
  }
  const bool quit = !PumpWhile(&subscription, State::Active);
  if (quit) {
    Unsubscribe(&subscription, options);
    return kExitAnswered;
  }
  // A refused renewal is told that this end is done, as the subscription
  // may still stand there; a node that went away or sent what cannot be
  // read is not, nor one that never granted the subscription.
  const int exitCode = ReportEnd(subscription, options);
  if (subscription.EndedAt() == Step::Renewal && exitCode != kExitFailed) {
    Unsubscribe(&subscription, options);
  }
  return exitCode;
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
      "Exit codes: 0 answered; 1 failed: no answer, a failed send, a malformed reply, or\n"
      "UPSWatch went away; 2 usage: arguments it does not take; 3 UPSWatch refused the\n"
      "request (the reason is printed).");
  app.set_version_flag("--version", std::string("upswatch-query ") + UPSWATCH_QUERY_VERSION,
                       "print the version and exit");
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
      // upswatch's own settings bound the lease; it says when one is refused.
      ->check(CLI::Range(1u, UINT32_MAX))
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
  // A command that is not one gets a name, and the nearest one, rather than
  // "a subcommand is required".
  const std::vector<std::string> commands = {"list", "snapshot", "watch", "events"};
  if (argc > 1 && argv[1][0] != '-' &&
      std::find(commands.begin(), commands.end(), argv[1]) == commands.end()) {
    fprintf(stderr,
            "upswatch-query: unknown command '%s'%s; the commands are list, snapshot, watch "
            "and events (see upswatch-query --help)\n",
            printable::Escaped(argv[1]).c_str(), printable::DidYouMean(argv[1], commands).c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitAnswered : kExitUsage;
  }
  search = tools::FindService(options.node);
  if (!search.problem.empty()) {
    fprintf(stderr, "upswatch-query: %s\n", search.problem.c_str());
    return kExitFailed;
  }
  if (list->parsed()) return Ask(options, false);
  if (snapshot->parsed()) return Ask(options, true);
  if (events->parsed()) return AskEvents(options);
  return Watch(options);
}
