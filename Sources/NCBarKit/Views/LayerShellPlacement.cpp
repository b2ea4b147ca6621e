/*
 * Places a Qt window in a screen corner on the compositor's top layer, by speaking the layer-shell
 * protocol over Qt's own Wayland connection. create() finds the shell and the seats; attach() then
 * gives a window its layer surface and waits for the first configure, and detach() removes it. All
 * protocol objects made here live on a private event queue, which is dispatched in roundtrips, in
 * resize() and each time the event loop is about to block. The keyboards bound here serve only to
 * notice that the shown window lost the focus.
 */
#include "NCBarKit/Views/LayerShellPlacement.h"

#include <cstring>
#include <vector>

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

namespace wexlo {

namespace {

// The two interfaces of wlr-layer-shell-unstable-v1 this program uses, as wayland-scanner would
// describe them (request and event order fixes the opcodes).
extern const wl_interface kLayerSurfaceInterface;
// libwayland looks up one type per argument, so this must be as long as the longest message using
// it: set_margin with four.
const wl_interface* kNoTypes[4] = {nullptr, nullptr, nullptr, nullptr};
// One entry for each argument of "no?ous": the new layer surface, the window's surface, the
// output, which may be null, then the layer number and the name, which have no interface.
const wl_interface* kGetLayerSurfaceTypes[5] = {&kLayerSurfaceInterface, &wl_surface_interface, &wl_output_interface,
                                                nullptr, nullptr};
// get_popup is never sent from here, so its type can stay null, but its row must remain: without
// it ack_configure would move from opcode 6 to 5.
const wl_interface* kGetPopupTypes[1] = {nullptr};
const wl_message kShellRequests[] = {
    {"get_layer_surface", "no?ous", kGetLayerSurfaceTypes},
    {"destroy", "3", kNoTypes},
};
const wl_message kSurfaceRequests[] = {
    {"set_size", "uu", kNoTypes},
    {"set_anchor", "u", kNoTypes},
    {"set_exclusive_zone", "i", kNoTypes},
    {"set_margin", "iiii", kNoTypes},
    {"set_keyboard_interactivity", "u", kNoTypes},
    {"get_popup", "o", kGetPopupTypes},
    {"ack_configure", "u", kNoTypes},
    {"destroy", "", kNoTypes},
    {"set_layer", "2u", kNoTypes},
};
// The order must match the members of SurfaceListener, since an event's opcode selects the
// function to call.
const wl_message kSurfaceEvents[] = {
    {"configure", "uuu", kNoTypes},
    {"closed", "", kNoTypes},
};
// The numbers are the version, the count of requests and the count of events; the counts must
// follow the tables above.
const wl_interface kShellInterface = {"zwlr_layer_shell_v1", 4, 2, kShellRequests, 0, nullptr};

enum ShellRequest : uint32_t { getLayerSurface = 0, destroyShell = 1 };
// Each value is the row of the request in kSurfaceRequests; 5 and 8 are left out because those
// requests are not sent.
enum SurfaceRequest : uint32_t {
    setSize = 0,
    setAnchor = 1,
    setExclusiveZone = 2,
    setMargin = 3,
    setKeyboardInteractivity = 4,
    ackConfigure = 6,
    destroySurface = 7,
};
constexpr uint32_t kLayerTop = 2;
// Bits to be combined: the top right corner is 1 | 8 = 9.
constexpr uint32_t kAnchorTop = 1, kAnchorBottom = 2, kAnchorLeft = 4, kAnchorRight = 8;
constexpr uint32_t kKeyboardExclusive = 1;
constexpr uint32_t kKeyboardOnDemand = 2;  // since version 4

const wl_interface kLayerSurfaceInterface = {"zwlr_layer_surface_v1", 4, 9, kSurfaceRequests, 2, kSurfaceEvents};

}  // namespace

// The listeners and the event loop connection hold its raw address, so it must not move while they
// exist; the placement keeps it behind a unique_ptr.
struct LayerShellPlacement::Impl {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_registry* registry = nullptr;
    wl_proxy* shell = nullptr;
    uint32_t shellVersion = 0;
    wl_proxy* surface = nullptr;
    bool configured = false;
    bool closed = false;
    Corner corner = Corner::topRight;
    QScreen* screen = nullptr;

    // Our own keyboards, on our queue: they see the same enter and leave as Qt's.
    struct Seat {
        Impl* owner;
        wl_seat* seat;
        wl_keyboard* keyboard;
    };
    // Owned here and freed in the destructor. They are allocated singly because each seat listener
    // keeps the address of its Seat, which a growing vector of values would change.
    std::vector<Seat*> seats;
    wl_surface* shownSurface = nullptr;  // while on the layer
    // Set once the shown surface has received the keyboard; a leave counts only after that.
    bool hadKeyboard = false;
    // Noted by leave() and acted on in dispatchPending(), after the dispatch is over.
    bool focusTaken = false;
    std::function<void()> focusTakenCallback;
    QMetaObject::Connection dispatching;

    // The connection goes first, so no dispatch can reach a half destroyed object. The queue goes
    // last, because the proxies destroyed before it are attached to it.
    ~Impl() {
        QObject::disconnect(dispatching);
        dropSurface();
        for (Seat* s : seats) {
            if (s->keyboard != nullptr) wl_keyboard_destroy(s->keyboard);
            wl_seat_destroy(s->seat);
            delete s;
        }
        if (shell != nullptr) {
            // The shell's destroy request exists only since version 3; for older ones just the
            // local proxy is freed.
            if (shellVersion >= 3) {
                wl_proxy_marshal_flags(shell, destroyShell, nullptr, shellVersion, WL_MARSHAL_FLAG_DESTROY);
            } else {
                wl_proxy_destroy(shell);
            }
        }
        if (registry != nullptr) wl_registry_destroy(registry);
        if (queue != nullptr) wl_event_queue_destroy(queue);
    }

    // Does nothing without a layer surface, so it may be called repeatedly. The flags are reset
    // along with the surface so that nothing from one showing, such as a leave not yet reported,
    // carries over to the next.
    void dropSurface() {
        if (surface == nullptr) return;
        wl_proxy_marshal_flags(surface, destroySurface, nullptr, wl_proxy_get_version(surface),
                               WL_MARSHAL_FLAG_DESTROY);
        surface = nullptr;
        configured = false;
        closed = false;
        shownSurface = nullptr;
        hadKeyboard = false;
        focusTaken = false;
    }

    // Qt reads the connection; what it read for our queue runs here, before the loop sleeps.
    void dispatchPending() {
        // A negative result means the connection has failed, so nothing is reported.
        if (wl_display_dispatch_queue_pending(display, queue) < 0) return;
        if (!focusTaken) return;
        // Cleared before the call, so each loss of focus is reported once. As no listener is
        // running any more, the callback may call detach() and destroy the surface.
        focusTaken = false;
        if (focusTakenCallback) focusTakenCallback();
    }

    // Called once for each object the compositor announces. Every seat is bound, but only the
    // first layer shell.
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0) {
            auto* s = new Seat{self, nullptr, nullptr};
            s->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
            // Attached right after binding, so that the capabilities event, which answers the
            // bind, finds its listener in the second roundtrip of create().
            wl_seat_add_listener(s->seat, &kSeatListener, s);
            self->seats.push_back(s);
            return;
        }
        if (std::strcmp(interface, kShellInterface.name) != 0 || self->shell != nullptr) return;
        // Never binds above version 4, the version kShellInterface describes; a compositor
        // offering 3 gets 3, one offering 5 gets 4.
        self->shellVersion = std::min<uint32_t>(version, 4);
        self->shell = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kShellInterface, self->shellVersion));
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}

    static void configure(void* data, wl_proxy* surface, uint32_t serial, uint32_t, uint32_t) {
        auto* self = static_cast<Impl*>(data);
        // Every configure must be acknowledged with its own serial, including later ones that
        // follow a resize. The proposed width and height are not used.
        wl_proxy_marshal_flags(surface, ackConfigure, nullptr, wl_proxy_get_version(surface), 0, serial);
        self->configured = true;
    }
    static void closedByCompositor(void* data, wl_proxy*) { static_cast<Impl*>(data)->closed = true; }

    // Arrives again whenever a device is plugged in or removed, so it handles both directions and
    // leaves an unchanged keyboard alone.
    static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
        auto* s = static_cast<Seat*>(data);
        const bool keyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
        if (keyboard && s->keyboard == nullptr) {
            s->keyboard = wl_seat_get_keyboard(seat);
            // The listener data is the Impl and not the Seat: enter and leave are judged the same
            // for all seats.
            wl_keyboard_add_listener(s->keyboard, &kKeyboardListener, s->owner);
        } else if (!keyboard && s->keyboard != nullptr) {
            // release also tells the compositor, but is only known from its own version on; older
            // keyboards are destroyed on this side alone.
            if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(s->keyboard)) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
                wl_keyboard_release(s->keyboard);
            } else {
                wl_keyboard_destroy(s->keyboard);
            }
            s->keyboard = nullptr;
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}
    // The keymap is not needed, but the descriptor that comes with it belongs to the receiver and
    // would leak if it stayed open.
    static void keymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { ::close(fd); }
    static void enter(void* data, wl_keyboard*, uint32_t, wl_surface* surface, wl_array*) {
        auto* self = static_cast<Impl*>(data);
        // `shownSurface` is null until attach() has finished, and the other windows of the program
        // have different surfaces, so only the placed window counts.
        if (surface != nullptr && surface == self->shownSurface) self->hadKeyboard = true;
    }
    static void leave(void* data, wl_keyboard*, uint32_t, wl_surface* surface) {
        auto* self = static_cast<Impl*>(data);
        // Only records the loss; running the callback here could destroy proxies in the middle of
        // a dispatch.
        if (surface != nullptr && surface == self->shownSurface && self->hadKeyboard) self->focusTaken = true;
    }
    static void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void repeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}

    static const wl_seat_listener kSeatListener;
    static const wl_keyboard_listener kKeyboardListener;
};

const wl_seat_listener LayerShellPlacement::Impl::kSeatListener = {&Impl::capabilities, &Impl::seatName};
const wl_keyboard_listener LayerShellPlacement::Impl::kKeyboardListener = {
    &Impl::keymap, &Impl::enter, &Impl::leave, &Impl::key, &Impl::modifiers, &Impl::repeatInfo};

namespace {

const wl_registry_listener kRegistryListener = {&LayerShellPlacement::Impl::global,
                                                &LayerShellPlacement::Impl::globalRemove};

// Stands in for the listener struct wayland-scanner would generate; libwayland reads it as a plain
// array of function pointers, in event order.
struct SurfaceListener {
    void (*configure)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t);
    void (*closed)(void*, wl_proxy*);
};
const SurfaceListener kSurfaceListener = {&LayerShellPlacement::Impl::configure,
                                          &LayerShellPlacement::Impl::closedByCompositor};

}  // namespace

LayerShellPlacement::LayerShellPlacement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LayerShellPlacement::~LayerShellPlacement() = default;

// Returns null when the platform is not Wayland, the display cannot be had, the connection fails
// or the compositor has no layer shell. An Impl that is only partly filled cleans up after itself
// on those early returns.
std::unique_ptr<LayerShellPlacement> LayerShellPlacement::create() {
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return nullptr;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (native == nullptr) return nullptr;
    auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    if (display == nullptr) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->queue = wl_display_create_queue(display);
    // The registry (and all that comes from it) on our queue: Qt's dispatch never runs our
    // listeners behind our back, and our roundtrips never run Qt's.
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    // The queue is set on a wrapper and not on the display itself, which Qt shares. The registry
    // inherits it, and so does everything bound from the registry, so no event can slip into Qt's
    // queue in between.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), impl->queue);
    impl->registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    wl_registry_add_listener(impl->registry, &kRegistryListener, impl.get());
    // The announcements have all arrived when this roundtrip ends, so a missing shell at this
    // point is final.
    if (wl_display_roundtrip_queue(display, impl->queue) < 0 || impl->shell == nullptr) return nullptr;
    // The seats' capabilities, so the keyboards exist before the first showing.
    if (wl_display_roundtrip_queue(display, impl->queue) < 0) return nullptr;
    Impl* d = impl.get();
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
        // There is no receiver object to end this connection automatically; the destructor of Impl
        // has to disconnect it.
        d->dispatching =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [d] { d->dispatchPending(); });
    }
    return std::unique_ptr<LayerShellPlacement>(new LayerShellPlacement(std::move(impl)));
}

// Only stored here: a window already shown stays where it is until the next attach().
void LayerShellPlacement::setCorner(Corner corner, QScreen* screen) {
    impl_->corner = corner;
    impl_->screen = screen;
}

// Compares with the centre, and a point exactly on it gives the top right. On a 1920x1080 screen
// at 0,0 the centre is 959,539, so a click at 1900,10 is neither below nor left of it and yields
// topRight.
LayerShellPlacement::Corner LayerShellPlacement::cornerNearest(const QPoint& point, const QRect& screen) {
    const QPoint centre = screen.center();
    const bool bottom = point.y() > centre.y();
    const bool left = point.x() < centre.x();
    if (bottom) return left ? Corner::bottomLeft : Corner::bottomRight;
    return left ? Corner::topLeft : Corner::topRight;
}

void LayerShellPlacement::onFocusTaken(std::function<void()> callback) {
    impl_->focusTakenCallback = std::move(callback);
}

// Returns true only once the compositor has configured the layer surface, after which the window
// may draw. The window must already have its Wayland surface; without one the result is false.
bool LayerShellPlacement::attach(QWindow& window) {
    Impl& d = *impl_;
    // An earlier showing is ended first, so there is at most one layer surface.
    d.dropSurface();
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", &window));
    if (surface == nullptr) return false;
    const uint32_t version = std::min<uint32_t>(d.shellVersion, 4);
    // The output of the screen the click was on (Qt's proxy; an argument may come from any queue).
    auto* output = d.screen != nullptr && QGuiApplication::screens().contains(d.screen)
                       ? static_cast<wl_output*>(native->nativeResourceForScreen("output", d.screen))
                       : nullptr;
    // The new proxy inherits the shell's queue, so its events arrive on ours. A stored screen that
    // has since been removed is not touched, only looked up in Qt's list; the output is then null
    // and the compositor chooses one.
    d.surface = wl_proxy_marshal_flags(d.shell, getLayerSurface, &kLayerSurfaceInterface, version, 0, nullptr, surface,
                                       output, kLayerTop, "wexlo-popup");
    if (d.surface == nullptr) return false;
    wl_proxy_add_listener(d.surface, reinterpret_cast<void (**)(void)>(const_cast<SurfaceListener*>(&kSurfaceListener)),
                          &d);
    wl_proxy_marshal_flags(d.surface, setSize, nullptr, version, 0, uint32_t(window.width()),
                           uint32_t(window.height()));
    const bool top = d.corner == Corner::topRight || d.corner == Corner::topLeft;
    const bool right = d.corner == Corner::topRight || d.corner == Corner::bottomRight;
    // Two adjacent edges pin the surface to their corner: bottom left is 2 | 4 = 6.
    wl_proxy_marshal_flags(d.surface, setAnchor, nullptr, version, 0,
                           (top ? kAnchorTop : kAnchorBottom) | (right ? kAnchorRight : kAnchorLeft));
    // Other surfaces' exclusive zones (the bar) still push this one off them.
    wl_proxy_marshal_flags(d.surface, setExclusiveZone, nullptr, version, 0, 0);
    constexpr int32_t gap = 4;
    // The order is top, right, bottom, left. The top right corner gets 4, 4, 0, 0 and the bottom
    // left 0, 0, 4, 4, so only the anchored edges keep a gap.
    wl_proxy_marshal_flags(d.surface, setMargin, nullptr, version, 0, top ? gap : 0, right ? gap : 0, top ? 0 : gap,
                           right ? 0 : gap);
    // Asks for the keyboard outright, so the window has it without a click; letFocusGo() relaxes
    // this later.
    wl_proxy_marshal_flags(d.surface, setKeyboardInteractivity, nullptr, version, 0, kKeyboardExclusive);
    // The requests above are only pending until this commit. It carries no buffer, and the
    // compositor answers it with the first configure.
    wl_surface_commit(surface);
    // The first frame may only follow the first configure.
    while (!d.configured && !d.closed) {
        // Each roundtrip runs the listeners that set the two flags. A failed connection would
        // never set them, hence the exit.
        if (wl_display_roundtrip_queue(d.display, d.queue) < 0) return false;
    }
    // From here on enter() and leave() recognise the window.
    if (d.configured) d.shownSurface = surface;
    // A leave seen during the roundtrips belongs to no showing of ours.
    d.focusTaken = false;
    return d.configured;
}

// Lets the user move the keyboard focus to other windows while this one stays open. On-demand
// focus does not exist before version 4, so older shells keep the exclusive mode.
void LayerShellPlacement::letFocusGo(QWindow& window) {
    Impl& d = *impl_;
    if (d.surface == nullptr || wl_proxy_get_version(d.surface) < 4) return;
    auto* surface = static_cast<wl_surface*>(
        QGuiApplication::platformNativeInterface()->nativeResourceForWindow("surface", &window));
    if (surface == nullptr) return;
    wl_proxy_marshal_flags(d.surface, setKeyboardInteractivity, nullptr, wl_proxy_get_version(d.surface), 0,
                           kKeyboardOnDemand);
    // The new mode takes effect only with a commit of the window's own surface.
    wl_surface_commit(surface);
}

void LayerShellPlacement::detach() { impl_->dropSurface(); }

// Without a layer surface this does nothing. The size is sent but not committed here, so it
// applies with the next commit of the window's surface.
void LayerShellPlacement::resize(int width, int height) {
    Impl& d = *impl_;
    if (d.surface == nullptr) return;
    wl_proxy_marshal_flags(d.surface, setSize, nullptr, wl_proxy_get_version(d.surface), 0, uint32_t(width),
                           uint32_t(height));
    // Runs only events that have already been read and does not wait. A leave found here is
    // reported the next time the event loop is about to block.
    wl_display_dispatch_queue_pending(d.display, d.queue);
}

}  // namespace wexlo
