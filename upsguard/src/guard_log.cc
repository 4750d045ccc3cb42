#include "guard_log.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "upswatch_history/event_log.h"

namespace upsguard {

namespace {

// syslog priorities: 3 error, 4 warning, 5 notice, 6 info.
const LogKindInfo kInfo[] = {
    {"note", nullptr, 6},
    {"guard_started", "de1961c492194492824c890900fb1acf", 6},
    {"shutdown_started", "9cc0af754bce4d0bbeee943d565a50ac", 2},
    {"fsd_set", "aae147a274ae484893e5d73d2456850e", 4},
    {"stage_told", "6409cf86328d410f9fcecb09f80a2957", 4},
    {"stage_down", "51ba33a44f0946b18241863583480f64", 5},
    {"powerdown_flag", "a4c2c1abb4e84d1a8d7dfa907ad7f0d3", 4},
    {"command_started", "953fbaebcca24f4397c9e88aee31844b", 2},
    {"command_ended", "b442a646a78640af9571d79e27447d56", 5},
    {"refused", "45e2e1b3d71e4f99b114c156ccaccec0", 4},
    {"power_back", "fd1c2d4056094b9288e41fd4324bd2bc", 5},
    {"primary_lost", "bb69df1843cd4777a5932a5e981754cb", 4},
    {"rehearsal", "513bfc8d3e754a9bbca5c6335fdbe9ff", 6},
};

bool ToJournal() {
  static const bool journal =
      upswatch_history::StreamIsJournal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

}  // namespace

const LogKindInfo& InfoOf(LogKind kind) { return kInfo[static_cast<int>(kind)]; }

void WriteLog(LogKind kind, const std::string& text) {
  const LogKindInfo& info = InfoOf(kind);
  if (ToJournal()) {
    const int rc = info.messageId == nullptr
                       ? sd_journal_send("MESSAGE=upsguard: %s", text.c_str(), "PRIORITY=%d",
                                         info.priority, nullptr)
                       : sd_journal_send("MESSAGE=upsguard: %s", text.c_str(), "MESSAGE_ID=%s",
                                         info.messageId, "PRIORITY=%d", info.priority,
                                         "UPSGUARD_EVENT=%s", info.name, nullptr);
    if (rc >= 0) return;
    // The journal went away: the line still gets told.
  }
  std::fprintf(stderr, "upsguard: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace upsguard
