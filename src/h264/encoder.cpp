// The encoder: one instance of the library's SVC encoder, set up for screen content.
#include "h264/encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "core/strings.h"
#include "h264/internal/library.h"
#include "h264/internal/tuning.h"

namespace corvane::h264 {

// The library's input and output records, reused for every frame. newEncoder clears them with
// memset, so only plain data may be added.
struct Encoder::Records {
  SSourcePicture src;
  SFrameBSInfo info;
};

Encoder::Encoder(const Options& opts, WorkerPool& pool) : opts_(opts), pool_(pool) {}

Encoder::~Encoder() {
  Close();
}

// May be called repeatedly: enc_ is null afterwards, which also makes Take and EncodeTaken return
// "encoder closed". The encoder must be uninitialized before it is destroyed.
void Encoder::Close() {
  if (!enc_) return;
  enc_->Uninitialize();
  if (auto destroy = internal::Entries().destroy) destroy(enc_);
  enc_ = nullptr;
}

void Encoder::ForceKeyframe() {
  if (enc_) enc_->ForceIntraFrame(true);
}

// Shared by NewEncoder and NewTunedEncoder. Parameters start from the library's defaults, are set
// for screen content, pass through the optional tuning and are then given to InitializeExt; the
// buffers are sized last.
Result<std::unique_ptr<Encoder>> newEncoder(const Options& in, WorkerPool* pool, const internal::Tuning* tune) {
  const internal::EntryPoints ep = internal::Entries();
  if (!ep.create) return Unavailable("openh264 not loaded");
  // I420 stores one chroma sample for each 2x2 block, so both sides must be even.
  if (in.width <= 0 || in.height <= 0 || in.width % 2 != 0 || in.height % 2 != 0) {
    return InvalidArgument(StrFormat("invalid size %dx%d", in.width, in.height));
  }
  Options o = in;
  if (o.threads <= 0) o.threads = 1;
  std::unique_ptr<Encoder> e(new Encoder(o, pool ? *pool : WorkerPool::Default()));

  ISVCEncoder* raw = nullptr;
  int rc = ep.create(&raw);
  if (rc != 0 || !raw) return Internal(StrFormat("WelsCreateSVCEncoder failed (%d)", rc));
  e->enc_ = raw;
  // Quiet before anything else: the library's default trace level writes to standard error.
  int quiet = WELS_LOG_QUIET;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  rc = raw->GetDefaultParams(&p);
  if (rc != 0) return Internal(StrFormat("GetDefaultParams failed (%d)", rc));  // e's destructor closes
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = o.width;
  p.iPicHeight = o.height;
  p.iTargetBitrate = o.bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = o.fps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  // With a single spatial layer, layer 0 repeats the size, rate and bitrate of the whole picture.
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = o.width;
  l.iVideoHeight = o.height;
  l.fFrameRate = o.fps;
  l.iSpatialBitrate = o.bitrate;
  l.iMaxSpatialBitrate = 2 * o.bitrate;
  l.uiProfileIdc = PRO_BASELINE;
  // The conversion below is BT.601 limited range; say so in the stream, or decoders guess (browsers take
  // BT.709 for pictures of this size, which shifts every colour).
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = VF_UNDEF;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_SMPTE170M;
  l.uiTransferCharacteristics = TRC_SMPTE170M;
  l.uiColorMatrix = CM_SMPTE170M;
  // One slice per thread, as slices of a picture can be coded in parallel: 4 threads give 4
  // slices.
  if (o.threads > 1) {
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = unsigned(o.threads);
  }
  p.iComplexityMode = LOW_COMPLEXITY;
  // No periodic keyframes, so a receiver that needs a fresh start depends on ForceKeyframe.
  p.uiIntraPeriod = 0;
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxBitrate = 2 * o.bitrate;
  p.iMultipleThreadIdc = o.threads;
  // Runs after all settings above and before InitializeExt, so the tuning can override any of
  // them.
  if (tune && tune->adjust) tune->adjust(p);
  rc = raw->InitializeExt(&p);
  if (rc != 0) return Internal(StrFormat("InitializeExt failed (%d)", rc));
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  const size_t luma = size_t(o.width) * size_t(o.height);
  for (Encoder::Planes& in : e->in_) {
    in.y.resize(luma);
    in.u.resize(luma / 4);
    in.v.resize(luma / 4);
  }
  e->rec_ = std::make_unique<Encoder::Records>();
  std::memset(e->rec_.get(), 0, sizeof(Encoder::Records));
  SSourcePicture& s = e->rec_->src;
  s.iColorFormat = videoFormatI420;
  // The planes have no row padding; these strides must match the layout that RGBAToI420 writes.
  s.iStride[0] = o.width;
  s.iStride[1] = o.width / 2;
  s.iStride[2] = o.width / 2;
  s.iPicWidth = o.width;
  s.iPicHeight = o.height;
  // Only a starting capacity; a larger frame makes the buffer grow.
  e->out_.reserve(luma / 2);
  return e;
}

Result<std::unique_ptr<Encoder>> NewEncoder(const Options& opts, WorkerPool* pool) {
  return newEncoder(opts, pool, nullptr);
}

namespace internal {
Result<std::unique_ptr<Encoder>> NewTunedEncoder(const Options& opts, const Tuning& tune, WorkerPool* pool) {
  return newEncoder(opts, pool, &tune);
}
}  // namespace internal

Result<Encoder::Frame> Encoder::Encode(const ImageView& pic) {
  ASSIGN_OR_RETURN(const int input, Take(pic));
  return EncodeTaken(input);
}

// Converts pic into one of two inputs and returns its index for EncodeTaken. The inputs alternate,
// so a picture taken into input 0 survives the next Take, which fills input 1, and is overwritten
// by the one after that.
Result<int> Encoder::Take(const ImageView& pic) {
  if (!enc_) return Unavailable("encoder closed");
  // A larger picture is accepted, and only its top left part of the encoder's size is converted.
  if (pic.width < opts_.width || pic.height < opts_.height) {
    return InvalidArgument(
        StrFormat("picture %dx%d smaller than the encoder's %dx%d", pic.width, pic.height, opts_.width, opts_.height));
  }
  const int input = next_;
  Planes& in = in_[input];
  RGBAToI420(pic, opts_.width, opts_.height, in.y.data(), in.u.data(), in.v.data(), &pool_);
  // Switched only after a conversion, so a refused picture does not use up an input.
  next_ = 1 - input;
  return input;
}

Result<Encoder::Frame> Encoder::EncodeTaken(int input) {
  if (!enc_) return Unavailable("encoder closed");
  if (input != 0 && input != 1) return InvalidArgument("no such input");
  const Planes& in = in_[input];
  rec_->src.pData[0] = const_cast<uint8_t*>(in.y.data());
  rec_->src.pData[1] = const_cast<uint8_t*>(in.u.data());
  rec_->src.pData[2] = const_cast<uint8_t*>(in.v.data());
  // The clock advances 33 ms for each call (33, 66, 99), whatever the real spacing or opts_.fps,
  // so timestamps always increase between frames.
  ts_ += 33;
  rec_->src.uiTimeStamp = ts_;
  SFrameBSInfo& info = rec_->info;
  int rc = enc_->EncodeFrame(&rec_->src, &info);
  if (rc != 0) return Internal(StrFormat("EncodeFrame failed (%d)", rc));
  Frame f;
  // A skipped frame is a success that returns f with neither data nor keyFrame filled in.
  if (info.eFrameType == videoFrameTypeSkip) return f;
  // The layers are joined in the library's order, which puts the parameter sets of a keyframe
  // ahead of its picture data.
  out_.clear();
  for (int i = 0; i < info.iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; i++) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    if (layer.iNalCount <= 0 || !layer.pNalLengthInByte || !layer.pBsBuf) continue;
    size_t n = 0;
    // The NAL units of a layer lie back to back in pBsBuf, so the sum of their lengths is the
    // layer's size: 10, 5 and 300 make 315 bytes.
    for (int k = 0; k < layer.iNalCount; k++) n += size_t(std::max(0, layer.pNalLengthInByte[k]));
    out_.insert(out_.end(), layer.pBsBuf, layer.pBsBuf + n);
  }
  f.data = out_;
  f.keyFrame = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  return f;
}

}  // namespace corvane::h264
