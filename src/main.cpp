#include "core/app.hpp"

int main(int argc, char** argv) { return zbc::run(argc, argv, {}); }
