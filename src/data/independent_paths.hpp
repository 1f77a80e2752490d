// Whether entries can be written in any order: the one test the link step and the archive
// extractions make before they write side by side.
#pragma once

#include <span>
#include <string_view>

namespace qh {

// True when no two of `files` meet: no path twice and no file where another file or one of
// `folders` needs a folder, nor a file where a folder of `folders` stands. Paths are relative
// and compared in their plain form (components joined by single "/"); those already plain are
// looked at in place. Large lists are checked on several cores.
bool paths_independent(std::span<const std::string_view> files, std::span<const std::string_view> folders = {});

}  // namespace qh
