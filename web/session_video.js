// Session page: how decoded H.264 pictures reach the screen.
//
// Where the browser can make a video track from pictures (MediaStreamTrackGenerator), they go into a
// video element laid over the canvas, and the compositor shows each picture as the decoder made it.
// Drawing them on the 2D canvas instead costs a colour conversion and a copy of the whole canvas for
// every picture: measured in a software-composited browser, about 37 ms of CPU per 1080p picture on
// the canvas against 4 to 7 ms through the video element. Without a generator, or once writing to it
// fails, pictures are drawn on the canvas.
//
// The canvas stays the screen's element for layout, input and the pointer: the video only shows
// pictures, on top of it, with pointer events off, and the layout gives it the canvas's box. Leaving
// the video (a switch to JPEG) first copies its last picture onto the canvas, because JPEG frames only
// carry the tiles that changed.

export function createPresenter({ canvas, ctx2d, video }) {
  let usable = !!video && typeof MediaStreamTrackGenerator === 'function' && typeof MediaStream === 'function';
  let writer = null;
  let showing = false;

  function open() {
    const track = new MediaStreamTrackGenerator({ kind: 'video' });
    writer = track.writable.getWriter();
    video.muted = true;
    video.srcObject = new MediaStream([track]);
    // The first picture uncovers the video; until then the canvas keeps showing the last one.
    video.addEventListener('loadeddata', () => {
      if (writer && showing) video.hidden = false;
    });
    const p = video.play();
    if (p && p.catch) p.catch(() => {});
  }

  function drawOnCanvas(frame) {
    try {
      ctx2d.drawImage(frame, 0, 0);
    } finally {
      frame.close();
    }
  }

  // Copies the picture the video shows onto the canvas and hides the video.
  function leave() {
    if (!showing) return;
    showing = false;
    if (!video.hidden && video.readyState >= 2 && video.videoWidth > 0) {
      try {
        ctx2d.drawImage(video, 0, 0, canvas.width, canvas.height);
      } catch (e) { /* the canvas keeps what it had */ }
    }
    video.hidden = true;
  }

  // Shows one picture and takes it: the frame is closed once shown. Resolves when the picture has been
  // drawn or handed to the compositor.
  async function show(frame) {
    if (usable) {
      try {
        if (!writer) open();
        showing = true;
        // Until the video has a picture of its own (the first ones written can arrive before it is
        // ready for them), the canvas shows them too: a screen that then stays still is not left black.
        if (video.readyState >= 2) video.hidden = false;
        else ctx2d.drawImage(frame, 0, 0);
        await writer.write(frame);
        return;
      } catch (e) {
        usable = false;
        writer = null;
        leave();
      } finally {
        try { frame.close(); } catch (e) { /* written frames may be closed already */ }
      }
      return; // the picture that failed is lost; the next one goes to the canvas
    }
    drawOnCanvas(frame);
  }

  return {
    show,
    leave,
    // The element that shows the screen's picture now: for reading it back (snapshots, tests).
    shown: () => (showing && !video.hidden ? video : canvas),
  };
}
