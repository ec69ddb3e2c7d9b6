#pragma once
// The ZIP writer of the support bundle. Every entry is stored, never compressed, so
// the archive's bytes are exactly the texts the user read in the preview, framed by
// the standard local headers, the central directory and its end record. Names are
// flagged as UTF-8; there are no extra fields, comments, data descriptors or ZIP64
// records. The bundle stays far below the format's 32-bit sizes and 16-bit counts;
// larger input is refused rather than written as a broken archive.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct BundleEntry {
  std::string name;      // UTF-8; "logs/x" puts the entry in a folder
  std::string contents;  // written as its bytes
  bool operator==(const BundleEntry&) const = default;
};

// The standard reflected CRC-32 (polynomial 0xEDB88320) used by ZIP, gzip and PNG.
std::uint32_t crc32(std::span<const std::byte> bytes);
std::uint32_t crc32(std::string_view bytes);

// The timestamp in MS-DOS form, in UTC: time = hour << 11 | minute << 5 | second / 2,
// date = (year - 1980) << 9 | month << 5 | day, the year clamped to 1980..2107.
struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosStamp dos_stamp(std::chrono::system_clock::time_point t);

// The whole archive, entries in the order given, each carrying `stamp`.
std::expected<std::string, std::string> zip_bytes(std::span<const BundleEntry> entries,
                                                  std::chrono::system_clock::time_point stamp);

// Writes the archive to `path` (replacing the file whole, private to the user) and
// returns its length in bytes, or the error that stopped it.
std::expected<std::size_t, std::string> write_zip(const std::filesystem::path& path,
                                                  std::span<const BundleEntry> entries,
                                                  std::chrono::system_clock::time_point stamp);

}  // namespace support
