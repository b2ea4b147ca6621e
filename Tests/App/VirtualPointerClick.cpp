// Clicks at a point of a wlroots desktop through a virtual pointer (wlr-virtual-pointer), as a
// user's mouse would: headless sway has no input devices, and `swaymsg seat cursor press`
// reaches no client without one.
//   virtual_pointer_click X Y left|middle|right   (X, Y on the 1280x800 output)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <wayland-client.h>

namespace {

extern const wl_interface kPointerInterface;
const wl_interface* kNoTypes[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kCreateTypes[2] = {&wl_seat_interface, &kPointerInterface};
const wl_message kManagerRequests[] = {{"create_virtual_pointer", "?on", kCreateTypes}, {"destroy", "", kNoTypes}};
const wl_message kPointerRequests[] = {
    {"motion", "uff", kNoTypes},   {"motion_absolute", "uuuuu", kNoTypes},
    {"button", "uuu", kNoTypes},   {"axis", "uuf", kNoTypes},
    {"frame", "", kNoTypes},       {"axis_source", "u", kNoTypes},
    {"axis_stop", "uu", kNoTypes}, {"axis_discrete", "uufi", kNoTypes},
    {"destroy", "", kNoTypes},
};
const wl_interface kManagerInterface = {"zwlr_virtual_pointer_manager_v1", 1, 2, kManagerRequests, 0, nullptr};
const wl_interface kPointerInterface = {"zwlr_virtual_pointer_v1", 1, 9, kPointerRequests, 0, nullptr};
enum : uint32_t { motionAbsolute = 1, button = 2, frame = 4, destroyPointer = 8 };

wl_proxy* manager = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    if (std::strcmp(interface, kManagerInterface.name) == 0) {
        manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kManagerInterface, 1));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {&global, &globalRemove};

uint32_t now() {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Lets the compositor and its clients take each step in (a client binds the pointer when the
// seat gains one, and wants the pointer's entry before the press).
void settle(wl_display* display) {
    wl_display_roundtrip(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s X Y left|middle|right\n", argv[0]);
        return 2;
    }
    const uint32_t x = uint32_t(std::atoi(argv[1])), y = uint32_t(std::atoi(argv[2]));
    const std::string which = argv[3];
    const uint32_t code = which == "left" ? 0x110 : which == "right" ? 0x111 : which == "middle" ? 0x112 : 0;
    if (code == 0) return 2;
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "virtual_pointer_click: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, nullptr);
    wl_display_roundtrip(display);
    if (manager == nullptr) {
        std::fprintf(stderr, "virtual_pointer_click: the compositor has no virtual pointers\n");
        return 1;
    }
    wl_proxy* pointer = wl_proxy_marshal_flags(manager, 0, &kPointerInterface, 1, 0, nullptr, nullptr);
    settle(display);
    wl_proxy_marshal_flags(pointer, motionAbsolute, nullptr, 1, 0, now(), x, y, 1280u, 800u);
    wl_proxy_marshal_flags(pointer, frame, nullptr, 1, 0);
    settle(display);
    for (uint32_t state : {1u, 0u}) {
        wl_proxy_marshal_flags(pointer, button, nullptr, 1, 0, now(), code, state);
        wl_proxy_marshal_flags(pointer, frame, nullptr, 1, 0);
        settle(display);
    }
    wl_proxy_marshal_flags(pointer, destroyPointer, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    wl_display_roundtrip(display);
    wl_proxy_destroy(manager);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
