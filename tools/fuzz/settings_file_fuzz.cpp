// Feeds arbitrary bytes to the settings file reader as the settings file itself: a
// file the person or another version wrote may hold anything. Loading never fails and
// never crashes; the record it gives encodes and decodes to itself, whatever was read;
// and what the reader sets aside or rewrites stays inside its folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/settings_file.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/settings.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    // Memory-backed where there is one: every input is written and flushed to disk.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("settings-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("MURMEL_LOG", "off", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::logging::ScopedCapture quiet;  // the reader's warnings are expected here
  const fs::path path = folder() / "settings.json";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder(), ec)) fs::remove_all(e.path(), ec);
  if (!base::fsutil::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const base::AppSettings loaded = app::load_settings(path);
  const auto again = base::decode_settings(base::encode_settings_value(loaded), app::default_settings());
  if (!again || !(*again == loaded)) std::abort();
  // Only the settings file, its set-aside copy and nothing else are left.
  for (const auto& e : fs::directory_iterator(folder(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != "settings.json" && name != "settings.json.bak") std::abort();
  }
  return 0;
}
