// Restoration of an answer that is at hand whole: a non-streamed answer, or one event of
// a stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "privacy/filter.h"
#include "privacy/literal_filter.h"

namespace corvane::privacy {

// Restores a JSON text by its structure: each string on its own, with real values escaped
// for where they stand (twice inside tool-call `arguments`, JSON text within a string);
// binary and signed members, and the text of a thinking block that carries a signature
// (the upstream checks it against that text), stay as the model wrote them. A text that
// is not JSON is restored as it is. `table` must be in the JSON form.
std::string restoreJSON(const std::shared_ptr<const RestoreTable>& table, std::string_view text);

// The whole of an answer through `filter`: by its structure (restoreJSON) when the filter
// restores from a map, otherwise through Write and Flush.
std::string restoreAnswer(Filter& filter, std::string_view body);

}  // namespace corvane::privacy
