// upsguard-query: what the guards would do now and why (status), and a
// rehearsal of the whole shutdown sequence with every command replaced by a
// log line (rehearse), printed as its timeline.
//
// Exit codes: 0 answered; 1 no answer (is upsguard running?); 2 bad
// arguments, or the guard refused (rehearse: not the primary, or a
// sequence or rehearsal runs).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "framework/command.h"
#include "framework/service_node.h"
#include "guard_protocol.h"
#include "printable/printable.h"
#include "upswatch/protocol.h"

#ifndef UPSGUARD_VERSION
#define UPSGUARD_VERSION "0"
#endif

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr int kExitAnswered = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

class QueryNode : public ServiceNode {
 public:
  explicit QueryNode(const char* name) : ServiceNode(name, 0) {}
  int OnCommand(Command* command) override {
    command->status = upsguard::kGuardUnknownCommand;
    return 1;
  }
};

std::string UniqueNodeName() {
  std::random_device entropy;
  char name[64];
  snprintf(name, sizeof(name), "upsguard-query-%ld-%08x", static_cast<long>(getpid()),
           static_cast<unsigned>(entropy()));
  return name;
}

// What others may have written is printed with its control bytes escaped.
std::string Shown(const std::string& text) { return printable::Escaped(text); }

// One request to node: its status, and the reply's fields when 0.
uint32_t Ask(QueryNode* from, const std::string& node, uint32_t code, uint32_t timeoutMs,
             Fields* fields) {
  Command command(code);
  command.SetTargetName(node.c_str());
  command.SetTimeoutMs(timeoutMs);
  from->SendCommand(&command);
  if (command.status != 0) return command.status;
  for (uint32_t i = 0; i < command.replyCount; ++i) {
    upswatch::Field field;
    if (upswatch::ParseField(command.ReplyData(i), command.ReplySize(i), &field)) {
      fields->emplace_back(std::string(field.name), std::string(field.value));
    }
  }
  return 0;
}

int Failed(const std::string& node, uint32_t status, uint32_t timeoutMs) {
  if (status == StatusSendFailed) {
    fprintf(stderr, "upsguard-query: cannot reach %s (is upsguard running, in this WQXIPC_DIR?)\n",
            Shown(node).c_str());
  } else if (status == StatusTimedOut) {
    fprintf(stderr, "upsguard-query: no answer from %s within %u ms\n", Shown(node).c_str(), timeoutMs);
  } else if (status == upsguard::kGuardNotPrimary) {
    fprintf(stderr, "upsguard-query: %s is not a primary: ask the primary's node\n", Shown(node).c_str());
    return kExitUsage;
  } else if (status == upsguard::kGuardBusy) {
    fprintf(stderr, "upsguard-query: %s runs a sequence or a rehearsal now: try again later\n",
            Shown(node).c_str());
    return kExitUsage;
  } else {
    fprintf(stderr, "upsguard-query: %s answered with status %u\n", Shown(node).c_str(), status);
    return kExitUsage;
  }
  return kExitFailed;
}

// One guard's status: its head, its UPSes, and for a primary its guards;
// the names of those guards in *guards.
void PrintStatus(const Fields& fields, std::vector<std::string>* guards) {
  std::string node, role, primary, stage, lead, action, why, phase;
  size_t i = 0;
  for (; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (name == "ups" || name == "guard" || name == "timeline") break;
    if (name == "node") node = value;
    if (name == "role") role = value;
    if (name == "primary") primary = value;
    if (name == "stage") stage = value;
    if (name == "lead_s") lead = value;
    if (name == "action") action = value;
    if (name == "why") why = value;
    if (name == "phase") phase = value;
  }
  printf("%s: %s%s, stage %s, lead time %s s\n", Shown(node).c_str(), role.c_str(),
         primary.empty() ? "" : (" of " + Shown(primary)).c_str(), stage.c_str(), lead.c_str());
  printf("  now: %s (%s)%s\n", Shown(action).c_str(), Shown(why).c_str(),
         phase.empty() ? "" : ("; sequence: " + phase).c_str());
  for (; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (name == "ups" && i + 3 < fields.size()) {
      printf("  %s: %s, %s: %s\n", Shown(value).c_str(),
             fields[i + 1].second == "1" ? "critical" : "not critical",
             Shown(fields[i + 2].second).c_str(), Shown(fields[i + 3].second).c_str());
      i += 3;
    } else if (name == "guard" && i + 3 < fields.size()) {
      const std::string& gStage = fields[i + 1].second;
      printf("  guard %s: %s%s\n", Shown(value).c_str(), Shown(fields[i + 3].second).c_str(),
             gStage.empty() ? ""
                            : (", stage " + gStage + ", lead time " + fields[i + 2].second + " s").c_str());
      guards->push_back(value);
      i += 3;
    } else if (name == "timeline") {
      printf("  %s\n", Shown(value).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string node = upsguard::kNodeName;
  uint32_t timeoutMs = 5000;
  uint32_t rehearseTimeoutS = 3600;
  bool alone = false;
  CLI::App app{"upsguard-query: asks UPSGuard nodes what they would do now, or has the primary "
               "rehearse the shutdown sequence with every command replaced by a log line.",
               "upsguard-query"};
  app.footer("Exit codes: 0 answered, 1 no answer (is upsguard running?), 2 bad arguments or "
             "refused (rehearse: not the primary, or a sequence runs).");
  app.set_version_flag("--version", std::string("upsguard-query ") + UPSGUARD_VERSION);
  app.add_option("--node", node, "the guard asked (NODE or NODE::SYSTEM)")->capture_default_str();
  app.add_option("--timeout-ms", timeoutMs, "time each guard has to answer")
      ->check(CLI::Range(100u, 600000u))
      ->capture_default_str();
  app.require_subcommand(1);
  CLI::App* status = app.add_subcommand("status", "what the guard, and a primary's guards, would do now and why");
  status->add_flag("--alone", alone, "only the guard asked, not a primary's guards");
  CLI::App* rehearse = app.add_subcommand(
      "rehearse", "the primary runs the whole sequence, commands replaced by log lines; prints the timeline");
  rehearse->add_option("--limit-s", rehearseTimeoutS, "how long the rehearsal may take")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitAnswered : kExitUsage;
  }
  const std::string name = UniqueNodeName();
  QueryNode from(name.c_str());
  if (from.IsRegistered() == 0) {
    fprintf(stderr, "upsguard-query: cannot register with the IPC service\n");
    return kExitFailed;
  }
  if (rehearse->parsed()) {
    Fields fields;
    const uint32_t limitMs = rehearseTimeoutS * 1000;
    const uint32_t got = Ask(&from, node, upsguard::GuardRehearseCommand, limitMs, &fields);
    if (got != 0) return Failed(node, got, limitMs);
    printf("rehearsal by %s (nothing was run):\n", Shown(node).c_str());
    for (const auto& [field, value] : fields) {
      if (field != "timeline") continue;
      const size_t space = value.find(' ');
      const double ms = std::atof(value.substr(0, space).c_str());
      printf("  +%8.3f s  %s\n", ms / 1000.0, Shown(value.substr(space + 1)).c_str());
    }
    return kExitAnswered;
  }
  Fields fields;
  const uint32_t got = Ask(&from, node, upsguard::GuardStatusCommand, timeoutMs, &fields);
  if (got != 0) return Failed(node, got, timeoutMs);
  std::vector<std::string> guards;
  PrintStatus(fields, &guards);
  int exit = kExitAnswered;
  if (alone) return exit;
  for (const std::string& guard : guards) {
    Fields theirs;
    std::vector<std::string> none;
    const uint32_t answered = Ask(&from, guard, upsguard::GuardStatusCommand, timeoutMs, &theirs);
    if (answered != 0) {
      printf("%s: no answer\n", Shown(guard).c_str());
      exit = kExitFailed;
      continue;
    }
    PrintStatus(theirs, &none);
  }
  return exit;
}
