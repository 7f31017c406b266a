// How a release is read: version texts, release.json, the status made from
// it (which image this machine takes, the versions, the release page, the
// message) and which release pages may be opened.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updater/release_link.h"
#include "updater/release_manifest.h"
#include "updater/update_status.h"
#include "updater/version.h"

namespace velquin::updater {
namespace {

const ReleaseServer kServer{"https://releases.example.org", ""};

// Outer whitespace goes first, Unicode spaces included, then each leading lowercase v. Major and
// minor must be whole numbers, a plus sign allowed, so "1.2a" is refused. Patch takes only its
// leading digits: "1.2.3-rc1" gives 3, while "1.2.+3" has no leading digit and is refused. A
// missing patch counts as 0, but an empty one, as in "1.2.", does not.
TEST(ParseVersion, ReadsMajorMinorAndTheLeadingDigitsOfPatch) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  };
  // The largest 64-bit value, 18446744073709551615, is still read in major and patch; one more is
  // refused instead of wrapping round to 0.
  const std::vector<Case> cases = {
      {"0.3.2", Version{0, 3, 2}},
      {"1.2", Version{1, 2, 0}},
      {"v1.2.3", Version{1, 2, 3}},
      {"vv1.2.3", Version{1, 2, 3}},
      {" \t1.2.3\n", Version{1, 2, 3}},
      {"\u00a01.2.3\u2003", Version{1, 2, 3}},
      {"1.2.3-rc1", Version{1, 2, 3}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"+1.+2.3", Version{1, 2, 3}},
      {"18446744073709551615.0.18446744073709551615",
       Version{18446744073709551615u, 0, 18446744073709551615u}},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1.2.beta", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..3", std::nullopt},
      {".1.2", std::nullopt},
      {"1.-2", std::nullopt},
      {"-1.2", std::nullopt},
      {"+.2", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"1 .2", std::nullopt},
      {"1.2a", std::nullopt},
      {"18446744073709551616.0", std::nullopt},
      {"1.2.18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make the spaces and line ends of a failing text visible.
    EXPECT_EQ(parse_version(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(ParseVersion, NewerComparesNumbersNotTexts) {
  struct Case {
    std::string latest;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.3.3", true},  {"0.4", true},     {"0.10.0", true},   {"1.0.0", true},
      {"0.3.2", false}, {"v0.3.2", false}, {"0.3.2.9", false}, {"0.3.2-hotfix", false},
      {"0.3.1", false}, {"0.2.99", false}, {"V9.0.0", false},  {"nightly", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer(c.latest, kCurrentVersion), c.newer) << c.latest;
  }
  // The same holds for the other side: with no readable current version there is nothing to
  // compare, and the answer is false.
  EXPECT_FALSE(is_newer("1.0.0", "not a version"));
}

TEST(ReleaseManifest, ReadsTagPageAndAssetsAndRefusesWhatIsNoManifest) {
  struct Case {
    std::string text;
    std::optional<ReleaseManifest> want;  // none: refused with `error`
    // Empty for an accepted text, and also for a refused one whose exact wording is not fixed
    // here, such as a syntax error.
    std::string error;
  };
  // Unknown keys such as "extra" and "size" are ignored. A missing releaseUrl or assets is read as
  // empty, yet an explicit null releaseUrl is refused, so absent and null are not the same.
  // Whitespace may follow the object; other text may not.
  const std::vector<Case> cases = {
      {R"({"tag": "v0.4.0", "releaseUrl": "https://x/notes", "extra": [1],
           "assets": [{"name": "a.tar.gz", "browser_download_url": "https://x/a", "size": 3}]})",
       ReleaseManifest{"v0.4.0", "https://x/notes", {{"a.tar.gz", "https://x/a"}}}, ""},
      {R"({"tag": "0.4.0"})", ReleaseManifest{"0.4.0", "", {}}, ""},
      {"  {\"tag\": \"0.4.0\", \"assets\": []}\n\t", ReleaseManifest{"0.4.0", "", {}}, ""},
      {R"({"releaseUrl": "https://x"})", std::nullopt, "missing field `tag`"},
      {R"({"tag": 4})", std::nullopt, "invalid type: integer `4`, expected a string"},
      {R"({"tag": null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"tag": "1", "releaseUrl": null})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"tag": "1", "assets": {}})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"({"tag": "1", "assets": [{"name": "a"}]})", std::nullopt,
       "missing field `browser_download_url`"},
      {R"({"tag": "1", "assets": ["a"]})", std::nullopt,
       "invalid type: string \"a\", expected struct ReleaseAsset"},
      {R"({"tag": "1", "tag": "2"})", std::nullopt, "duplicate field `tag`"},
      {R"(["tag"])", std::nullopt, "invalid type: sequence, expected struct ReleaseManifest"},
      {R"({"tag": "1"} x)", std::nullopt, ""},
      {R"({"tag": "1")", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto read = decode_release_manifest(c.text);
    if (c.want) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.want) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      if (!c.error.empty()) {
        EXPECT_EQ(read.error(), c.error) << c.text;
      }
      // Even where the wording is left open, a refusal has to say something, since the release
      // check appends this text to its own message.
      EXPECT_FALSE(read.error().empty()) << c.text;
    }
  }
}

TEST(UpdateStatusOfARelease, TakesThisMachinesArchiveFirstThenTheCommonOne) {
  // The first preferred name is the archive for the machine running the test, so the expected name
  // is taken from the code and the checks below fix only its start and end.
  const std::string own = preferred_asset_names().at(0);
  EXPECT_EQ(own.substr(0, 14), "Velquin-linux-");
  EXPECT_EQ(own.substr(own.size() - 7), ".tar.gz");
  const ReleaseAsset mine{own, "https://x/own"};
  const ReleaseAsset common{"Velquin-linux.tar.gz", "https://x/common"};
  const ReleaseAsset other{"Velquin-linux-riscv-none.tar.gz", "https://x/other"};
  const ReleaseAsset mac{"Velquin-macos-arm64.dmg", "https://x/mac"};
  std::string shouted = own;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<ReleaseAsset> assets;
    std::optional<std::string> want;
  };
  // Preference decides, not the order in the manifest: the machine's own archive wins whether it
  // is listed before or after the common one. Names must match exactly, so other letter case or a
  // trailing space means no match, and archives for other systems are not taken as a substitute.
  const std::vector<Case> cases = {
      {{common, mine}, own},
      {{mine, common}, own},
      {{other, common}, "Velquin-linux.tar.gz"},
      {{mac, other}, std::nullopt},
      {{{shouted, "https://x/shouted"}}, std::nullopt},
      {{{own + " ", "https://x/space"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const ReleaseAsset* chosen = choose_asset(c.assets);
    // A null pointer means no asset fits; it becomes nullopt here so that it can be compared with
    // the expected name.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->name) : std::nullopt, c.want);
  }
}

TEST(UpdateStatusOfARelease, VersionsPageAndMessage) {
  struct Case {
    ReleaseManifest manifest;
    std::string latest;
    bool available;
    std::string release_url;
    std::string message;
  };
  // Without an update the message names the running version, not the release's, so one text serves
  // each such row.
  const std::string current = "Você já está na versão mais recente (0.3.2).";
  // The tag is trimmed and loses its lowercase v's; "V1.0.0" keeps its capital, cannot be read and
  // so offers no update. A blank page address counts as none, but any other is kept with its
  // spaces. In the server's page the version is percent-encoded, "/" becoming %2F, so a tag cannot
  // add path segments.
  const std::vector<Case> cases = {
      {{"v0.3.2", "", {}},
       "0.3.2",
       false,
       "https://releases.example.org/releases/0.3.2.html",
       current},
      {{" v0.4 ", "   ", {}},
       "0.4",
       true,
       "https://releases.example.org/releases/0.4.html",
       "Nova versão 0.4 disponível (você está em 0.3.2)."},
      {{"vv0.10.0", " https://notes.example.org/0.10 ", {}},
       "0.10.0",
       true,
       " https://notes.example.org/0.10 ",
       "Nova versão 0.10.0 disponível (você está em 0.3.2)."},
      {{"V1.0.0", "", {}},
       "V1.0.0",
       false,
       "https://releases.example.org/releases/V1.0.0.html",
       current},
      {{"0.3.2.9", "", {}},
       "0.3.2.9",
       false,
       "https://releases.example.org/releases/0.3.2.9.html",
       current},
      {{"1.0 beta/../x", "", {}},
       "1.0 beta/../x",
       false,
       "https://releases.example.org/releases/1.0%20beta%2F..%2Fx.html",
       current},
  };
  for (const Case& c : cases) {
    const UpdateStatus status =
        make_update_status(c.manifest, kServer,
                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    EXPECT_EQ(status.current_version, "0.3.2");
    EXPECT_EQ(status.latest_version, c.latest) << c.manifest.tag;
    EXPECT_EQ(status.update_available, c.available) << c.manifest.tag;
    EXPECT_EQ(status.release_url, c.release_url) << c.manifest.tag;
    EXPECT_EQ(status.message, c.message) << c.manifest.tag;
    EXPECT_EQ(status.checked_at, "1700000000");
    // None of these manifests lists an asset, so there is nothing to download even when an update
    // is available.
    EXPECT_EQ(status.download_url, std::nullopt);
  }
}

TEST(UpdateStatusOfARelease, JsonKeysInOrderWithNullAssetsAndACheckBefore1970) {
  UpdateStatus status =
      make_update_status({"0.4.0", "", {{"Velquin-linux.tar.gz", "https://x/l"}}}, kServer,
                         std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  // Five seconds before 1970 is written as 0, not as a negative number.
  EXPECT_EQ(status.checked_at, "0");
  // Comparing the whole dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(update_status_json(status).dump(),
            R"({"current_version":"0.3.2","latest_version":"0.4.0","update_available":true,)"
            R"("release_url":"https://releases.example.org/releases/0.4.0.html",)"
            R"("download_url":"https://x/l","asset_name":"Velquin-linux.tar.gz","checked_at":"0",)"
            R"("message":"Nova versão 0.4.0 disponível (você está em 0.3.2)."})");
  // Without an asset both keys stay in the JSON with null, so a reader always finds them.
  status.download_url.reset();
  status.asset_name.reset();
  const json::Json written = update_status_json(status);
  EXPECT_TRUE(written["download_url"].is_null());
  EXPECT_TRUE(written["asset_name"].is_null());
}

TEST(ReleasePage, OpensOnlyAbsoluteHttpsAddressesElseTheServersPage) {
  const std::string fallback = "https://releases.example.org/releases/0.4.0.html";
  struct Case {
    std::string release_url;
    std::string want;
  };
  // Outer whitespace is trimmed and the scheme may be in any letter case. Another scheme, a
  // missing host, inner whitespace or a leading dash sends the user to the server's page, built
  // from latest_version.
  const std::vector<Case> cases = {
      {"https://notes.example.org/0.4", "https://notes.example.org/0.4"},
      {"  https://notes.example.org/0.4?a=1#b \n", "https://notes.example.org/0.4?a=1#b"},
      {"HTTPS://notes.example.org/", "HTTPS://notes.example.org/"},
      {"http://notes.example.org/0.4", fallback},
      {"file:///etc/passwd", fallback},
      {"javascript:alert(1)", fallback},
      {"--help", fallback},
      {"-https://notes.example.org", fallback},
      {"notes.example.org/0.4", fallback},
      {"/releases/0.4", fallback},
      {"https://", fallback},
      {"https:///path", fallback},
      {"https://notes example.org/", fallback},
      {"https://notes.example.org/\n--version", fallback},
      {"", fallback},
  };
  for (const Case& c : cases) {
    UpdateStatus status;
    status.latest_version = "0.4.0";
    status.release_url = c.release_url;
    auto page = release_page_to_open(status, kServer);
    ASSERT_TRUE(page) << c.release_url;
    EXPECT_EQ(*page, c.want) << "'" << c.release_url << "'";
  }

  // When neither the release's address nor the server's base is https, the result is an error and
  // no page is offered.
  UpdateStatus status;
  status.release_url = "http://notes.example.org";
  for (const ReleaseServer& server :
       {ReleaseServer{"", ""}, ReleaseServer{"http://releases.example.org", ""}}) {
    auto none = release_page_to_open(status, server);
    ASSERT_FALSE(none) << server.base;
    EXPECT_EQ(none.error(), "a página da versão não tem um endereço https") << server.base;
  }
}

}  // namespace
}  // namespace velquin::updater
