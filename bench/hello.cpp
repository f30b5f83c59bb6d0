// The smallest program a start can be compared with: one line out, then exit.
#include <cstdio>

int main() {
    std::puts("hello");
    return 0;
}
