// Management API handlers. Each takes the application, the request and the writer.
#pragma once

#include "gateway/app.h"
#include "gateway/http.h"

namespace corvane::admin {

using gateway::App;
using gateway::Request;
using gateway::ResponseWriter;

void handleStatus(App& app, Request& req, ResponseWriter& w);
void handleGetSettings(App& app, Request& req, ResponseWriter& w);
void handlePutSettings(App& app, Request& req, ResponseWriter& w);

void handleListChannels(App& app, Request& req, ResponseWriter& w);
void handleCreateChannel(App& app, Request& req, ResponseWriter& w);
void handleUpdateChannel(App& app, Request& req, ResponseWriter& w);
void handleDeleteChannel(App& app, Request& req, ResponseWriter& w);
void handleTestChannel(App& app, Request& req, ResponseWriter& w);
void handleClearCooldown(App& app, Request& req, ResponseWriter& w);

void handleModelsView(App& app, Request& req, ResponseWriter& w);
void handleFetchModels(App& app, Request& req, ResponseWriter& w);

void handleLogs(App& app, Request& req, ResponseWriter& w);
void handleLogDetail(App& app, Request& req, ResponseWriter& w);
void handleCalls(App& app, Request& req, ResponseWriter& w);
void handleCallDetail(App& app, Request& req, ResponseWriter& w);
void handleStats(App& app, Request& req, ResponseWriter& w);

void handleVerifyStatus(App& app, Request& req, ResponseWriter& w);
void handleVerifySamples(App& app, Request& req, ResponseWriter& w);
void handlePutVerifySettings(App& app, Request& req, ResponseWriter& w);
void handleStartProbe(App& app, Request& req, ResponseWriter& w);
void handleProbeJobStatus(App& app, Request& req, ResponseWriter& w);
void handleProbeHistory(App& app, Request& req, ResponseWriter& w);
void handleRelearnPair(App& app, Request& req, ResponseWriter& w);
void handleResetPairVerdict(App& app, Request& req, ResponseWriter& w);
void handlePairSeries(App& app, Request& req, ResponseWriter& w);

void handleGetPrivacy(App& app, Request& req, ResponseWriter& w);
void handlePutPrivacy(App& app, Request& req, ResponseWriter& w);
void handlePrivacyPreview(App& app, Request& req, ResponseWriter& w);
void handleGetIntercepts(App& app, Request& req, ResponseWriter& w);
void handleClearIntercepts(App& app, Request& req, ResponseWriter& w);

void handleListResources(App& app, Request& req, ResponseWriter& w);
void handleCreateResource(App& app, Request& req, ResponseWriter& w);
void handleUpdateResource(App& app, Request& req, ResponseWriter& w);
void handleDeleteResource(App& app, Request& req, ResponseWriter& w);

// Console files, and the JSON 404 for unlisted /api/ and /v1/ paths.
void handleStatic(App& app, Request& req, ResponseWriter& w);

// The form in which a channel leaves the system: everything but the key, which is shown
// only as its mask.
boost::json::object channelView(const config::Channel& ch);
// "" for no key, "****" up to 8 bytes, else the first 6 bytes, "****" and the last 4.
std::string keyMask(std::string_view key);

}  // namespace corvane::admin
