/*
 * Tests the storage layer below the bounded reads. It checks path normalisation and the error
 * text. It shows what StorageHandle does before and after a backend, using a recording fake. It
 * runs the filesystem backend under both path resolutions, with real files, links, a FIFO, a sysfs
 * file and a fanotify-denied open. It also checks how the filesystem and cloud configs take and
 * validate their settings and Azure connection strings. Most tests build their own temporary
 * directory. The Fs tests open the backend on a root that already exists.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/storage/configs.h"
#include "platform/storage/fs_backend.h"
#include "platform/storage/storage_error.h"
#include "platform/storage/storage_handle.h"
#include "test_support.h"

namespace quenrith::storage {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Copies the buffer's bytes into a string so that contents compare, and print, with EXPECT_EQ.
std::string text_of(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// One row of the normalize_path table: a raw input and the exact text it must become.
struct NormCase {
  const char* input;
  const char* expected;
};

class NormalizePath : public testing::TestWithParam<NormCase> {};

// The input is printed between quotes on failure so that leading or trailing white space is
// visible.
TEST_P(NormalizePath, Table) {
  EXPECT_EQ(normalize_path(GetParam().input), GetParam().expected)
      << "'" << GetParam().input << "'";
}

// Leading white space and slashes are stripped. Runs of slashes collapse to one, a trailing slash
// survives as one, and trailing white space is dropped. Whatever leaves nothing becomes "/". For
// example, " /a/ " loses " /" in front and " " behind to give "a/". Spaces inside names, "." and
// ".." pass through unchanged here; the backend refuses ".." itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizePath,
    testing::Values(NormCase{"", "/"}, NormCase{"/", "/"}, NormCase{"///", "/"},
                    NormCase{" \t\n", "/"}, NormCase{" / ", "/"}, NormCase{"a", "a"},
                    NormCase{"/a", "a"}, NormCase{"//a", "a"}, NormCase{"a/", "a/"},
                    NormCase{"a//", "a/"}, NormCase{"/a//b/", "a/b/"},
                    NormCase{"a/./../b", "a/./../b"}, NormCase{"../x", "../x"},
                    NormCase{"/plaintext/d/u", "plaintext/d/u"},
                    NormCase{"r/plaintext//u", "r/plaintext/u"},
                    NormCase{"r/plaintext/d/", "r/plaintext/d/"},
                    NormCase{" r/d/transfer.json", "r/d/transfer.json"},
                    NormCase{"a b/c d", "a b/c d"}, NormCase{" /a/ ", "a/"},
                    // U+3000 ideographic space, U+00A0 no-break space, U+2029, U+0085.
                    NormCase{"\xE3\x80\x80"
                             "a b\xC2\xA0",
                             "a b"},
                    NormCase{"\xE2\x80\xA9/a\xC2\x85", "a"},
                    // U+200B is not white space; an invalid byte is kept as it is.
                    NormCase{"\xE2\x80\x8B"
                             "a",
                             "\xE2\x80\x8B"
                             "a"},
                    NormCase{"a\xFF ", "a\xFF"}, NormCase{"\xC3\xA9/", "\xC3\xA9/"}));

// The layout is: the kind, then " at op" if an operation is set, then the context pairs in the
// order added, then " => message" and ", source: ..." when present. An empty message leaves the
// bare kind.
TEST(StorageError, ToStringLeavesOutEmptyParts) {
  EXPECT_EQ(StorageError(ErrorKind::NotFound, "").to_string(), "NotFound");
  EXPECT_EQ(StorageError(ErrorKind::IsADirectory, "read path is a directory")
                .with_operation("read")
                .with_context("service", "fs")
                .with_context("path", "a/")
                .to_string(),
            "IsADirectory at read, context: { service: fs, path: a/ } => read path is a directory");
  EXPECT_EQ(
      StorageError(ErrorKind::Unexpected, "read from storage").with_source("boom").to_string(),
      "Unexpected => read from storage, source: boom");
  // The first operation named is kept: the innermost layer knows best.
  EXPECT_EQ(
      StorageError(ErrorKind::ConfigInvalid, "m").with_operation("a").with_operation("b").operation,
      "a");
}

// Records what reaches the backend, to show what the operator does before and after it.
class FakeBackend final : public Backend {
 public:
  // The service name the handle writes into each error's context.
  std::string_view service() const override { return "fake"; }
  // Records the path as the handle delivered it and counts the call. It always fails with its own
  // range context and source, so the test sees where the handle's service and path go relative to
  // them.
  StorageResult<Buffer> read(const std::string& path, std::uint64_t, ObjectVersion*) override {
    last_path = path;
    ++calls;
    return std::unexpected(StorageError(ErrorKind::Unexpected, "read from storage")
                               .with_context("range", "bytes=0-9")
                               .with_source("short"));
  }
  // Always answers NotFound, to show that the handle keeps the kind and names the operation
  // "delete".
  StorageResult<void> remove(const std::string& path) override {
    last_path = path;
    ++calls;
    return std::unexpected(StorageError(ErrorKind::NotFound, "gone"));
  }
  std::string last_path;
  // How many read and remove calls reached the fake; 0 proves the handle refused a path on its
  // own.
  int calls = 0;
};

// Each of these normalises to a directory form: a trailing slash, or "/" for the empty and blank
// inputs. The handle rejects them before any backend call.
TEST(StorageHandle, DirectoryReadIsRefusedWithoutTheBackend) {
  auto fake = std::make_unique<FakeBackend>();
  // Kept before ownership moves into the handle, so the fake can still be inspected; it lives as
  // long as op.
  FakeBackend* backend = fake.get();
  StorageHandle op(std::move(fake));
  for (const char* path : {"r/plaintext/d/", "/", "", "  "}) {
    auto result = op.read(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::IsADirectory);
    EXPECT_EQ(result.error().message, "read path is a directory");
  }
  EXPECT_EQ(backend->calls, 0);
}

TEST(StorageHandle, ErrorsNameOperationServiceAndPathFirst) {
  auto fake = std::make_unique<FakeBackend>();
  FakeBackend* backend = fake.get();
  StorageHandle op(std::move(fake));

  // The backend sees " /a//b" as "a/b". The error puts the handle's service and path ahead of the
  // backend's range entry.
  auto read = op.read(" /a//b");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(backend->last_path, "a/b");
  EXPECT_EQ(read.error().to_string(),
            "Unexpected at read, context: { service: fake, path: a/b, range: bytes=0-9 } => read "
            "from storage, source: short");

  // The leading slash is stripped here too, and the operation is reported as "delete" although the
  // method is remove.
  auto removed = op.remove("/x/y");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(backend->last_path, "x/y");
  EXPECT_EQ(removed.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(removed.error().to_string(),
            "NotFound at delete, context: { service: fake, path: x/y } => gone");
}

// The filesystem backend, run with both ways of resolving paths.
class FsStorage : public testing::TestWithParam<FsBackend::Resolution> {
 protected:
  // "outside" is a sibling of the vault holding a file that no read or delete through the vault
  // may reach. build() creates the root. The backend is then opened on the root's canonical path
  // with the resolution under test.
  void SetUp() override {
    root_ = dir_.path() / "vault";
    outside_ = dir_.path() / "outside";
    write_file(outside_ / "secret", "top secret");
    FsConfig config;
    config.root = root_.string();
    ASSERT_TRUE(config.build().has_value());  // creates the root
    auto backend = FsBackend::open(stdfs::canonical(root_).string(), GetParam());
    ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
    op_ = std::make_unique<StorageHandle>(std::move(*backend));
  }

  TempDir dir_;
  stdfs::path root_, outside_;
  std::unique_ptr<StorageHandle> op_;
};

TEST_P(FsStorage, ReadsWholeFiles) {
  write_file(root_ / "r/d/transfer.json", "{\"a\": 1}");
  // A leading slash, a doubled slash and a trailing space are all normalised away before the file
  // is found.
  auto content = op_->read("/r//d/transfer.json ");
  ASSERT_TRUE(content.has_value()) << content.error().to_string();
  EXPECT_EQ(text_of(*content), "{\"a\": 1}");
  // The buffer's data starts on a Buffer::kAlignment boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(content->data()) % Buffer::kAlignment, 0u);

  write_file(root_ / "empty", "");
  auto empty = op_->read("empty");
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(empty->size(), 0u);

  // A symbolic link that stays beneath the root is followed.
  stdfs::create_symlink("d/transfer.json", root_ / "r/alias");
  // A relative link target resolves from the link's own directory, r/, so it reaches
  // r/d/transfer.json.
  auto alias = op_->read("r/alias");
  ASSERT_TRUE(alias.has_value()) << alias.error().to_string();
  EXPECT_EQ(text_of(*alias), "{\"a\": 1}");
}

TEST_P(FsStorage, MissingFileIsNotFound) {
  stdfs::create_directories(root_ / "r");
  // A missing file and a missing parent directory both give NotFound. The error's context names
  // the path as requested.
  for (const char* path : {"r/d/transfer.json", "nothing", "r/x"}) {
    auto result = op_->read(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::NotFound) << path;
    EXPECT_EQ(result.error().operation, "read");
    EXPECT_NE(result.error().to_string().find(std::string("path: ") + path), std::string::npos)
        << result.error().to_string();
  }
  // A file used as a directory does not exist either.
  write_file(root_ / "file", "x");
  // The kernel reports "not a directory" when a regular file is used as a parent; this must still
  // come back as NotFound.
  EXPECT_EQ(op_->read("file/child").error().kind, ErrorKind::NotFound);
}

TEST_P(FsStorage, DirectoryIsNotReadAsAFile) {
  stdfs::create_directories(root_ / "r/plaintext/d");
  // With no trailing slash the handle cannot tell this is a directory, so the backend has to
  // detect it itself.
  auto result = op_->read("r/plaintext/d");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::IsADirectory);
}

TEST_P(FsStorage, FifoNeitherBlocksNorReads) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer, so this call returning at all shows it
  // does not block. The file exists, so the error must not be NotFound.
  auto result = op_->read("pipe");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Unexpected);
  EXPECT_NE(result.error().kind, ErrorKind::NotFound);
}

TEST_P(FsStorage, DeletesFiles) {
  write_file(root_ / "r/d/transfer.json", "x");
  ASSERT_TRUE(op_->remove("r/d/transfer.json").has_value());
  EXPECT_FALSE(stdfs::exists(root_ / "r/d/transfer.json"));
  EXPECT_TRUE(stdfs::exists(root_ / "r/d"));
  // Deleting what is not there succeeds, as on object stores.
  EXPECT_TRUE(op_->remove("r/d/transfer.json").has_value());
  // Missing parent directories make no difference: the delete still succeeds.
  EXPECT_TRUE(op_->remove("no/such/dir/file").has_value());

  // A directory is not deleted as a file, with or without a trailing "/".
  stdfs::create_directories(root_ / "r/plaintext/d");
  EXPECT_EQ(op_->remove("r/plaintext/d").error().kind, ErrorKind::IsADirectory);
  EXPECT_EQ(op_->remove("r/plaintext/d/").error().kind, ErrorKind::IsADirectory);
  // "/" stays "/" after normalisation, which is the vault root itself.
  EXPECT_EQ(op_->remove("/").error().kind, ErrorKind::IsADirectory);
  EXPECT_TRUE(stdfs::exists(root_ / "r/plaintext/d"));

  // A link is removed itself, never what it points to.
  stdfs::create_symlink(outside_ / "secret", root_ / "link");
  // The entry removed is the link; the outside file it names must survive.
  ASSERT_TRUE(op_->remove("link").has_value());
  EXPECT_FALSE(stdfs::is_symlink(root_ / "link"));
  EXPECT_TRUE(stdfs::exists(outside_ / "secret"));
}

TEST_P(FsStorage, ParentSegmentsAreRefused) {
  write_file(root_ / "a/file", "inside");
  // Every path holding a ".." segment is refused with PermissionDenied, by read and remove alike.
  // This includes "a/../file", which would stay inside the root: the segment is refused, not the
  // place it leads to.
  for (const char* path : {"../outside/secret", "a/../../outside/secret", "a/..", "..",
                           " ../outside/secret", "a/../file"}) {
    auto read = op_->read(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().kind, ErrorKind::PermissionDenied) << path;
    auto removed = op_->remove(path);
    ASSERT_FALSE(removed.has_value()) << path;
    EXPECT_EQ(removed.error().kind, ErrorKind::PermissionDenied) << path;
  }
  EXPECT_TRUE(stdfs::exists(outside_ / "secret"));
  EXPECT_TRUE(stdfs::exists(root_ / "a/file"));
  // "." and names that merely contain dots are ordinary.
  EXPECT_EQ(text_of(*op_->read("./a/./file")), "inside");
  // Names that only begin or end with dots are not ".." segments and read normally.
  write_file(root_ / "..x/y..", "dots");
  EXPECT_EQ(text_of(*op_->read("..x/y..")), "dots");
}

TEST_P(FsStorage, LinksOutOfTheRootAreRefused) {
  // An absolute link, a link to an outside directory and a relative link climbing out are all
  // refused as PermissionDenied, not followed.
  stdfs::create_symlink(outside_ / "secret", root_ / "file_link");
  stdfs::create_symlink(outside_, root_ / "dir_link");
  stdfs::create_symlink("../outside/secret", root_ / "relative_link");
  for (const char* path : {"file_link", "dir_link/secret", "relative_link"}) {
    auto read = op_->read(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().kind, ErrorKind::PermissionDenied)
        << path << ": " << read.error().to_string();
  }
  // A delete through a link to an outside directory is refused too, so the outside file stays.
  auto removed = op_->remove("dir_link/secret");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, ErrorKind::PermissionDenied);
  EXPECT_TRUE(stdfs::exists(outside_ / "secret"));
}

// Names each instance after its resolution, so a failing test shows which one ran.
INSTANTIATE_TEST_SUITE_P(Resolutions, FsStorage,
                         testing::Values(FsBackend::Resolution::Beneath,
                                         FsBackend::Resolution::Realpath),
                         [](const auto& info) {
                           return info.param == FsBackend::Resolution::Beneath ? "Beneath"
                                                                               : "Realpath";
                         });

// sysfs files announce a length of a page and then deliver a few bytes: a body that ends short.
// A sysfs file announces a page and holds a few bytes: a whole-file read takes the length the
// file reports as a hint and returns what the file holds. (A file that shrinks while it is read
// still fails: storage_read_bounds_test.cc.)
TEST(FsStorageAnnouncedLength, AWholeReadReturnsWhatTheFileHolds) {
  // Here the file reports a size of a page but yields only a few bytes.
  const stdfs::path dir = "/sys/devices/system/cpu";
  std::error_code ec;
  // The error_code keeps these calls from throwing where sysfs is absent. A reported size of 16 or
  // less is not taken as an announced length.
  if (!stdfs::exists(dir / "online", ec) || stdfs::file_size(dir / "online", ec) <= 16) {
    GTEST_SKIP() << "no sysfs file with an announced length here";
  }
  std::ifstream in(dir / "online", std::ios::binary);
  // Reads the file with iostreams to the end, to get the bytes it really holds as the reference.
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Confirms the premise before testing: the reported size is larger than what arrives.
  ASSERT_LT(held.size(), stdfs::file_size(dir / "online", ec));
  auto backend = FsBackend::open(dir.string());
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  StorageHandle op(std::move(*backend));
  auto result = op.read("online");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(text_of(*result), held);
}

// Denies every open of one file, as an on-access scanner does: the open fails with EPERM, from
// openat2 itself, while the system call works for everything else.
class OpenDenier {
 public:
  // FAN_CLASS_CONTENT allows open permission events; fanotify_init fails without the needed
  // privilege. On any failure fanotify_ ends at -1, so active() is false and the test skips.
  explicit OpenDenier(const stdfs::path& file) {
    fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fanotify_ < 0) return;
    if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(fanotify_);
      fanotify_ = -1;
      return;
    }
    // The thread starts only once the mark and the stop pipe exist; the destructor joins it only
    // in that state.
    thread_ = std::thread([this] { answer(); });
  }
  // Closing the pipe's write end makes its read end report hang-up, which wakes poll and ends the
  // thread. The join comes before the other descriptors close, so the thread never uses a closed
  // one.
  ~OpenDenier() {
    if (fanotify_ < 0) return;
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(fanotify_);
  }
  OpenDenier(const OpenDenier&) = delete;
  OpenDenier& operator=(const OpenDenier&) = delete;

  bool active() const { return fanotify_ >= 0; }

 private:
  // The buffer is aligned for fanotify_event_metadata so that casting it to events is valid. Each
  // event is answered FAN_DENY, so the kernel fails that open with EPERM. The event's descriptor
  // is closed afterwards.
  void answer() {
    alignas(fanotify_event_metadata) char events[4096];
    for (;;) {
      pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A poll error, or any revents on the stop pipe (hang-up after its writer closes), ends the
      // loop.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      ssize_t n = ::read(fanotify_, events, sizeof events);
      // A failed or empty read returns to poll rather than parsing nothing.
      if (n <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
           FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        // An event without a descriptor cannot be answered and is skipped.
        if (event->fd < 0) continue;
        const fanotify_response response{.fd = event->fd, .response = FAN_DENY};
        if (::write(fanotify_, &response, sizeof response) < 0) return;
        ::close(event->fd);
      }
    }
  }

  // -1 while inactive; otherwise the fanotify group descriptor the thread polls and answers on.
  int fanotify_ = -1;
  // Read end polled by the thread, write end closed by the destructor to stop it.
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A file the system refuses to open is the file's error, not a sign that openat2 is refused: it
// is reported as a permission error and the backend goes on resolving in the kernel, which
// refuses an absolute link even where it points inside the root (the user-space resolution
// follows it).
TEST(FsStorageDeniedOpen, OneFilesEpermKeepsTheKernelResolution) {
  TempDir dir;
  // Canonical, so the absolute link made from it really points inside the root that the backend
  // sees.
  const stdfs::path root = stdfs::canonical(dir.path());
  write_file(root / "r/denied", "x");
  write_file(root / "r/file", "inside");
  stdfs::create_symlink(root / "r/file", root / "r/absolute");
  // The mark is in place before the backend opens, so the very first open of r/denied is denied.
  const OpenDenier denier(root / "r/denied");
  if (!denier.active()) GTEST_SKIP() << "fanotify permission events are not available here";

  auto beneath = FsBackend::open(root.string(), FsBackend::Resolution::Beneath);
  ASSERT_TRUE(beneath.has_value()) << beneath.error().to_string();
  StorageHandle op(std::move(*beneath));
  auto denied = op.read("r/denied");
  ASSERT_FALSE(denied.has_value());
  // The open's EPERM comes back as PermissionDenied with the OS text; the next reads show the
  // backend kept kernel resolution.
  EXPECT_EQ(denied.error().kind, ErrorKind::PermissionDenied);
  EXPECT_NE(denied.error().to_string().find("Operation not permitted (os error 1)"),
            std::string::npos)
      << denied.error().to_string();
  // Refused as an escape although the target lies inside the root: only kernel resolution does
  // that. So Beneath is still in force after the EPERM.
  auto absolute = op.read("r/absolute");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_NE(absolute.error().to_string().find("path escapes the vault root"), std::string::npos)
      << absolute.error().to_string();
  // Ordinary files still read through the same handle.
  EXPECT_EQ(text_of(*op.read("r/file")), "inside");

  // What the user-space resolution makes of the same link.
  auto realpath = FsBackend::open(root.string(), FsBackend::Resolution::Realpath);
  ASSERT_TRUE(realpath.has_value()) << realpath.error().to_string();
  // The user-space resolution follows the same absolute link to the file inside the root.
  auto followed = StorageHandle(std::move(*realpath)).read("r/absolute");
  ASSERT_TRUE(followed.has_value()) << followed.error().to_string();
  EXPECT_EQ(text_of(*followed), "inside");
}

TEST(FsConfig, BuildCreatesAndCanonicalisesTheRoot) {
  TempDir dir;
  FsConfig config;
  // With x present, this path leads to deep/er/vault under the temporary directory, none of which
  // exists yet.
  config.root = (dir.path() / "x/../deep/er/vault").string();
  stdfs::create_directories(dir.path() / "x");
  auto built = config.build();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "deep/er/vault"));
  write_file(dir.path() / "deep/er/vault/f", "ok");
  // The backend that build() returns serves files placed under the directory it created.
  auto content = (*built)->read("f");
  ASSERT_TRUE(content.has_value()) << content.error().to_string();
  EXPECT_EQ(text_of(*content), "ok");
  EXPECT_EQ((*built)->service(), "fs");
}

TEST(FsConfig, BuildFailures) {
  // A config without a root is refused as ConfigInvalid.
  auto missing = FsConfig{}.build();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::ConfigInvalid);

  TempDir dir;
  write_file(dir.path() / "plain", "x");
  FsConfig under_file;
  under_file.root = (dir.path() / "plain/vault").string();
  // The root lies beneath a regular file, so creating its directories fails, and the error says
  // so.
  auto failed = under_file.build();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("failed to create root directory"), std::string::npos)
      << failed.error().to_string();

  // The store never writes, so a directory for atomic writes is refused rather than ignored,
  // before anything is created.
  FsConfig with_write_dir =
      FsConfig::from_settings({{"root", (dir.path() / "new").string()}, {"atomic_write_dir", "/w"}});
  auto refused = with_write_dir.build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Unsupported);
  EXPECT_NE(refused.error().to_string().find("atomic_write_dir is set"), std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(stdfs::exists(dir.path() / "new"));
}

TEST(Configs, FromSettingsTakesKnownKeysOnly) {
  // Each config picks only its own keys from one shared map. Keys match case sensitively, so
  // "Root" is ignored, and so is the empty key.
  const Settings settings = {{"root", "/r"},
                             {"bucket", "b"},
                             {"endpoint", "http://e"},
                             {"region", "eu"},
                             {"access_key_id", "ak"},
                             {"secret_access_key", "sk"},
                             {"container", "c"},
                             {"account_name", "an"},
                             {"account_key", "k"},
                             {"sas_token", "s"},
                             {"credential", "cr"},
                             {"scope", "sc"},
                             {"atomic_write_dir", "/tmp/w"},
                             {"Root", "/ignored"},
                             {"", "empty key"}};
  const auto fs = FsConfig::from_settings(settings);
  EXPECT_EQ(fs.root, "/r");
  EXPECT_EQ(fs.atomic_write_dir, "/tmp/w");

  const auto s3 = S3Config::from_settings(settings);
  EXPECT_EQ(s3.bucket, "b");
  EXPECT_EQ(s3.region, "eu");
  EXPECT_EQ(s3.access_key_id, "ak");
  EXPECT_EQ(s3.secret_access_key, "sk");
  // No security token key is supplied, so none is set.
  EXPECT_FALSE(s3.security_token.has_value());

  const auto gcs = GcsConfig::from_settings(settings);
  EXPECT_EQ(gcs.credential, "cr");
  EXPECT_EQ(gcs.scope, "sc");
  EXPECT_EQ(gcs.endpoint, "http://e");

  const auto azure = AzureConfig::from_settings(settings);
  EXPECT_EQ(azure.container, "c");
  EXPECT_EQ(azure.account_name, "an");
  EXPECT_EQ(azure.account_key, "k");
  EXPECT_EQ(azure.sas_token, "s");
  EXPECT_EQ(azure.root, "/r");
}

TEST(Configs, S3SwitchesAreOnOnlyForOnOrTrue) {
  // Only the exact lowercase "on" and "true" switch these on; other case, padding, "1", "yes" and
  // empty all leave them off.
  for (const auto& [value, on] :
       std::initializer_list<std::pair<const char*, bool>>{{"on", true},
                                                           {"true", true},
                                                           {"TRUE", false},
                                                           {"On", false},
                                                           {"1", false},
                                                           {"yes", false},
                                                           {"", false},
                                                           {" true", false}}) {
    const auto config = S3Config::from_settings(
        {{"disable_config_load", value}, {"enable_virtual_host_style", value}});
    EXPECT_EQ(config.disable_config_load, on) << "'" << value << "'";
    EXPECT_EQ(config.enable_virtual_host_style, on) << "'" << value << "'";
  }
}

TEST(Configs, CloudBuildsValidateTheirSettings) {
  // S3 needs a bucket and GCS a config beyond its defaults; both are refused as ConfigInvalid.
  auto no_bucket = S3Config{}.build();
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_EQ(no_bucket.error().kind, ErrorKind::ConfigInvalid);
  EXPECT_EQ(GcsConfig{}.build().error().kind, ErrorKind::ConfigInvalid);

  S3Config s3;
  s3.bucket = "data/x";
  s3.disable_config_load = true;
  s3.secret_access_key = "very-secret";
  // The refusal must not echo the secret in its text.
  auto half_credential = s3.build();  // a secret without its key id
  ASSERT_FALSE(half_credential.has_value());
  EXPECT_EQ(half_credential.error().kind, ErrorKind::ConfigInvalid);
  EXPECT_EQ(half_credential.error().to_string().find("very-secret"), std::string::npos)
      << half_credential.error().to_string();
  s3.access_key_id = "AKIDEXAMPLE";
  EXPECT_TRUE(s3.build().has_value());

  // An endpoint with an ftp scheme is refused.
  s3.endpoint = "ftp://x";
  EXPECT_EQ(s3.build().error().kind, ErrorKind::ConfigInvalid);

  AzureConfig azure;
  azure.endpoint = "https://h";
  // Azure needs both a container and an endpoint; with both set the build succeeds.
  EXPECT_EQ(azure.build().error().kind, ErrorKind::ConfigInvalid);  // no container
  azure.container = "box";
  azure.endpoint.reset();
  EXPECT_EQ(azure.build().error().kind, ErrorKind::ConfigInvalid);  // no endpoint
  azure.endpoint = "https://h";
  EXPECT_TRUE(azure.build().has_value());
}

TEST(Configs, TransferSettingsAreCheckedAtBuild) {
  struct Case {
    std::string key, value;
    bool ok;
  };
  // Values must be plain decimal integers; surrounding spaces are accepted. Units, signs,
  // fractions, empty text and overflow are refused. Range examples: part_size is refused at 65535
  // and 1073741825, max_connections outside 1 to 256, stall_rate at 0 and 1073741825, stall_time
  // at 86401, and deadline_base at 0.
  const std::vector<Case> cases = {
      {"part_size", "1048576", true},     {"part_size", " 65536 ", true},
      {"part_size", "65535", false},      {"part_size", "1073741825", false},
      {"part_size", "1MiB", false},       {"part_size", "-1", false},
      {"part_size", "", false},           {"part_size", "99999999999999999999999", false},
      {"max_connections", "1", true},     {"max_connections", "256", true},
      {"max_connections", "0", false},    {"max_connections", "257", false},
      {"max_connections", "four", false},
      {"stall_rate", "1", true},          {"stall_rate", "1073741824", true},
      {"stall_rate", "0", false},         {"stall_rate", "1073741825", false},
      {"stall_time", "86400", true},      {"stall_time", "86401", false},
      {"stall_time", "0.5", false},       {"deadline_base", "1", true},
      {"deadline_base", "0", false},      {"deadline_base", "1m", false},
      {"deadline_rate", "16384", true},   {"deadline_rate", "-16384", false},
      {"deadline_rate", "", false},
  };
  for (const Case& c : cases) {
    // container and endpoint let the Azure build pass its own required settings. S3 and GCS get
    // their bucket and endpoint set below.
    const Settings settings = {{c.key, c.value}, {"container", "box"}, {"endpoint", "https://h"}};
    auto s3 = S3Config::from_settings(settings);
    s3.bucket = "b";
    s3.disable_config_load = true;
    auto gcs = GcsConfig::from_settings(settings);
    gcs.bucket = "b";
    gcs.endpoint = "http://127.0.0.1:1";
    // An empty environment map, so nothing from the process environment changes what the builds
    // accept.
    const auto no_env = http::map_env({});
    std::vector<StorageResult<std::unique_ptr<Backend>>> builds;
    builds.push_back(s3.build(no_env));
    builds.push_back(gcs.build(no_env));
    builds.push_back(AzureConfig::from_settings(settings).build(no_env));
    for (const auto& built : builds) {
      EXPECT_EQ(built.has_value(), c.ok) << c.key << "='" << c.value << "'";
      // The message is checked only where a refusal was both expected and given; a mismatch is
      // already reported just above.
      if (!c.ok && !built.has_value()) {
        EXPECT_EQ(built.error().kind, ErrorKind::ConfigInvalid);
        EXPECT_NE(built.error().message.find(c.key + " must be a number"), std::string::npos)
            << built.error().to_string();
      }
    }
  }
}

TEST(AzureConnectionString, AccountAndEndpoints) {
  // The endpoint is composed from the protocol, the account name, "blob" and the suffix. No
  // container comes from a connection string.
  auto parsed = AzureConfig::from_connection_string(
      "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=a2V5a2V5;EndpointSuffix=core."
      "example");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(parsed->account_name, "acct");
  EXPECT_EQ(parsed->account_key, "a2V5a2V5");
  EXPECT_EQ(parsed->endpoint, "https://acct.blob.core.example");
  EXPECT_FALSE(parsed->container.has_value());

  // Without protocol or suffix, https and the default suffix are used; a trailing ";" is accepted.
  auto defaults = AzureConfig::from_connection_string("AccountName=acct;AccountKey=a2V5a2V5;");
  ASSERT_TRUE(defaults.has_value()) << defaults.error().to_string();
  EXPECT_EQ(defaults->endpoint, "https://acct.blob.core.windows.net");

  // A space after ";" is tolerated. The explicit endpoint loses its trailing slash, and the
  // signature loses its leading "?".
  auto explicit_endpoint = AzureConfig::from_connection_string(
      "BlobEndpoint=http://127.0.0.1:9999/acct/; SharedAccessSignature=?sv=1&sig=abc");
  ASSERT_TRUE(explicit_endpoint.has_value()) << explicit_endpoint.error().to_string();
  EXPECT_EQ(explicit_endpoint->endpoint, "http://127.0.0.1:9999/acct");
  EXPECT_EQ(explicit_endpoint->sas_token, "sv=1&sig=abc");
  EXPECT_FALSE(explicit_endpoint->account_key.has_value());

  // The development flag supplies a fixed account, a local endpoint and an 88-character key.
  auto dev = AzureConfig::from_connection_string("UseDevelopmentStorage=true");
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(dev->account_name, "devstoreaccount1");
  EXPECT_EQ(dev->endpoint, "http://127.0.0.1:10000/devstoreaccount1");
  ASSERT_TRUE(dev->account_key.has_value());
  EXPECT_EQ(dev->account_key->size(), 88u);
}

TEST(AzureConnectionString, MalformedTextIsRefusedWithoutEchoingIt) {
  // Each string lacks a part the parser needs or carries a value it rejects. The error must never
  // contain the marker text, so no part of a bad string leaks into logs.
  for (const char* text :
       {"AccountName=acct;SECRETKEYMATERIAL;BlobEndpoint=https://h", "=SECRETKEYMATERIAL",
        "AccountName=acct;AccountKey=SECRETKEYMATERIAL@@", "", ";;",
        "SharedAccessSignature=SECRETKEYMATERIAL", "AccountName=acct;DefaultEndpointsProtocol=ftp",
        "BlobEndpoint=SECRETKEYMATERIAL", "UseDevelopmentStorage=SECRETKEYMATERIAL",
        "AccountKey=a2V5a2V5;BlobEndpoint=https://h"}) {
    auto parsed = AzureConfig::from_connection_string(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::ConfigInvalid) << text;
    EXPECT_EQ(parsed.error().to_string().find("SECRETKEYMATERIAL"), std::string::npos)
        << parsed.error().to_string();
  }
}

}  // namespace
}  // namespace quenrith::storage
