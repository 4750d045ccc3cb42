#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "upswatch/protocol.h"
#include "watch_client.h"
#include "watch_rig.h"

// The fixture of a suite: one rig for all its tests, started with the
// options that Config::Options() gives and any keys of Config::ExtraKeys()
// (a Config derives from RigConfig to have none); each test leaves the program as it
// found it (no subscription left, the UPSes running).
namespace watchtest {

struct RigConfig {
  static std::vector<std::string> ExtraKeys() { return {}; }
};

template <typename Config>
class RigTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    rig = new WatchRig;
    ready = rig->Start(Config::Options(), Config::ExtraKeys());
  }
  static void TearDownTestSuite() {
    if (ready) {
      EXPECT_EQ(rig->StopProgram(), 0) << "upswatch does not end with 0 on SIGTERM";
    }
    delete rig;
    rig = nullptr;
    ready = false;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(ready) << rig->Why(); }
  void TearDown() override {
    if (!ready) return;
    EXPECT_TRUE(rig->ProgramRunning()) << "upswatch ended during the test";
    if (HasFailure()) ADD_FAILURE() << "upswatch's output:\n" << rig->ProgramLog();
  }

  static inline WatchRig* rig = nullptr;
  static inline bool ready = false;
};

inline std::vector<std::string> Names(const Fields& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.first);
  return names;
}

inline double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// A value of ups.status other than the current one.
inline std::string OtherStatus(const std::string& current) {
  return current == "OL" ? "OB" : "OL";
}

// A battery charge at least 30 away from the current one: a change for
// subscribers whatever was sent last.
inline std::string FarCharge(const std::string& current) {
  const double now = Number(current);
  return std::to_string(static_cast<int>(now > 50 ? now - 30 : now + 30));
}

// A notification as text, for failure messages.
inline std::string Describe(const Notification& notification) {
  std::string text = "seq=" + std::to_string(notification.seq) +
                     (notification.full ? " full" : "") + ":";
  for (const Record& record : notification.body.records) {
    text += "\n  " + record.key;
    for (const auto& [name, value] : record.fields) {
      if (name != "age_ms" && name != "description") text += " " + name + "=" + value;
    }
  }
  return text;
}

inline std::string Describe(const std::vector<Notification>& got) {
  std::string text;
  for (const Notification& notification : got) text += Describe(notification) + "\n";
  return text;
}

// Notifications count up by one from 1 for each subscription.
inline void ExpectSequence(const std::vector<Notification>& got) {
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, i + 1) << "notification " << i;
    EXPECT_EQ(got[i].source, upswatch::kNodeName);
    EXPECT_TRUE(got[i].body.wellFormed) << "notification " << i << " has an item that is no field";
  }
}

// Waits until some notification after the first `after` has a record of key
// whose field name reads value.
inline bool WaitForField(WatchClient& client, size_t after, const std::string& key,
                         const std::string& name, const std::string& value, uint32_t limitMs) {
  return client.WaitFor(
      [&](const std::vector<Notification>& got) {
        for (size_t i = after; i < got.size(); ++i) {
          const Record* record = got[i].body.Find(key);
          if (record != nullptr && record->Get(name) == value) return true;
        }
        return false;
      },
      limitMs);
}

}  // namespace watchtest
