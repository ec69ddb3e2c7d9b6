#pragma once
// How much the interactive dictation path wants the speech engine right now. Meeting
// decoding consults it between and around windows; the transcription service, which
// owns the engine, answers it.

namespace transcription::long_audio {

class EngineDemand {
 public:
  virtual ~EngineDemand() = default;
  // True while a dictation decode waits for or holds the engine, or a take records.
  virtual bool dictation_pending() const = 0;
  // True while a dictation take is being recorded.
  virtual bool live_recording() const = 0;
};

// For hosts where no dictation can happen (the headless command line).
class NoDemand final : public EngineDemand {
 public:
  bool dictation_pending() const override { return false; }
  bool live_recording() const override { return false; }
};

}  // namespace transcription::long_audio
