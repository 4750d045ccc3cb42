#include "settings.h"

#include <CLI/CLI.hpp>
#include <map>
#include <set>
#include <sstream>

#include "platform/secret_file.h"
#include "printable/command_line.h"
#include "shutdown_command.h"
#include "upswatch/protocol.h"

#ifndef UPSGUARD_VERSION
#define UPSGUARD_VERSION "0"
#endif

namespace upsguard {

namespace {

constexpr size_t kMaxPasswordBytes = 4096;

const char kDescription[] =
    "upsguard: shuts this machine down safely, and in order with the others it protects, "
    "before the battery of the UPSes that feed it runs out. It follows the UPSes through "
    "a UPSWatch node, here or on another machine.";

const char kFooter[] =
    "UPS keys are written as UPSWatch names them: NAME@HOST:PORT.\n"
    "\n"
    "A primary (--role primary) runs the sequence: it sets FSD at upsd (with --upsd-user),\n"
    "tells the guards it knows (--guard NODE, repeatable) stage by stage, waits for each\n"
    "to go (at most its lead time plus --margin-s), waits HOSTSYNC for upsd's other\n"
    "logins to go, then FINALDELAY, writes --powerdown-flag and runs its own command.\n"
    "A secondary (--role secondary --primary NODE) obeys its primary alone; when the\n"
    "primary cannot be reached and this machine must go, it waits --host-sync-s and goes.\n"
    "A secondary with --upsd-user logs in to upsd for each UPS (a user with 'upsmon\n"
    "secondary'), so that a primary counting upsd's logins waits for this machine, and\n"
    "stays logged in until this process ends; FSD at upsd then makes it go at once\n"
    "unless a primary of its own answers (--primary may then be left out).\n"
    "\n"
    "--shutdown-command is split at spaces into the program and its arguments and run\n"
    "without a shell; the program and every folder above it must belong to root and be\n"
    "writable by no one else.\n"
    "\n"
    "--config FILE reads the same options from a file, one 'name = value' a line, the\n"
    "option's long name without its dashes; an option given on the command line wins.\n"
    "\n"
    "Exit codes: 0 stopped by SIGTERM or SIGINT (or --help, --version), 1 the node could\n"
    "not be registered, 2 bad options.";

bool HasControl(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

ParseOutcome ParseSettings(int argc, const char* const* argv, Settings* settings,
                           std::string* output, uid_t trustedUid) {
  Settings parsed;
  std::vector<std::string> positional, named;
  std::string role = "primary", command = "/sbin/shutdown -h +0", passwordFile;
  uint32_t debounceS = 5, deadTimeS = 15, maxOnBatteryS = 0, hostSyncS = 15, finalDelayS = 5;

  CLI::App app{kDescription, "upsguard"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("upsguard ") + UPSGUARD_VERSION);
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.set_config("--config", "", "read options from FILE (see below)")->type_name("FILE");
  app.add_option("keys", positional, "UPSes that feed this machine (NAME@HOST:PORT)")
      ->type_name("UPS");
  app.add_option("--ups", named, "one more UPS that feeds this machine (repeatable)")
      ->type_name("UPS")
      ->allow_extra_args(false);
  app.add_option("--min-supplies", parsed.policy.minSupplies,
                 "UPSes that must stay good for the machine to stay up (0: watch only)")
      ->type_name("N")
      ->check(CLI::Range(0u, 64u))
      ->capture_default_str();
  app.add_option("--role", role, "primary (runs the sequence) or secondary")
      ->type_name("ROLE")
      ->check(CLI::IsMember({"primary", "secondary"}))
      ->capture_default_str();
  app.add_option("--primary", parsed.primary, "a secondary's primary node (NODE or NODE::SYSTEM)")
      ->type_name("NODE");
  app.add_option("--guard", parsed.guards, "a guard the primary shuts down (repeatable)")
      ->type_name("NODE")
      ->allow_extra_args(false);
  app.add_option("--stage", parsed.stage, "who goes first: the lowest stage")
      ->type_name("N")
      ->check(CLI::Range(0u, 1000u))
      ->capture_default_str();
  app.add_option("--lead-time-s", parsed.leadTimeS, "how long this machine needs to shut down")
      ->type_name("S")
      ->check(CLI::Range(0u, 86400u))
      ->capture_default_str();
  app.add_option("--shutdown-command", command, "what shuts this machine down (no shell)")
      ->type_name("COMMAND")
      ->capture_default_str();
  app.add_option("--watch-node", parsed.watchNode, "the UPSWatch node (NODE or NODE::SYSTEM)")
      ->type_name("NODE")
      ->capture_default_str();
  app.add_option("--node", parsed.node, "this guard's node name")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--powerdown-flag", parsed.powerDownFlag,
                 "the file the primary writes before its own command (POWERDOWNFLAG)")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--upsd-user", parsed.upsdUser, "the upsd login: a primary's sets FSD, a secondary's stays logged in while its machine is up")
      ->type_name("NAME");
  app.add_option("--upsd-password-file", passwordFile,
                 "that login's password: the first line of FILE, which others must not read")
      ->type_name("FILE");
  app.add_option("--debounce-s", debounceS, "on battery shorter than this is a blip")
      ->type_name("S")
      ->check(CLI::Range(0u, 3600u))
      ->capture_default_str();
  app.add_option("--dead-time-s", deadTimeS,
                 "data lost this long while on battery is critical (DEADTIME)")
      ->type_name("S")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  app.add_option("--max-on-battery-s", maxOnBatteryS, "critical after this long on battery (0: off)")
      ->type_name("S")
      ->check(CLI::Range(0u, 86400u))
      ->capture_default_str();
  app.add_option("--margin-s", parsed.policy.marginS, "added to every stage's lead time")
      ->type_name("S")
      ->check(CLI::Range(0u, 3600u))
      ->capture_default_str();
  app.add_option("--host-sync-s", hostSyncS,
                 "HOSTSYNC: the wait for upsd's logins to go, and for an unreachable primary")
      ->type_name("S")
      ->check(CLI::Range(0u, 3600u))
      ->capture_default_str();
  app.add_option("--final-delay-s", finalDelayS, "FINALDELAY: before the primary's own command")
      ->type_name("S")
      ->check(CLI::Range(0u, 3600u))
      ->capture_default_str();

  switch (printable::ParseCommandLine("upsguard", app, argc, argv, output)) {
    case printable::CommandLine::Help: return ParseOutcome::Help;
    case printable::CommandLine::Error: return ParseOutcome::Error;
    case printable::CommandLine::Run: break;
  }
  auto fail = [output](const std::string& text) {
    *output = "upsguard: " + text + "\n";
    return ParseOutcome::Error;
  };

  std::vector<std::string> texts = positional;
  texts.insert(texts.end(), named.begin(), named.end());
  std::set<std::string> keys;
  for (const std::string& text : texts) {
    upswatch::UpsAddress address;
    if (!upswatch::ParseUpsAddress(text, &address) || address.host.empty() ||
        address.port == 0) {
      return fail("'" + text + "' is not a UPS key: write it as UPSWatch names it, NAME@HOST:PORT");
    }
    const std::string key = upswatch::CanonicalKey(address.name, address.host, address.port);
    if (!keys.insert(key).second) return fail(key + " is given twice");
    parsed.ups.push_back(key);
  }
  if (parsed.ups.empty()) return fail("name at least one UPS that feeds this machine (see --help)");
  if (parsed.policy.minSupplies > parsed.ups.size()) {
    return fail("--min-supplies " + std::to_string(parsed.policy.minSupplies) + " is more than the " +
                std::to_string(parsed.ups.size()) + " UPSes given: name more UPSes or lower it");
  }
  parsed.role = role == "secondary" ? Role::Secondary : Role::Primary;
  // A secondary of a upsd primary alone follows FSD at upsd.
  if (parsed.role == Role::Secondary && parsed.primary.empty() && parsed.upsdUser.empty()) {
    return fail("a secondary needs --primary NODE (its primary's node, NODE::SYSTEM on another "
                "machine), or --upsd-user to follow the primary of upsd");
  }
  if (parsed.role == Role::Primary && !parsed.primary.empty()) {
    return fail("--primary is for a secondary (--role secondary)");
  }
  if (parsed.role == Role::Secondary && !parsed.guards.empty()) {
    return fail("--guard is for the primary (--role primary)");
  }
  for (const std::string* name : {&parsed.node, &parsed.primary, &parsed.watchNode}) {
    if (HasControl(*name)) return fail("a node name holds a control character");
  }
  for (const std::string& guard : parsed.guards) {
    if (guard.empty() || HasControl(guard)) return fail("--guard '" + guard + "' is not a node name");
  }
  if (parsed.node.empty() || parsed.watchNode.empty()) return fail("--node and --watch-node must not be empty");
  parsed.command = SplitWords(command);
  if (parsed.command.empty()) return fail("--shutdown-command is empty");
  std::string problem;
  if (!CheckCommandFile(parsed.command[0], &problem, trustedUid)) {
    return fail(problem + " (--shutdown-command)");
  }
  if (parsed.role == Role::Primary && (parsed.powerDownFlag.empty() || parsed.powerDownFlag[0] != '/')) {
    return fail("--powerdown-flag must be an absolute path");
  }
  if (HasControl(parsed.upsdUser) || parsed.upsdUser.find(' ') != std::string::npos) {
    return fail("--upsd-user holds a space or a control character");
  }
  if (parsed.upsdUser.empty() != passwordFile.empty()) {
    return fail("--upsd-user and --upsd-password-file go together");
  }
  if (!passwordFile.empty() &&
      !platform::ReadSecretLine(passwordFile, "the upsd password file", kMaxPasswordBytes,
                                &parsed.upsdPassword, &problem)) {
    return fail(problem + " (--upsd-password-file)");
  }
  parsed.policy.debounceMs = debounceS * 1000;
  parsed.policy.deadTimeMs = deadTimeS * 1000;
  parsed.policy.maxOnBatteryMs = maxOnBatteryS * 1000;
  parsed.sequence.marginS = parsed.policy.marginS;
  parsed.sequence.hostSyncMs = hostSyncS * 1000;
  parsed.sequence.finalDelayMs = finalDelayS * 1000;
  parsed.hostSyncMs = hostSyncS * 1000;
  *settings = std::move(parsed);
  output->clear();
  return ParseOutcome::Run;
}

}  // namespace upsguard
