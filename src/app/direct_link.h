// The real direct transport for the setup exchange: endpoints and links of the p2p module.
#pragma once

#include "app/setup.h"
#include "p2p/endpoint.h"

namespace corvane {

// Each open() makes a fresh endpoint (one UDP socket per session attempt) that asks the probe address
// for its public address.
DirectTransport MakeDirectTransport(p2p::EndpointOptions opts = {});

}  // namespace corvane
