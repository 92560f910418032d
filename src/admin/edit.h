// A configuration change made by a management endpoint: applied to a copy of the live
// document under the serialised edit, then saved.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "admin/input.h"
#include "gateway/app.h"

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

}  // namespace corvane::admin
