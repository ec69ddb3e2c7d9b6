#pragma once
// Transcripts exported from Otter (".txt" speaker turns, ".srt" subtitles) read into a
// meeting's segments. Nothing is decoded: text and times come from the file, and a file
// that is not such an export is refused with a sentence saying why.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "storage/meeting_types.h"

namespace storage::meeting_import {

enum class ImportFormat { OtterText, SubRip };

struct ImportError {
  enum class Kind { UnsupportedExtension, Empty, NotAnExport };
  Kind kind = Kind::Empty;
  std::string detail;  // the lower-cased extension, or the reason

  std::string message() const;
};

std::expected<ImportFormat, ImportError> format_for(std::string_view file_name);
// Segments on track 0 without confidence; the title from the file name.
std::expected<meetings::ParsedMeeting, ImportError> parse(std::string_view file_name, std::string_view content);
// "hh:mm:ss,mmm" (or with a full stop); minutes and seconds are not range-checked.
std::optional<double> parse_srt_time(std::string_view text);
// The file name without folder and extension, trimmed; "Imported meeting" when empty.
std::string title_for(std::string_view file_name);

}  // namespace storage::meeting_import
