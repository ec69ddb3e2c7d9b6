#include "base/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace base::fsutil {
namespace {

namespace fs = std::filesystem;

// Every shape a file we read can be found in, and what the read answers. None of them
// may wait (a pipe without a writer) or read without end (a link to /dev/zero).
TEST(ReadRegular, AnythingButARegularFileOfBoundedSizeIsRefusedAtOnce) {
  testkit::TempDir dir;
  testkit::write_text(dir / "ok", "hello");
  testkit::write_text(dir / "big", std::string(4097, 'x'));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "absent", dir / "dangling");
  fs::create_symlink(dir / "ok", dir / "link");
  fs::create_directories(dir / "folder");
  struct Case {
    std::string name;
    ReadLimits limits;
    std::optional<ReadFailure> failure;  // none: read
  } cases[] = {
      {"ok", {4096, false}, std::nullopt},
      {"big", {4096, false}, ReadFailure::TooLarge},
      {"big", {4097, false}, std::nullopt},
      {"pipe", {4096, false}, ReadFailure::NotRegular},
      {"zero", {4096, false}, ReadFailure::NotRegular},
      {"zero", {4096, true}, ReadFailure::NotRegular},
      {"dangling", {4096, false}, ReadFailure::NotRegular},
      {"dangling", {4096, true}, ReadFailure::Missing},
      {"link", {4096, false}, ReadFailure::NotRegular},
      {"link", {4096, true}, std::nullopt},
      {"folder", {4096, false}, ReadFailure::NotRegular},
      {"absent", {4096, false}, ReadFailure::Missing},
  };
  for (const auto& c : cases) {
    auto r = read_regular(dir / c.name, c.limits);
    if (!c.failure) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.failure) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find((dir / c.name).string()), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(read_file(dir / "pipe").error(), (dir / "pipe").string() + " is a named pipe, not a file");
  EXPECT_EQ(odd_kind(dir / "pipe"), "a named pipe");
  EXPECT_EQ(odd_kind(dir / "dangling"), "a symbolic link");
  EXPECT_EQ(odd_kind(dir / "ok"), std::nullopt);
  EXPECT_EQ(odd_kind(dir / "absent"), std::nullopt);
}

// Set aside twice under one name: both copies are kept, the first under the plain name.
TEST(SetAside, NeverReplacesAnEarlierCopy) {
  testkit::TempDir dir;
  const fs::path file = dir / "notes.json";
  testkit::write_text(file, "first");
  auto a = set_aside(file, ".bak");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, dir / "notes.json.bak");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // any kind of entry moves the same way
  auto b = set_aside(file, ".bak");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, dir / "notes.json.bak.2");
  fs::create_symlink("/dev/zero", file);
  auto c = set_aside(file, ".bak");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, dir / "notes.json.bak.3");
  EXPECT_EQ(testkit::read_text(dir / "notes.json.bak"), "first");
  EXPECT_EQ(odd_kind(*b), "a named pipe");
  EXPECT_EQ(fs::read_symlink(*c), "/dev/zero");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_FALSE(set_aside(file, ".bak")) << "nothing to move";
}

TEST(WriteFileAtomic, APipeUnderTheTemporaryNameFailsInsteadOfWaiting) {
  testkit::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "a.json.tmp").c_str(), 0600), 0);
  auto w = write_file_atomic(dir / "a.json", "{}");
  EXPECT_FALSE(w);
  EXPECT_FALSE(fs::exists(dir / "a.json"));
}

}  // namespace
}  // namespace base::fsutil
