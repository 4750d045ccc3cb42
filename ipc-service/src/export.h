#pragma once

// The library is built with hidden visibility: its entries alone are marked
// to be seen, and exports.map keeps the list to exactly those.
#define IPC_EXPORT __attribute__((visibility("default")))
