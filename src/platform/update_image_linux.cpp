/*
 * Checks and unpacks a downloaded update image, copies a bundle tree and starts the install
 * script. `measure` records the image's size, and the signature check and the unpacking both split
 * the file 64 bytes before its end. `signed_by` hashes the first part and verifies the tail;
 * `unpack_into` feeds the first part to libarchive without checking the signature, so a caller
 * must ask `signed_by` first. Reads carry their own offset, so neither step depends on where the
 * other left the file.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "platform/update_image.h"
#include "platform/update_trusted_key.h"
#include "util/child_process.h"
#include "util/file_descriptor.h"
#include "util/system_message.h"

namespace velquin::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadPiece = 64 * 1024;

Error path_error(const fs::path& path, int error_number) {
  return make_error(path.string() + ": " + system_message(error_number));
}

// pread until `length` bytes or the end of the file; -1 with errno on failure.
ssize_t read_at(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
  // One pread, repeated only when a signal interrupts it. It can return fewer bytes than asked, so
  // callers advance by the result or treat a short count as failure.
  ssize_t got;
  do {
    got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

// `Free` has to return void; libarchive's free functions return int, hence the two separate
// structs below.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* value) const { Free(value); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PublicKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

struct ArchiveFree {
  void operator()(archive* value) const { archive_read_free(value); }
};
struct DiskFree {
  void operator()(archive* value) const { archive_write_free(value); }
};

// The archive part of the image, as libarchive reads it: the bytes before
// the signature, in pieces.
struct ArchiveSource {
  int fd;
  std::uint64_t size;
  std::uint64_t offset = 0;
  std::array<char, kReadPiece> buffer{};
};

la_ssize_t read_archive_piece(archive* reader, void* data, const void** block) {
  auto& source = *static_cast<ArchiveSource*>(data);
  // Stops at the archive's end, so the signature is not fed to the tar reader: with a size of
  // 100000, full reads ask for 65536, then 34464, then 0, which libarchive takes as the end.
  const std::size_t wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(source.buffer.size(), source.size - source.offset));
  if (wanted == 0) return 0;
  const ssize_t got = read_at(source.fd, source.buffer.data(), wanted, source.offset);
  if (got < 0) {
    archive_set_error(reader, errno, "%s", system_message(errno).c_str());
    return -1;
  }
  // libarchive is done with a block when it asks for the next, so one buffer serves every call.
  source.offset += static_cast<std::uint64_t>(got);
  *block = source.buffer.data();
  return got;
}

// A path inside the archive that stays inside the folder it is unpacked
// into: relative, without "..".
bool stays_inside(const char* name) {
  if (!name || !*name) return false;
  // Compared part by part: "a/../b" is refused though it would end up inside, while "..a/b" passes
  // because no part equals "..".
  const fs::path path(name);
  if (path.is_absolute()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Owns the open file and the cleanup of what it unpacked. `measure` must succeed before the other
// calls: until then `size_` is 0, and both refuse a file shorter than 64 bytes.
class ArchiveImage final : public UpdateImage {
 public:
  // Takes over `fd`, an open file or -1.
  ArchiveImage(int fd, std::optional<UnpackWriteFault> fault) : fd_(fd), fault_(fault) {}

  // The error is the system's text; `open_error` is errno of a failed open.
  Result<void> measure(int open_error) {
    if (!fd_) return make_error(system_message(open_error));
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) return make_error(system_message(errno));
    if (!S_ISREG(status.st_mode)) return make_error(system_message(EINVAL));
    size_ = static_cast<std::uint64_t>(status.st_size);
    return ok_result();
  }

  // Empties the folder but leaves the folder itself. Whatever is in it goes, so a caller must copy
  // the bundle out before the image is destroyed.
  ~ArchiveImage() override {
    if (!unpacked_into_) return;
    std::error_code ignored;
    for (fs::directory_iterator entry(*unpacked_into_, ignored), end; !ignored && entry != end;
         entry.increment(ignored)) {
      // A code of its own, so one entry that cannot be removed does not end the loop.
      std::error_code each;
      fs::remove_all(entry->path(), each);
    }
  }

  bool signed_by(const UpdateKey& key, std::string_view version) override {
    if (size_ < kUpdateSignatureBytes) return false;
    const std::uint64_t archive_size = size_ - kUpdateSignatureBytes;
    std::array<char, kUpdateSignatureBytes> signature{};
    if (read_at(fd_.get(), signature.data(), signature.size(), archive_size) !=
        static_cast<ssize_t>(signature.size())) {
      return false;
    }
    const std::optional<std::string> digest = archive_sha512(archive_size);
    if (!digest) return false;
    const std::string message = update_signed_message(version, *digest);

    PublicKey public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    DigestContext context(EVP_MD_CTX_new());
    if (!public_key || !context) return false;
    // Ed25519 does its own hashing, so no digest is named here and the whole message goes to a
    // single EVP_DigestVerify call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
      return false;
    }
    // Only 1 is a match: a wrong signature gives 0 and other failures may be negative, which a
    // plain truth test would take as success.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  }

  Result<void> unpack_into(const fs::path& folder) override {
    // Set first: whatever part is written out goes when the image closes.
    unpacked_into_ = folder;
    if (size_ < kUpdateSignatureBytes) return make_error("the image is shorter than its signature");
    // Declared before the reader so that it is destroyed after it: the reader keeps its address
    // for the callback.
    ArchiveSource source{fd_.get(), size_ - kUpdateSignatureBytes};
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    std::unique_ptr<archive, DiskFree> disk(archive_write_disk_new());
    if (!reader || !disk) return make_error("libarchive: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Modes as packed, without set-id bits (masked below); never the
    // packer's owners; nothing written through a link or outside the folder.
    archive_write_disk_set_options(
        disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                        ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open(reader.get(), &source, nullptr, read_archive_piece, nullptr) !=
        ARCHIVE_OK) {
      return make_error(archive_error_string(reader.get()));
    }
    std::error_code resolved;
    // libarchive's symlink check looks at the whole path it writes, so a folder reached through a
    // link would be refused. Resolving it first leaves only links inside the folder to catch.
    const fs::path base = fs::canonical(folder, resolved);
    if (resolved) return make_error(folder.string() + ": " + resolved.message());

    while (true) {
      archive_entry* entry = nullptr;
      const int header = archive_read_next_header(reader.get(), &entry);
      if (header == ARCHIVE_EOF) break;
      // A warning still leaves a usable entry; lower codes do not.
      if (header < ARCHIVE_WARN) return make_error(archive_error_string(reader.get()));
      if (auto written = write_entry(*reader, *disk, *entry, base, fault_); !written) return written;
    }
    // Folder modes and times are applied at the close, after the files are written, so an error
    // can still turn up here.
    if (archive_write_close(disk.get()) != ARCHIVE_OK) {
      return make_error(archive_error_string(disk.get()));
    }
    return ok_result();
  }

 private:
  // Hashes in 64 KiB pieces, so a large archive is not held in memory. The result is the 64 raw
  // digest bytes, not hex text, as `update_signed_message` takes them.
  std::optional<std::string> archive_sha512(std::uint64_t archive_size) const {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) {
      return std::nullopt;
    }
    std::array<char, kReadPiece> buffer{};
    for (std::uint64_t offset = 0; offset < archive_size;) {
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), archive_size - offset));
      const ssize_t got = read_at(fd_.get(), buffer.data(), wanted, offset);
      // An end of file here means the file is now shorter than `measure` found it, so there is no
      // digest of the whole archive to give.
      if (got <= 0) return std::nullopt;
      if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
        return std::nullopt;
      }
      offset += static_cast<std::uint64_t>(got);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
  }

  // A file's data, written where the archive puts it. libarchive reports a
  // write that failed (a full disk among them) as a mere warning and then
  // pads the file to its size, so only a clean write counts.
  static la_ssize_t write_data(archive& disk, const void* block, size_t length,
                               la_int64_t offset, const std::optional<UnpackWriteFault>& fault) {
    // With `after_bytes` at 100000, a 65536-byte block at offset 0 goes through; the next, at
    // 65536, reaches 131072 and fails. The limit counts within each file, not over the archive.
    if (fault && static_cast<std::uint64_t>(offset) + length > fault->after_bytes) {
      archive_set_error(&disk, ENOSPC, "Write failed: %s", system_message(ENOSPC).c_str());
      return ARCHIVE_WARN;
    }
    return archive_write_data_block(&disk, block, length, offset);
  }

  static Result<void> write_entry(archive& reader, archive& disk, archive_entry& entry,
                                  const fs::path& base,
                                  const std::optional<UnpackWriteFault>& fault) {
    const char* name = archive_entry_pathname(&entry);
    const char* hardlink = archive_entry_hardlink(&entry);
    const auto type = archive_entry_filetype(&entry);
    // A copy for the error texts, because replacing the path below may invalidate `name`.
    const std::string shown = name ? name : "";
    if (!stays_inside(name) || (hardlink && !stays_inside(hardlink))) {
      return make_error(shown + ": a path outside the bundle");
    }
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      return make_error(shown + ": neither a folder, a file nor a link");
    }
    // Relies on the `stays_inside` check above: joining an absolute path to `base` would drop
    // `base` altogether.
    archive_entry_set_pathname(&entry, (base / name).c_str());
    // A hard link names another entry by its path in the archive, so it needs the same prefix to
    // find the unpacked file.
    if (hardlink) archive_entry_set_hardlink(&entry, (base / hardlink).c_str());
    // Drops the set-id and sticky bits: 04755 becomes 0755.
    archive_entry_set_perm(&entry, archive_entry_perm(&entry) & 0777);
    if (archive_write_header(&disk, &entry) < ARCHIVE_WARN) {
      return make_error(shown + ": " + archive_error_string(&disk));
    }
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    while (true) {
      const int read = archive_read_data_block(&reader, &block, &length, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN) return make_error(shown + ": " + archive_error_string(&reader));
      // Stricter than the checks around it: even a warning ends the unpacking, as it may stand for
      // lost data.
      if (write_data(disk, block, length, offset, fault) < ARCHIVE_OK) {
        return make_error(shown + ": " + archive_error_string(&disk));
      }
    }
    if (archive_write_finish_entry(&disk) < ARCHIVE_WARN) {
      return make_error(shown + ": " + archive_error_string(&disk));
    }
    return ok_result();
  }

  FileDescriptor fd_;
  std::optional<UnpackWriteFault> fault_;
  std::uint64_t size_ = 0;
  std::optional<fs::path> unpacked_into_;
};

// Creates the target with 0600 and sets the real mode last, so other users cannot open a
// half-written file and the umask does not trim the mode. `O_EXCL` makes an existing target an
// error.
Result<void> copy_file_contents(const fs::path& from, const fs::path& to, mode_t mode) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return path_error(from, errno);
  FileDescriptor out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return path_error(to, errno);
  std::array<char, kReadPiece> buffer{};
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return path_error(from, errno);
    if (got == 0) break;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote =
          ::write(out.get(), buffer.data() + sent, static_cast<std::size_t>(got - sent));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return path_error(to, errno);
      sent += wrote;
    }
  }
  if (::fchmod(out.get(), mode) != 0) return path_error(to, errno);
  // Closed by hand because some file systems report a failed write only at the close, and a
  // destructor could not pass that on.
  if (const int failed = out.close()) return path_error(to, failed);
  return ok_result();
}

class LinuxUpdatePlatform final : public UpdatePlatform {
 public:
  Result<fs::path> running_executable() const override {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return make_error(system_message(error.value()));
    return path;
  }

  Result<UpdateKey> trusted_key() const override {
    if (auto key = update_key_from_pem(trusted_update_key_pem())) return *key;
    return make_error("this build carries no Ed25519 public key");
  }

  Result<std::unique_ptr<UpdateImage>> open_image(const fs::path& image) override {
    return open_update_image(image);
  }

  Result<void> copy_bundle(const fs::path& from, const fs::path& to) override {
    return copy_tree(from, to);
  }

  Result<void> start_install_script(const fs::path& script,
                                    const std::vector<std::string>& args) override {
    std::vector<std::string> all{script.string()};
    all.insert(all.end(), args.begin(), args.end());
    return start_process("/bin/sh", all);
  }
};

}  // namespace

Result<std::unique_ptr<UpdateImage>> open_update_image(const fs::path& image,
                                                      std::optional<UnpackWriteFault> fault) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Saved at once, since the allocation below may change errno. After a successful open the value
  // means nothing, and `measure` does not look at it.
  const int open_error = errno;
  auto opened = std::make_unique<ArchiveImage>(fd, fault);
  if (auto measured = opened->measure(open_error); !measured) return make_error(measured.error());
  return std::unique_ptr<UpdateImage>(std::move(opened));
}

// Calls itself for each entry of a folder and stops at the first failure, leaving what it has
// copied so far. Files, links and folders are each made by a call that fails when the name already
// exists.
Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  struct stat status {};
  if (::lstat(from.c_str(), &status) != 0) return path_error(from, errno);
  // Unlike the unpacking, the copy keeps set-id and sticky bits: the mask is 07777, not 0777.
  const mode_t mode = status.st_mode & 07777;
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
      return copy_file_contents(from, to, mode);
    case S_IFLNK: {
      std::error_code error;
      const fs::path target = fs::read_symlink(from, error);
      if (error) return path_error(from, error.value());
      // The target text is copied unchanged, so a relative link is resolved from its new place and
      // an absolute one still points to the old.
      if (::symlink(target.c_str(), to.c_str()) != 0) return path_error(to, errno);
      return ok_result();
    }
    case S_IFDIR: {
      if (::mkdir(to.c_str(), 0700) != 0) return path_error(to, errno);
      std::error_code error;
      for (fs::directory_iterator entry(from, error), end; !error && entry != end;
           entry.increment(error)) {
        if (auto copied = copy_tree(entry->path(), to / entry->path().filename()); !copied) {
          return copied;
        }
      }
      // A failed iteration ends the loop just as the last entry does, so the two are told apart
      // here.
      if (error) return path_error(from, error.value());
      // Last, so a folder without write permission still receives its files.
      if (::chmod(to.c_str(), mode) != 0) return path_error(to, errno);
      return ok_result();
    }
    default:
      return make_error(from.string() + ": neither a folder, a file nor a link");
  }
}

std::shared_ptr<UpdatePlatform> make_linux_update_platform() {
  return std::make_shared<LinuxUpdatePlatform>();
}

}  // namespace velquin::platform
