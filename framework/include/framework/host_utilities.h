#pragma once

#include <cstdint>

#include "platform/host.h"

// Error codes of the host utilities; 0 is success.
constexpr int32_t ErrorComputerName = 4;
constexpr int32_t ErrorThreadAffinity = 115;
constexpr int32_t ErrorNetworking = 133;

// Bits of ProbeTransports.
constexpr uint32_t TransportIpx = 1;
constexpr uint32_t TransportSpx = 2;
constexpr uint32_t TransportTcp = 4;
constexpr uint32_t TransportUdp = 8;

int32_t GetLocalComputerName(char* buffer, uint32_t size);  // 0 or 4
int32_t GetLocalHostName(char* buffer, uint32_t size);      // first label, upper case
int32_t StartNetworking();                                  // 0 or 133
int32_t StopNetworking();
int32_t CheckNetworking();                                  // starts and stops again
uint32_t ProbeTransports();                                 // the transport bits, 0 for none
int32_t PinThreadToFirstProcessor(platform::ThreadHandle thread);  // 0 or 115
void RegisterAsServiceProcess();                            // looks up only once
