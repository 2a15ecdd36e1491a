/*
 * Tests read_small_file's size bound and error reporting, and UniqueFd's ownership of a file
 * descriptor, using files written into a TempDir. Failures are checked by their FileReadError kind
 * and, for system errors, the errno kept in os_error.
 */
#include "lib/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "test_support.h"

namespace quenrith {
namespace {

using test_support::TempDir;

TEST(ReadSmallFile, ReadsUpToTheBoundAndNoFurther) {
  const TempDir dir;
  const std::string big(20000, 'k');  // several read chunks
  // Bounds are set at the content's exact size, which reads, or one byte under it, which must give
  // TooLarge; bound 0 accepts only an empty file.
  const struct {
    std::string content;
    std::size_t max_bytes;
    bool fits;
  } cases[] = {
      {"", 0, true},      {"x", 0, false},         {"key", 3, true},
      {"key!", 3, false}, {big, big.size(), true}, {big, big.size() - 1, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("file", c.content);
    const auto text = read_small_file(path, c.max_bytes);
    if (c.fits) {
      ASSERT_TRUE(text.has_value()) << c.content.size() << " bytes, bound " << c.max_bytes;
      EXPECT_EQ(*text, c.content);
    } else {
      ASSERT_FALSE(text.has_value()) << c.content.size() << " bytes, bound " << c.max_bytes;
      EXPECT_EQ(text.error().kind, FileReadError::Kind::TooLarge);
    }
  }
}

TEST(ReadSmallFile, ReportsTheOperatingSystemError) {
  const TempDir dir;
  const auto missing = read_small_file((dir.path() / "missing").string(), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileReadError::Kind::Open);
  EXPECT_EQ(missing.error().os_error, ENOENT);

  // Opening a directory read-only succeeds on POSIX systems, so the failure arrives at the read as
  // EISDIR, with kind Read rather than Open.
  const auto directory = read_small_file(dir.path().string(), 100);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, FileReadError::Kind::Read);
  EXPECT_EQ(directory.error().os_error, EISDIR);
}

TEST(UniqueFd, ClosesOnceWhateverOwnsItLast) {
  const TempDir dir;
  const std::string path = dir.write("f", "x");
  int raw = -1;
  {
    UniqueFd a(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a.valid());
    raw = a.get();
    // Moving out leaves the source invalid, so only c, the last owner after the move assignment,
    // closes raw when the scope ends.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // The O_CLOEXEC flag given to open is still set on the descriptor UniqueFd holds.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // After the scope, fcntl on the raw number fails with EBADF, showing the descriptor was closed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quenrith
