#pragma once
// The version of a file as its host names it (ETag, Last-Modified): what a resume may ask the
// host to check in If-Range, and whether an answer belongs to the version a partial file began.
#include <optional>
#include <string>

#include "download/http_stream.hpp"

namespace tolvdl::download {

struct FileVersion {
  std::string etag;           // as sent, "W/" included; empty: the host named none
  std::string last_modified;  // likewise
};

FileVersion version_of(const ResponseHead& head);

// What a resume of `kept` sends in If-Range: a strong ETag; the date only when no ETag is held
// at all. A weak ETag may not be sent there, nor a date beside any ETag, so with a weak one the
// host is asked nothing and the answer alone must show the version.
std::optional<std::string> if_range_for(const FileVersion& kept);

// Whether an answer is of the version kept: every validator kept must come back, an ETag by the
// weak comparison (its opaque tag, whether marked weak or not) and the date unchanged. One kept
// but missing from the answer counts as another version; what was never kept is not asked for.
bool same_version(const FileVersion& kept, const FileVersion& answer);

}  // namespace tolvdl::download
