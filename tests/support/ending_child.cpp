/*
 * Forks a child that runs a caller's ending against an in-memory clipboard, while the parent
 * collects what the child hands over. Each clipboard store in the child becomes a line on a pipe;
 * the parent reads to end of file, then reaps the child and takes its exit status.
 */
#include "ending_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "paste/paste.h"
#include "platform/paste.h"

namespace velquin::testing {

namespace {

constexpr int kReturnedStatus = 3;

class ReportingPasteSystem final : public platform::PasteSystem {
 public:
  explicit ReportingPasteSystem(int fd) : fd_(fd) {}
  std::shared_ptr<platform::Pasteboard> general_pasteboard() override {
    return sim_.general_pasteboard();
  }
  std::unique_ptr<platform::KeyboardSimulator> create_keyboard_simulator() override {
    return sim_.create_keyboard_simulator();
  }
  Result<void> run_blocking(const std::function<Result<void>()>& work) override { return work(); }
  void store_clipboard() override {
    const std::string line = sim_.clipboard() + "\n";
    (void)!::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
  platform::SimPasteSystem sim_;
};

}  // namespace

EndedChild run_ending_child(const std::string& clipboard, const std::function<void()>& end) {
  EndedChild ended;
  int fds[2];
  if (::pipe(fds) != 0) return ended;
  const pid_t child = ::fork();
  if (child < 0) return ended;
  if (child == 0) {
    ::close(fds[0]);
    install_paste_system(std::make_shared<ReportingPasteSystem>(fds[1]));
    (void)set_clipboard_text(clipboard);
    end();
    // _Exit skips exit handlers, so nothing registered there can add a hand-over after end() has
    // returned.
    std::_Exit(kReturnedStatus);
  }
  ::close(fds[1]);
  char buffer[256];
  // Reading comes before waitpid: a child blocked on a full pipe could not exit.
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) ended.handed_over.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    ended.exit_code = WEXITSTATUS(status);
  }
  // Stores of "a" and "b" arrive as "a\nb\n" and leave as "a\nb".
  if (!ended.handed_over.empty()) ended.handed_over.pop_back();
  return ended;
}

}  // namespace velquin::testing
