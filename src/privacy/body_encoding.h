// Request bodies that the client compressed: the shield has to read a body to mask it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::privacy {

struct DecodedBody {
  enum class Status {
    plain,        // no coding (or only "identity"): the body as it came
    decoded,      // `body` holds the decoded bytes
    unsupported,  // a coding other than gzip and deflate (`coding` names it)
    broken,       // the bytes do not decode as `coding` says
    tooLarge,     // decoding would pass the limit
  };
  Status status = Status::plain;
  std::string body;
  std::string coding;
};

// Decodes `body` by the Content-Encoding values the request carries (each a list, applied
// in order, so undone last first): gzip (also x-gzip, several members) and deflate (zlib,
// or raw deflate as some clients send it). The decoded body may hold at most `limit`
// bytes; decoding stops as soon as it would hold more.
DecodedBody decodeBody(const std::vector<std::string>& contentEncodings, std::string_view body, size_t limit);

}  // namespace corvane::privacy
