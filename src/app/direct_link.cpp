#include "app/direct_link.h"

namespace corvane {

namespace {

class P2PEndpoint : public DirectEndpoint {
 public:
  explicit P2PEndpoint(std::shared_ptr<p2p::Endpoint> ep) : ep_(std::move(ep)) {}
  ~P2PEndpoint() override { ep_->Close(); }
  std::vector<std::string> Candidates() override { return ep_->Cands(); }
  Task<Result<std::shared_ptr<MsgConn>>> HostAccept(std::vector<std::string> viewerCands, ContextPtr ctx) override {
    auto t = ep_->HostAccept(ctx, std::move(viewerCands));
    auto r = co_await std::move(t);
    if (!r.has_value()) co_return r.error();
    co_return std::shared_ptr<MsgConn>(*r);
  }
  Task<Result<std::shared_ptr<MsgConn>>> ViewerDial(std::vector<std::string> hostCands, ContextPtr ctx) override {
    auto t = ep_->ViewerDial(ctx, std::move(hostCands));
    auto r = co_await std::move(t);
    if (!r.has_value()) co_return r.error();
    co_return std::shared_ptr<MsgConn>(*r);
  }
  void Close() override { ep_->Close(); }
  void SetPunchToken(Bytes token) override { ep_->SetToken(std::move(token)); }
  bool ProbeFailed() override { return ep_->ProbeFailed(); }
  std::vector<std::string> Learnt() override { return ep_->Learnt(); }

 private:
  std::shared_ptr<p2p::Endpoint> ep_;
};

}  // namespace

DirectTransport MakeDirectTransport(p2p::EndpointOptions opts) {
  DirectTransport t;
  t.open = [opts](std::string probeAddr) -> Task<Result<std::shared_ptr<DirectEndpoint>>> {
    auto o = p2p::Endpoint::Open(probeAddr, opts);
    auto ep = co_await std::move(o);
    if (!ep.has_value()) co_return ep.error();
    co_return std::shared_ptr<DirectEndpoint>(std::make_shared<P2PEndpoint>(*ep));
  };
  return t;
}

}  // namespace corvane
