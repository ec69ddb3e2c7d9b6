#include "support/zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono;
using support::BundleEntry;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

TEST(ZipCrc, AgreesWithZlib) {
  std::string all_bytes;
  for (int i = 0; i < 256 * 3; ++i) all_bytes.push_back(static_cast<char>(i * 7 + 3));
  for (const std::string& s : {std::string(), std::string("123456789"), std::string("Grüße\n"), all_bytes}) {
    const auto expected = ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
    EXPECT_EQ(support::crc32(s), expected) << s.size();
  }
  EXPECT_EQ(support::crc32(""), 0u);
  EXPECT_EQ(support::crc32("123456789"), 0xCBF43926u);
}

TEST(ZipDosStamp, HalvesSecondsDownAndClampsTheYear) {
  struct Case {
    sys_seconds t;
    int year, month, day, hour, minute, second;
  };
  const std::vector<Case> cases = {
      {at(2026, 12, 17, 13, 5, 59), 2026, 12, 17, 13, 5, 58},
      {at(2026, 1, 1, 0, 0, 1), 2026, 1, 1, 0, 0, 0},
      {at(1975, 6, 30, 23, 59, 58), 1980, 6, 30, 23, 59, 58},
      {at(2150, 2, 3, 4, 5, 6), 2107, 2, 3, 4, 5, 6},
      {at(1980, 1, 1, 0, 0, 0), 1980, 1, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto s = support::dos_stamp(c.t);
    EXPECT_EQ(s.time >> 11, c.hour);
    EXPECT_EQ(s.time >> 5 & 0x3F, c.minute);
    EXPECT_EQ((s.time & 0x1F) * 2, c.second);
    EXPECT_EQ((s.date >> 9) + 1980, c.year);
    EXPECT_EQ(s.date >> 5 & 0x0F, c.month);
    EXPECT_EQ(s.date & 0x1F, c.day);
  }
  // Sub-second parts are dropped, not rounded up into the next second.
  EXPECT_EQ(support::dos_stamp(at(2026, 12, 17, 13, 5, 59) + milliseconds(999)).time,
            support::dos_stamp(at(2026, 12, 17, 13, 5, 58)).time);
}

TEST(ZipBytes, NoEntriesIsTheBareEndRecord) {
  auto b = support::zip_bytes({}, at(2026, 1, 1, 0, 0, 0));
  ASSERT_TRUE(b.has_value());
  const std::string expected("PK\x05\x06" "\0\0\0\0\0\0\0\0" "\0\0\0\0\0\0\0\0" "\0\0", 22);
  EXPECT_EQ(*b, expected);
}

TEST(ZipBytes, HeadersCarryStoredSizesCrcUtf8FlagAndOffsets) {
  const std::vector<BundleEntry> entries = {{"a.txt", "hello\n"}, {"empty.txt", ""}, {"logs/é.log", "x"}};
  const auto stamp = at(2026, 12, 17, 13, 5, 59);
  auto b = support::zip_bytes(entries, stamp);
  ASSERT_TRUE(b.has_value());
  const auto dos = support::dos_stamp(stamp);

  std::size_t pos = 0;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(static_cast<std::uint32_t>(pos));
    EXPECT_EQ(u32(*b, pos), 0x04034B50u);
    EXPECT_EQ(u16(*b, pos + 4), 20);
    EXPECT_EQ(u16(*b, pos + 6), 0x0800);
    EXPECT_EQ(u16(*b, pos + 8), 0);
    EXPECT_EQ(u16(*b, pos + 10), dos.time);
    EXPECT_EQ(u16(*b, pos + 12), dos.date);
    EXPECT_EQ(u32(*b, pos + 14), support::crc32(e.contents));
    EXPECT_EQ(u32(*b, pos + 18), e.contents.size());
    EXPECT_EQ(u32(*b, pos + 22), e.contents.size());
    EXPECT_EQ(u16(*b, pos + 26), e.name.size());
    EXPECT_EQ(u16(*b, pos + 28), 0);
    EXPECT_EQ(b->substr(pos + 30, e.name.size()), e.name);
    EXPECT_EQ(b->substr(pos + 30 + e.name.size(), e.contents.size()), e.contents);
    pos += 30 + e.name.size() + e.contents.size();
  }
  const std::size_t dir_offset = pos;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(u32(*b, pos), 0x02014B50u);
    EXPECT_EQ(u16(*b, pos + 8), 0x0800);
    EXPECT_EQ(u32(*b, pos + 16), support::crc32(entries[i].contents));
    EXPECT_EQ(u32(*b, pos + 42), offsets[i]);
    EXPECT_EQ(b->substr(pos + 46, entries[i].name.size()), entries[i].name);
    pos += 46 + entries[i].name.size();
  }
  EXPECT_EQ(u32(*b, pos), 0x06054B50u);
  EXPECT_EQ(u16(*b, pos + 8), 3);
  EXPECT_EQ(u16(*b, pos + 10), 3);
  EXPECT_EQ(u32(*b, pos + 12), pos - dir_offset);
  EXPECT_EQ(u32(*b, pos + 16), dir_offset);
  EXPECT_EQ(pos + 22, b->size());
}

TEST(ZipFile, UnzipVerifiesEveryEntryAndListsThemInOrder) {
  testkit::TempDir dir;
  const auto path = dir / "bundle.zip";
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "[2026-12-17T08:00:01Z INFO  murmel::startup] line\n";
  const std::vector<BundleEntry> entries = {
      {"README.txt", "Murmel — diagnostics bundle\n"}, {"environment.txt", "[OS]\n"}, {"crash-summary.txt", ""},
      {"logs/murmel.log", big},                        {"logs/murmel.log.1", "ü\n"}};
  // An older, longer file at the target is replaced whole.
  ASSERT_TRUE(base::fsutil::write_file_atomic(path, std::string(2'000'000, 'z')).has_value());
  auto written = support::write_zip(path, entries, at(2026, 12, 17, 13, 5, 59));
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, std::filesystem::file_size(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto test = testkit::run_process({"/usr/bin/unzip", "-t", path.string()});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;

  const auto list = testkit::run_process({"/usr/bin/unzip", "-Z1", path.string()});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::string expected;
  for (const auto& e : entries) expected += e.name + "\n";
  EXPECT_EQ(list.out, expected);

  const auto body = testkit::run_process({"/usr/bin/unzip", "-p", path.string(), "logs/murmel.log"});
  EXPECT_EQ(body.out, big);
  const auto times = testkit::run_process({"/usr/bin/unzip", "-l", path.string()});
  EXPECT_NE(times.out.find("13:05"), std::string::npos) << times.out;
}

TEST(ZipFile, AnUnwritableTargetIsReported) {
  testkit::TempDir dir;
  auto r = support::write_zip(dir / "missing" / "bundle.zip", std::vector<BundleEntry>{{"a", "b"}},
                              at(2026, 1, 1, 0, 0, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
