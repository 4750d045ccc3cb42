/*
 * Answers the one UPS command by running a blocking agent query and packing its texts into
 * fixed-size reply items.
 */
#include "gui_svc_node.h"

#include "ups_agent_client.h"

int GUISvcNode::OnCommand(Command* command) {
  if (command->code != UpsInfoCommand) {
    command->status = 1;
    return 1;
  }
  char availability[kAvailabilitySize] = {};
  // Zeroed because a query that ends early leaves these untouched; they are still sent, as empty
  // texts.
  char texts[kUpsInfoTexts][kUpsInfoTextSize] = {};
  QueryUpsInfo(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], availability);
  command->AddReplyData(availability, kAvailabilitySize);
  for (const char* text : texts) command->AddReplyData(text, kUpsInfoTextSize);
  command->status = 0;
  return 1;
}
