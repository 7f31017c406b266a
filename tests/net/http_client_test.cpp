// The HTTP client against a local server: what it sends, which heads it
// hands over, how each way a transfer can end is told apart, and the limits
// it keeps on every hop (http and https only, certificates verified).
#include <gtest/gtest.h>

#include <string>

#include "http_server.h"
#include "isolated_dirs.h"
#include "net/http.h"
#include "util/child_process.h"

namespace velquin::net {
namespace {

using velquin::testing::ClosedPort;
using velquin::testing::HttpTestServer;

// These tests drive the HTTP client with a receiver that records what it is handed, and compare
// that with the requests the local server logged. The first segment of the path tells the server
// how to answer, so one file serves for whole, partial, broken and redirected transfers. The
// outcome's end says how a transfer finished, while the receiver's count of heads shows whether it
// got as far as a response. The content is 70000 bytes so that a body can be cut off, capped or
// refused partway.
const std::string kFile(70000, 'v');

class Recorder final : public HttpReceiver {
 public:
  explicit Recorder(bool take_body = true) : take_body_(take_body) {}
  // The return value decides whether the body is wanted; false ends the transfer as stopped, which
  // is not an error.
  bool on_head(const ResponseHead& head) override {
    ++heads;
    status = head.status();
    content_range = head.content_range();
    return take_body_;
  }
  Result<void> on_body(std::string_view piece) override {
    // Looks at what is already stored, so a limit of 1 accepts the first piece and refuses the
    // second. Zero means never refuse.
    if (refuse_after && body.size() >= refuse_after) return make_error("disco cheio");
    body += piece;
    return ok_result();
  }

  // Counts the calls, so a test can tell one head handed over from several or none.
  int heads = 0;
  int status = 0;
  std::optional<ContentRange> content_range;
  std::string body;
  std::size_t refuse_after = 0;

 private:
  bool take_body_;
};

// A limit of 0 leaves the body's length uncapped.
HttpClient client(std::uint64_t max_body_bytes = 0) {
  HttpClientOptions options;
  options.user_agent = "Velquin/test";
  options.max_body_bytes = max_body_bytes;
  auto made = HttpClient::create(options);
  EXPECT_TRUE(made) << made.error();
  return std::move(made).value();
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.failure(), "");
    server.put_file("f.bin", kFile);
  }
  // The options come before the file name: "plain" gives a path of "/plain/f.bin".
  std::string url(std::string_view options) const { return server.base(options) + "/f.bin"; }

  HttpTestServer server;
};

TEST_F(HttpClientTest, SendsIdentityEncodingTheUserAgentAndTheRange) {
  auto http = client();
  Recorder whole;
  EXPECT_EQ(http.get({url("plain")}, whole).end, HttpEnd::complete);
  Recorder rest;
  EXPECT_EQ(http.get({url("plain"), 1000}, rest).end, HttpEnd::complete);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The server logs a missing Range header as JSON null, which compares equal to nullptr.
  EXPECT_EQ(requests[0]["range"], nullptr);
  EXPECT_EQ(requests[1]["range"], "bytes=1000-");
  for (const auto& request : requests) {
    EXPECT_EQ(request["accept_encoding"], "identity");
    EXPECT_EQ(request["user_agent"], "Velquin/test");
  }
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kFile);
  EXPECT_EQ(rest.status, 206);
  // Positions count from 0 and the last is included, so the rest of the file is 1000 to 69999 of
  // 70000.
  EXPECT_EQ(rest.content_range, (ContentRange{1000, kFile.size() - 1, kFile.size()}));
  EXPECT_EQ(rest.body, kFile.substr(1000));
}

TEST_F(HttpClientTest, TheRangeSurvivesARedirectAndOnlyTheLastHeadIsHandedOver) {
  auto http = client();
  Recorder recorder;
  EXPECT_EQ(http.get({url("redirect"), 500}, recorder).end, HttpEnd::complete);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/redirect/f.bin");
  EXPECT_EQ(requests[1]["path"], "/plain/f.bin");
  // The client must repeat the Range on the second hop, or the file would come from its start and
  // be joined at the wrong place.
  EXPECT_EQ(requests[1]["range"], "bytes=500-");
  EXPECT_EQ(recorder.heads, 1);
  EXPECT_EQ(recorder.status, 206);
  EXPECT_EQ(recorder.body, kFile.substr(500));
}

TEST_F(HttpClientTest, EachWayATransferEnds) {
  struct Case {
    std::string options;
    bool take_body;
    std::size_t refuse_after;
    std::uint64_t max_body_bytes;
    HttpEnd end;
    int status;
  };
  // A status such as 404 is no failure in itself: the receiver declines the body and the end is
  // stopped. The three failing rows still have status 200, because the head had arrived before the
  // body was cut short, passed the cap of 1000 bytes or was refused.
  const Case cases[] = {
      {"plain", true, 0, 0, HttpEnd::complete, 200},
      {"nolength", true, 0, 0, HttpEnd::complete, 200},
      {"status=404", false, 0, 0, HttpEnd::stopped, 404},
      {"416", false, 0, 0, HttpEnd::stopped, 416},
      {"close=5000", true, 0, 0, HttpEnd::body_failed, 200},
      {"plain", true, 0, 1000, HttpEnd::body_failed, 200},
      {"plain", true, 1, 0, HttpEnd::receiver_failed, 200},
  };
  // Shared by all the rows without a cap, so it also has to work again after a transfer that was
  // stopped or broke off.
  auto plain = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " cap " + std::to_string(c.max_body_bytes));
    auto capped = client(c.max_body_bytes);
    Recorder recorder(c.take_body);
    recorder.refuse_after = c.refuse_after;
    const HttpOutcome outcome = (c.max_body_bytes ? capped : plain).get({url(c.options)}, recorder);
    EXPECT_EQ(outcome.end, c.end) << outcome.error;
    EXPECT_EQ(recorder.heads, 1);
    EXPECT_EQ(recorder.status, c.status);
    // Complete and stopped must leave the error text empty; every other end must fill it.
    const bool failed = c.end != HttpEnd::complete && c.end != HttpEnd::stopped;
    EXPECT_EQ(outcome.error.empty(), !failed) << outcome.error;
    if (c.end == HttpEnd::receiver_failed) {
      EXPECT_EQ(outcome.error, "disco cheio");
    }
    if (c.end == HttpEnd::complete) {
      EXPECT_EQ(recorder.body, kFile);
    }
  }
}

TEST(HttpClientRefusals, NoHeadFromAClosedPortOrAnotherProtocol) {
  velquin::testing::ScopedEnv env;
  // Keeps a proxy named in the surrounding environment from answering in place of the closed port.
  // Both spellings are set because either may be read.
  env.set("no_proxy", "127.0.0.1,localhost");
  env.set("NO_PROXY", "127.0.0.1,localhost");
  const ClosedPort closed_port;
  const std::string closed = closed_port.base() + "/f.bin";

  auto http = client();
  for (const std::string& url : {closed, std::string("file:///etc/hostname"),
                                 std::string("ftp://127.0.0.1/f.bin"), std::string("not an address")}) {
    SCOPED_TRACE(url);
    Recorder recorder;
    const HttpOutcome outcome = http.get({url}, recorder);
    EXPECT_EQ(outcome.end, HttpEnd::request_failed);
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_EQ(recorder.heads, 0);
  }
}

TEST_F(HttpClientTest, ARedirectToAnotherProtocolIsNotFollowed) {
  // libcurl would follow these by itself; only http and https may be.
  const std::string elsewhere = "127.0.0.1%3A" + std::to_string(server.port()) + "%2Ff.bin";
  for (const std::string scheme : {"ftp", "ftps"}) {
    SCOPED_TRACE(scheme);
    auto http = client();
    Recorder recorder;
    const HttpOutcome outcome = http.get({url("goto=" + scheme + "%3A%2F%2F" + elsewhere)}, recorder);
    EXPECT_EQ(outcome.end, HttpEnd::request_failed);
    // Tells a refused protocol from a connection that was tried and failed.
    EXPECT_NE(outcome.error.find("not supported"), std::string::npos) << outcome.error;
    EXPECT_EQ(recorder.heads, 0);
    EXPECT_EQ(recorder.body, "");
  }
  // The first answer only: nothing was sent to the address it named.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
  velquin::testing::ScopedEnv env;
  // libcurl reads this variable in lower case only, unlike the other proxy variables.
  env.set("http_proxy", "http://127.0.0.1:" + std::to_string(server.port()));
  auto http = client();
  Recorder recorder;
  // Names under .invalid never resolve, so the file can arrive only if the request went to the
  // proxy, here the test server.
  EXPECT_EQ(http.get({"http://models.invalid/plain/f.bin"}, recorder).end, HttpEnd::complete);
  EXPECT_EQ(recorder.body, kFile);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/plain/f.bin");
}

TEST(HttpClientTls, AnUntrustedCertificateIsRefused) {
  velquin::testing::TempDir dir;
  const auto certificate = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  auto made = run_process("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
                                      "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                                      "-keyout", key.string(), "-out", certificate.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->standard_error : made.error());
  HttpTestServer server(HttpTestServer::Tls{certificate, key});
  ASSERT_EQ(server.failure(), "");
  server.put_file("f.bin", kFile);

  auto http = client();
  Recorder recorder;
  const HttpOutcome outcome = http.get({server.base("plain") + "/f.bin"}, recorder);
  EXPECT_EQ(outcome.end, HttpEnd::request_failed);
  // The text shows that verification ended the request, not a server that could not be reached.
  EXPECT_NE(outcome.error.find("certificate"), std::string::npos) << outcome.error;
  EXPECT_EQ(recorder.heads, 0);
}

}  // namespace
}  // namespace velquin::net
