// How a calibration question travels: through the ordinary single-channel upstream
// exchange, under a 90-second deadline, and back as the answer's text, traits and usage.
#pragma once

#include <functional>
#include <string>

#include "config/channel.h"
#include "gateway/upstream.h"
#include "verify/probe.h"

namespace corvane::gateway {

// Asks `question` of `model` on the channel. `cancelled` ends the exchange early (shutdown).
verify::ProbeAnswer probeOne(UpstreamClient& client, const config::Channel& ch, const std::string& model,
                             const std::string& question, const std::function<bool()>& cancelled);

}  // namespace corvane::gateway
