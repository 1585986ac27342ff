/*
 * Turns the validators of an answer's head into a FileVersion, chooses what a resume may send in
 * If-Range, and compares two versions by opaque tag and exact date.
 */
#include "download/file_version.hpp"

#include <string_view>

namespace tolvdl::download {
namespace {

constexpr std::string_view kWeakMark = "W/";

bool is_weak(std::string_view etag) {
  return etag.starts_with(kWeakMark);
}

std::string_view opaque_tag(std::string_view etag) {
  if (is_weak(etag)) etag.remove_prefix(kWeakMark.size());
  return etag;
}

// A quoted tag without the weak mark; anything else is no strong validator.
bool is_strong(std::string_view etag) {
  // The size test comes first: front() and back() need a non-empty string, and a lone quote would
  // pass as both ends.
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

}  // namespace

FileVersion version_of(const ResponseHead& head) {
  return {head.etag.value_or(""), head.last_modified.value_or("")};
}

std::optional<std::string> if_range_for(const FileVersion& kept) {
  if (is_strong(kept.etag)) return kept.etag;
  if (kept.etag.empty() && !kept.last_modified.empty()) return kept.last_modified;
  return std::nullopt;
}

bool same_version(const FileVersion& kept, const FileVersion& answer) {
  // A kept W/"a" matches an answered "a", but a changed date still fails below.
  if (!kept.etag.empty() &&
      (answer.etag.empty() || opaque_tag(kept.etag) != opaque_tag(answer.etag))) {
    return false;
  }
  return kept.last_modified.empty() || kept.last_modified == answer.last_modified;
}

}  // namespace tolvdl::download
