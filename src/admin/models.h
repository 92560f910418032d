// Channel model lists: the upstream's list fetched on demand, and the merge rules that the
// automatic refresh applies to a channel's stored names.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/channel.h"
#include "gateway/upstream.h"

namespace corvane::admin {

inline constexpr size_t kMaxModelListBytes = 4 << 20;
inline constexpr size_t kMaxFetchedModels = 500;

// Asks the channel's upstream for its model list (GET <endpoint>/models, OpenAI list form)
// through the shared client, within the channel's timeout. Names are trimmed, empty ones
// and repeats (ignoring letter case) skipped, at most 500 kept, in the upstream's order.
common::Result<std::vector<std::string>> fetchChannelModels(gateway::UpstreamClient& client,
                                                            const config::Channel& ch,
                                                            std::function<bool()> gone = {});

// Fetched names first, then the existing ones the upstream did not return; trimmed, empty
// names and repeats (ignoring letter case) skipped. Nothing is removed.
std::vector<std::string> mergeModels(const std::vector<std::string>& existing,
                                     const std::vector<std::string>& fetched);

// Same length and every entry of `a` found in `b`, ignoring letter case and order.
bool modelsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace corvane::admin
