// A gateway on a free port with its config.json in a temporary directory, and short
// helpers for calling the management API and reading back the stored document.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/fileio.h"
#include "common/json.h"
#include "config/config.h"
#include "support/http_client.h"

namespace corvane::admintest {

namespace json = boost::json;

struct Answer {
  long status = 0;
  json::value body;  // null when the body is not JSON
  std::string raw;
  std::string contentType;

  // error.message of an error body, or "" when there is none.
  std::string errorMessage() const {
    if (!body.is_object() || !body.as_object().contains("error")) return {};
    const auto* msg = body.at("error").as_object().if_contains("message");
    return msg && msg->is_string() ? std::string(msg->as_string()) : std::string();
  }
};

using testing::parseOrNull;

inline config::Channel makeChannel(const std::string& name, const std::string& base, std::vector<std::string> models = {},
                                   int64_t priority = 10) {
  config::Channel c;
  c.Name = name;
  c.BaseURL = base;
  c.APIKey = "sk-" + name + "-secret-key";
  c.Models = std::move(models);
  c.Enabled = true;
  c.Priority = priority;
  return c;
}

class AdminFixture : public ::testing::Test {
 protected:
  // Starts the gateway on `cfg` (normalised, as a loaded file would be) and writes
  // config.json first, as start-up does on a first run.
  void start(config::Config cfg = {}) {
    config::normalize(cfg);
    gw_ = std::make_unique<testing::RunningGateway>(cfg, cfgPath());
  }

  std::string cfgPath() const { return dir_.file("config.json"); }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> headers = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = testing::httpRequest(method, gw_->url(path), body, headers, 30000);
    Answer a;
    a.status = r.status;
    a.raw = r.body;
    a.body = parseOrNull(r.body);
    a.contentType = r.header("content-type");
    return a;
  }

  // The document on disk, as a JSON tree; null when there is no file.
  json::value storedFile() const {
    auto text = common::readFile(cfgPath());
    return text ? parseOrNull(text.value()) : json::value();
  }
  std::string storedText() const {
    auto text = common::readFile(cfgPath());
    return text ? text.value() : std::string();
  }

  gateway::App& app() { return gw_->app(); }

  testing::TempDir dir_;
  std::unique_ptr<testing::RunningGateway> gw_;
};

}  // namespace corvane::admintest
