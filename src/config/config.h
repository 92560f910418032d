// The configuration document (config.json): members and defaults, normalisation, loading
// with its fallbacks, the atomic write, and the identifier and timestamp helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/channel.h"
#include "config/decode.h"
#include "config/privacy_settings.h"
#include "config/resource.h"

namespace corvane::config {

inline constexpr int64_t kDefaultPort = 8787;
inline constexpr int64_t kDefaultMaxBody = 32 << 20;
inline constexpr int64_t kDefaultLogDetailKeep = 100;
inline constexpr int64_t kMaxLogDetailKeep = 500;

// Model names served by explicit channels, and the channels that serve any model.
struct ModelSummary {
  std::vector<std::string> Models;  // lower case, unique, ascending byte order
  std::vector<Channel> CatchAll;    // enabled catch-all channels, stable-sorted by priority
};

// `Config{}` is the default document. An unnormalised document is valid for every reader.
struct Config {
  int64_t Port = kDefaultPort;
  std::string AccessKey;  // empty: no access check
  int64_t MaxBody = kDefaultMaxBody;
  std::vector<Channel> Channels;
  config::Privacy Privacy;
  config::Verify Verify;
  std::vector<Resource> Resources;
  bool AutoFetchModels = true;
  int64_t AutoFetchMinutes = 0;  // 0: once at start-up only
  bool LogDetailPersist = true;
  int64_t LogDetailKeep = kDefaultLogDetailKeep;
  // Web origins (and bare host names) besides loopback that may use the APIs from a
  // browser; kept trimmed, in lower case, without a trailing slash, each once.
  std::vector<std::string> AllowedOrigins;

  ModelSummary UniqueModels() const;

  bool operator==(const Config&) const = default;
};

// Reads the document at `path`. A missing file gives the default document, unnormalised,
// and no error; other read errors are returned as they are; a file that does not decode
// fails with "解析配置 <path> 失败: <reason>". The file is never written.
common::Result<Config> Load(const std::string& path);

// Bounds the settings, gives channels and resources their id and timestamps (updated_at is
// always set to now), recomputes the derived privacy items and normalises the nested records.
void normalize(Config& cfg);

// Writes `cfg` to `path` (directory created, ".tmp" then rename, mode 0600). `cfg` must
// already be normalised (as SaveConfig leaves it); it is encoded as it is.
common::Status SaveAtomic(const std::string& path, const Config& cfg);

// The file text: two-space indentation, members in declared order, no trailing newline.
std::string encodeConfig(const Config& cfg);
json::object encode(const Config& cfg);
void describeFields(FieldSet& f, Config& c);

// 12 lowercase hex digits from 6 secure random bytes.
std::string NewID();
// Local time, RFC 3339 with whole seconds and the UTC offset ("Z" at zero).
std::string nowStr();

}  // namespace corvane::config
