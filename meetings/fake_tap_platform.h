#pragma once
// A sound server for tap tests: each open stage can be made to fail with a status, the
// objects alive are tracked, and a started device can be fed samples (a WAV file's, for
// instance) through the same copy the real read callback makes.
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "meetings/syscapture.h"

namespace meetings::test {

class FakeTapPlatform final : public syscapture::TapPlatform {
 public:
  using Stage = syscapture::OpenStage;
  std::map<Stage, std::int32_t> fail;  // stage -> status to answer
  syscapture::RawFormat format{48000.0, 1};
  std::function<void(FakeTapPlatform&)> on_start;  // runs once the device started

  bool tap_alive = false, aggregate_alive = false, ioproc_alive = false, running = false;
  std::vector<std::string> calls;

  // What the read callback does with a buffer of `bytes` bytes.
  void deliver(const void* data, std::size_t bytes, std::uint64_t now_ns) {
    if (ring() && ioproc_alive && running) syscapture::tap_deliver(*ring(), first_ns_, data, bytes, now_ns);
  }
  void deliver(const std::vector<float>& samples, std::uint64_t now_ns) {
    deliver(samples.data(), samples.size() * sizeof(float), now_ns);
  }

  std::expected<std::uint32_t, std::int32_t> create_tap(std::span<const std::uint32_t>) override {
    calls.push_back("create_tap");
    if (auto s = failing(Stage::CreateTap)) return std::unexpected(*s);
    tap_alive = true;
    return 7;
  }
  std::expected<std::string, std::int32_t> tap_uid(std::uint32_t) override {
    if (auto s = failing(Stage::TapUid)) return std::unexpected(*s);
    return std::string("fake-sink.monitor");
  }
  std::expected<syscapture::RawFormat, std::int32_t> tap_format(std::uint32_t) override {
    if (auto s = failing(Stage::TapFormat)) return std::unexpected(*s);
    return format;
  }
  std::expected<std::uint32_t, std::int32_t> default_output_device() override {
    if (auto s = failing(Stage::DefaultOutput)) return std::unexpected(*s);
    return 3;
  }
  std::expected<std::string, std::int32_t> device_uid(std::uint32_t) override { return std::string("fake-sink"); }
  std::expected<std::uint32_t, std::int32_t> create_aggregate(std::string_view, std::string_view, std::string_view,
                                                              std::string_view) override {
    calls.push_back("create_aggregate");
    if (auto s = failing(Stage::CreateAggregate)) return std::unexpected(*s);
    aggregate_alive = true;
    return 11;
  }
  std::expected<std::uint32_t, std::int32_t> create_ioproc(std::uint32_t, std::uint16_t) override {
    calls.push_back("create_ioproc");
    if (auto s = failing(Stage::CreateIoProc)) return std::unexpected(*s);
    ioproc_alive = true;
    return 5;
  }
  std::int32_t start(std::uint32_t, std::uint32_t) override {
    calls.push_back("start");
    if (auto s = failing(Stage::Start)) return *s;
    running = true;
    if (on_start) on_start(*this);
    return 0;
  }
  bool has_live_ioproc() const override { return ioproc_alive; }
  void stop(std::uint32_t, std::uint32_t) override {
    calls.push_back("stop");
    running = false;
  }
  void destroy_ioproc() override {
    calls.push_back("destroy_ioproc");
    ioproc_alive = false;
  }
  void destroy_aggregate(std::uint32_t) override {
    calls.push_back("destroy_aggregate");
    aggregate_alive = false;
  }
  void destroy_tap(std::uint32_t) override {
    calls.push_back("destroy_tap");
    tap_alive = false;
  }

  bool anything_open() const { return tap_alive || aggregate_alive || ioproc_alive || running; }

 private:
  std::optional<std::int32_t> failing(Stage stage) const {
    auto it = fail.find(stage);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
  std::atomic<std::uint64_t> first_ns_{0};
};

}  // namespace meetings::test
