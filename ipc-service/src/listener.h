#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "endpoint_folder.h"

// A node's listening socket: accepts peers, checks who they are, and hands
// each allowed one to the node as a connection. Made, used and destroyed on
// the node's thread.
namespace wqxipc {

class LocalNode;

class Listener {
 public:
  explicit Listener(LocalNode* owner) : node(owner) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds socketFile in folder (replacing one left by a process that died),
  // listens and watches. False when any step fails; the file is removed then.
  bool Start(const EndpointFolder& folder, const std::string& socketFile);
  // Out of descriptors, the listener rests (unwatched) instead of waking the
  // thread for ever; each tick tries to watch it again.
  void RetryIfResting();

 private:
  static void OnReadable(void* context, uint32_t events);
  void Accept();

  LocalNode* const node;
  int fd = -1;
  uint64_t watch = 0;
  bool resting = false;
};

}  // namespace wqxipc
