// One upstream model service: where it is, how to authenticate, which models it serves and
// how it ranks against the others.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/decode.h"

namespace corvane::config {

// The header that carries a channel's key upstream.
struct AuthHeader {
  std::string name;   // "x-api-key" or "Authorization"
  std::string value;  // the key, or "Bearer " and the key
};

inline constexpr int64_t kDefaultFirstByteSec = 120;
inline constexpr int64_t kDefaultStreamIdleSec = 600;

struct Channel {
  std::string ID;
  std::string Name;
  std::string Kind;      // "openai" or "anthropic"
  std::string BaseURL;   // with or without a trailing /v1
  std::string APIKey;
  std::string AuthMode;  // "bearer", "x-api-key", or empty for automatic (by Kind)
  std::vector<std::string> Models;
  bool CatchAll = false;
  bool Enabled = false;
  int64_t Priority = 0;  // smaller is tried first
  int64_t TimeoutSec = 0;
  // Streams only: the upstream must start its answer (head and a first body byte) within
  // FirstByteSec, and may then fall silent for at most StreamIdleSec at a time.
  int64_t FirstByteSec = 0;
  int64_t StreamIdleSec = 0;
  std::string Note;
  std::string CreatedAt;
  std::string UpdatedAt;

  // The normalised copy: trimmed texts, known kind and mode, de-duplicated models,
  // default priority (10), timeout (900), first-byte (120) and stream idle (600) limits. ID, Note, flags and timestamps are kept.
  Channel Normalize() const;
  // Checks a normalised channel; the first failure is returned.
  common::Status Validate() const;
  // True when `model`, trimmed, equals one of Models ignoring letter case.
  bool HasModel(std::string_view model) const;
  // The upstream URL for `path` ("chat/completions", "/models", ...): the base URL with /v1
  // appended unless it already ends in /v1.
  common::Result<std::string> Endpoint(std::string_view path) const;
  // AuthMode, or the mode implied by Kind when it is empty.
  std::string EffectiveAuthMode() const;
  AuthHeader authHeader() const;

  bool operator==(const Channel&) const = default;
};

void describeFields(FieldSet& f, Channel& c);
json::object encode(const Channel& c);

}  // namespace corvane::config
