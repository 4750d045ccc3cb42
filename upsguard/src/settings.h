#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "policy.h"
#include "sequence.h"

// upsguard's command line (and the optional file of the same options).
namespace upsguard {

enum class Role { Primary, Secondary };

struct Settings {
  std::vector<std::string> ups;  // keys name@host:port, never empty after a successful parse
  Role role = Role::Primary;
  std::string node = "UPSGuard";
  std::string primary;              // a secondary's primary node (NODE or NODE::SYSTEM)
  std::vector<std::string> guards;  // a primary's known guards
  uint32_t stage = 1;
  uint32_t leadTimeS = 60;
  std::vector<std::string> command = {"/sbin/shutdown", "-h", "+0"};
  std::string watchNode = "UPSWatch";
  std::string powerDownFlag = "/etc/killpower";
  std::string upsdUser;      // a primary's login for FSD; empty: FSD is not set
  std::string upsdPassword;  // the first line of --upsd-password-file; never printed
  PolicySettings policy;
  SequenceSettings sequence;
  uint32_t hostSyncMs = 15000;  // a secondary's wait for an unreachable primary
};

enum class ParseOutcome {
  Run,    // settings filled in
  Help,   // print *output, exit 0
  Error,  // print *output, exit 2
};

// Parses argv (and the --config file it names). On Run *settings holds the
// result; otherwise *output holds the text to print. The shutdown command is
// checked with CheckCommandFile (owner trustedUid) and the password file
// with the shared check of secret files; the password never goes into
// *output.
ParseOutcome ParseSettings(int argc, const char* const* argv, Settings* settings,
                           std::string* output, uid_t trustedUid = 0);

}  // namespace upsguard
