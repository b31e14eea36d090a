// The engine entry: the one call with which both front ends extract or test
// an archive, and the opening helpers their listings use.
//
// extract_archive opens the input (a file, numbered parts or a RAR volume
// set), detects its kind from its first bytes, creates the output folder,
// builds the run's Sink with its writer pool, and hands the archive to the
// driver of its kind: ZIP, 7z, RAR, or, for tar archives and single
// compressed streams, the engine's own loops over the single-stream reader.
// It returns when every background write has ended.
//
// A test run is a call without an output folder: everything is decoded and
// verified and counted, nothing is created.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/records.h"
#include "core/stream.h"
#include "core/volumes.h"

namespace quelva {

struct Sink;
class ByteReader;

// Extracts (dest given) or tests (dest absent) the archive at `archive`.
CoreResult<Summary> extract_archive(const std::filesystem::path& archive,
                                    const std::optional<std::filesystem::path>& dest, const Options& options);

// The rows of the archive at `archive`, in archive order: ZIP (one file or
// numbered parts), 7z, RAR (missing volumes looked for and asked for
// through the Options' resolver), tar, and single compressed streams (one
// row: the output name, the decoded length and, for one file, its size as
// the packed size). The first error ends the listing and replaces all rows;
// password errors come back as PasswordRequired or WrongPassword.
CoreResult<std::vector<ListEntry>> list_archive(const std::filesystem::path& archive, const Options& options);

// A single compressed stream that is not a tar archive: written as one file
// named single_stream_name(input.name_path) with the archive's own time.
Status extract_single_file(ByteReader& stream, const Input& input, const Sink& sink);

}  // namespace quelva
