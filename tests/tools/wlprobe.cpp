// corvane-wlprobe: a small Wayland client for the tests of the gnome backend.
//
//   corvane-wlprobe [--animate]
//
// Opens a fullscreen xdg-shell window on $WAYLAND_DISPLAY, paints the block pattern below into a
// shared-memory buffer and prints "ready WxH" on stdout once the compositor has shown it. From then on
// it prints one line for every input event the window receives:
//
//   enter x=640 y=360                           (the pointer came onto the window, or a new pointer)
//   motion x=700 y=120                          (surface coordinates: output pixels when fullscreen)
//   button press b=272 x=700 y=120              (b: evdev code, 272 left, 273 right, 274 middle)
//   axis a=0 v=-10.000                          (a: 0 vertical, 1 horizontal)
//   key press keysym=0x61 text="a"
//   key release keysym=0xffe1 text=""
//
// It exits when stdin closes or reads "quit". With --animate it shows, at every frame the compositor
// draws, the pattern and its inverse in turn (every pixel changes each frame), for benchmarks.
//
// Block pattern: the window is divided into 128 x 128 blocks; block (bx, by) = (x / 128, y / 128) has
// the colour R = 40 + (37 bx) mod 180, G = 40 + (59 by) mod 180, B = 40 + (83 (bx + by)) mod 180 (the
// pattern of corvane-xprobe).
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

// Fills a fullscreen window from shared memory and turns Wayland events into lines of text. One
// App, owned by main, is passed as user data to the listeners and carries all state between them.
// Binding the globals leads to the surface, its first configure to painting, and the frame
// callback after that commit to the ready line and, when animating, to each further frame. Input
// takes a separate path: seat capabilities create the pointer and keyboard, whose listeners print.
// Everything runs on one thread, inside the dispatch calls of main.
struct App {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_buffer* buffer = nullptr;
  wl_buffer* inverse = nullptr;  // --animate: the pattern's inverse
  bool animate = false;
  // Counts buffer swaps; only its lowest bit matters, choosing which of the two buffers is shown.
  uint64_t frame = 0;
  // Both stay 0 until a toplevel configure brings a positive size; nothing is painted before that.
  int width = 0, height = 0;
  // configured limits painting to once, ready limits the ready line to the first frame callback.
  bool configured = false, ready = false;
  // Last pointer position from enter or motion, kept because button events carry no coordinates.
  double px = 0, py = 0;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  // Null until a keymap has compiled; key and modifier events are ignored until then.
  xkb_state* state = nullptr;
};

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  // Stdout is fully buffered on a pipe, so without this a waiting reader would not see the line in
  // time.
  std::fflush(stdout);
}

// The remainder is at most 179, so a channel lies between 40 and 219 and fits a byte. At x=700,
// y=120 the block is (5, 0): R = 40 + 185 % 180 = 45, G = 40, B = 40 + 415 % 180 = 95.
uint8_t patR(int bx) { return uint8_t(40 + (37 * bx) % 180); }
uint8_t patG(int by) { return uint8_t(40 + (59 * by) % 180); }
uint8_t patB(int bx, int by) { return uint8_t(40 + (83 * (bx + by)) % 180); }

// Draws the pattern at the current window size into an anonymous memory file and wraps that as a
// buffer the compositor can read. Needs a bound shm and a positive width and height; returns null
// if the memory cannot be created or mapped.
wl_buffer* paint(App& a, bool invert = false) {
  // Four bytes per pixel with no row padding: 1920 x 1080 gives a stride of 7680 and a size of
  // 8294400 bytes.
  const int stride = a.width * 4;
  const size_t size = size_t(stride) * size_t(a.height);
  int fd = memfd_create("corvane-wlprobe", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0) return nullptr;
  auto* px = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (px == MAP_FAILED) return nullptr;
  for (int y = 0; y < a.height; y++) {
    for (int x = 0; x < a.width; x++) {
      uint8_t* p = px + size_t(y) * size_t(stride) + size_t(x) * 4;
      const int bx = x / 128, by = y / 128;
      p[0] = patB(bx, by);  // XRGB8888, little-endian: B, G, R, X
      p[1] = patG(by);
      p[2] = patR(bx);
      p[3] = 0xff;
      // Flips the three colour bytes and leaves the unused fourth alone: B, G, R of 95, 40, 45
      // become 160, 215, 210.
      if (invert) p[0] = uint8_t(~p[0]), p[1] = uint8_t(~p[1]), p[2] = uint8_t(~p[2]);
    }
  }
  munmap(px, size);
  wl_shm_pool* pool = wl_shm_create_pool(a.shm, fd, int32_t(size));
  wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, a.width, a.height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, so the pool object can go at once. The descriptor
  // can be closed too, as libwayland duplicates it when the request is queued.
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

// Entries follow the order of the protocol's events. The empty ones are needed as well: libwayland
// aborts when an event arrives for a null handler, and a version 5 seat sends frame, axis source,
// stop and discrete events. Coordinates are cut to whole pixels, so 700.75 prints as 700.
const wl_pointer_listener kPointer = {
    [](void* d, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
      auto* a = static_cast<App*>(d);
      a->px = wl_fixed_to_double(x);
      a->py = wl_fixed_to_double(y);
      out("enter x=%d y=%d\n", int(a->px), int(a->py));
    },
    [](void*, wl_pointer*, uint32_t, wl_surface*) {},
    [](void* d, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
      auto* a = static_cast<App*>(d);
      a->px = wl_fixed_to_double(x);
      a->py = wl_fixed_to_double(y);
      out("motion x=%d y=%d\n", int(a->px), int(a->py));
    },
    [](void* d, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t st) {
      auto* a = static_cast<App*>(d);
      out("button %s b=%u x=%d y=%d\n", st == WL_POINTER_BUTTON_STATE_PRESSED ? "press" : "release", button, int(a->px),
          int(a->py));
    },
    [](void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t v) {
      out("axis a=%u v=%.3f\n", axis, wl_fixed_to_double(v));
    },
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, uint32_t) {},
    [](void*, wl_pointer*, uint32_t, uint32_t) {},
    [](void*, wl_pointer*, uint32_t, int32_t) {},
    [](void*, wl_pointer*, uint32_t, int32_t) {},
};

const wl_keyboard_listener kKeyboard = {
    [](void* d, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
      auto* a = static_cast<App*>(d);
      if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        return;
      }
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      close(fd);
      if (map == MAP_FAILED) return;
      // Compiled before the old objects are dropped, so a keymap that fails to parse leaves the
      // previous one in use.
      xkb_keymap* km = xkb_keymap_new_from_string(a->xkb, static_cast<const char*>(map), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
      munmap(map, size);
      if (!km) return;
      if (a->state) xkb_state_unref(a->state);
      if (a->keymap) xkb_keymap_unref(a->keymap);
      a->keymap = km;
      // The new state starts with no modifiers set; the next modifiers event fills them in.
      a->state = xkb_state_new(km);
    },
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void* d, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t st) {
      auto* a = static_cast<App*>(d);
      if (!a->state) return;
      // Wayland sends evdev codes, while XKB keycodes are 8 higher: evdev 30 becomes 38, the A key
      // on a usual PC keymap.
      const xkb_keycode_t kc = key + 8;
      const xkb_keysym_t ks = xkb_state_key_get_one_sym(a->state, kc);
      char text[64] = {0};
      if (st == WL_KEYBOARD_KEY_STATE_PRESSED) xkb_state_key_get_utf8(a->state, kc, text, sizeof text);
      std::string shown;
      for (const char* c = text; *c; c++) {
        // Drops control characters, so Return prints an empty text and cannot break the line. The
        // cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
        // and dropped too.
        if (uint8_t(*c) < 0x20) continue;
        if (*c == '"' || *c == '\\') shown += '\\';
        shown += *c;
      }
      out("key %s keysym=0x%x text=\"%s\"\n", st == WL_KEYBOARD_KEY_STATE_PRESSED ? "press" : "release", ks,
          shown.c_str());
    },
    [](void* d, wl_keyboard*, uint32_t, uint32_t dep, uint32_t lat, uint32_t lock, uint32_t group) {
      auto* a = static_cast<App*>(d);
      // The compositor works out modifiers and layout, so key events never update the state here.
      // The group goes in as the locked layout, with the depressed and latched layouts left at 0.
      if (a->state) xkb_state_update_mask(a->state, dep, lat, lock, 0, 0, group);
    },
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

const wl_seat_listener kSeat = {
    [](void* d, wl_seat* seat, uint32_t caps) {
      auto* a = static_cast<App*>(d);
      // Devices come and go with the remote-desktop sessions that bring them.
      if ((caps & WL_SEAT_CAPABILITY_POINTER) && !a->pointer) {
        a->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(a->pointer, &kPointer, a);
      } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && a->pointer) {
        wl_pointer_release(a->pointer);
        a->pointer = nullptr;
      }
      if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !a->keyboard) {
        a->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(a->keyboard, &kKeyboard, a);
      } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && a->keyboard) {
        wl_keyboard_release(a->keyboard);
        a->keyboard = nullptr;
      }
    },
    [](void*, wl_seat*, const char*) {},
};

// An unanswered ping can make the compositor treat the window as unresponsive.
const xdg_wm_base_listener kWm = {[](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }};

const xdg_toplevel_listener kToplevel = {
    [](void* d, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
      auto* a = static_cast<App*>(d);
      // A size of 0 means the client may choose, so it is ignored. xdg-shell sends this event
      // before the surface configure that completes it, so kXdgSurface finds the size already
      // stored.
      if (w > 0 && h > 0) {
        a->width = w;
        a->height = h;
      }
    },
    [](void*, xdg_toplevel*) { std::exit(0); },
    [](void*, xdg_toplevel*, int32_t, int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

extern const wl_callback_listener kFrameDone;
const wl_callback_listener kFrameDone = {[](void* d, wl_callback* cb, uint32_t) {
  auto* a = static_cast<App*>(d);
  // A frame callback fires once, so each is destroyed here and the animation asks for a new one.
  wl_callback_destroy(cb);
  if (!a->ready) {
    a->ready = true;
    out("ready %dx%d\n", a->width, a->height);
  }
  if (a->animate && a->buffer && a->inverse) {
    a->frame++;
    // The first frame shown is the plain pattern, so frame 1 attaches the inverse, frame 2 the
    // pattern, and so on. If the inverse could not be painted, the animation does not start.
    wl_surface_attach(a->surface, (a->frame & 1) ? a->inverse : a->buffer, 0, 0);
    wl_surface_damage_buffer(a->surface, 0, 0, a->width, a->height);
    // The callback belongs to the next commit, so it has to be requested before it; otherwise the
    // chain of frames would stop.
    wl_callback_add_listener(wl_surface_frame(a->surface), &kFrameDone, a);
    wl_surface_commit(a->surface);
  }
}};

const xdg_surface_listener kXdgSurface = {[](void* d, xdg_surface* xs, uint32_t serial) {
  auto* a = static_cast<App*>(d);
  // The acknowledgement must come before the commit that answers this configure, and is sent even
  // when nothing is painted.
  xdg_surface_ack_configure(xs, serial);
  if (a->width <= 0 || a->height <= 0) return;
  if (a->configured) return;  // painted once, for the size of the first configure
  a->buffer = paint(*a);
  if (a->animate) a->inverse = paint(*a, true);
  if (!a->buffer) {
    out("error cannot paint\n");
    std::exit(1);
  }
  wl_surface_attach(a->surface, a->buffer, 0, 0);
  wl_surface_damage_buffer(a->surface, 0, 0, a->width, a->height);
  wl_callback_add_listener(wl_surface_frame(a->surface), &kFrameDone, a);
  wl_surface_commit(a->surface);
  a->configured = true;
}};

const wl_registry_listener kRegistry = {
    [](void* d, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
      auto* a = static_cast<App*>(d);
      if (!std::strcmp(iface, wl_compositor_interface.name)) {
        a->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
      } else if (!std::strcmp(iface, wl_shm_interface.name)) {
        a->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
      } else if (!std::strcmp(iface, wl_seat_interface.name)) {
        // Takes the lower of the offered version and 5: 8 binds as 5, 3 as 3. This keeps events
        // newer than the listener tables from being sent.
        a->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5));
        wl_seat_add_listener(a->seat, &kSeat, a);
      } else if (!std::strcmp(iface, xdg_wm_base_interface.name)) {
        a->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(a->wm, &kWm, a);
      }
    },
    [](void*, wl_registry*, uint32_t) {},
};

}  // namespace

int main(int argc, char** argv) {
  App a;
  a.animate = argc > 1 && !std::strcmp(argv[1], "--animate");
  a.display = wl_display_connect(nullptr);
  if (!a.display) {
    out("error cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* reg = wl_display_get_registry(a.display);
  wl_registry_add_listener(reg, &kRegistry, &a);
  // Waits until the globals have been announced and bound, so the check below can rely on the
  // pointers. A seat is not required; without one the window appears but reports no input.
  wl_display_roundtrip(a.display);
  if (!a.compositor || !a.shm || !a.wm) {
    out("error the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  a.surface = wl_compositor_create_surface(a.compositor);
  a.xsurface = xdg_wm_base_get_xdg_surface(a.wm, a.surface);
  xdg_surface_add_listener(a.xsurface, &kXdgSurface, &a);
  a.toplevel = xdg_surface_get_toplevel(a.xsurface);
  xdg_toplevel_add_listener(a.toplevel, &kToplevel, &a);
  xdg_toplevel_set_title(a.toplevel, "corvane-wlprobe");
  xdg_toplevel_set_fullscreen(a.toplevel, nullptr);
  // This first commit has no buffer on purpose: it asks for the initial configure, and xdg-shell
  // forbids attaching a buffer before that is acknowledged.
  wl_surface_commit(a.surface);

  for (;;) {
    while (wl_display_prepare_read(a.display) != 0) wl_display_dispatch_pending(a.display);
    // Sends requests queued by the handlers before sleeping; otherwise the compositor might never
    // receive what it must answer, and poll would wait forever.
    wl_display_flush(a.display);
    pollfd fds[2] = {{wl_display_get_fd(a.display), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // A successful prepare_read must be paired with a read or a cancel, here also when poll is
      // interrupted by a signal.
      wl_display_cancel_read(a.display);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      wl_display_read_events(a.display);
    } else {
      wl_display_cancel_read(a.display);
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) return 1;
    wl_display_dispatch_pending(a.display);
    // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP; fgets
    // then returns null and the program ends with 0.
    if (fds[1].revents) {
      char line[256];
      if (!std::fgets(line, sizeof line, stdin) || !std::strncmp(line, "quit", 4)) return 0;
    }
  }
}
