// Management API handlers. Each takes the application, the request and the writer.
#pragma once

#include "gateway/app.h"
#include "gateway/http.h"

namespace corvane::admin {

using gateway::App;
using gateway::Request;
using gateway::ResponseWriter;

void handleStatus(App& app, Request& req, ResponseWriter& w);
// Console files, and the JSON 404 for unlisted /api/ and /v1/ paths.
void handleStatic(App& app, Request& req, ResponseWriter& w);

}  // namespace corvane::admin
