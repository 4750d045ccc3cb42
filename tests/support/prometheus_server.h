#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "free_port.h"
#include "process.h"
#include "temp_folder.h"

// A real Prometheus server for the tests of /metrics: it scrapes one target
// each second, keeps its data in a folder of its own, and is queried over
// its HTTP API.
namespace promtest {

constexpr char kPrometheus[] = "/usr/bin/prometheus";

inline bool PrometheusInstalled() { return access(kPrometheus, X_OK) == 0; }

// GET target on 127.0.0.1:port over HTTP/1.0 (so the answer ends with the
// connection, never chunked); the body, and the status code in *status (0
// when no answer came).
inline std::string HttpGet(uint16_t port, const std::string& target, int* status) {
  *status = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // A safety net: a server that stops answering ends the read.
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[16384];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) response.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return "";
  *status = std::atoi(response.c_str() + 9);
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Percent-encoding of a query parameter's value.
inline std::string UrlEncoded(const std::string& text) {
  std::string encoded;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

// The value that an instant query's answer gives the series whose label
// "ups" is key, or empty. The answer is JSON with the labels in name order,
// "ups" after "instance" and "job", then "value":[time,"VALUE"].
inline std::string ValueOf(const std::string& answer, const std::string& key) {
  const size_t ups = answer.find("\"ups\":\"" + key + "\"");
  if (ups == std::string::npos) return "";
  const size_t value = answer.find("\"value\":[", ups);
  if (value == std::string::npos) return "";
  const size_t open = answer.find(",\"", value);
  if (open == std::string::npos) return "";
  const size_t close = answer.find('"', open + 2);
  if (close == std::string::npos) return "";
  return answer.substr(open + 2, close - open - 2);
}

class PrometheusServer {
 public:
  // Safety nets only: a working server is far quicker.
  static constexpr uint32_t kReadyLimitMs = 60000;
  static constexpr uint32_t kStopLimitMs = 60000;

  PrometheusServer() = default;
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;
  ~PrometheusServer() {
    if (started) Stop();
    if (!folder.empty()) testsupport::RemoveTempFolder(folder);
  }

  // Starts a server that scrapes 127.0.0.1:targetPort each second as job
  // "upswatch" and evaluates ruleFiles each second, and waits until its API
  // answers. False, with the reason in Why(), otherwise.
  bool Start(uint16_t targetPort, const std::vector<std::string>& ruleFiles = {}) {
    folder = testsupport::MakeTempFolder("prometheus-test", 0, &why);
    if (folder.empty()) return false;
    apiPort = testsupport::FreePort();
    if (apiPort == 0) {
      why = "no free port for the API";
      return false;
    }
    std::ofstream config(folder + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: upswatch\n    static_configs:\n"
              "      - targets: ['127.0.0.1:"
           << targetPort << "']\n";
    if (!ruleFiles.empty()) config << "rule_files:\n";
    for (const std::string& file : ruleFiles) config << "  - '" << file << "'\n";
    config.close();
    if (!process.Start({kPrometheus, "--config.file=" + folder + "/prometheus.yml",
                        "--storage.tsdb.path=" + folder + "/data",
                        "--web.listen-address=127.0.0.1:" + std::to_string(apiPort)},
                       e2e::CleanEnvironment(), folder + "/prometheus.log")) {
      why = std::string("cannot start ") + kPrometheus;
      return false;
    }
    started = true;
    const uint64_t begin = e2e::NowMs();
    int status = 0;
    do {
      HttpGet(apiPort, "/-/ready", &status);
      if (status == 200) return true;
      e2e::SleepMs(200);
    } while (process.Running() && e2e::NowMs() - begin < kReadyLimitMs);
    why = "Prometheus is not ready; its log:\n" + Log();
    return false;
  }

  // The body of the API's answer to an instant query of expression.
  std::string Query(const std::string& expression) {
    int status = 0;
    return HttpGet(apiPort, "/api/v1/query?query=" + UrlEncoded(expression), &status);
  }

  // Queries expression until done accepts the answer, at most limitMs (the
  // server scrapes once a second); the last answer in *last.
  bool WaitQuery(const std::string& expression,
                 const std::function<bool(const std::string&)>& done, uint32_t limitMs,
                 std::string* last) {
    const uint64_t begin = e2e::NowMs();
    do {
      *last = Query(expression);
      if (done(*last)) return true;
      e2e::SleepMs(200);
    } while (process.Running() && e2e::NowMs() - begin < limitMs);
    return false;
  }

  std::string Log() const {
    std::ifstream log(folder + "/prometheus.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  // SIGTERM, then waits for the end; false when it was not running or did
  // not end in time (it is killed then).
  bool Stop() {
    started = false;
    int exitCode = -1, signal = 0;
    if (!process.Signal(SIGTERM)) return false;
    if (process.Wait(kStopLimitMs, &exitCode, &signal)) return true;
    process.Signal(SIGKILL);
    process.Wait(kStopLimitMs, &exitCode, &signal);
    return false;
  }

  bool Running() { return process.Running(); }
  uint16_t ApiPort() const { return apiPort; }
  const std::string& Why() const { return why; }

 private:
  std::string folder, why;
  uint16_t apiPort = 0;
  bool started = false;
  e2e::Background process;
};

}  // namespace promtest
