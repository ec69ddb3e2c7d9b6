#pragma once
// The registry of model families. Each family plugs into the engine through one
// constant record of operation slots; "general.architecture" picks the record.
#include <cstdint>
#include <span>

#include "transcribe.h"

namespace transcribe {

class Loader;

// The stream slots' function types. A family declares its stream operations with them
// (`StreamFeed stream_feed;`), so its declarations and the slots cannot drift apart.
using StreamValidate = transcribe_status(const transcribe_session* session, const transcribe_run_params* p,
                                         const transcribe_stream_params* sp);
using StreamBegin = transcribe_status(transcribe_session* session, const transcribe_run_params* p,
                                      const transcribe_stream_params* sp);
using StreamFeed = transcribe_status(transcribe_session* session, const float* samples, int n,
                                     transcribe_stream_update* update);
using StreamFinalize = transcribe_status(transcribe_session* session, transcribe_stream_update* update);
using StreamReset = transcribe_status(transcribe_session* session);

// One record per family; a null slot means the family lacks that operation.
struct Arch {
  const char* name;  // what "general.architecture" holds
  transcribe_status (*load)(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
  transcribe_status (*init_context)(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out);
  transcribe_status (*run)(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
  transcribe_status (*run_batch)(transcribe_session* session, const float* const* samples, const int* lengths,
                                 int count, const transcribe_run_params* p);
  StreamValidate* stream_validate;
  StreamBegin* stream_begin;
  StreamFeed* stream_feed;
  StreamFinalize* stream_finalize;
  StreamReset* stream_reset;
  bool (*accepts_ext_kind)(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);
  transcribe_status (*run_validate)(const transcribe_session* session, const transcribe_run_params* p);
};

namespace parakeet { extern const Arch arch; }
namespace cohere { extern const Arch arch; }
namespace canary { extern const Arch arch; }
namespace qwen3_asr { extern const Arch arch; }
namespace voxtral { extern const Arch arch; }
namespace voxtral_realtime { extern const Arch arch; }
namespace canary_qwen { extern const Arch arch; }
namespace whisper { extern const Arch arch; }
namespace moonshine { extern const Arch arch; }
namespace moonshine_streaming { extern const Arch arch; }
namespace sensevoice { extern const Arch arch; }
namespace funasr_nano { extern const Arch arch; }
namespace gigaam { extern const Arch arch; }
namespace granite { extern const Arch arch; }
namespace granite_nar { extern const Arch arch; }
namespace medasr { extern const Arch arch; }

namespace whisper {
// Loads the legacy single-file whisper format, which bypasses the GGUF loader; the core
// calls it when a file starts with the legacy magic.
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);
}  // namespace whisper

namespace parakeet {
// Loads Parakeet TDT files of the same legacy container, told from Whisper's by their header.
bool looks_like_parakeet_bin(const char* path);
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);
}  // namespace parakeet

// Every family, in the order names are tried.
std::span<const Arch* const> all_archs();

// The record whose name equals `name` byte for byte, or null (also for a null name).
const Arch* find_arch(const char* name);
const Arch* find_arch(const char* name, std::span<const Arch* const> records);

}  // namespace transcribe
