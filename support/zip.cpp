#include "support/zip.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/fsutil.h"

namespace support {
namespace {

constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;

const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::uint32_t crc32(std::span<const std::byte> bytes) {
  const auto& table = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::byte b : bytes) c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32(std::string_view bytes) { return crc32(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

DosStamp dos_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  const int year = std::clamp(static_cast<int>(ymd.year()), 1980, 2107);
  DosStamp s;
  s.time = static_cast<std::uint16_t>(hms.hours().count() << 11 | hms.minutes().count() << 5 |
                                      hms.seconds().count() / 2);
  s.date = static_cast<std::uint16_t>((year - 1980) << 9 | static_cast<unsigned>(ymd.month()) << 5 |
                                      static_cast<unsigned>(ymd.day()));
  return s;
}

std::expected<std::string, std::string> zip_bytes(std::span<const BundleEntry> entries,
                                                  std::chrono::system_clock::time_point stamp) {
  constexpr auto k32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto k16 = std::numeric_limits<std::uint16_t>::max();
  if (entries.size() > k16) return std::unexpected(fmt::format("too many entries for a ZIP file ({})", entries.size()));
  const DosStamp when = dos_stamp(stamp);
  std::string archive, directory;
  for (const auto& e : entries) {
    if (e.name.size() > k16) return std::unexpected(fmt::format("entry name too long for a ZIP file: {}", e.name));
    // Offsets of later entries and the directory must also fit in 32 bits.
    if (e.contents.size() > k32 || archive.size() + 30 + e.name.size() + e.contents.size() > k32)
      return std::unexpected(fmt::format("entry too large for a ZIP file: {}", e.name));
    const auto offset = static_cast<std::uint32_t>(archive.size());
    const std::uint32_t crc = crc32(e.contents);
    const auto size = static_cast<std::uint32_t>(e.contents.size());
    const auto name_len = static_cast<std::uint16_t>(e.name.size());

    put32(archive, 0x04034B50);
    put16(archive, kVersion);
    put16(archive, kUtf8Names);
    put16(archive, 0);  // stored
    put16(archive, when.time);
    put16(archive, when.date);
    put32(archive, crc);
    put32(archive, size);
    put32(archive, size);
    put16(archive, name_len);
    put16(archive, 0);
    archive += e.name;
    archive += e.contents;

    put32(directory, 0x02014B50);
    put16(directory, kVersion);  // made by
    put16(directory, kVersion);  // needed to extract
    put16(directory, kUtf8Names);
    put16(directory, 0);
    put16(directory, when.time);
    put16(directory, when.date);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name_len);
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += e.name;
  }
  if (archive.size() + directory.size() > k32) return std::unexpected(std::string("archive too large for a ZIP file"));
  const auto dir_offset = static_cast<std::uint32_t>(archive.size());
  const auto dir_size = static_cast<std::uint32_t>(directory.size());
  archive += directory;
  put32(archive, 0x06054B50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put32(archive, dir_size);
  put32(archive, dir_offset);
  put16(archive, 0);
  return archive;
}

std::expected<std::size_t, std::string> write_zip(const std::filesystem::path& path,
                                                  std::span<const BundleEntry> entries,
                                                  std::chrono::system_clock::time_point stamp) {
  auto bytes = zip_bytes(entries, stamp);
  if (!bytes) return std::unexpected(bytes.error());
  // Written beside the target and renamed over it: an earlier bundle is replaced whole
  // or not at all, and a failed write leaves no half archive behind.
  if (auto written = base::fsutil::write_file_atomic(path, *bytes); !written) return std::unexpected(written.error());
  return bytes->size();
}

}  // namespace support
