// A model file's download against a local server: each way the server can
// answer a fresh or a resumed request, what lands in the models directory,
// the events and log lines; the address and name checks; one download per
// name at a time; the progress events on the download's clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.h"
#include "models/deleted_models.h"
#include "models/download_bound.h"
#include "models/download_registry.h"
#include "models/model_filename.h"
#include "models/part_transfer.h"

namespace velquin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = kDownloadLogTarget;
// The error once the fresh attempt is refused as well. A download restarts from zero one time, so
// the cases that end with this text show exactly two requests.
constexpr const char* kResumeRefused = "O servidor recusou a retomada do download. Tente novamente.";
// Logged when the answer to a range cannot be used and a second request, without a range, follows.
constexpr const char* kRestartWarning = "Servidor recusou retomada para ggml-base.bin; reiniciando download do zero.";
// Logged when a 200 answers a range request. That body is already the whole file, so it is written
// from byte 0 and no second request is made.
constexpr const char* kNoResumeWarning = "Servidor não suporta retomada para ggml-base.bin; recomeçando do zero.";
// Twice the catalogue's 148 MB of ggml-base.bin.
constexpr const char* kOversized =
    "O servidor enviou um arquivo grande demais para este modelo (mais de 296.0 MB); o download foi descartado.";

// What is in the part file before the download starts.
enum class Part { none, first_1000, garbage_1000, whole, whole_and_10_more };

// One row of the table: the server's behaviour and the part file going in, then the error,
// requests and warning that must come out.
struct MachineCase {
  const char* name;
  const char* options;
  Part part;
  const char* error;  // nullptr: the download succeeds
  // An empty optional stands for a request without a Range header. The length of the list matters
  // too, since an unexpected retry or a missing one makes the comparison fail.
  std::vector<std::optional<std::string>> ranges;  // of each request, in order
  // With nullptr the case must log nothing at warn level.
  const char* warning;
};

// The range is open-ended: a part of 1000 bytes asks for "bytes=1000-", the first missing byte up
// to the end.
std::string range_from(std::size_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

using DownloadMachineTest = DownloadTest;

// Runs the table against one server and one models folder, so each pass first clears what the
// previous one left. A success must leave the exact file and no part; a failure must leave no
// model and give the same text in the result, the last event and the log.
TEST_F(DownloadMachineTest, EachServerAnswer) {
  const std::size_t size = content.size();
  // These strings are named because the table keeps pointers into them through c_str();
  // temporaries would be gone before the loop reads them.
  const std::string forbidden = "Servidor de modelos retornou erro HTTP 403 Forbidden. Tente novamente em instantes.";
  const std::string missing = "Servidor de modelos retornou erro HTTP 404 Not Found. Tente novamente em instantes.";
  const std::string failing =
      "Servidor de modelos retornou erro HTTP 500 Internal Server Error. Tente novamente em instantes.";
  const MachineCase cases[] = {
      {"fresh", "plain", Part::none, nullptr, {std::nullopt}, nullptr},
      {"resumed with 206", "plain", Part::first_1000, nullptr, {range_from(1000)}, nullptr},
      {"restarted by a 200", "norange", Part::garbage_1000, nullptr, {range_from(1000)}, kNoResumeWarning},
      {"finished by a 416 with the part's size", "416", Part::whole, nullptr, {range_from(size)}, nullptr},
      {"a part longer than the file starts again", "plain", Part::whole_and_10_more, nullptr,
       {range_from(size + 10), std::nullopt}, kRestartWarning},
      {"a part longer than the file, refused twice", "416", Part::whole_and_10_more, kResumeRefused,
       {range_from(size + 10), std::nullopt}, kRestartWarning},
      {"two 416s without a total", "416bare", Part::first_1000, kResumeRefused,
       {range_from(1000), std::nullopt}, kRestartWarning},
      {"a 206 from another byte starts again", "wrongstart", Part::first_1000, nullptr,
       {range_from(1000), std::nullopt}, kRestartWarning},
      {"a redirect keeps the range", "redirect", Part::first_1000, nullptr,
       {range_from(1000), range_from(1000)}, nullptr},
      {"no length", "nolength", Part::none, nullptr, {std::nullopt}, nullptr},
      // A proxy or a mirror that answers with part of the file, or with no
      // way to tell where its bytes go.
      {"a 206 with the first half to a plain request", "partial=786432", Part::none,
       "Download incompleto (768.0 KB de 1.5 MB). Tente novamente para retomar.", {std::nullopt}, nullptr},
      {"a resume that stops short", "partial=5000", Part::first_1000,
       "Download incompleto (4.9 KB de 1.5 MB). Tente novamente para retomar.", {range_from(1000)}, nullptr},
      {"a 206 without Content-Range is never appended", "bare206", Part::first_1000, kResumeRefused,
       {range_from(1000), std::nullopt}, kRestartWarning},
      {"a length of 10 GB", "announce=10737418240", Part::none, kOversized, {std::nullopt}, nullptr},
      {"403", "status=403", Part::none, forbidden.c_str(), {std::nullopt}, nullptr},
      {"404", "status=404", Part::none, missing.c_str(), {std::nullopt}, nullptr},
      {"500", "status=500", Part::none, failing.c_str(), {std::nullopt}, nullptr},
  };

  // The server's request list grows over the whole test, so each case looks only at the entries
  // added since this index.
  std::size_t requests_before = 0;
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A model left from the last case would count as installed and end the download before it
    // reached the server.
    fs::remove(target());
    fs::remove(part());
    // The files were just removed behind the application's back, so an answer remembered from the
    // previous case would be stale.
    clear_is_downloaded_cache();
    switch (c.part) {
      case Part::none:
        break;
      case Part::first_1000:
        write_file(part(), content.substr(0, 1000));
        break;
      // These bytes differ from the model's first 1000, so comparing the finished file shows
      // whether any of the old part was kept after the 200.
      case Part::garbage_1000:
        write_file(part(), std::string(1000, 'x'));
        break;
      // The part already holds all 1572987 bytes, so the range starts exactly at the end. The 416
      // then confirms the size, and the part becomes the model without another byte.
      case Part::whole:
        write_file(part(), content);
        break;
      // The offset is 10 past the end, so no answer can continue this part; it has to be dropped
      // and fetched afresh.
      case Part::whole_and_10_more:
        write_file(part(), content + std::string(10, 'x'));
        break;
    }
    // Created inside the loop so that a warning from one case cannot satisfy or spoil the next.
    LogCapture logs;

    const auto result = download(c.options);

    const auto requests = server.requests();
    std::vector<std::optional<std::string>> ranges;
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      const auto& range = requests[i]["range"];
      // The server records a missing Range header as JSON null, which has to be told apart before
      // the conversion to a string.
      ranges.push_back(range.is_null() ? std::nullopt : std::optional<std::string>(range));
    }
    EXPECT_EQ(ranges, c.ranges);
    requests_before = requests.size();
    const auto events = taken_events();
    // The calls to back() below need at least one event, so an empty list ends the test here.
    ASSERT_FALSE(events.empty());
    if (c.warning) {
      EXPECT_TRUE(logs.contains(spdlog::level::warn, kTarget, c.warning));
    } else {
      for (const LogLine& line : logs.lines()) EXPECT_NE(line.level, spdlog::level::warn) << line.text;
    }

    if (!c.error) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, target());
      // EXPECT_TRUE on the comparison, here and in the other tests, keeps a mismatch from printing
      // 1.5 MB of binary data twice.
      EXPECT_TRUE(read_file(target()) == content);
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_EQ(events.back(), completed_progress(kModel, content.size(), "Concluído"));
      // Everything before the last event is still running. Writing i + 1 < size() avoids
      // subtracting from an unsigned size.
      for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].status, "downloading");
        EXPECT_LE(events[i].percent, 99u);
      }
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The part is not checked here because its fate depends on the failure: a short answer keeps
    // it for resuming, an oversized one removes it.
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(events.back(), failed_progress(kModel, c.error));
    EXPECT_TRUE(logs.contains(spdlog::level::err, kTarget,
                              std::string("Falha no download de ggml-base.bin: ") + c.error));
  }
}

TEST_F(DownloadTest, TheLogSaysWhereFromAndWhereTo) {
  LogCapture logs;
  ASSERT_TRUE(download("plain"));
  // catalogue_url reads the hub base set by download(), so it has to be called after the download
  // to give the address that was logged.
  EXPECT_TRUE(logs.contains(spdlog::level::info, kDownloadLogTarget,
                            "Iniciando download do modelo: ggml-base.bin de " + catalogue_url(kModel)));
  EXPECT_TRUE(logs.contains(spdlog::level::info, kDownloadLogTarget,
                            "Download concluído com sucesso: " + target().string()));
}

// The connection breaks after 5000 bytes although more were promised. What arrived must be an
// exact prefix of the file, since the next request starts at byte 5000 and appends.
TEST_F(DownloadTest, AnEarlyCloseKeepsThePartForTheNextDownload) {
  auto cut = download("close=5000");
  ASSERT_FALSE(cut);
  // Only the two ends of the message are fixed; the middle carries the transport's own description
  // of the break.
  EXPECT_TRUE(cut.error().starts_with("Download interrompido: ")) << cut.error();
  EXPECT_TRUE(cut.error().ends_with(". O progresso foi salvo; tente novamente para retomar.")) << cut.error();
  EXPECT_EQ(read_file(part()), content.substr(0, 5000));
  EXPECT_FALSE(fs::exists(target()));

  ASSERT_TRUE(download("plain"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["range"], "bytes=5000-");
  EXPECT_TRUE(read_file(target()) == content);
}

// Here the answer ends normally but covers just the first 786432 bytes. The end of a response is
// thus not proof of a whole file: it must be measured against the full size before the part is
// renamed to the model.
TEST_F(DownloadTest, AShortAnswerStaysAPartAndTheNextDownloadResumesIt) {
  ASSERT_FALSE(download("partial=786432"));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(read_file(part()) == content.substr(0, 786432));

  ASSERT_TRUE(download("plain"));
  EXPECT_EQ(server.requests().back()["range"], "bytes=786432-");
  EXPECT_TRUE(read_file(target()) == content);
}

TEST_F(DownloadTest, APartFileIsARegularFileOrNothing) {
  // What a link points at must not take the server's bytes, nor become the
  // model; whatever is at the part's name goes, and the download starts at 0.
  TempDir outside;
  const fs::path planted = outside.path() / "planted";
  // A user's file, which a resumption would continue into a corrupt model.
  const std::string planted_bytes = "user file.";
  struct Case {
    const char* name;
    // Run inside the loop, because the planted file has to exist before a hard link to it can be
    // made.
    std::function<void()> place;
  };
  // The hard link is the subtle case: it has no link type to detect and looks like a regular file,
  // differing only in its link count.
  const Case cases[] = {
      {"a link to a file elsewhere", [&] { fs::create_symlink(planted, part()); }},
      {"a link to nothing", [&] { fs::create_symlink(outside.path() / "absent", part()); }},
      {"a link to a folder", [&] { fs::create_directory_symlink(outside.path(), part()); }},
      {"a hard link to a file elsewhere", [&] { fs::create_hard_link(planted, part()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target());
    clear_is_downloaded_cache();
    // Written anew for each case, so damage done by one does not carry over into the next.
    write_file(planted, planted_bytes);
    c.place();

    auto result = download("plain");
    ASSERT_TRUE(result) << result.error();
    // symlink_status looks at the entry itself. Plain status would follow a link and accept a
    // model that is really a file elsewhere.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target())));
    EXPECT_TRUE(read_file(target()) == content);
    // fs::exists on the bare path would follow the link, and a dangling one would look as if it
    // were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
    // The planted file is 10 bytes long, so treating it as a part would have asked for
    // "bytes=10-".
    EXPECT_TRUE(server.requests().back()["range"].is_null());
    EXPECT_TRUE(read_file(planted) == planted_bytes);
    EXPECT_FALSE(fs::exists(outside.path() / "absent"));
    // The outside folder must still hold just the planted file, which also catches a file created
    // there through the folder link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(DownloadTest, AFolderAtThePartNameIsLeftAloneAndNamed) {
  // write_file creates the parent folders, which turns the part's own name into a folder with a
  // file in it.
  write_file(part() / "inside", "the user's");
  const std::size_t requests_before = server.requests().size();
  auto result = download("plain");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Falha ao criar arquivo temporário: " + part().string() +
                                " é uma pasta; remova-a ou renomeie-a e tente novamente.");
  EXPECT_EQ(taken_events().back(), failed_progress(kModel, result.error()));
  EXPECT_EQ(read_file(part() / "inside"), "the user's");
  // An unchanged count shows that the folder is noticed before the server is contacted.
  EXPECT_EQ(server.requests().size(), requests_before);
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(DownloadTest, ADownloadPastItsBoundIsStoppedAndItsPartRemoved) {
  // Announced: nothing is written.
  auto announced = download("announce=10737418240");
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), kOversized);
  EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  EXPECT_FALSE(fs::exists(target()));

  // Sent without a length: the part file goes as soon as it would pass the
  // bound; a body that ends at the bound is whole.
  auto client = net::HttpClient::create(download_client_options());
  ASSERT_TRUE(client) << client.error();
  // The address is built by hand because this half drives PartTransfer directly, with bounds of
  // its own, and does not go through download_model_task.
  const std::string url = server.base("nolength") + "/" + whisper_path(kModel);
  const PartFileTexts texts = {"continue: ", "restart: ", "write: "};
  // The smaller bound goes first: it leaves no part behind, so the second transfer also starts
  // from nothing. The second bound equals the file size and shows that the limit is inclusive.
  for (const std::uint64_t bound : {std::uint64_t{100000}, std::uint64_t{content.size()}}) {
    SCOPED_TRACE(bound);
    PartTransfer transfer(part(), 0, texts, bound, [](const PartTransfer&) {}, [](std::uint64_t) {});
    const net::HttpOutcome outcome = client->get({url}, transfer);
    if (bound < content.size()) {
      // The transfer itself ended the request, not the server or the network, and its text is
      // passed on as the outcome's error.
      EXPECT_EQ(outcome.end, net::HttpEnd::receiver_failed);
      EXPECT_EQ(outcome.error, oversized_download_text(bound));
      EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
    } else {
      ASSERT_EQ(outcome.end, net::HttpEnd::complete) << outcome.error;
      // The part is closed before it is read back, so the comparison sees the finished file.
      ASSERT_TRUE(transfer.close());
      EXPECT_TRUE(read_file(part()) == content);
    }
  }
}

// Three stages make opening, continuing and writing the part fail in turn. Each restores the
// folder, process or limit it disturbed before the next begins, and each expects its own prefix in
// front of the system's error text.
TEST_F(DownloadTest, APartFileThatCannotBeMadeContinuedOrWrittenEndsTheDownload) {
  // A file where the models folder should be: no part file can be made.
  const fs::path models = models_dir();
  fs::remove_all(models);
  // With a regular file in the folder's place, a path below it fails with ENOTDIR, number 20 on
  // Linux.
  write_file(models, "not a folder");
  auto unmade = download("plain");
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error(), "Falha ao criar arquivo temporário: Not a directory (os error 20)");
  EXPECT_EQ(taken_events().back(), failed_progress(kModel, unmade.error()));

  // A program running from the part file: nobody may write to it, root
  // included.
  fs::remove(models);
  fs::create_directories(models);
  const fs::path program = part();
  // A real executable is needed, since the kernel refuses writes with ETXTBSY only while a file is
  // being run.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  // The size of the copied program is where the download will try to resume, so it is taken before
  // the attempt.
  const std::uint64_t offset = fs::file_size(program);
  // The program sleeps for the test's full patience so that it is still running when the part is
  // opened. It is killed right after the download, ahead of the assertions, so a failed one leaves
  // no process behind.
  std::string seconds = std::to_string(patience().count());
  char* argv[] = {const_cast<char*>(program.c_str()), seconds.data(), nullptr};
  pid_t running = 0;
  ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);
  auto uncontinued = download("plain");
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ASSERT_FALSE(uncontinued);
  EXPECT_EQ(uncontinued.error(), "Falha ao retomar arquivo temporário: Text file busy (os error 26)");
  // The request did go out with the range, so the failure comes from opening the part to continue
  // it and not from an earlier check.
  EXPECT_EQ(server.requests().back()["range"], range_from(offset));
  EXPECT_EQ(taken_events().back(), failed_progress(kModel, uncontinued.error()));

  // A file size limit fails the writes whoever runs the test.
  fs::remove(program);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the size limit raises SIGXFSZ, which by default kills the process. Once it is ignored,
  // the write fails with EFBIG, number 27, and the download can report it.
  const auto previous_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  // Only the soft limit is lowered, because an unprivileged process can raise that again up to the
  // untouched hard limit. 100000 bytes is well below the model's size, so the write fails part
  // way.
  limited.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto unwritten = download("plain");
  ::setrlimit(RLIMIT_FSIZE, &before);
  // The signal's action is put back after the limit; in the other order, a large write in between
  // could end the test program.
  std::signal(SIGXFSZ, previous_signal);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error(), "Erro ao gravar dados no disco: File too large (os error 27)");
  EXPECT_EQ(taken_events().back(), failed_progress(kModel, unwritten.error()));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(DownloadTest, ARefusedConnectionNamesTheNetwork) {
  ClosedPort closed;
  use_hub(closed.base());
  // Called directly because download() would point the hub back at the running server. The hub is
  // set first, since the catalogue address is derived from it.
  auto result = download_model_task(hooks(clock), catalogue_url(kModel), kModel);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Falha de conexão ao baixar modelo: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(". Verifique sua internet e tente novamente.")) << result.error();
  EXPECT_EQ(taken_events().back(), failed_progress(kModel, result.error()));
}

TEST_F(DownloadTest, AnInstalledModelIsReportedWithoutTheNetwork) {
  write_file(target(), content);
  // With a hub that refuses connections, success proves that the installed file was enough.
  ClosedPort closed;
  use_hub(closed.base());
  auto result = download_model_task(hooks(clock), catalogue_url(kModel), kModel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, target());
  // Comparing the whole list shows that a single completed event is sent, with no running event
  // before it.
  EXPECT_EQ(taken_events(), std::vector<DownloadProgress>{completed_progress(kModel, content.size(), "Já instalado")});
}

TEST_F(DownloadTest, OnlyTheCatalogueAddressOfTheFileIsFetched) {
  use_hub(server.base("plain"));
  // Every address below serves a file; none is the catalogue's for the name.
  server.put_file("elsewhere/ggml-base.bin", content);
  server.put_file(whisper_path("custom.bin"), content);
  struct Case {
    std::string url;
    std::string filename;
  };
  // The rows cover a right name at a wrong address, another model's valid address, an address with
  // something appended, a local file, an empty address, and a served file that the catalogue does
  // not list. The address must match exactly; a matching start is not enough.
  const Case cases[] = {
      {server.base("plain") + "/elsewhere/ggml-base.bin", kModel},
      {catalogue_url("ggml-small.bin"), kModel},
      {catalogue_url(kModel) + "?x", kModel},
      {"file://" + target().string(), kModel},
      {"", kModel},
      {server.base("plain") + "/" + whisper_path("custom.bin"), "custom.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = download_model_task(hooks(clock), c.url, c.filename);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kUnknownDownloadAddress);
  }
  // The refusal comes back as the result alone. Unlike a failed transfer, it sends no error event.
  EXPECT_TRUE(taken_events().empty());
  EXPECT_TRUE(fs::is_empty(models_dir()));

  // The server has seen only the download that was allowed.
  ASSERT_TRUE(download("plain"));
  const auto requests = server.requests();
  // One request in total means that none of the refused addresses was contacted, not even the ones
  // the server could have answered.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/plain/" + whisper_path(kModel));
}

TEST_F(DownloadTest, ABadNameTouchesNothing) {
  use_hub(server.base("plain"));
  // The last two names contain a NUL, so their lengths are given explicitly: 13 + 1 + 4 = 18 for
  // the first. Built from a plain C string it would end at the NUL and become the valid
  // "ggml-base.bin".
  const std::string names[] = {"",          "../ggml-base.bin", "a/ggml-base.bin", "a\\ggml-base.bin",
                               "model.txt", "Parakeet-CTC-0.6b", std::string("ggml-base.bin\0.bin", 18),
                               std::string("x\0/../../y.bin", 14)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The address is a valid one, so the name is the sole reason for the refusal.
    auto result = download_model_task(hooks(clock), catalogue_url(kModel), name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kInvalidModelName);
  }
  EXPECT_TRUE(taken_events().empty());
  EXPECT_TRUE(fs::is_empty(models_dir()));
}

TEST_F(DownloadTest, ADownloadOfADeletedModelClearsItsMark) {
  remember_deleted_model(kModel);
  // Without this check the last expectation would also pass if the mark had never been set.
  ASSERT_TRUE(is_deleted_model(kModel));
  ASSERT_TRUE(download("plain"));
  EXPECT_FALSE(is_deleted_model(kModel));
}

TEST_F(DownloadTest, ASecondDownloadOfTheSameNameIsRefusedWhileTheFirstGoesOn) {
  // The server stops after 100000 bytes, which keeps the first download running for as long as the
  // test needs.
  use_hub(server.base("hold=same:100000"));
  auto first = std::async(std::launch::async,
                          [&] { return download_model_task(hooks(clock), catalogue_url(kModel), kModel); });
  // However this test ends, the first download is let go before it is waited for.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { server.release("same"); });
  // Once the body is held, the first download is certain to own the name, so the second attempt
  // does not race with it.
  ASSERT_TRUE(server.await_held("same"));

  auto second = download_model_task(hooks(clock), catalogue_url(kModel), kModel);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kAlreadyDownloading);
  // The first download's own events may come before or after this one.
  const auto events = taken_events();
  // Both downloads send events to the same list, so the refusal is counted and not expected at a
  // fixed position.
  EXPECT_EQ(std::count(events.begin(), events.end(), failed_progress(kModel, kAlreadyDownloading)), 1);

  server.release("same");
  auto finished = first.get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(read_file(target()) == content);
  // The earlier events were taken out above, so this is the first download's own ending,
  // unaffected by the refusal.
  EXPECT_EQ(taken_events().back().status, "completed");
  // The refused attempt sent no request.
  EXPECT_EQ(server.requests().size(), 1u);
  // The name is free again once the first has ended.
  ASSERT_TRUE(download("plain"));
}

TEST_F(DownloadTest, ARunningDownloadStopsAt99UntilItIsComplete) {
  // On a clock that stands still, a paced body of 24 pieces reports only its
  // start and its last byte.
  ASSERT_TRUE(download("pace=65536:2"));
  const auto events = taken_events();
  // The three are the start, the last byte and the completion. No interval passes on the still
  // clock, so the pieces in between stay silent.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], running_progress(kModel, 0, content.size(), 0, "0 MB/s", "Calculando tempo..."));
  EXPECT_EQ(events[1].status, "downloading");
  EXPECT_EQ(events[1].downloaded_bytes, content.size());
  // All bytes have arrived, yet 100 is kept for the completed event, which follows once the file
  // is in place.
  EXPECT_EQ(events[1].percent, 99u);
  EXPECT_EQ(events[2], completed_progress(kModel, content.size(), "Concluído"));
}

TEST_F(DownloadTest, EveryEventOnAMovingClock) {
  // Each reading moves the clock 200 ms, more than the 120 ms between events, so pieces along the
  // way are reported too.
  SteppingClock moving(std::chrono::milliseconds(200));
  use_hub(server.base("pace=65536:1"));
  ASSERT_TRUE(download_model_task(hooks(moving), catalogue_url(kModel), kModel));
  const auto events = taken_events();
  // More than the three events that a clock standing still gives, so the loop below has running
  // events to look at.
  ASSERT_GT(events.size(), 3u);
  std::uint64_t before = 0;
  // Starts after the opening event and stops before the completed one, which is checked separately
  // below.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].status, "downloading");
    EXPECT_GE(events[i].downloaded_bytes, before);
    EXPECT_LE(events[i].percent, 99u);
    EXPECT_EQ(events[i].total_bytes, content.size());
    EXPECT_TRUE(events[i].speed_formatted.ends_with("/s")) << events[i].speed_formatted;
    before = events[i].downloaded_bytes;
  }
  EXPECT_EQ(events.back().status, "completed");
  // With time elapsed the completed event carries an average speed; "Concluído" takes its place
  // when the clock has not moved.
  EXPECT_TRUE(events.back().speed_formatted.ends_with("/s")) << events.back().speed_formatted;
}

TEST_F(DownloadTest, WithoutALengthTheTotalStaysUnknownAndAnySizeIsTaken) {
  SteppingClock moving(std::chrono::milliseconds(200));
  use_hub(server.base("nolength"));
  ASSERT_TRUE(download_model_task(hooks(moving), catalogue_url(kModel), kModel));
  const auto events = taken_events();
  // At least one running event must come before the completed one, or the loop below would check
  // nothing.
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].percent, 0u);
    EXPECT_EQ(events[i].total_bytes, 0u);
    EXPECT_EQ(events[i].total_formatted, "calculando...");
    EXPECT_EQ(events[i].eta_formatted, "Calculando tempo...");
  }
  // The final size comes from the bytes received, since the server gave no total.
  EXPECT_EQ(events.back().downloaded_bytes, content.size());
}

}  // namespace
}  // namespace velquin::testing
