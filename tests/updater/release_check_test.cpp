// The release check against a local HTTPS server: how long a status is
// kept (on a FakeClock), what each failing stage says, that release.json
// is only ever fetched over https, redirects included, and only so long, and
// how long a request may take in all (on the same clock).
#include "updater/release_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "patience.h"
#include "update_fixtures.h"

namespace velquin::updater {
namespace {

using testing::HttpsTestServer;
using testing::HttpTestServer;

constexpr const char* kNewer = R"({"tag": "v0.4.0", "assets": []})";

std::size_t manifest_requests(HttpTestServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    if (request.value("path", "").ends_with("/release.json")) ++count;
  }
  return count;
}

// A FakeClock that tells a test when it has been read: the release check
// reads it for its deadline, then its transfer reads it about once a second
// to compare, so a read after an advance shows the transfer has seen the
// new time.
class WatchedClock final : public Clock {
 public:
  time_point now() const override {
    const time_point read = fake_.now();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++reads_;
    }
    read_.notify_all();
    return read;
  }
  std::chrono::system_clock::time_point wall_now() const override { return fake_.wall_now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& ready) override {
    return fake_.wait_until(lock, cv, deadline, ready);
  }

  void advance(duration span) { fake_.advance(span); }
  std::size_t reads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reads_;
  }
  // False when the clock was not read that often within the patience.
  bool await_reads(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return read_.wait_for(lock, testing::patience(), [&] { return reads_ >= count; });
  }

 private:
  FakeClock fake_;
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable std::size_t reads_ = 0;
};

class ReleaseCheck : public ::testing::Test {
 protected:
  HttpsTestServer https_;
  FakeClock clock_;
};

TEST_F(ReleaseCheck, AStatusIsKeptSixHoursAndAForcedCheckAlwaysAsks) {
  https_.server().put_file("release.json", kNewer);
  UpdateChecker checker(https_.release_server(), clock_);

  auto first = checker.check(false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->latest_version, "0.4.0");
  EXPECT_EQ(first->checked_at, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  clock_.wall_now().time_since_epoch())
                                                  .count()));
  EXPECT_EQ(manifest_requests(https_.server()), 1u);

  // The server's answer changes; a kept status hides it until it is old.
  https_.server().put_file("release.json", R"({"tag": "0.5.0"})");
  clock_.advance(kUpdateCacheLifetime - std::chrono::seconds(1));
  auto kept = checker.check(false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *first);
  EXPECT_EQ(manifest_requests(https_.server()), 1u);

  clock_.advance(std::chrono::seconds(1));
  auto renewed = checker.check(false);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->latest_version, "0.5.0");
  EXPECT_EQ(manifest_requests(https_.server()), 2u);

  https_.server().put_file("release.json", R"({"tag": "0.6.0"})");
  auto forced = checker.check(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->latest_version, "0.6.0");
  EXPECT_EQ(manifest_requests(https_.server()), 3u);
  // A forced check refreshes the kept status for later unforced ones.
  auto after = checker.check(false);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->latest_version, "0.6.0");
  EXPECT_EQ(manifest_requests(https_.server()), 3u);
  EXPECT_EQ(checker.cached(), *forced);

  for (const auto& request : https_.server().requests()) {
    EXPECT_EQ(request.value("user_agent", ""), "Velquin/0.3.2");
  }
}

TEST_F(ReleaseCheck, AFailedCheckLeavesTheKeptStatus) {
  https_.server().put_file("release.json", kNewer);
  UpdateChecker checker(https_.release_server(), clock_);
  auto first = checker.check(false);
  ASSERT_TRUE(first) << first.error();

  https_.server().put_file("release.json", "{not json");
  clock_.advance(std::chrono::hours(1));
  auto failed = checker.check(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("release.json inválido: ", 0), 0u) << failed.error();

  auto kept = checker.check(false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *first);
  EXPECT_EQ(manifest_requests(https_.server()), 2u);
}

TEST_F(ReleaseCheck, EachFailingStageHasItsText) {
  https_.server().put_file("release.json", kNewer);
  https_.server().put_file("bad/release.json", R"({"releaseUrl": "https://x"})");
  https_.server().put_file("trailing/release.json", R"({"tag": "0.4.0"} {})");
  https_.server().put_file("long/release.json", R"({"tag": "0.4.0", "pad": ")" +
                                                    std::string(kManifestMaxBytes, 'x') + "\"}");
  HttpTestServer plain_http;
  plain_http.put_file("release.json", kNewer);
  testing::ClosedPort closed;
  std::string closed_https = closed.base();
  closed_https.replace(0, 4, "https");
  const std::string ca = https_.certificates().authority.string();

  struct Case {
    std::string what;
    ReleaseServer server;
    std::string want;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"no answer", {closed_https, ca}, "Falha ao consultar atualizações: "},
      {"no server configured", {"", ca}, "Falha ao consultar atualizações: "},
      {"manifest over http", {plain_http.base("plain"), ca}, "Falha ao consultar atualizações: "},
      {"redirect to http",
       {https_.server().base(testing::redirect_to(plain_http.base("plain") + "/release.json")), ca},
       "Falha ao consultar atualizações: "},
      {"authority not trusted",
       {https_.server().base("plain"), ""},
       "Falha ao consultar atualizações: "},
      {"not found",
       {https_.server().base("plain") + "/missing", ca},
       "Servidor de releases respondeu HTTP 404 Not Found"},
      {"server error", https_.release_server("status=500"),
       "Servidor de releases respondeu HTTP 500 Internal Server Error"},
      {"unknown status", https_.release_server("status=599"),
       "Servidor de releases respondeu HTTP 599 <unknown status code>"},
      {"no tag", https_.release_server("plain"), "release.json inválido: missing field `tag`"},
      {"after the object", https_.release_server("plain"), "release.json inválido: "},
      {"longer than a manifest", https_.release_server("plain"),
       "release.json inválido: a resposta passa de 1048576 bytes"},
      {"cut short", https_.release_server("close=5"), "release.json inválido: "},
  };
  for (Case c : cases) {
    if (c.what == "no tag") c.server.base += "/bad";
    if (c.what == "after the object") c.server.base += "/trailing";
    if (c.what == "longer than a manifest") c.server.base += "/long";
    UpdateChecker checker(c.server, clock_);
    auto checked = checker.check(false);
    ASSERT_FALSE(checked) << c.what;
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(checked.error().rfind(c.want, 0), 0u) << c.what << ": " << checked.error();
      EXPECT_GT(checked.error().size(), c.want.size()) << c.what;
    } else {
      EXPECT_EQ(checked.error(), c.want) << c.what;
    }
    EXPECT_EQ(checker.cached(), std::nullopt) << c.what;
  }
  // Neither the plain server nor the redirect's target was ever asked.
  EXPECT_TRUE(plain_http.requests().empty());
}

// A server that never answers, or answers a byte at a time, never trips
// the client's waits for the next byte: the whole request ends at its
// deadline, not a moment before.
TEST_F(ReleaseCheck, AWholeRequestEndsAfterThirtySeconds) {
  https_.server().put_file("release.json", std::string(R"({"tag": "0.4.0", "pad": ")") +
                                               std::string(90, 'x') + "\"}");
  testing::SilentPort silent;
  const std::string ca = https_.certificates().authority.string();
  struct Case {
    std::string what;
    ReleaseServer server;
    // The server's gate its answer reaches once its head is out; the
    // trickle's is opened again at once.
    std::string gate;
    bool trickles;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"never answers", {"https://" + silent.host(), ca}, "", false,
       "Falha ao consultar atualizações: Timeout was reached"},
      {"stops after its head", https_.release_server("hold=stalled:1"), "stalled", false,
       "release.json inválido: Timeout was reached"},
      {"a byte every 0.9 s", https_.release_server("pace=1:900,hold=trickle:1"), "trickle", true,
       "release.json inválido: Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchedClock clock;
    UpdateChecker checker(c.server, clock);
    auto checked = std::async(std::launch::async, [&] { return checker.check(false); });
    if (!c.gate.empty()) {
      ASSERT_TRUE(https_.server().await_held(c.gate));
      if (c.trickles) https_.server().release(c.gate);
    }
    // The deadline is set, and the transfer has compared the time with it
    // since what the server sent so far arrived.
    ASSERT_TRUE(clock.await_reads(clock.reads() + 3));

    clock.advance(std::chrono::seconds(30) - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.await_reads(clock.reads() + 2));
    EXPECT_EQ(checked.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "ended before its time";

    clock.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(checked.wait_for(testing::patience()), std::future_status::ready)
        << "still waiting at its time";
    auto failed = checked.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.want);
    EXPECT_EQ(checker.cached(), std::nullopt);
  }
  https_.server().release("stalled");
}

}  // namespace
}  // namespace velquin::updater
