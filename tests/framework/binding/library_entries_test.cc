// Tables of entries resolved by name, over the tests' own library.
#include <gtest/gtest.h>

#include <string>

#include "framework/library_entries.h"
#include "platform/library.h"
#include "probe_library.h"

namespace {

constexpr const char* kProbe = "BINDPROBE.DLL";

// What a slot holds before the table is resolved, to tell "written null"
// from "not written".
int NotResolved() { return -1; }
int NotResolvedEither(int) { return -1; }

struct Slots {
  decltype(&BindingProbeAnswer) answer = &NotResolved;
  int (*absent)() = &NotResolved;
  decltype(&BindingProbeTwice) twice = &NotResolvedEither;
  int (*alsoAbsent)() = &NotResolved;
};

class LibraryEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    module = platform::LoadModule(kProbe);
    ASSERT_NE(module, nullptr) << "the probe is not on the library path";
  }
  void TearDown() override { EXPECT_NE(platform::FreeModule(module), 0); }

  platform::ModuleHandle module = nullptr;
};

TEST_F(LibraryEntries, ResolvesEveryRowIntoItsSlot) {
  Slots s;
  const LibraryEntry entries[] = {
      LIBRARY_ENTRY(s.answer, BindingProbeAnswer),
      OptionalEntry("NoSuchEntry", &s.absent),
      LIBRARY_ENTRY(s.twice, BindingProbeTwice),
  };
  const char* missing = "unchanged";

  EXPECT_EQ(ResolveEntries(module, entries, kStopAtMissing, &missing), 1);

  ASSERT_NE(s.answer, nullptr);
  ASSERT_NE(s.twice, nullptr);
  EXPECT_EQ(s.answer(), 42);
  EXPECT_EQ(s.twice(21), 42);
  EXPECT_EQ(s.absent, nullptr);  // an optional entry missing is written null
  EXPECT_STREQ(missing, "unchanged");
}

TEST_F(LibraryEntries, MissingRequiredEntryFailsTheTable) {
  // A present row, a missing required one, then one present and one missing
  // again: the rows after the first gap are filled or left alone by mode.
  for (int32_t onMissing : {kResolveAll, kStopAtMissing}) {
    SCOPED_TRACE(onMissing == kResolveAll ? "resolve all" : "stop at missing");
    Slots s;
    const LibraryEntry entries[] = {
        LIBRARY_ENTRY(s.answer, BindingProbeAnswer),
        RequiredEntry("NoSuchEntry", &s.absent),
        LIBRARY_ENTRY(s.twice, BindingProbeTwice),
        RequiredEntry("NoOtherEntry", &s.alsoAbsent),
    };
    const char* missing = nullptr;

    EXPECT_EQ(ResolveEntries(module, entries, onMissing, &missing), 0);

    EXPECT_STREQ(missing, "NoSuchEntry");  // the first one, not the last
    ASSERT_NE(s.answer, nullptr);
    EXPECT_EQ(s.answer(), 42);
    EXPECT_EQ(s.absent, nullptr);
    if (onMissing == kResolveAll) {
      ASSERT_NE(s.twice, nullptr);
      EXPECT_EQ(s.twice(4), 8);
      EXPECT_EQ(s.alsoAbsent, nullptr);
    } else {
      EXPECT_EQ(s.twice, &NotResolvedEither);
      EXPECT_EQ(s.alsoAbsent, &NotResolved);
    }
  }
}

TEST_F(LibraryEntries, NullModuleFindsNothing) {
  Slots s;
  const LibraryEntry entries[] = {
      OptionalEntry("NoSuchEntry", &s.absent),
      LIBRARY_ENTRY(s.answer, BindingProbeAnswer),
      LIBRARY_ENTRY(s.twice, BindingProbeTwice),
  };
  const char* missing = nullptr;

  EXPECT_EQ(ResolveEntries(nullptr, entries, kResolveAll, &missing), 0);

  EXPECT_STREQ(missing, "BindingProbeAnswer");
  EXPECT_EQ(s.absent, nullptr);
  EXPECT_EQ(s.answer, nullptr);
  EXPECT_EQ(s.twice, nullptr);
}

TEST_F(LibraryEntries, ReportingTheMissingNameIsOptional) {
  Slots s;
  const LibraryEntry entries[] = {RequiredEntry("NoSuchEntry", &s.absent)};
  EXPECT_EQ(ResolveEntries(module, entries, kResolveAll), 0);
  EXPECT_EQ(s.absent, nullptr);
}

// LIBRARY_ENTRY takes only a slot of exactly the declared entry's type.
template <typename Slot>
concept BindsAsProbeAnswer = requires(Slot slot) { LIBRARY_ENTRY(slot, BindingProbeAnswer); };

static_assert(BindsAsProbeAnswer<int (*)()>);
static_assert(!BindsAsProbeAnswer<long (*)()>);
static_assert(!BindsAsProbeAnswer<int (*)(int)>);
static_assert(!BindsAsProbeAnswer<void*>);

}  // namespace
