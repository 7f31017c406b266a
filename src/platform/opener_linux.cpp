/*
 * Turns both requests into an xdg-open child process and passes on the result of starting it.
 */
#include "platform/opener.h"
#include "util/child_process.h"

namespace velquin::platform {

namespace {

class XdgOpener final : public Opener {
 public:
  Result<void> reveal(const std::filesystem::path& path) override {
    // "/a/b.txt" gives "/a"; a bare "b.txt" has an empty parent, so the path itself is passed.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
    return start_process("xdg-open", {folder.string()});
  }

  Result<void> open_link(const std::string& address) override {
    return start_process("xdg-open", {address});
  }
};

}  // namespace

std::shared_ptr<Opener> make_xdg_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace velquin::platform
