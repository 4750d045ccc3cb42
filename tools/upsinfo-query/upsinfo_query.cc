// upsinfo-query: asks a UPSInfo node for the state of the UPS and prints it.
//
// Exit codes: 0 the agent is available, 2 the node answered "FALSE", 1 no
// answer, a failed send or a reply that does not read as one of UPSInfo's.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "find_service.h"
#include "framework/command.h"
#include "framework/service_node.h"
#include "upsinfo/ups_info_reply.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 10000;

constexpr int kExitAvailable = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUnavailable = 2;

// One for each reply item, in the order of the items.
const char* const kLabels[kUpsInfoReplyItems] = {
    "Available", "Model", "Status", "Battery charge", "Battery runtime", "Input voltage", "Load"};
const char* const kJsonKeys[kUpsInfoReplyItems] = {
    "available", "model", "status", "batteryCharge", "batteryRuntime", "inputVoltage", "load"};

const char kUsage[] =
    "Usage: upsinfo-query [--node NAME] [--timeout MS] [--json] [--code N]\n"
    "Asks the UPSInfo service node for the state of the UPS and prints it.\n"
    "\n"
    "  --node NAME    the node to ask (default UPSInfo)\n"
    "  --timeout MS   how long to wait for the answer (default 10000)\n"
    "  --json         print one JSON object instead of a table\n"
    "  --code N       send command code N (decimal or 0x...) and print the raw\n"
    "                 status and items instead; exits 0 when any reply came\n"
    "  --help         print this text\n"
    "  --version      print the version\n"
    "\n"
    "Exit codes: 0 the UPS agent is available, 2 the node answered that it is\n"
    "not, 1 no answer, a failed send, a malformed reply or a bad argument.\n"
    "The node is looked for in WQXIPC_DIR, this user's folder, then /run/wqxipc.\n";

struct Options {
  std::string node = kUpsInfoNodeName;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  bool json = false;
  bool raw = false;
  uint32_t code = UpsInfoCommand;
};

// The node that sends the request; it answers nothing itself.
class QueryNode : public ServiceNode {
 public:
  explicit QueryNode(const char* nodeName) : ServiceNode(nodeName, 0) {}
  int OnCommand(Command* command) override {
    command->status = 1;
    return 1;
  }
};

bool ParseNumber(const char* text, uint32_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// 0: run; -1: print the usage and exit 0; 1: bad arguments.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") return -1;
    if (arg == "--version") return -2;
    if (arg == "--json") {
      options->json = true;
    } else if (arg == "--node" && next != nullptr && *next != '\0') {
      options->node = next;
      ++i;
    } else if (arg == "--timeout" && ParseNumber(next, &options->timeoutMs)) {
      ++i;
    } else if (arg == "--code" && ParseNumber(next, &options->code)) {
      options->raw = true;
      ++i;
    } else {
      fprintf(stderr, "upsinfo-query: bad argument '%s' (see --help)\n", arg.c_str());
      return 1;
    }
  }
  return 0;
}

std::string UniqueNodeName() {
  std::random_device entropy;
  char name[64];
  snprintf(name, sizeof(name), "upsinfo-query-%ld-%08x", static_cast<long>(getpid()),
           static_cast<unsigned>(entropy()));
  return name;
}

// An item's text up to its NUL, never past its size.
std::string ItemText(const Command& reply, uint32_t index) {
  const char* data = static_cast<const char*>(reply.ReplyData(index));
  if (data == nullptr) return std::string();
  return std::string(data, strnlen(data, reply.ReplySize(index)));
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);  // bytes from 0x80 pass as they came
    }
  }
  return out + "\"";
}

int PrintRaw(const Command& reply, bool json) {
  if (json) {
    printf("{\"status\": %u, \"items\": [", reply.status);
    for (uint32_t i = 0; i < reply.replyCount; ++i) {
      printf("%s%s", i == 0 ? "" : ", ", JsonString(ItemText(reply, i)).c_str());
    }
    printf("]}\n");
  } else {
    printf("Status  %u\nItems   %u\n", reply.status, reply.replyCount);
    for (uint32_t i = 0; i < reply.replyCount; ++i) {
      printf("Item %u  %s (%u bytes)\n", i, ItemText(reply, i).c_str(), reply.ReplySize(i));
    }
  }
  return kExitAvailable;
}

int PrintUpsInfo(const Command& reply, const Options& options) {
  if (reply.status != 0) {
    fprintf(stderr, "upsinfo-query: %s answered with status %u\n", options.node.c_str(),
            reply.status);
    return kExitFailed;
  }
  bool wellFormed = reply.replyCount == kUpsInfoReplyItems &&
                    reply.ReplySize(kItemAvailability) >= kAvailabilitySize;
  for (uint32_t i = 1; wellFormed && i < kUpsInfoReplyItems; ++i) {
    wellFormed = reply.ReplySize(i) == kUpsInfoTextSize;
  }
  std::string availability = wellFormed ? ItemText(reply, kItemAvailability) : std::string();
  if (!wellFormed ||
      (availability != kUpsAgentAvailable && availability != kUpsAgentUnavailable)) {
    fprintf(stderr, "upsinfo-query: the reply of %s is not a UPS information reply\n",
            options.node.c_str());
    return kExitFailed;
  }
  bool available = availability == kUpsAgentAvailable;
  if (options.json) {
    printf("{\"%s\": %s", kJsonKeys[0], available ? "true" : "false");
    for (uint32_t i = 1; i < kUpsInfoReplyItems; ++i) {
      printf(", \"%s\": %s", kJsonKeys[i], JsonString(ItemText(reply, i)).c_str());
    }
    printf("}\n");
  } else {
    for (uint32_t i = 0; i < kUpsInfoReplyItems; ++i) {
      printf("%-16s %s\n", kLabels[i], ItemText(reply, i).c_str());
    }
  }
  return available ? kExitAvailable : kExitUnavailable;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = ParseOptions(argc, argv, &options);
  if (parsed == -2) {
    printf("upsinfo-query %s\n", UPSINFO_QUERY_VERSION);
    return 0;
  }
  if (parsed < 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (parsed > 0) return kExitFailed;

  const tools::ServiceSearch search = tools::FindService(options.node);
  if (!search.problem.empty()) {
    fprintf(stderr, "upsinfo-query: %s\n", search.problem.c_str());
    return kExitFailed;
  }
  std::string name = UniqueNodeName();
  QueryNode node(name.c_str());
  if (node.IsRegistered() == 0) {
    fprintf(stderr, "upsinfo-query: cannot register with the IPC service\n");
    return kExitFailed;
  }

  Command request(options.code);
  request.SetTargetName(options.node.c_str());
  request.SetTimeoutMs(options.timeoutMs);
  node.SendCommand(&request);

  if (request.status == StatusSendFailed) {
    if (!search.tried.empty() && search.folder.empty()) {
      fprintf(stderr,
              "upsinfo-query: cannot send to %s: no such node in %s (is upsinfo running? if its "
              "socket folder is another, set WQXIPC_DIR to it)\n",
              options.node.c_str(), tools::FoldersText(search.tried).c_str());
    } else {
      fprintf(stderr, "upsinfo-query: cannot send to %s (is it running?)\n",
              options.node.c_str());
    }
    return kExitFailed;
  }
  if (request.status == StatusTimedOut) {
    fprintf(stderr, "upsinfo-query: no answer from %s within %u ms\n", options.node.c_str(),
            options.timeoutMs);
    return kExitFailed;
  }
  if (options.raw) return PrintRaw(request, options.json);
  return PrintUpsInfo(request, options);
}
