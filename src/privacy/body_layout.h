// Where masking may write in a request body. A JSON body is read by its structure: the
// protocol's own member names and fields (roles, types, ids, tool names, the model, stop
// reasons) and binary or signed payloads (base64 sources, data: URLs, signatures,
// encrypted content, the text of a signed thinking block) are left as they are; the text
// of every other string is masked, and inside user data (tool inputs, metadata maps)
// member names and numbers are masked too, since a secret can be a key there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::privacy {

// A stretch of a JSON body that masking may rewrite.
struct Region {
  enum class Kind : uint8_t { text, key, number };
  size_t b = 0, e = 0;  // raw bytes: a string's content between its quotes, or a number
  Kind kind = Kind::text;
  // How many times the text is JSON-escaped here: 1 in a string of the body, 2 in a string
  // whose content is itself JSON text (tool-call arguments).
  uint8_t level = 1;
};

struct BodyLayout {
  bool json = false;  // false: the body is masked as plain text
  std::vector<Region> regions;  // in order, apart
  // A responses request that continues state stored upstream (`previous_response_id`,
  // `conversation`): its answer may quote stand-ins of earlier requests.
  bool continuesState = false;
};

// The layout of a request body; `json` false when it is not exactly one JSON value.
BodyLayout layoutOf(std::string_view body);

}  // namespace corvane::privacy
