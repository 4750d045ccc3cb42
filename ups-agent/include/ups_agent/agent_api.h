#pragma once

/* The five entries of the UPS agent's client library, libgcipcomm.so. The
 * program loads the library by name and looks the entries up by name; the
 * typedefs below are the types to cast the looked-up addresses to.
 *
 * Every entry returns 0 on success and one of the non-zero UPS_AGENT_ERR_*
 * codes otherwise. Nothing here prints, throws or changes the process's
 * signal settings. All entries may be called from any thread. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer that PwrGet fills. */
#define UPS_AGENT_VALUE_SIZE 256

/* Attributes that PwrGet answers. */
#define UPS_AGENT_ATTR_READINESS 207 /* "301", "302" or "303", see below */
#define UPS_AGENT_ATTR_MODEL 78      /* device.model, else ups.model */
#define UPS_AGENT_ATTR_STATUS 4      /* ups.status */
#define UPS_AGENT_ATTR_INPUT_VOLTAGE 21
#define UPS_AGENT_ATTR_BATTERY_CHARGE 22
#define UPS_AGENT_ATTR_BATTERY_RUNTIME 23
#define UPS_AGENT_ATTR_LOAD 24

/* Readiness codes, the text of attribute 207. */
#define UPS_AGENT_DRIVER_NOT_CONNECTED 301 /* upsd answers, its driver does not (or is starting) */
#define UPS_AGENT_READY 302                /* fresh data from a connected driver */
#define UPS_AGENT_NO_DATA 303              /* data stale, or upsd stopped answering */

/* Results. */
#define UPS_AGENT_OK 0
#define UPS_AGENT_ERR_ARGUMENT 1          /* null host or buffer */
#define UPS_AGENT_ERR_CONNECT 2           /* upsd not reached within the connect bound */
#define UPS_AGENT_ERR_UNKNOWN_UPS 3       /* upsd reached, but the UPS is not there */
#define UPS_AGENT_ERR_NOT_CONNECTED 4     /* PwrGet before any successful InitClient */
#define UPS_AGENT_ERR_UNKNOWN_ATTRIBUTE 5 /* an attribute number the library does not know */
#define UPS_AGENT_ERR_NO_VALUE 6          /* the UPS lacks the variable, or nothing was read yet */
#define UPS_AGENT_ERR_NOT_SUPPORTED 7     /* PwrSet and the event registrations */

/* Connects to upsd on host (port 3493, or UPS_AGENT_PORT) and picks the UPS
 * named by UPS_AGENT_UPS, else the first one upsd lists. 0 when connected and
 * the UPS exists; the UPS then becomes the one that PwrGet answers for. A
 * later call for the same host, port and UPS setting reuses the live
 * connection. Returns within about a second whatever the network does. On
 * failure the UPS that PwrGet answers for stays as it was. */
int InitClient(const char* host);

/* Writes the attribute's value as NUL-terminated text, cut to fit, into
 * buffer (UPS_AGENT_VALUE_SIZE bytes). Answers from the library's latest
 * reading and never waits on the network. On failure buffer is untouched. */
int PwrGet(int32_t attribute, char* buffer);

/* Not supported: UPS_AGENT_ERR_NOT_SUPPORTED, nothing done. */
int PwrSet(uint32_t attribute, uint32_t value);
int PwrRegisterEventCallBack(uint32_t event, uint32_t context);
int PwrUnRegisterEventCallBack(uint32_t event, uint32_t context);

typedef int (*InitClientFunction)(const char* host);
typedef int (*PwrGetFunction)(int32_t attribute, char* buffer);
typedef int (*PwrSetFunction)(uint32_t attribute, uint32_t value);
typedef int (*PwrRegisterEventCallBackFunction)(uint32_t event, uint32_t context);
typedef int (*PwrUnRegisterEventCallBackFunction)(uint32_t event, uint32_t context);

#ifdef __cplusplus
}
#endif
