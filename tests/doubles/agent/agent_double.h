#pragma once

#include <cstdint>

// Controls of the UPS agent library test double. The double is a real shared
// library named libgcipcomm.so, found by the dynamic linker through the
// test's library path. Tests do not link it: they load it by name as the
// product does and find these controls with platform::FindSymbol, so that
// unloading it shows how often the product loaded it.
extern "C" {

// Forgets every script and record.
void AgentDoubleReset();

// What InitClient gives for host (null: for every host without an entry of
// its own). 0 (connected) unless set.
void AgentDoubleSetInitResult(const char* host, int result);
int AgentDoubleInitCount();
const char* AgentDoubleInitHost(int index);  // null when out of range

// Appends one answer for the next read of attribute: PwrGet gives result and,
// when text is not null, first copies text with its NUL into the buffer.
// Answers are used in order; the last one repeats. An attribute without an
// answer gives 1 and leaves the buffer alone.
void AgentDoubleScriptGet(int32_t attribute, int result, const char* text);
// As above, writing exactly size bytes (at most 256) and no NUL of its own.
void AgentDoubleScriptGetBytes(int32_t attribute, int result, const void* bytes, uint32_t size);

// Another process, such as a program under test, cannot reach these controls:
// there a read of an attribute without a script of its own gives 0 and the
// text of the environment variable AGENT_DOUBLE_TEXT_<attribute> (decimal),
// cut to 255 bytes, when that variable is set.

// Every PwrGet call, in order.
int AgentDoubleGetCount();
int32_t AgentDoubleGetAttribute(int index);  // -1 when out of range

}  // extern "C"
