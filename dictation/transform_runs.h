#pragma once
// The log of spoken transforms applied to selected text: what ran, how it ended and
// how long the text was before and after. Nothing in the application reads it back.
#include <cstdint>
#include <expected>
#include <string>

#include "dictation/transforms.h"
#include "storage/db.h"

namespace dictation::transforms {

// Appends one run, stamped now; answers the new row's id.
std::expected<std::int64_t, std::string> record_transform_run(storage::db::Database& db, const TransformRun& run);

}  // namespace dictation::transforms
