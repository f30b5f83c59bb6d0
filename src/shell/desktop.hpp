#pragma once
// The desktop entry: the tray instance. The window itself runs in its own process
// (zelk-bridge-connect-window), started by WindowLauncher.
namespace zbc::shell {

int run_desktop(int argc, char** argv);

}  // namespace zbc::shell
