// The microphone-permission C functions over the simulated and injected
// providers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "isolated_dirs.h"
#include "velquin_mic.h"
#include "velquin_sim_permissions.h"

// These tests check the microphone permission through its C interface, where 0 means undecided, 1
// allowed and 2 refused. The provider is one setting for the whole process: a test installs its
// own or, with nullptr, goes back to the default that reads VELQUIN_SIM_PERMISSIONS. Each test
// therefore has to put the default back before it ends. Requests that wait for an answer run on a
// second thread while the test plays the user. The function declared here is defined in a C
// source, so calling it proves that the headers compile and link from C.
extern "C" int velquin_c_reads_microphone(void);

namespace velquin {
namespace {

// Points the default provider at a VELQUIN_SIM_PERMISSIONS text for one test.
class SimulatedMicrophone {
 public:
  explicit SimulatedMicrophone(const char* states) {
    if (states) {
      env_.set("VELQUIN_SIM_PERMISSIONS", states);
    } else {
      env_.unset("VELQUIN_SIM_PERMISSIONS");
    }
    // Comes after the environment is set, so that the default provider chosen at next use reads
    // this test's text.
    velquin_mic_set_provider(nullptr);
  }
  // The default is chosen again at next use, from the restored environment.
  ~SimulatedMicrophone() { velquin_mic_set_provider(nullptr); }

 private:
  // Members are destroyed after the destructor's body, so the old environment returns once the
  // provider is already reset. Nothing may ask for the permission between the two.
  testing::ScopedEnv env_;
};

struct MicCase {
  const char* states;
  int32_t authorization;
  int32_t request;
  int32_t authorization_after_request;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter. The null check keeps
// a null pointer out of std::string and tells "unset" from an empty text.
void PrintTo(const MicCase& c, std::ostream* out) {
  *out << (c.states ? std::string("\"") + c.states + "\"" : std::string("unset"));
}

class MicFromEnvironment : public ::testing::TestWithParam<MicCase> {};

TEST_P(MicFromEnvironment, ReadsAndRequests) {
  const MicCase& c = GetParam();
  SimulatedMicrophone sim(c.states);
  // Must be read before the request, which can settle an undecided permission:
  // "not_determined>granted" goes from 0 to 1.
  EXPECT_EQ(velquin_mic_authorization(), c.authorization);
  EXPECT_EQ(velquin_request_mic_access(), c.request);
  EXPECT_EQ(velquin_mic_authorization(), c.authorization_after_request);
}

// The state after '>' is the answer a request will get; without one the request is refused, hence
// 0, 2, 2. Entries for other permissions leave the microphone at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicFromEnvironment,
    ::testing::Values(
        // Linux has no microphone permission.
        MicCase{nullptr, 1, 1, 1}, MicCase{"", 1, 1, 1},
        MicCase{"accessibility:denied", 1, 1, 1}, MicCase{"microphone:granted", 1, 1, 1},
        MicCase{"microphone:denied", 2, 2, 2}, MicCase{"microphone:restricted", 2, 2, 2},
        MicCase{"microphone:not_determined>granted", 0, 1, 1},
        MicCase{"microphone:not_determined>denied", 0, 2, 2},
        MicCase{"microphone:not_determined", 0, 2, 2},
        MicCase{" input_monitoring:denied , microphone : not_determined > granted ", 0, 1, 1}));

TEST(SimPermissionLookup, CountsUnreadableEntriesAndSkipsThem) {
  velquin_sim_permission entry;
  // Both "maybe", an unknown state, and "camera", an unknown permission, are counted, though the
  // lookup is for another name.
  EXPECT_EQ(velquin_sim_permission_lookup("microphone:maybe,camera:denied,accessibility:denied",
                                          "accessibility", &entry),
            2);
  EXPECT_EQ(entry.state, VELQUIN_SIM_DENIED);
  // With no readable entry for the name, the state falls back to granted.
  EXPECT_EQ(velquin_sim_permission_lookup("microphone:maybe", "microphone", &entry), 1);
  EXPECT_EQ(entry.state, VELQUIN_SIM_GRANTED);
  EXPECT_EQ(velquin_sim_permission_lookup("microphone:not_determined>restricted", "microphone",
                                          &entry),
            1);
  // When a name is repeated, the last entry wins.
  EXPECT_EQ(velquin_sim_permission_lookup("microphone:denied,microphone:granted", "microphone",
                                          &entry),
            0);
  EXPECT_EQ(entry.state, VELQUIN_SIM_GRANTED);
}

// A provider whose prompt the test answers, from its own thread, whenever it
// chooses.
struct ManualPrompt {
  int32_t status = VELQUIN_MIC_STATUS_NOT_DETERMINED;
  // Guards the fields below, which the requesting thread writes while the test waits for them.
  std::mutex mutex;
  std::condition_variable changed;
  int prompts = 0;
  velquin_mic_completion completion = nullptr;
  void* token = nullptr;

  // Lambdas without captures convert to plain C function pointers, so the object travels as the
  // raw pointer in the last member. It must outlive every use of the provider.
  velquin_mic_provider provider() {
    return {[](void* self) { return static_cast<ManualPrompt*>(self)->status; },
            [](void* raw, velquin_mic_completion done, void* token) {
              auto* self = static_cast<ManualPrompt*>(raw);
              std::lock_guard<std::mutex> guard(self->mutex);
              ++self->prompts;
              self->completion = done;
              self->token = token;
              self->changed.notify_all();
            },
            this};
  }
  void await_prompt() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a prompt that came before the wait began. Since completion is
    // never cleared, each prompt needs a fresh ManualPrompt.
    changed.wait(lock, [&] { return completion != nullptr; });
  }
};

TEST(MicRequest, WaitsForAnAnswerGivenLaterOnAnotherThread) {
  for (int granted : {1, 0}) {
    ManualPrompt prompt;
    velquin_mic_provider provider = prompt.provider();
    velquin_mic_set_provider(&provider);
    auto answer = std::async(std::launch::async, [] { return velquin_request_mic_access(); });
    prompt.await_prompt();
    // The prompt is open but unanswered, so the request must still be blocked.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::thread([&] { prompt.completion(prompt.token, granted); }).join();
    EXPECT_EQ(answer.get(), granted ? 1 : 2);
    EXPECT_EQ(prompt.prompts, 1);
  }
  // The installed provider points into a ManualPrompt that no longer exists, so the default has to
  // return before anything else asks.
  velquin_mic_set_provider(nullptr);
}

TEST(MicRequest, DecidedStatusesAnswerWithoutAPromptAndOthersAsk) {
  struct Case {
    int32_t status;
    int32_t authorization;
    int prompts;
  };
  // The unknown statuses 7 and -1 count as undecided: they read as 0 and lead to a prompt.
  for (Case c : {Case{VELQUIN_MIC_STATUS_AUTHORIZED, 1, 0}, Case{VELQUIN_MIC_STATUS_DENIED, 2, 0},
                 Case{VELQUIN_MIC_STATUS_RESTRICTED, 2, 0}, Case{7, 0, 1}, Case{-1, 0, 1}}) {
    ManualPrompt prompt;
    prompt.status = c.status;
    velquin_mic_provider provider = prompt.provider();
    velquin_mic_set_provider(&provider);
    EXPECT_EQ(velquin_mic_authorization(), c.authorization) << c.status;
    auto answer = std::async(std::launch::async, [] { return velquin_request_mic_access(); });
    // Waiting where no prompt is due would block forever.
    if (c.prompts) {
      prompt.await_prompt();
      prompt.completion(prompt.token, 1);
    }
    EXPECT_EQ(answer.get(), c.prompts ? 1 : c.authorization) << c.status;
    EXPECT_EQ(prompt.prompts, c.prompts) << c.status;
  }
  velquin_mic_set_provider(nullptr);
}

TEST(MicHeaders, CompileAndLinkFromC) {
  SimulatedMicrophone sim("microphone:not_determined");
  // The simulated state gives 0, and the C function's own lookup of "microphone:denied" adds 10.
  EXPECT_EQ(velquin_c_reads_microphone(), 10);
}

}  // namespace
}  // namespace velquin
