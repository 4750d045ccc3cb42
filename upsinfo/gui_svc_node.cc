#include "gui_svc_node.h"

#include "ups_agent_client.h"

int GUISvcNode::OnCommand(Command* command) {
  if (command->code != UpsInfoCommand) {
    command->status = 1;
    return 1;
  }
  char availability[kAvailabilitySize] = {};
  char outputs[6][kUpsInfoTextSize] = {};
  QueryUpsInfo(outputs[0], outputs[1], outputs[2], outputs[3], outputs[4], outputs[5],
               availability);
  command->AddReplyData(availability, kAvailabilitySize);
  for (const char* output : outputs) command->AddReplyData(output, kUpsInfoTextSize);
  command->status = 0;
  return 1;
}
