#include "audio/clip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/threads.h"

namespace audio::record {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::audio::clip";

std::expected<void, std::string> sync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::string(std::strerror(e)));
  return {};
}

}  // namespace

std::expected<void, std::string> link_in_flight(const fs::path& clip, const fs::path& link) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  fs::remove(link, ec);
  fs::create_hard_link(clip, link, ec);
  if (!ec) return {};

  fs::path partial = link;
  partial.replace_extension("wav.partial");
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(std::move(text));
  };
  fs::copy_file(clip, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  // The copy must be on disk before it takes the link's name.
  if (auto r = sync_file(partial); !r) return fail(r.error());
  fs::rename(partial, link, ec);
  if (ec) return fail(ec.message());
  return {};
}

struct ClipWav::State {
  fs::path path;
  std::optional<fs::path> in_flight;
  std::thread writer;
  bool kept = false;
  // Owned by the writer thread until it is joined.
  std::optional<CaptureJournal> journal;
};

ClipWav::ClipWav(std::unique_ptr<State> s) : s_(std::move(s)) {}
ClipWav::ClipWav(ClipWav&&) noexcept = default;
ClipWav& ClipWav::operator=(ClipWav&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}
ClipWav::~ClipWav() { release(); }

ClipWav ClipWav::spawn(fs::path clip_path, std::vector<float> samples, std::optional<fs::path> recovery_dir,
                       std::optional<CaptureJournal> journal) {
  auto s = std::make_unique<State>();
  s->path = std::move(clip_path);
  if (recovery_dir && s->path.has_stem())
    s->in_flight = *recovery_dir / (s->path.stem().string() + ".decoding.wav");
  s->journal = std::move(journal);
  State* st = s.get();
  try {
    s->writer =
        base::spawn_named("tv-clip-wav", [st, path = st->path, link = st->in_flight, samples = std::move(samples)] {
          try {
            auto written = write_wav_i16(path, 16000, samples);
            if (!written) {
              base::logging::warn(kTarget, "history wav write failed (transcript unaffected): {}", written.error());
              return;
            }
            base::logging::info(kTarget, "wrote {} samples → {}", samples.size(), path.string());
            if (!link) return;
            if (auto linked = link_in_flight(path, *link); !linked) {
              base::logging::warn(kTarget, "DB-B in-flight recovery link failed: {}", linked.error());
              return;
            }
            // The complete clip now has its recovery name: the journal is redundant.
            st->journal.reset();
          } catch (const std::exception& e) {
            base::logging::error(kTarget, "clip writer failed: {}", e.what());
          }
        });
  } catch (const std::system_error& e) {
    base::logging::warn(kTarget, "history wav write failed (transcript unaffected): {}", e.what());
  }
  return ClipWav(std::move(s));
}

void ClipWav::join() {
  if (s_ && s_->writer.joinable()) s_->writer.join();
}

void ClipWav::release() {
  if (!s_) return;
  join();
  std::error_code ec;
  if (s_->in_flight) fs::remove(*s_->in_flight, ec);
  if (!s_->kept) fs::remove(s_->path, ec);
  s_->journal.reset();
  s_.reset();
}

std::optional<std::string> ClipWav::take_id() const {
  if (!s_->path.has_stem()) return std::nullopt;
  return s_->path.stem().string();
}

std::expected<fs::path, std::string> ClipWav::keep_for_recovery(const fs::path& recovery_dir) {
  join();
  if (auto r = base::fsutil::create_dirs(recovery_dir); !r) return std::unexpected(r.error());
  if (!s_->path.has_filename()) return std::unexpected(fmt::format("clip has no file name: {}", s_->path.string()));
  fs::path dest = recovery_dir / s_->path.filename();
  std::error_code ec;
  fs::rename(s_->path, dest, ec);
  if (ec) return std::unexpected(ec.message());
  s_->kept = true;
  if (s_->in_flight) fs::remove(*s_->in_flight, ec);
  s_->in_flight.reset();
  s_->journal.reset();
  return dest;
}

const fs::path& ClipWav::path() const { return s_->path; }
std::optional<fs::path> ClipWav::in_flight() const { return s_->in_flight; }
bool ClipWav::kept() const { return s_->kept; }

}  // namespace audio::record
