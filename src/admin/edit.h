// A configuration change made by a management endpoint: applied to a copy of the live
// document under the serialised edit, then saved.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "admin/input.h"
#include "gateway/app.h"
#include "privacy/shield.h"

namespace corvane::admin {

// Why a configuration change was refused, as opposed to a failed save.
struct refusal {
  int status = 0;
  std::string message;
};

// Runs a change through the serialised edit; answers the refusal or the save failure.
// True when the change was saved.
inline bool commit(gateway::App& app, gateway::ResponseWriter& w,
                   const std::function<std::optional<refusal>(config::Config&)>& change) {
  std::optional<refusal> refused;
  auto err = app.updateConfig([&](config::Config& cfg) -> common::Status {
    refused = change(cfg);
    if (refused) return common::fail(refused->message);
    return {};
  });
  if (refused) {
    writeInvalid(w, refused->status, refused->message);
    return false;
  }
  if (err) {
    writeInvalid(w, 500, "保存失败: " + err->message);
    return false;
  }
  return true;
}

// A change of the privacy settings or the resources that would add a collision of
// registered values (or leave rules that cannot be built) is refused, naming the values; a
// change that removes one, keeps one that was there, or switches privacy off always passes.
inline std::optional<refusal> refuseNewCollision(const config::Config& before, config::Config after) {
  config::normalize(after);
  if (!after.Privacy.Enabled) return std::nullopt;
  privacy::Options now = privacy::privacyOptions(after.Privacy);
  privacy::Options was = privacy::privacyOptions(before.Privacy);
  if (auto built = privacy::Rules::New(now); !built) {
    bool failedBefore = before.Privacy.Enabled && !privacy::Rules::New(was);
    if (!failedBefore) return refusal{400, built.error().message};
    return std::nullopt;
  }
  auto old = privacy::findCollisions(was.Pairs);
  for (const auto& c : privacy::findCollisions(now.Pairs)) {
    bool known = std::any_of(old.begin(), old.end(), [&](const privacy::Collision& o) {
      return std::all_of(c.values.begin(), c.values.end(), [&](const std::string& v) {
        return std::find(o.values.begin(), o.values.end(), v) != o.values.end();
      });
    });
    if (!known) return refusal{400, c.message + ",请调整后再保存"};
  }
  return std::nullopt;
}

}  // namespace corvane::admin
