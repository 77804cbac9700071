// Desktop duplication through Direct3D 11 and DXGI 1.2: a device on the default adapter, the
// duplication of one of its outputs, and a staging texture that each frame is copied into and read
// from.
#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstring>

#include "core/strings.h"
#include "platform/windows/capture_windows.h"
#include "platform/windows/win_util.h"

namespace corvane::win {
namespace {

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

class DxgiDuplication final : public Duplication {
 public:
  DxgiDuplication(ID3D11Device* dev, ID3D11DeviceContext* ctx, IDXGIOutputDuplication* dup, PixelRect r)
      : dev_(dev), ctx_(ctx), dup_(dup), rect_(r) {
    dev_->AddRef();
    ctx_->AddRef();
  }
  ~DxgiDuplication() override {
    Release();
    release(staging_);
    release(dup_);
    release(ctx_);
    release(dev_);
  }

  PixelRect DesktopRect() const override { return rect_; }

  Result<DupFrame> Acquire(std::chrono::milliseconds wait) override {
    Release();
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* res = nullptr;
    const HRESULT hr = dup_->AcquireNextFrame(UINT(wait.count()), &info, &res);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return DeadlineExceeded("no new frame");
    if (FAILED(hr)) return Unavailable(HresultText("AcquireNextFrame", hr));
    held_ = true;
    const HRESULT qi = res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&frame_));
    res->Release();
    if (FAILED(qi)) return Unavailable(HresultText("frame texture", qi));
    meta_ = info.TotalMetadataBufferSize;
    return DupFrame{info.LastPresentTime.QuadPart != 0 || info.AccumulatedFrames != 0};
  }

  Status Changes(std::vector<PixelRect>* out) override {
    out->clear();
    if (!held_) return Internal("no frame held");
    if (meta_ == 0) return Ok();
    buf_.resize(meta_);
    UINT used = 0;
    HRESULT hr = dup_->GetFrameMoveRects(UINT(buf_.size()), reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(buf_.data()), &used);
    if (FAILED(hr)) return Unavailable(HresultText("GetFrameMoveRects", hr));
    const auto* moves = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(buf_.data());
    for (UINT i = 0; i < used / sizeof(DXGI_OUTDUPL_MOVE_RECT); i++) {
      const RECT& d = moves[i].DestinationRect;
      out->push_back({int(d.left), int(d.top), int(d.right - d.left), int(d.bottom - d.top)});
    }
    hr = dup_->GetFrameDirtyRects(UINT(buf_.size()), reinterpret_cast<RECT*>(buf_.data()), &used);
    if (FAILED(hr)) return Unavailable(HresultText("GetFrameDirtyRects", hr));
    const auto* dirty = reinterpret_cast<const RECT*>(buf_.data());
    for (UINT i = 0; i < used / sizeof(RECT); i++) {
      out->push_back({int(dirty[i].left), int(dirty[i].top), int(dirty[i].right - dirty[i].left),
                      int(dirty[i].bottom - dirty[i].top)});
    }
    return Ok();
  }

  Status Copy(uint8_t* dst, std::span<const PixelRect> rects) override {
    if (!frame_) return Internal("no frame held");
    D3D11_TEXTURE2D_DESC desc{};
    frame_->GetDesc(&desc);
    if (int(desc.Width) != rect_.w || int(desc.Height) != rect_.h) {
      return Unavailable(StrFormat("frame of %ux%u for an output of %dx%d (rotated?)", desc.Width, desc.Height,
                                   rect_.w, rect_.h));
    }
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) return Unavailable("frame format is not B8G8R8A8");
    if (!staging_) {
      D3D11_TEXTURE2D_DESC sd = desc;
      sd.Usage = D3D11_USAGE_STAGING;
      sd.BindFlags = 0;
      sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      sd.MiscFlags = 0;
      sd.MipLevels = 1;
      sd.ArraySize = 1;
      sd.SampleDesc = {1, 0};
      const HRESULT hr = dev_->CreateTexture2D(&sd, nullptr, &staging_);
      if (FAILED(hr)) return Unavailable(HresultText("staging texture", hr));
    }
    ctx_->CopyResource(staging_, frame_);
    D3D11_MAPPED_SUBRESOURCE m{};
    const HRESULT hr = ctx_->Map(staging_, 0, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) return Unavailable(HresultText("Map", hr));
    const size_t stride = size_t(rect_.w) * 4;
    const auto* src = static_cast<const uint8_t*>(m.pData);
    if (rects.empty()) {
      for (int y = 0; y < rect_.h; y++) std::memcpy(dst + y * stride, src + size_t(y) * m.RowPitch, stride);
    } else {
      for (const PixelRect& r : rects) {
        for (int y = r.y; y < r.y + r.h; y++) {
          std::memcpy(dst + y * stride + size_t(r.x) * 4, src + size_t(y) * m.RowPitch + size_t(r.x) * 4,
                      size_t(r.w) * 4);
        }
      }
    }
    ctx_->Unmap(staging_, 0);
    return Ok();
  }

  void Release() override {
    release(frame_);
    if (held_) dup_->ReleaseFrame();
    held_ = false;
  }

 private:
  ID3D11Device* dev_;
  ID3D11DeviceContext* ctx_;
  IDXGIOutputDuplication* dup_;
  PixelRect rect_;
  ID3D11Texture2D* frame_ = nullptr;
  ID3D11Texture2D* staging_ = nullptr;
  bool held_ = false;
  UINT meta_ = 0;
  std::vector<uint8_t> buf_;
};

class DxgiSource final : public DuplicationSource {
 public:
  ~DxgiSource() override { Close(); }

  Result<std::unique_ptr<Duplication>> Open(const PixelRect& r) override {
    if (!dev_) {
      D3D_FEATURE_LEVEL level{};
      const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                           nullptr, 0, D3D11_SDK_VERSION, &dev_, &level, &ctx_);
      if (FAILED(hr)) {
        Close();
        return Unavailable(HresultText("D3D11CreateDevice", hr));
      }
    }
    IDXGIDevice* dxgiDev = nullptr;
    IDXGIAdapter* adapter = nullptr;
    HRESULT hr = dev_->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgiDev));
    if (SUCCEEDED(hr)) hr = dxgiDev->GetAdapter(&adapter);
    release(dxgiDev);
    if (FAILED(hr)) return Unavailable(HresultText("DXGI adapter", hr));
    HRESULT lastRefusal = S_OK;
    for (UINT i = 0; i < 8; i++) {
      IDXGIOutput* out = nullptr;
      if (adapter->EnumOutputs(i, &out) == DXGI_ERROR_NOT_FOUND) break;
      DXGI_OUTPUT_DESC od{};
      out->GetDesc(&od);
      const RECT& c = od.DesktopCoordinates;
      const PixelRect rect{int(c.left), int(c.top), int(c.right - c.left), int(c.bottom - c.top)};
      if (!(rect == r)) {
        release(out);
        continue;
      }
      IDXGIOutput1* out1 = nullptr;
      IDXGIOutputDuplication* dup = nullptr;
      hr = out->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&out1));
      if (SUCCEEDED(hr)) hr = out1->DuplicateOutput(dev_, &dup);
      release(out1);
      release(out);
      if (SUCCEEDED(hr)) {
        release(adapter);
        return std::unique_ptr<Duplication>(new DxgiDuplication(dev_, ctx_, dup, rect));
      }
      lastRefusal = hr;
    }
    release(adapter);
    if (FAILED(lastRefusal)) return Unavailable(HresultText("DuplicateOutput", lastRefusal));
    return Unavailable("no DXGI output matches display");
  }

  void Close() override {
    release(ctx_);
    release(dev_);
  }

 private:
  ID3D11Device* dev_ = nullptr;
  ID3D11DeviceContext* ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<DuplicationSource> NewDxgiSource() { return std::make_unique<DxgiSource>(); }

}  // namespace corvane::win
