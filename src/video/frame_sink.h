// Where the stream loop sends: the session's sealed channel, seen through two calls.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>

#include "core/async.h"
#include "core/result.h"

namespace corvane {

// Called only from the stream loop's coroutine on the channel's executor. Send and SendJSON may be
// called while other tasks of the session send too; the implementation serialises them and keeps
// each call's messages in order. An error means the channel is broken.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One binary message of the given kind; payload stays valid until the task completes.
  virtual Task<Status> Send(uint8_t kind, std::span<const uint8_t> payload) = 0;
  // One JSON control message (kind 1).
  virtual Task<Status> SendJSON(const nlohmann::json& v) = 0;
};

// Adapts any channel with the same two calls (the session's Secure) to a FrameSink.
template <typename Channel>
class ChannelSink final : public FrameSink {
 public:
  explicit ChannelSink(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Task<Status> Send(uint8_t kind, std::span<const uint8_t> payload) override { return ch_->Send(kind, payload); }
  Task<Status> SendJSON(const nlohmann::json& v) override { return ch_->SendJSON(v); }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace corvane
