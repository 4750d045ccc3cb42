#include "mqtt_rig.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "free_port.h"
#include "temp_folder.h"

namespace mqtttest {

namespace {

bool Connectable(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool Shell(const std::string& command, std::string* output) {
  const e2e::Outcome outcome = e2e::Run({"/bin/sh", "-c", command}, e2e::CleanEnvironment());
  *output = outcome.out + outcome.err;
  return outcome.exitCode == 0;
}

std::string UserName() {
  std::string out;
  Shell("id -un", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

uint16_t FreePort() { return testsupport::FreePort(); }

bool MakeCertificates(const std::string& dir, std::string* why) {
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "set -e; cd '" + dir + "'; " + "openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=upsmqtt-test-ca;"
      "openssl req " +
      key +
      " -keyout server.key -out server.csr -subj /CN=127.0.0.1;"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile san.ext;"
      "openssl req -x509 " +
      key +
      " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=upsmqtt-other-ca;"
      "chmod 600 *.key";
  std::string output;
  if (!Shell(script, &output)) {
    *why = "openssl could not make the test certificates: " + output;
    return false;
  }
  return true;
}

Broker::~Broker() {
  if (process.Pid() > 0 && process.Running()) {
    process.Signal(SIGCONT);
    Stop();
  }
  if (!root.empty()) testsupport::RemoveTempFolder(root);
}

bool Broker::Start(const std::string& tls) {
  root = testsupport::MakeTempFolder("upsmqtt-broker", 0, &why);
  if (root.empty()) return false;
  tlsDir = tls;
  port = FreePort();
  tlsPort = tls.empty() ? 0 : FreePort();
  std::ofstream config(root + "/mosquitto.conf");
  config << "listener " << port << " 127.0.0.1\n";
  if (!tls.empty()) {
    config << "listener " << tlsPort << " 127.0.0.1\n"
           << "cafile " << tls << "/ca.pem\n"
           << "certfile " << tls << "/server.pem\n"
           << "keyfile " << tls << "/server.key\n";
  }
  // Run as the test's user, whoever that is: mosquitto started as root
  // would switch to its own, which cannot read this folder.
  config << "allow_anonymous true\npersistence false\nuser " << UserName() << "\n";
  config.close();
  return Launch();
}

bool Broker::Launch() {
  if (!process.Start({"/usr/sbin/mosquitto", "-c", root + "/mosquitto.conf"},
                     e2e::CleanEnvironment(), root + "/mosquitto.log")) {
    why = "cannot start /usr/sbin/mosquitto (Debian package mosquitto)";
    return false;
  }
  const uint64_t start = e2e::NowMs();
  while (!Connectable(port)) {
    if (!process.Running() || e2e::NowMs() - start > kLimitMs) {
      why = "mosquitto does not listen on " + std::to_string(port) + ":\n" + Log();
      return false;
    }
    e2e::SleepMs(20);
  }
  return true;
}

bool Broker::Stop() {
  process.Signal(SIGTERM);
  int code = -1, sig = 0;
  if (!process.Wait(10000, &code, &sig)) {
    process.Signal(SIGKILL);
    process.Wait(10000, &code, &sig);
  }
  return true;
}

bool Broker::Kill() {
  process.Signal(SIGKILL);
  int code = -1, sig = 0;
  return process.Wait(10000, &code, &sig);
}

bool Broker::Freeze() { return process.Signal(SIGSTOP); }
bool Broker::Thaw() { return process.Signal(SIGCONT); }

std::string Broker::Log() const {
  std::ifstream log(root + "/mosquitto.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

Subscriber::Subscriber(uint16_t port, const std::vector<std::string>& patterns)
    : wanted(patterns.size()) {
  mosquitto_lib_init();
  mosq = mosquitto_new(nullptr, true, this);
  if (mosq == nullptr) return;
  mosquitto_message_callback_set(
      mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* m) {
        Message message;
        message.topic = m->topic;
        message.payload.assign(static_cast<const char*>(m->payload),
                               m->payload == nullptr ? 0 : static_cast<size_t>(m->payloadlen));
        message.retained = m->retain;
        static_cast<Subscriber*>(self)->Deliver(std::move(message));
      });
  mosquitto_subscribe_callback_set(mosq, [](struct mosquitto*, void* self, int, int, const int*) {
    static_cast<Subscriber*>(self)->Granted();
  });
  mosquitto_publish_callback_set(
      mosq, [](struct mosquitto*, void* self, int) { static_cast<Subscriber*>(self)->Acked(); });
  if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq);
    mosq = nullptr;
    return;
  }
  for (const std::string& pattern : patterns) {
    mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 1);
  }
}

Subscriber::~Subscriber() {
  if (mosq == nullptr) return;
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
}

void Subscriber::Deliver(Message message) {
  std::lock_guard<std::mutex> hold(lock);
  messages.push_back(std::move(message));
  changed.notify_all();
}

void Subscriber::Granted() {
  std::lock_guard<std::mutex> hold(lock);
  ++granted;
  changed.notify_all();
}

void Subscriber::Acked() {
  std::lock_guard<std::mutex> hold(lock);
  ++acked;
  changed.notify_all();
}

bool Subscriber::Ready() {
  if (mosq == nullptr) return false;
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(kLimitMs),
                          [&] { return granted >= static_cast<int>(wanted); });
}

std::vector<Message> Subscriber::Messages() {
  std::lock_guard<std::mutex> hold(lock);
  return messages;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
                         uint32_t limitMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(limitMs), [&] { return done(messages); });
}

bool Subscriber::Latest(const std::string& topic, Message* message) {
  std::lock_guard<std::mutex> hold(lock);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->topic == topic) {
      *message = *it;
      return true;
    }
  }
  return false;
}

size_t Subscriber::Count(const std::string& topic) {
  std::lock_guard<std::mutex> hold(lock);
  size_t count = 0;
  for (const Message& message : messages) count += message.topic == topic ? 1 : 0;
  return count;
}

bool Subscriber::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (mosq == nullptr) return false;
  int before;
  {
    std::lock_guard<std::mutex> hold(lock);
    before = acked;
  }
  if (mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(kLimitMs),
                          [&] { return acked > before; });
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace mqtttest
