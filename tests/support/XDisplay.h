/*
 * Talks to the X server over a connection of its own, so it sees and drives windows that belong to
 * other processes. A test usually takes a Window from windows() or windowsTitled(), often inside
 * waitUntil(), and hands it or its id to the calls that send input or take pictures. Those input
 * calls flush and return without waiting for the program to react, so the outcome has to be
 * awaited with waitUntil(). Titles and keys are looked up through the private helpers, which ask
 * the server and wait for its reply.
 */
#pragma once
// The X display a test's programs draw on (Xvfb), seen from outside those programs: which
// top-level windows are on show and what they are titled, keys sent to a window as the keyboard
// would, and pictures of windows. Waits wake on the server's map, unmap and destroy events.
// There is no window manager: top-level windows are the root's children.

#include <poll.h>
#include <xcb/xcb.h>

#include <QtGui/QImage>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::testing {

class XDisplay {
public:
    // A snapshot taken by windows(), not a live view: after the window moves or changes size, take
    // a new one before clicking or grabbing.
    struct Window {
        xcb_window_t id = 0;
        std::string title;
        int x = 0, y = 0, width = 0, height = 0;
    };

    XDisplay() {
        int screenNumber = 0;
        // A null name means the display in DISPLAY. The call returns a connection object even on
        // failure, so the error has to be asked for separately.
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("no X display (DISPLAY)");
        auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // The screens come as a list that can only be walked, so step forward to the one DISPLAY
        // chose: for number 0 there is no step.
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&iterator);
        root_ = iterator.data->root;
        // Asks for events about the root's children. Without it the connection would hear nothing
        // of windows appearing or going, and waitUntil() would wake only by its timer.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        netWmName_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        xcb_flush(connection_);
    }
    ~XDisplay() { xcb_disconnect(connection_); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // The top-level windows on show, bottom to top.
    std::vector<Window> windows() {
        std::vector<Window> shown;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (!tree) return shown;
        const auto* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            // A window can vanish between the tree query and this one; the reply is then null and
            // the window is passed over. Mapped state matters because programs also keep children
            // of the root that are never shown.
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable) continue;
            Window window;
            window.id = children[i];
            window.title = title(children[i]);
            // If the window goes away just here, it is still listed, with its position and size
            // left at 0.
            if (auto* geometry = xcb_get_geometry_reply(
                    connection_, xcb_get_geometry(connection_, children[i]), nullptr)) {
                window.x = geometry->x;
                window.y = geometry->y;
                window.width = geometry->width;
                window.height = geometry->height;
                std::free(geometry);
            }
            shown.push_back(window);
        }
        std::free(tree);
        return shown;
    }

    // The title must match in full, case included; several windows may share it, and they keep the
    // order bottom to top.
    std::vector<Window> windowsTitled(const std::string& text) {
        std::vector<Window> found;
        for (auto& window : windows())
            if (window.title == text) found.push_back(window);
        return found;
    }

    // Waits until `condition` holds, re-checking it after every change of the windows on show
    // (and at least every `recheck`, for conditions that also look elsewhere); false at the
    // deadline.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   std::chrono::milliseconds recheck = std::chrono::milliseconds(200)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Checked before the clock, so the condition is tried at least once even with a
            // timeout of 0, and once more after the last wait.
            if (condition()) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            // With 60 s left and a recheck of 200 ms this sleeps at most 200 ms; with 50 ms left,
            // at most 50. The timer also covers events that xcb already read from the socket while
            // the condition awaited a reply, since those no longer wake poll. The events are then
            // drained and dropped: they only signal that something changed.
            poll(&p, 1, static_cast<int>(std::min(left, recheck).count()));
            while (auto* event = xcb_poll_for_event(connection_)) std::free(event);
        }
    }

    // Presses and releases the key that makes `keysym` (a Latin-1 character's code, or an X
    // keysym such as 0xff0d for Return, 0xff09 for Tab), with Shift where the keyboard needs it
    // and `modifiers` (an X state mask: 4 is Control) added, delivered to `window`.
    void sendKey(xcb_window_t window, std::uint32_t keysym, std::uint16_t modifiers = 0) {
        auto [keycode, shifted] = keycodeOf(keysym);
        if (!keycode) throw std::runtime_error("no key makes keysym " + std::to_string(keysym));
        // Where one key gives a and, with Shift, A, asking for 0x41 finds the shifted column, so
        // the state is 1; with Control added it is 4 | 1 = 5.
        const std::uint16_t state = modifiers | (shifted ? XCB_MOD_MASK_SHIFT : 0);
        for (auto type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_key_press_event_t event;
            std::memset(&event, 0, sizeof event);
            event.response_type = static_cast<std::uint8_t>(type);
            event.detail = keycode;
            event.time = XCB_CURRENT_TIME;
            event.root = root_;
            event.event = window;
            event.child = XCB_NONE;
            event.same_screen = 1;
            event.state = state;
            // Sent straight to the window, whatever has the X focus, and not propagated to its
            // parents. The mask picks the clients that selected this kind of key event on it.
            xcb_send_event(connection_, 0, window,
                           type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                           reinterpret_cast<const char*>(&event));
        }
        xcb_flush(connection_);
    }

    // A left click at (x, y) inside the window.
    void click(const Window& window, int x, int y) {
        for (auto type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
            xcb_button_press_event_t event;
            std::memset(&event, 0, sizeof event);
            event.response_type = static_cast<std::uint8_t>(type);
            event.detail = 1;
            event.time = XCB_CURRENT_TIME;
            event.root = root_;
            event.event = window.id;
            event.child = XCB_NONE;
            // Top-level windows are children of the root, so their position is already in root
            // coordinates: a click at (10, 20) in a window at (100, 50) is (110, 70) on the
            // screen.
            event.root_x = static_cast<std::int16_t>(window.x + x);
            event.root_y = static_cast<std::int16_t>(window.y + y);
            event.event_x = static_cast<std::int16_t>(x);
            event.event_y = static_cast<std::int16_t>(y);
            event.same_screen = 1;
            // The state tells which buttons were down just before the event, so button 1 shows in
            // the release and not in the press.
            event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
            // An empty mask sends the event to the client that created the window, whatever events
            // it selected.
            xcb_send_event(connection_, 0, window.id, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&event));
        }
        xcb_flush(connection_);
    }

    // Asks the window to close, as a window manager's close button does.
    void closeWindow(xcb_window_t window) {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        // A request, not a kill: the program may ask the user or refuse, so the window can still
        // be on show when this returns.
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    void typeText(xcb_window_t window, const std::string& text) {
        // Each byte is taken as one Latin-1 character; unsigned keeps codes above 127 from turning
        // negative. A character that no key makes throws after the earlier ones were sent.
        for (unsigned char c : text) sendKey(window, c);
    }

    // The window as it is drawn now (what lies over it included: there is no compositor).
    QImage grab(const Window& window) {
        auto* reply = xcb_get_image_reply(connection_,
                                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window.id, 0,
                                                        0, static_cast<std::uint16_t>(window.width),
                                                        static_cast<std::uint16_t>(window.height), ~0u),
                                          nullptr);
        // The server refuses the picture when, for instance, the window is no longer on show; the
        // caller then gets a null image.
        if (!reply) return {};
        QImage image(window.width, window.height, QImage::Format_RGB32);
        const auto* data = xcb_get_image_data(reply);
        const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply));
        const auto line = static_cast<std::size_t>(window.width) * 4;
        // Rows are copied only while the reply holds them whole: at 100 pixels a row is 400 bytes,
        // so 1000 bytes would give two rows.
        for (int y = 0; y < window.height && (static_cast<std::size_t>(y) + 1) * line <= length; ++y)
            std::memcpy(image.scanLine(y), data + static_cast<std::size_t>(y) * line, line);
        std::free(reply);
        return image;
    }

    QImage grabScreen() {
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr);
        // The root passes as a window at the origin, and its picture includes the windows lying on
        // it.
        Window screen{root_, "", 0, 0, geometry ? geometry->width : 0, geometry ? geometry->height : 0};
        std::free(geometry);
        return grab(screen);
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, name, type, 0, 1024), nullptr);
        std::string text;
        if (reply && xcb_get_property_value_length(reply) > 0)
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return text;
    }

    std::string title(xcb_window_t window) {
        auto text = property(window, netWmName_, utf8_);
        // The UTF-8 title comes first; the older property serves programs that set only that one.
        return text.empty() ? property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : text;
    }

    std::pair<xcb_keycode_t, bool> keycodeOf(std::uint32_t keysym) {
        const auto* setup = xcb_get_setup(connection_);
        const auto first = setup->min_keycode;
        // Keycodes lie between 8 and 255, so the count is at most 248 and fits in a byte.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr);
        if (!reply) return {0, false};
        const auto* symbols = xcb_get_keyboard_mapping_keysyms(reply);
        const int perKey = reply->keysyms_per_keycode;
        std::pair<xcb_keycode_t, bool> found{0, false};
        // Only the first two columns are searched, plain and with Shift, as sendKey() can add no
        // other level by itself. The first key found wins: no real keycode is 0, so a nonzero one
        // ends the outer loop, which the break does not leave.
        for (int key = 0; key < count && !found.first; ++key)
            for (int column = 0; column < std::min(perKey, 2); ++column)
                if (symbols[key * perKey + column] == keysym) {
                    found = {static_cast<xcb_keycode_t>(first + key), column == 1};
                    break;
                }
        std::free(reply);
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
};

}  // namespace tessel::testing
