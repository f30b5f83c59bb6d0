// Desktop and service together: a desktop started while `--headless --serve` runs becomes that
// instance's window and tray, and a service started while a desktop holds the data folder ends with the
// status its user unit does not restart on.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/base/exit_status.hpp"
#include "support/desktop.hpp"

namespace zbc::test {
namespace {

TEST(Attach, ADesktopStartedBesideTheServiceShowsItsWindowAndConnections) {
    Display display;
    SessionBus bus;
    TempDir home;
    seed_scripted(home.path(), {{"Head Office", up_line + "\nhang"}});
    Program served(display, Program::Options{.args = {"--headless", "--serve"},
                                              .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                      {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()}},
                                              .home = home.path()});
    ASSERT_TRUE(wait_for([&] {
        auto a = instance_call(home.path(), "list_connections");
        return a && (*a)["ok"] == true;
    }));

    auto desktop = served.launch({}, "desktop.log");
    // Its tray shows the service's connection.
    Json tray;
    EXPECT_TRUE(wait_for([&] {
        tray = bus.tray();
        return tray.is_object() && tray.value("tooltip", "") == "Zelk Bridge Connect — all connected";
    })) << tray.dump() << read_file(home / "desktop.log");
    ASSERT_TRUE(tray.contains("menu")) << tray.dump();
    EXPECT_EQ(tray["menu"][0]["label"], "Head Office database — Connected");

    // Its window talks to the service's socket: the page lists the service's connection.
    ASSERT_TRUE(wait_for([&] { return window_process(desktop->pid()).has_value(); })) << read_file(home / "desktop.log");
    Cdp page(served.debug_port());
    ASSERT_TRUE(page.wait_loaded());
    page.open_channel();
    Json listed = page.call("list_connections");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    Json list = Json::parse(listed["payload"].get<std::string>());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "c0ffee000001");
    EXPECT_EQ(list[0]["status"]["state"], "connected");
    EXPECT_TRUE(desktop->running()) << read_file(home / "desktop.log");
    EXPECT_TRUE(served.child().running());

    // Another launch shows this window rather than adding a second tray.
    auto again = served.launch({"--hidden"}, "again.log");
    EXPECT_EQ(again->wait_exit(), 0) << read_file(home / "again.log");
    Json after = bus.tray();
    EXPECT_EQ(after.value("items", Json::array()).size(), 1u) << after.dump();

    // The service restarts (as an update's restart by exec does): the tray attaches to the new one,
    // whose tunnel this time is cut off.
    served.child().kill(SIGTERM);
    ASSERT_EQ(served.child().wait_exit(), 0) << served.log();
    write_file(data_in(home.path()) / "frpc-c0ffee000001.toml", cut_line + "\nhang\n");
    auto restarted = served.launch({"--headless", "--serve"}, "restarted.log");
    EXPECT_TRUE(wait_for([&] {
        tray = bus.tray();
        return tray.is_object() && tray.value("tooltip", "") == "Zelk Bridge Connect — 1 of 1 cut off";
    })) << tray.dump() << read_file(home / "desktop.log");
    EXPECT_TRUE(desktop->running()) << read_file(home / "desktop.log");

    // Quit disconnects every database: the service ends, and the tray with it.
    ASSERT_TRUE(bus.click_menu("Quit (disconnects every database)"));
    EXPECT_EQ(restarted->wait_exit(), 0) << read_file(home / "restarted.log");
    EXPECT_EQ(desktop->wait_exit(), 0) << read_file(home / "desktop.log");
}

TEST(Attach, AServiceStartedWhileTheDesktopHoldsTheFolderEndsWithoutARestart) {
    Display display;
    TempDir home;
    Program app(display, Program::Options{.args = {"--hidden"}, .home = home.path()});
    ASSERT_TRUE(wait_for([&] {
        auto a = instance_call(home.path(), "list_connections");
        return a && (*a)["ok"] == true;
    }));
    auto service = app.launch({"--headless", "--serve"}, "service.log");
    EXPECT_EQ(service->wait_exit(), start_folder_in_use);
    EXPECT_NE(read_file(home / "service.log").find("is already running for the data folder"), std::string::npos)
        << read_file(home / "service.log");
    EXPECT_TRUE(app.child().running()) << "the desktop keeps the folder";
}

}  // namespace
}  // namespace zbc::test
