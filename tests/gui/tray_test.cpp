// The tray tells the state: its icon, tooltip and menu lines as a tray host reads them (over D-Bus, and
// the icon's pixels on the X tray too), and the desktop notifications a connection's changes bring,
// caught by a stand-in notification server on a session bus of the test's own.
#include <gtest/gtest.h>

#include <set>

#include "support/desktop.hpp"

namespace zbc::test {
namespace {

using namespace std::chrono_literals;

// Whether RGB bytes hold a pixel of about this colour.
bool has_colour(const std::string& rgb, int r, int g, int b) {
    auto near = [](char c, int want) { return std::abs(static_cast<unsigned char>(c) - want) <= 12; };
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (near(rgb[i], r) && near(rgb[i + 1], g) && near(rgb[i + 2], b)) return true;
    return false;
}

std::vector<std::string> labels(const Json& tray) {
    std::vector<std::string> out;
    for (const auto& item : tray.value("menu", Json::array()))
        out.push_back(item.value("type", "") == "separator" ? "----" : item.value("label", ""));
    return out;
}

std::vector<std::string> titles(const std::vector<Json>& notices) {
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n.value("title", ""));
    return out;
}

class Tray : public ::testing::Test {
protected:
    Display display;
    SessionBus bus;

    Program::Options options(const fs::path& home, Json timings = Json::object()) {
        return Program::Options{.args = {"--hidden"},
                                .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                        {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()}},
                                .home = home,
                                .timings = std::move(timings)};
    }

    // Waits until the tray's tooltip is `tooltip`; gives what the host read then.
    Json until_tooltip(const std::string& tooltip) {
        Json seen;
        bool ok = wait_for([&] {
            seen = bus.tray();
            return seen.is_object() && seen.value("tooltip", "") == tooltip;
        });
        EXPECT_TRUE(ok) << "the tooltip never became \"" << tooltip << "\": " << seen.dump();
        return seen;
    }

    std::vector<Json> until_notices(std::size_t n) {
        EXPECT_TRUE(wait_for([&] { return bus.notices().size() >= n; })) << "notices: " << Json(bus.notices()).dump();
        return bus.notices();
    }
};

TEST_F(Tray, IconTooltipAndLinesTellTheWholeAndEachConnection) {
    TempDir home;
    const fs::path cut = home / "cut", back = home / "back", branch_up = home / "branch-up";
    seed_scripted(home.path(), {{"Head Office", up_line + "\nwaitfile " + cut.string() + "\n" + cut_line + "\nwaitfile " +
                                           back.string() + "\n" + up_line + "\nhang"},
                       {"Branch", "waitfile " + branch_up.string() + "\n" + up_line + "\nhang"}});
    Program app(display, options(home.path()));

    // One still connecting: the whole is connecting, and each line says its own.
    Json connecting = until_tooltip("Zelk Bridge Connect — connecting");
    EXPECT_EQ(labels(connecting),
              (std::vector<std::string>{"Head Office database — Connected", "Branch database — Connecting…", "----",
                                        "Open Zelk Bridge Connect", "Quit (disconnects every database)"}));
    const auto& menu = connecting["menu"];
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_FALSE(menu[0]["enabled"].get<bool>()) << "a line tells, it is not clicked";
    EXPECT_FALSE(menu[1]["enabled"].get<bool>());
    EXPECT_TRUE(menu[3]["enabled"].get<bool>());
    EXPECT_TRUE(menu[4]["enabled"].get<bool>());

    write_file(branch_up, "");
    Json connected = until_tooltip("Zelk Bridge Connect — all connected");
    EXPECT_EQ(labels(connected)[1], "Branch database — Connected");

    write_file(cut, "");
    Json cut_off = until_tooltip("Zelk Bridge Connect — 1 of 2 cut off");
    EXPECT_EQ(labels(cut_off)[0], "Head Office database — Cut off");
    auto notices = until_notices(1);
    EXPECT_EQ(notices[0]["title"], "Head Office database is cut off");
    EXPECT_NE(notices[0]["body"].get<std::string>().find("cut this PC off"), std::string::npos) << notices[0].dump();
    EXPECT_EQ(notices[0]["app"], "Zelk Bridge Connect");
    EXPECT_EQ(notices[0]["hints"]["desktop-entry"], "com.zelk.bridge-connect");

    write_file(back, "");
    until_tooltip("Zelk Bridge Connect — all connected");
    notices = until_notices(2);
    EXPECT_EQ(titles(notices),
              (std::vector<std::string>{"Head Office database is cut off", "Head Office database is connected again"}))
        << "one notice per change, none for the branch that only came up";

    // Nothing set up: the program's own icon and the two items alone.
    const Json listed = instance_call(home.path(), "list_connections").value();
    ASSERT_EQ(listed["result"].size(), 2u);
    for (const auto& c : listed["result"])
        ASSERT_EQ(instance_call(home.path(), "remove_connection", {{"id", c["id"]}}).value()["ok"], true);
    Json empty = until_tooltip("Zelk Bridge Connect — nothing set up");
    EXPECT_EQ(labels(empty), (std::vector<std::string>{"Open Zelk Bridge Connect", "Quit (disconnects every database)"}));

    // Four states, four icons.
    std::set<std::string> icons;
    for (const Json* t : {&connecting, &connected, &cut_off, &empty}) {
        ASSERT_TRUE((*t)["icon"].is_object()) << t->dump();
        EXPECT_GE((*t)["icon"]["width"].get<int>(), 22);
        icons.insert((*t)["icon"]["argb"].get<std::string>());
    }
    EXPECT_EQ(icons.size(), 4u) << "the icon's pixels differ per state";
    EXPECT_EQ(bus.notices().size(), 2u);
}

TEST_F(Tray, AFailureIsToldAfterItsMinuteAndTheSwitchOnThePageSilencesNotices) {
    TempDir home;
    const fs::path cut = home / "cut", back = home / "back";
    // The minute, shortened; the failing tunnel exits at once, attempt after attempt.
    seed_scripted(home.path(), {{"Depot", "exit 1"},
                       {"Annex", up_line + "\nwaitfile " + cut.string() + "\n" + cut_line + "\nwaitfile " +
                                     back.string() + "\n" + up_line + "\nhang"}});
    Program app(display, options(home.path(), {{"failNotice", 1500}}));
    auto notices = until_notices(1);
    EXPECT_EQ(notices[0]["title"], "Depot database is not connected");
    EXPECT_FALSE(notices[0]["body"].get<std::string>().empty());

    ASSERT_EQ(instance_call(home.path(), "set_notifications", {{"on", false}}).value()["ok"], true);
    write_file(cut, "");
    Json seen;
    ASSERT_TRUE(wait_for([&] {
        seen = bus.tray();
        auto l = labels(seen);
        return l.size() > 1 && l[1] == "Annex database — Cut off";
    })) << seen.dump();
    ASSERT_EQ(instance_call(home.path(), "set_notifications", {{"on", true}}).value()["ok"], true);
    write_file(back, "");
    // Notices come over one connection in order: the return is there, the cut-off before it never was.
    notices = until_notices(2);
    EXPECT_EQ(titles(notices), (std::vector<std::string>{"Depot database is not connected", "Annex database is connected again"}));
}

// The X tray (no tray host on D-Bus): the icon's pixels as the screen shows them.
TEST_F(Tray, OnTheXTrayACutOffLooksOtherThanAllConnected) {
    TempDir logs;
    TrayHost host(display, logs / "trayer.log");
    TempDir home;
    const fs::path cut = home / "cut";
    seed_scripted(home.path(), {{"Head Office", up_line + "\nwaitfile " + cut.string() + "\n" + cut_line + "\nhang"}});
    Program::Options o = options(home.path());
    o.env.erase("DBUS_SESSION_BUS_ADDRESS");
    Program app(display, o);
    // The tray may embed its icon anew (as a host comes up), so the icon's window is looked up each time.
    auto pixels = [&] {
        auto icon = embedded_icon(display);
        return icon ? display.window_pixels(*icon) : std::string();
    };
    // The badge's colours: green for all connected, red for trouble.
    auto shows = [](const std::string& rgb, int r, int g, int b) { return has_colour(rgb, r, g, b); };
    std::string connected;
    EXPECT_TRUE(wait_for([&] {
        connected = pixels();
        return shows(connected, 0x1f, 0x9d, 0x55) && !shows(connected, 0xd2, 0x36, 0x36);
    })) << "no green badge with all connected";
    write_file(cut, "");
    std::string cut_off;
    EXPECT_TRUE(wait_for([&] {
        cut_off = pixels();
        return shows(cut_off, 0xd2, 0x36, 0x36) && !shows(cut_off, 0x1f, 0x9d, 0x55);
    })) << "no red badge with a cut-off connection";
    EXPECT_NE(cut_off, connected);
    display.screenshot(artifacts() / "tray-cut-off.png");
}

}  // namespace
}  // namespace zbc::test
