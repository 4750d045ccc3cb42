#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_queue.h"
#include "upswatch_metrics/route.h"

// A thread with a platform message loop that serves an HTTP server, the way
// a node's thread does. The handlers run on that thread.
class ServingThread {
 public:
  using Routes = std::vector<std::pair<std::string, upswatch_http::HttpRoute>>;

  ServingThread() = default;
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  ~ServingThread() { Stop(); }

  // Starts the thread and the server on it with the metrics page from
  // source at /metrics; the outcome of Start.
  int Start(const upswatch_http::ServerSettings& settings,
            upswatch_metrics::PageSource source) {
    return Start(settings, Routes{{"/metrics", upswatch_metrics::MetricsRoute(source)}});
  }

  // The same with a route table of the caller's.
  int Start(const upswatch_http::ServerSettings& settings, Routes routes) {
    auto started = std::make_shared<std::promise<int>>();
    std::future<int> outcome = started->get_future();
    thread = std::thread([this, settings, routes, started] {
      platform::EnsureThreadQueue();
      threadId = platform::CurrentThreadId();
      upswatch_http::HttpServer server("metrics", "upswatch metrics");
      for (const auto& [path, route] : routes) server.AddRoute(path, route);
      const int result = server.Start(settings);
      port = server.Port();
      problem = server.Problem();
      started->set_value(result);
      if (result != upswatch_http::kServerOk) return;
      platform::ThreadMessage message;
      while (platform::GetMessage(&message) > 0) platform::DispatchMessage(&message);
      server.Stop();
    });
    const int result = outcome.get();
    if (result != upswatch_http::kServerOk) {
      thread.join();
    }
    return result;
  }

  void Stop() {
    if (!thread.joinable()) return;
    platform::PostTask(threadId, [](void*, uint32_t events) {
      if ((events & platform::kTaskDropped) == 0) platform::PostQuitMessage(0);
    }, nullptr);
    thread.join();
  }

  platform::ThreadId Thread() const { return threadId; }

  uint16_t port = 0;
  std::string problem;

 private:
  std::thread thread;
  platform::ThreadId threadId = 0;
};

// A plain TCP client of the endpoint, from a chosen loopback address.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  bool Connect(uint16_t port, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
    Close();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, to, &remote.sin_addr);
    return connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }

  // False when the peer closed or the send failed.
  bool Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the peer closes or limitMs passes; true when it closed.
  bool ReadToEnd(std::string* out, int limitMs) { return Read("", out, limitMs) == 0; }

  // Reads until the bytes read hold needle, or limitMs passes, or the peer
  // closes; true when needle came.
  bool ReadUntil(const std::string& needle, std::string* out, int limitMs) {
    return Read(needle, out, limitMs) == 1;
  }

  // Whether the peer has closed (or reset) the connection, without waiting;
  // what it sent before is read and dropped.
  bool PeerClosed() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 private:
  // Reads until the bytes read hold needle (when not empty): 1; the peer
  // closes (or resets): 0; or limitMs passes: -1.
  int Read(const std::string& needle, std::string* out, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    char chunk[65536];
    while (needle.empty() || out->find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return -1;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      out->append(chunk, static_cast<size_t>(n));
    }
    return 1;
  }

  int fd = -1;
};

struct HttpAnswer {
  int status = 0;  // 0: no status line came
  std::string head, body;
};

inline HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer answer;
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  const size_t end = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, end);
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

// One request on a connection of its own, "Connection: close".
inline HttpAnswer Request(uint16_t port, const std::string& method, const std::string& path,
                          const std::string& headers = "", const char* from = "127.0.0.1") {
  Client client;
  if (!client.Connect(port, from)) return {};
  client.Send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
              headers + "\r\n");
  std::string raw;
  client.ReadToEnd(&raw, 20000);
  return ParseAnswer(raw);
}

// The first value of a header in a head, by its name as written.
inline std::string Header(const HttpAnswer& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = answer.head.find(key);
  if (at == std::string::npos) return "";
  const size_t end = answer.head.find("\r\n", at + key.size());
  return answer.head.substr(at + key.size(), end == std::string::npos ? std::string::npos
                                                                      : end - at - key.size());
}
