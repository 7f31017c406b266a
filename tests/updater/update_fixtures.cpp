/*
 * Makes the real things the updater tests work on by running outside programs and OpenSSL:
 * certificates, signed archives, folder trees and child processes. An image comes about in steps:
 * make_bundle writes a folder, pack_bundle turns it into archive bytes, and sign_image appends a
 * signature from a SigningKey. Failures are reported through gtest expectations inside the
 * helpers, so a caller still gets a value back and runs on. UpdateTestApp stands in for the
 * application: its recorded events, window labels and exits share one mutex, and a condition
 * variable wakes tests that wait for events or windows from another thread.
 */
#include "update_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "app/delayed_tasks.h"
#include "fake_app.h"
#include "test_files.h"
#include "util/child_process.h"
#include "patience.h"

extern char** environ;

namespace velquin::testing {

namespace fs = std::filesystem;

namespace {

// A failed ASSERT returns from this helper alone, which is why it is void. The caller goes on to
// its next openssl command, and the test is marked failed.
void run_openssl(const std::vector<std::string>& args) {
  auto ran = run_process("openssl", args);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->standard_error;
}

// Gives the raw 64 digest bytes, not hex. The buffer has room for the largest digest OpenSSL
// knows, so the result is cut to the length reported.
std::string sha512(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha512(), nullptr),
            1);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

// The order matters: the authority signs itself first, then the server's key and request are made,
// and last the authority's key signs that request. The returned paths are fixed before openssl
// runs, so they are filled in even when a command fails.
TestCertificates make_test_certificates(const fs::path& folder) {
  TestCertificates made{folder / "authority.pem", folder / "server.pem", folder / "server.key"};
  const fs::path authority_key = folder / "authority.key";
  const fs::path request = folder / "server.csr";
  const fs::path extensions = folder / "server.ext";
  // Shared by both key-making commands. With -nodes the private keys are written unencrypted, so
  // openssl does not stop to ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> authority = {"req", "-x509"};
  authority.insert(authority.end(), ec.begin(), ec.end());
  authority.insert(authority.end(),
                   {"-subj", "/CN=Velquin test authority", "-days", "1", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                    "-keyout", authority_key.string(), "-out", made.authority.string()});
  run_openssl(authority);
  std::vector<std::string> server = {"req"};
  server.insert(server.end(), ec.begin(), ec.end());
  server.insert(server.end(),
                {"-subj", "/CN=127.0.0.1", "-keyout", made.key.string(), "-out", request.string()});
  run_openssl(server);
  // A client that connects to an IP address checks it against the subjectAltName, so the common
  // name of the request would not be enough. The signing command reads these extensions from the
  // file through -extfile.
  write_file(extensions, "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  run_openssl({"x509", "-req", "-in", request.string(), "-CA", made.authority.string(), "-CAkey",
               authority_key.string(), "-CAcreateserial", "-days", "1", "-extfile",
               extensions.string(), "-out", made.certificate.string()});
  return made;
}

// Members are built in the order they are declared: the folder, the certificates in it, then the
// server that is given their paths. They are destroyed in reverse, so the server is gone before
// its folder.
HttpsTestServer::HttpsTestServer()
    : certificates_(make_test_certificates(dir_.path())),
      server_(std::make_unique<HttpTestServer>(
          HttpTestServer::Tls{certificates_.certificate, certificates_.key})) {
  EXPECT_EQ(server_->failure(), "");
}

updater::ReleaseServer HttpsTestServer::release_server(std::string_view options) const {
  return {server_->base(options), certificates_.authority.string()};
}

std::string redirect_to(std::string_view url) { return "goto=" + updater::percent_encoded(url); }

// Defined here so that the header needs no OpenSSL types. EVP_PKEY_free accepts null, so a key
// that could not be generated is destroyed without harm.
struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EXPECT_NE(key_->pkey, nullptr);
}

// Defaulted here and not in the header, because unique_ptr can delete Key only where the type is
// complete.
SigningKey::~SigningKey() = default;

platform::UpdateKey SigningKey::public_key() const {
  platform::UpdateKey raw{};
  // The length goes in as the room available and comes back as the bytes written.
  size_t length = raw.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &length), 1);
  return raw;
}

std::string SigningKey::sign(std::string_view message) const {
  std::string signature(platform::kUpdateSignatureBytes, '\0');
  size_t length = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing. It also has no piecewise
  // signing, so the whole message goes through one EVP_DigestSign call.
  EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey), 1);
  EXPECT_EQ(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(context);
  return signature;
}

std::string pack_bundle(const fs::path& bundle) {
  // The archive is written beside the bundle, not inside it, so tar does not meet its own output.
  // With -C the entry names start at the bundle's folder, as in Velquin.app/velquin, without the
  // path of the test's folder.
  const fs::path archive = bundle.parent_path() / "packed.tar.gz";
  auto packed = run_process("tar", {"-czf", archive.string(), "-C", bundle.parent_path().string(),
                                    bundle.filename().string()});
  EXPECT_TRUE(packed && packed->exit_code == 0)
      << (packed ? packed->standard_error : packed.error());
  std::string bytes = read_file(archive);
  fs::remove(archive);
  return bytes;
}

std::string sign_image(const std::string& archive, std::string_view version,
                       const SigningKey& key) {
  // The signature covers a message built from the version and the archive's digest, not the
  // archive bytes themselves. It is appended raw, so an image is the archive followed by 64 bytes.
  return archive + key.sign(platform::update_signed_message(version, sha512(archive)));
}

// The parent must not hold a bundle already, since create_symlink throws when the link exists. The
// link's target is relative, so it still leads to the readme after the bundle is moved or renamed.
fs::path make_bundle(const fs::path& parent, const std::string& marker) {
  const fs::path bundle = parent / "Velquin.app";
  write_file(bundle / "velquin", "#!/bin/sh\necho " + marker + "\n");
  fs::permissions(bundle / "velquin", fs::perms(0755));
  write_file(bundle / ("marker-" + marker), marker);
  write_file(bundle / "share" / "readme.txt", "Velquin " + marker + "\n");
  fs::permissions(bundle / "share" / "readme.txt", fs::perms(0600));
  fs::permissions(bundle / "share", fs::perms(0750));
  fs::create_symlink("share/readme.txt", bundle / "readme");
  return bundle;
}

// Without the waitpid the ended child would stay a zombie, and its id would still count as a
// process to kill(pid, 0).
pid_t ended_process() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

HeldProcess::HeldProcess(const std::vector<std::string>& argv) {
  int hold[2];
  // Close-on-exec keeps the write end out of the child. If the child inherited it, its standard
  // input would not reach end of file when end() closes this side. The copy that dup2 puts on
  // descriptor 0 does stay open across exec.
  EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
  std::vector<char*> pointers;
  for (const std::string& each : argv) pointers.push_back(const_cast<char*>(each.c_str()));
  pointers.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, pointers.data(), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(hold[0]);
  release_ = hold[1];
}

HeldProcess::~HeldProcess() { end(); }

// Closing comes before waiting: /bin/cat ends at end of file, so waiting first would block for
// good. A program given instead must likewise end when its input does. The -1 makes a second call
// do nothing, so the destructor may follow an explicit end().
void HeldProcess::end() {
  if (release_ < 0) return;
  ::close(release_);
  release_ = -1;
  ::waitpid(pid_, nullptr, 0);
}

// Links are recorded, not followed, thanks to lstat and the iterator's default. The mode is in
// decimal and includes the type bits: an executable file with mode 0755 gives "33261 " and its
// content, a link with 0777 gives "41471 -> share/readme.txt". The root itself has no entry, and a
// root that does not exist gives an empty map.
std::map<std::string, std::string> tree_digest(const fs::path& root) {
  std::map<std::string, std::string> digest;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end;
       entry.increment(error)) {
    struct stat status {};
    ::lstat(entry->path().c_str(), &status);
    std::string line = std::to_string(status.st_mode) + " ";
    if (S_ISLNK(status.st_mode)) {
      line += "-> " + fs::read_symlink(entry->path()).string();
    } else if (S_ISREG(status.st_mode)) {
      line += read_file(entry->path());
    }
    digest[entry->path().lexically_relative(root).string()] = line;
  }
  return digest;
}

// The clock is declared first because the tasks are constructed with it.
struct UpdateTestApp::Timers {
  FakeClock clock;
  DelayedTasks tasks{clock};
};

UpdateTestApp::UpdateTestApp()
    : state_(make_test_state(setup_done())), timers_(std::make_shared<Timers>()) {}

void UpdateTestApp::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({event, payload});
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

// The label is recorded before the error is returned, so a test sees the request although no
// window comes of it.
Result<shell::Window> UpdateTestApp::create_window(
    const shell::WindowDescription& window_description) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    windows_asked_.push_back(window_description.label);
  }
  changed_.notify_all();
  return make_error("window " + window_description.label + ": no windows in this test");
}

// Runs the closure at once on the calling thread, before returning. The mutex is not held here, so
// the closure may call emit or exit.
bool UpdateTestApp::post_to_main(std::function<void()> closure) {
  closure();
  return true;
}

void UpdateTestApp::run_after(Clock::duration delay, std::function<void()> task) {
  timers_->tasks.run_after(delay, std::move(task));
}

// Records the status and returns, so the test process lives on and repeated requests show up as
// separate entries.
Result<void> UpdateTestApp::exit(int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  exits_.push_back(status);
  return ok_result();
}

std::vector<EmittedEvent> UpdateTestApp::events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

// Events emitted before the call count too, so there is no race between emitting and starting to
// wait. When patience runs out it returns what has come so far, possibly fewer than asked, so
// callers need to check the size.
std::vector<EmittedEvent> UpdateTestApp::await_events(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, velquin::testing::patience(), [&] { return events_.size() >= count; });
  return events_;
}

std::vector<std::string> UpdateTestApp::await_windows_asked(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, velquin::testing::patience(),
                    [&] { return windows_asked_.size() >= count; });
  return windows_asked_;
}

std::vector<int> UpdateTestApp::exits() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return exits_;
}

std::vector<std::string> UpdateTestApp::windows_asked() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return windows_asked_;
}

FakeClock& UpdateTestApp::clock() { return timers_->clock; }

}  // namespace velquin::testing
