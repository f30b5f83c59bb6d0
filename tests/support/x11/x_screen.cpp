#include "x_screen.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <xcb/xcb.h>

namespace zbc::test {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

std::uint32_t atom(xcb_connection_t* c, const char* name) {
    auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : std::uint32_t(XCB_ATOM_NONE);
}

Rect clip(Rect r, int width, int height) {
    int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    int x1 = std::min(width, r.x + r.width), y1 = std::min(height, r.y + r.height);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

}  // namespace

double Image::share(std::uint32_t rgb, Rect r) const {
    r = clip(r, width, height);
    if (r.width == 0 || r.height == 0) return 0;
    long hits = 0;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) hits += at(x, y) == rgb ? 1 : 0;
    return double(hits) / (double(r.width) * r.height);
}

int Image::others(const std::vector<std::uint32_t>& rgbs, Rect r) const {
    r = clip(r, width, height);
    int n = 0;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            if (std::find(rgbs.begin(), rgbs.end(), at(x, y)) == rgbs.end()) ++n;
    return n;
}

XScreen::XScreen(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) {
        xcb_disconnect(c_);
        throw std::runtime_error("cannot connect to the display " + display);
    }
    const xcb_setup_t* setup = xcb_get_setup(c_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    // The screen is read as 32-bit pixels, blue first (what Xvfb keeps at depth 24).
    bool format = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == 24 && it.data->bits_per_pixel == 32) format = true;
    if (!format || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        xcb_disconnect(c_);
        throw std::runtime_error("the display " + display + " does not keep 32-bit pixels, blue first");
    }
    client_list_ = atom(c_, "_NET_CLIENT_LIST");
}

XScreen::~XScreen() { xcb_disconnect(c_); }

std::optional<std::uint32_t> XScreen::viewable(const std::string& instance) {
    auto list = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!list || list->format != 32) return std::nullopt;
    const auto* windows = static_cast<const std::uint32_t*>(xcb_get_property_value(list.get()));
    int count = xcb_get_property_value_length(list.get()) / 4;
    for (int i = 0; i < count; ++i) {
        std::uint32_t w = windows[i];
        auto known = classes_.find(w);
        if (known == classes_.end()) {
            // A client is listed once the window manager manages it, and its class is set before that.
            auto cls = reply(xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
            std::string name;
            if (cls && cls->format == 8) {
                const char* v = static_cast<const char*>(xcb_get_property_value(cls.get()));
                name.assign(v, strnlen(v, std::size_t(xcb_get_property_value_length(cls.get()))));
            }
            known = classes_.emplace(w, name).first;
        }
        if (known->second != instance) continue;
        auto attrs = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) return w;
    }
    return std::nullopt;
}

std::optional<Rect> XScreen::area(std::uint32_t window) {
    auto geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    auto at = reply(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
    if (!geometry || !at) return std::nullopt;
    return Rect{at->dst_x, at->dst_y, geometry->width, geometry->height};
}

Image XScreen::grab(Rect r) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    r = clip(r, screen->width_in_pixels, screen->height_in_pixels);
    Image image;
    if (r.width == 0 || r.height == 0) return image;
    auto got = reply(xcb_get_image_reply(c_,
                                         xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(r.x),
                                                       std::int16_t(r.y), std::uint16_t(r.width),
                                                       std::uint16_t(r.height), ~0U),
                                         nullptr));
    if (!got || xcb_get_image_data_length(got.get()) < r.width * r.height * 4) return image;
    const std::uint8_t* data = xcb_get_image_data(got.get());
    image.width = r.width;
    image.height = r.height;
    image.pixels.resize(std::size_t(r.width) * std::size_t(r.height));
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const std::uint8_t* p = data + i * 4;
        image.pixels[i] = (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    }
    return image;
}

}  // namespace zbc::test
